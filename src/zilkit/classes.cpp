// Modules and classes: real Python classes built from native functions.
#include "zilkit.hpp"

#include "kit_internal.hpp"

namespace kit {

// ================================================================ modules

Module::Module(nb::module_& m) : m_(m) {
    // Borrows the module's own dict, so every later binding made through `dict_` appears directly
    // in the module's namespace.
    dict_ = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    name_ = str_of(get_attr(m, "__name__"));
}

// With `as`, the imported submodule is bound under that alias; without it, only the top-level
// package name is bound, as a plain `import a.b` does, after `dotted` itself has been imported so
// that `a.b` is reachable as an attribute.
Module& Module::import(const char* dotted, const char* as) {
    object mod = kit::import(dotted);
    if (as) {
        // `import a.b as c` binds the submodule itself.
        dict_[as] = mod;
    } else {
        std::string top(dotted);
        // With no dot, `find` gives npos and `substr` keeps the whole string, so "torch" stays
        // "torch" while "torch.nn" becomes "torch".
        top = top.substr(0, top.find('.'));
        dict_[top.c_str()] = kit::import(top.c_str());
    }
    return *this;
}

// Each spec is either a bare name or "name as alias"; for "Tensor as T", p is 6, so name is
// "Tensor" and the alias starts four characters past p, giving "T".
Module& Module::from(const char* module, std::initializer_list<const char*> names) {
    for (const char* spec : names) {
        std::string s(spec);
        std::string name = s, alias = s;
        size_t p = s.find(" as ");
        if (p != std::string::npos) {
            name = s.substr(0, p);
            alias = s.substr(p + 4);
        }
        dict_[alias.c_str()] = import_from(module, name.c_str());
    }
    return *this;
}

Module& Module::attr(const char* name, handle value) {
    dict_[name] = nb::borrow(value);
    return *this;
}

object Module::get(const char* name) const {
    // A missing name raises NameError with Python's own wording; the borrowed item is turned into
    // an owned handle before returning.
    PyObject* v = PyDict_GetItemString(dict_.ptr(), name);
    if (!v) raise(PyExc_NameError, cat("name '", name, "' is not defined"));
    return nb::borrow(v);
}

Module& Module::def(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    // The module dict is passed as the function's globals, so names inside it resolve against this
    // module's namespace.
    dict_[name] = make_function(name, name, sig, std::move(impl), dict_, doc, names);
    return *this;
}

// ================================================================ classes

ClassDef::ClassDef(Module& m, const char* name, std::vector<object> bases, const char* doc)
    : m_(m), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = nb::str(m.name().c_str());
    ns_["__qualname__"] = nb::str(name);
    if (doc) ns_["__doc__"] = nb::str(doc);
}

object ClassDef::function(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    // The qualified name is "Class.method", and globals are the module's dict; the function is
    // recorded so `build` can attach the finished class to it.
    object f = make_function(name, name_ + "." + name, sig, std::move(impl), m_.dict(), doc, names);
    functions_.push_back(f);
    return f;
}

ClassDef& ClassDef::def(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    ns_[name] = function(name, sig, std::move(impl), doc, names);
    return *this;
}

ClassDef& ClassDef::def_static(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    object f = function(name, sig, std::move(impl), doc, names);
    // The staticmethod wrapper goes into the namespace, while `functions_` keeps the bare
    // function.
    ns_[name] = steal(PyStaticMethod_New(f.ptr()));
    return *this;
}

ClassDef& ClassDef::def_classmethod(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    object f = function(name, sig, std::move(impl), doc, names);
    ns_[name] = steal(PyClassMethod_New(f.ptr()));
    return *this;
}

ClassDef& ClassDef::def_property(const char* name, Impl getter, Impl setter, const char* doc) {
    object fget = function(name, "self", std::move(getter), doc, {});
    // With no setter, fset is None and the property is read-only; a setter gets the signature
    // "self, value".
    object fset = setter ? function(name, "self, value", std::move(setter), nullptr, {}) : nb::none();
    object prop = nb::borrow((PyObject*)&PyProperty_Type)(fget, fset);
    ns_[name] = prop;
    return *this;
}

ClassDef& ClassDef::abstract(const char* name) {
    object abstractmethod = import_from("abc", "abstractmethod");
    // This wraps the entry already in the namespace, so `def` for `name` has to come before
    // `abstract(name)`.
    ns_[name] = abstractmethod(ns_[name]);
    return *this;
}

ClassDef& ClassDef::def_decorated(const char* name, const char* sig, Impl impl, handle decorator, bool as_static,
                                  const char* doc, Names names) {
    object f = function(name, sig, std::move(impl), doc, names);
    // Static wrapping happens first, so the decorator receives the staticmethod object rather than
    // the bare function.
    if (as_static) f = steal(PyStaticMethod_New(f.ptr()));
    ns_[name] = nb::borrow(decorator)(f);
    return *this;
}

ClassDef& ClassDef::attr(const char* name, handle value) {
    ns_[name] = nb::borrow(value);
    return *this;
}

object ClassDef::build() {
    nb::tuple bases;
    if (bases_.empty()) {
        // With no bases given, the class derives from `object` alone.
        bases = nb::make_tuple(nb::borrow((PyObject*)&PyBaseObject_Type));
    } else {
        object t = steal(PyTuple_New((Py_ssize_t)bases_.size()));
        // `PyTuple_SET_ITEM` steals a reference, hence the `inc_ref` on each base.
        for (size_t i = 0; i < bases_.size(); ++i) PyTuple_SET_ITEM(t.ptr(), i, bases_[i].inc_ref().ptr());
        bases = nb::borrow<nb::tuple>(t);
    }
    // The most derived metaclass among the bases, as a class statement picks it.
    object meta = nb::borrow((PyObject*)&PyType_Type);
    for (size_t i = 0; i < (size_t)PyTuple_GET_SIZE(bases.ptr()); ++i) {
        // A base's metaclass replaces the current pick only when it is a subclass of it; for bases
        // `object` and one with ABCMeta, meta goes from `type` to ABCMeta.
        PyObject* bt = (PyObject*)Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), i));
        int sub = PyObject_IsSubclass(bt, meta.ptr());
        if (sub < 0) rethrow();
        if (sub) meta = nb::borrow(bt);
    }
    // The class is built by calling the chosen metaclass with name, bases and namespace.
    object cls = meta(nb::str(name_.c_str()), bases, ns_);
    // The class and its methods live as long as the module: the reference
    // cycle this makes is never collected, as for any module-level class.
    for (object& f : functions_) set_defining_class(f, cls);
    // After the methods know their class, the copy protocol is added and the class is bound in the
    // module under its name.
    add_copy_protocol(cls);
    m_.attr(name_.c_str(), cls);
    return cls;
}

object make_kit_class(const char* name, const char* doc, std::initializer_list<KitMethod> methods) {
    // A throwaway globals dict named "velta_zil" serves these methods; the class is returned
    // without being bound in any module.
    nb::dict globals;
    globals["__name__"] = nb::str("velta_zil");
    nb::dict ns;
    ns["__module__"] = nb::str("velta_zil");
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    for (const KitMethod& m : methods)
        ns[m.name] = make_function(m.name, std::string(name) + "." + m.name, m.sig, m.impl, globals);
    return nb::borrow((PyObject*)&PyType_Type)(nb::str(name), nb::make_tuple(nb::borrow((PyObject*)&PyBaseObject_Type)),
                                               ns);
}

}  // namespace kit

namespace kit {

// ================================================================ torch function modes

object torch_function_mode_base() { return import_from("torch.overrides", "TorchFunctionMode"); }

ClassDef& def_torch_function(ClassDef& cls, Impl impl, const char* doc) {
    // Registers `__torch_function__` with the argument list that torch function modes are called
    // with.
    return cls.def("__torch_function__", "self, func, types, args=(), kwargs=None", std::move(impl), doc);
}

}  // namespace kit

// ================================================================ Lightning modules

namespace kit {

void lightning_save_hyperparameters(handle self, handle init_args, handle ignore) {
    object given = import_from("pytorch_lightning.core.mixins.hparams_mixin", "_given_hyperparameters");
    // A copy of the init arguments is what the context variable holds, so the caller's dict is not
    // shared.
    object hparams = steal(PyDict_Copy(init_args.ptr()));
    // The token from `set` is what `reset` needs to restore the variable's previous value.
    object token = get_attr(given, "set")(hparams);
    try {
        nb::dict kw;
        kw["ignore"] = ignore;
        call_obj(get_attr(self, "save_hyperparameters"), nb::tuple(), kw);
    } catch (nb::python_error&) {
        // The error is held by the exception object, so the reset can run as a `finally` would.
        get_attr(given, "reset")(token);
        throw;
    }
    // The success path resets the variable too, so the given hyperparameters never outlive this
    // call.
    get_attr(given, "reset")(token);
}
}  // namespace kit
