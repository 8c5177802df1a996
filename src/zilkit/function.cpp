// The native function type: a callable that binds, inspects, copies and
// pickles like a Python function.
#include "zilkit.hpp"

#include "kit_internal.hpp"

#include <structmember.h>

#include <atomic>
#include <cstring>

namespace kit {

// ================================================================ function type

struct FnInfo {
    // The native body: it receives a Call whose slots bind_args has already filled, and a result
    // it leaves invalid becomes None in fn_vectorcall.
    Impl impl;
    // Used as the function name in every TypeError that bind_args raises.
    std::string qualname;
    // Parameter layout, from the stub's code object.
    Py_ssize_t argcount = 0, posonly = 0, kwonly = 0;
    bool has_varargs = false, has_varkw = false;
    // Slots hold the named parameters first, then *args, then **kwargs, and an index is -1 when
    // that kind is absent. Example: for (a, b=1, *args, c, **kw), argcount 2 and kwonly 1 give
    // nslots 5, with varargs_idx 3 and varkw_idx 4.
    Py_ssize_t nslots = 0, varargs_idx = -1, varkw_idx = -1;
    // These are interned, so bind_args can usually match a keyword by pointer before it compares
    // text.
    std::vector<object> names;  // interned parameter names, slot order
    object defaults;            // tuple or None
    object kwdefaults;          // dict or None
    // A closure copies the whole FnInfo, so setting the owner on one function later does not reach
    // closures that already exist.
    object owner;               // the defining class, set when it is built
};

// The field order is part of the type. fn_members publishes the offsets of vectorcall, dict and
// weakrefs, and every module that shares the type relies on this layout.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // This stays NULL until __dict__ is first read or fn_setstate fills it.
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* globals;
    // The template holds a strong reference, and a closure reads the template's globals as an
    // outer scope in Call::g.
    PyObject* tmpl;  // a closure's template, else NULL
    // This is owned by the object and released through free_info, the deleter of the module that
    // allocated it. The type itself is shared by every module of the interpreter.
    FnInfo* info;
    void (*free_info)(FnInfo*);
};

static void free_info(FnInfo* info) { delete info; }

// Linear search by UTF-8 name. After a successful bind every slot is filled, and a name the stub
// lacks raises SystemError.
handle Call::operator[](const char* name) const {
    for (size_t i = 0; i < info_->names.size(); ++i)
        if (std::strcmp(PyUnicode_AsUTF8(info_->names[i].ptr()), name) == 0) return slots_[i];
    raise(PyExc_SystemError, cat("no parameter named '", name, "'"));
}

// These are only valid when the stub declares *args or **kwargs; otherwise the index is -1.
nb::tuple Call::varargs() const { return nb::borrow<nb::tuple>(slots_[info_->varargs_idx]); }
nb::dict Call::varkw() const { return nb::borrow<nb::dict>(slots_[info_->varkw_idx]); }

// Names are looked up in the function's globals, then in the template's globals for a closure,
// then in the builtins. Lookup errors propagate, and a name found nowhere raises NameError.
object Call::g(handle name) const {
    PyObject* v = PyDict_GetItemWithError(globals_, name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) rethrow();
    if (outer_) {
        v = PyDict_GetItemWithError(outer_, name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) rethrow();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    v = PyDict_GetItemWithError(builtins, name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) rethrow();
    raise(PyExc_NameError, cat("name '", name, "' is not defined"));
}

handle Call::owner() const { return info_->owner.is_valid() ? handle(info_->owner) : handle(Py_None); }

// slots_[0] is taken as the instance, so this needs a first positional parameter and a defining
// class set by set_defining_class.
object Call::super_attr(handle name) const {
    if (!info_->owner.is_valid()) raise(PyExc_RuntimeError, "super(): no defining class");
    return kit::super_attr(info_->owner, slots_[0], name);
}

// This creates and interns the name on every call.
object Call::g(const char* name) const {
    object n = steal(PyUnicode_InternFromString(name));
    return g(handle(n));
}

// plural(1, "argument") gives "1 argument", and plural(2, "argument") gives "2 arguments".
static std::string plural(Py_ssize_t n, const char* word) {
    return cat(n, " ", word, n == 1 ? "" : "s");
}

// ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c'.
static std::string name_list(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        s += "'" + names[i] + "'";
    }
    return s;
}

// Parameter slots of one call: owned references, inline for the usual few.
struct Slots {
    // Sixteen slots cover most signatures without a heap allocation. The destructor releases
    // whatever was set, so a bind that fails halfway leaks nothing.
    PyObject* inline_[16];
    std::vector<PyObject*> heap;
    PyObject** p;
    Py_ssize_t n;
    explicit Slots(Py_ssize_t count) : n(count) {
        if (count <= 16) {
            p = inline_;
        } else {
            heap.resize((size_t)count);
            p = heap.data();
        }
        for (Py_ssize_t i = 0; i < n; ++i) p[i] = nullptr;
    }
    ~Slots() {
        for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(p[i]);
    }
    // This does not release a previous value, so callers set each slot at most once. bind_args
    // checks for a duplicate before it sets one.
    void set(Py_ssize_t i, PyObject* owned) { p[i] = owned; }
};

// Binds vectorcall arguments to the parameter slots as the interpreter does.
static bool bind_args(const FnInfo& fi, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots& slots) {
    const std::string& qn = fi.qualname;
    // A None defaults value counts as no defaults.
    Py_ssize_t nd = PyTuple_Check(fi.defaults.ptr()) ? PyTuple_GET_SIZE(fi.defaults.ptr()) : 0;
    Py_ssize_t n = nargs < fi.argcount ? nargs : fi.argcount;
    for (Py_ssize_t i = 0; i < n; ++i) slots.set(i, Py_NewRef(args[i]));
    if (fi.has_varargs) {
        // The extra positionals go into *args, and the tuple is empty when nargs does not exceed
        // argcount.
        PyObject* t = PyTuple_New(nargs - n);
        if (!t) return false;
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(t, i - n, Py_NewRef(args[i]));
        slots.set(fi.varargs_idx, t);
    } else if (nargs > fi.argcount) {
        // Example: argcount 3, one default and nargs 4 give "f() takes from 2 to 3 positional
        // arguments but 4 were given".
        std::string takes = nd ? cat("from ", fi.argcount - nd, " to ", fi.argcount) : cat(fi.argcount);
        PyErr_SetString(PyExc_TypeError,
                        cat(qn, "() takes ", takes, " positional argument", fi.argcount == 1 && !nd ? "" : "s",
                            " but ", nargs, nargs == 1 ? " was" : " were", " given")
                            .c_str());
        return false;
    }
    // The dict is created before keywords are walked, so an unmatched keyword can go straight into
    // it.
    if (fi.has_varkw) {
        PyObject* d = PyDict_New();
        if (!d) return false;
        slots.set(fi.varkw_idx, d);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keywords may name positional-or-keyword and keyword-only parameters. Positional-only names
    // are skipped, so such a name passed as a keyword lands in **kwargs or is rejected as
    // unexpected.
    Py_ssize_t named_end = fi.argcount + fi.kwonly;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t j = -1;
        for (Py_ssize_t i = fi.posonly; i < named_end; ++i)
            if (fi.names[i].ptr() == key) { j = i; break; }
        // This fallback handles keyword names that are not the interned objects, such as ones
        // built at run time.
        if (j < 0)
            for (Py_ssize_t i = fi.posonly; i < named_end; ++i)
                if (PyUnicode_Compare(fi.names[i].ptr(), key) == 0) { j = i; break; }
        if (j < 0) {
            if (fi.has_varkw) {
                if (PyDict_SetItem(slots.p[fi.varkw_idx], key, value) != 0) return false;
                continue;
            }
            PyErr_SetString(PyExc_TypeError,
                            cat(qn, "() got an unexpected keyword argument '", handle(key), "'").c_str());
            return false;
        }
        // The slot is already filled, either by a positional argument or by an earlier keyword.
        if (slots.p[j]) {
            PyErr_SetString(PyExc_TypeError,
                            cat(qn, "() got multiple values for argument '", handle(key), "'").c_str());
            return false;
        }
        slots.set(j, Py_NewRef(value));
    }
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < fi.argcount; ++i) {
        if (slots.p[i]) continue;
        // Defaults align with the last nd positionals. Example: argcount 3 and nd 1 give slot 2
        // defaults[0], while slots 0 and 1 count as missing.
        Py_ssize_t d = i - (fi.argcount - nd);
        if (d >= 0)
            slots.set(i, Py_NewRef(PyTuple_GET_ITEM(fi.defaults.ptr(), d)));
        else
            missing.push_back(PyUnicode_AsUTF8(fi.names[i].ptr()));
    }
    // Missing positionals are reported before keyword-only parameters are checked, so one error
    // names only one kind.
    if (!missing.empty()) {
        PyErr_SetString(PyExc_TypeError,
                        cat(qn, "() missing ", plural((Py_ssize_t)missing.size(), "required positional argument"),
                            ": ", name_list(missing))
                            .c_str());
        return false;
    }
    // Keyword-only defaults come from the kwdefaults dict when it is one. A lookup error aborts
    // the bind.
    for (Py_ssize_t i = fi.argcount; i < named_end; ++i) {
        if (slots.p[i]) continue;
        PyObject* d = PyDict_Check(fi.kwdefaults.ptr())
                          ? PyDict_GetItemWithError(fi.kwdefaults.ptr(), fi.names[i].ptr())
                          : nullptr;
        if (d)
            slots.set(i, Py_NewRef(d));
        else if (PyErr_Occurred())
            return false;
        else
            missing.push_back(PyUnicode_AsUTF8(fi.names[i].ptr()));
    }
    if (!missing.empty()) {
        PyErr_SetString(PyExc_TypeError,
                        cat(qn, "() missing ", plural((Py_ssize_t)missing.size(), "required keyword-only argument"),
                            ": ", name_list(missing))
                            .c_str());
        return false;
    }
    return true;
}

// Binds the arguments, runs impl, and turns C++ exceptions into Python errors. When bind_args
// fails, its TypeError is already set.
static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FnObject* f = (FnObject*)self;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Native functions calling native functions use the C stack without the
    // interpreter's frames: counted like Python calls, a runaway recursion
    // ends in RecursionError rather than a crash.
    if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
    // The guard undoes the recursion count on every path out, including exceptions.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    try {
        // The Slots live inside the try, so their references are released during unwinding before
        // the error is translated.
        Slots slots(f->info->nslots);
        if (!bind_args(*f->info, args, nargs, kwnames, slots)) return nullptr;
        // A closure's state may be replaced during its call (a deep copy
        // reaching it): the call keeps the dicts it started with.
        object globals = nb::borrow(f->globals);
        object outer = f->tmpl ? nb::borrow(((FnObject*)f->tmpl)->globals) : object();
        Call c(f->info, globals.ptr(), slots.p, outer.is_valid() ? outer.ptr() : nullptr);
        object r = f->info->impl(c);
        // An impl that returns nothing counts as returning None.
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return r.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        PyObject* t = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::index_error: t = PyExc_IndexError; break;
            case nb::exception_type::key_error: t = PyExc_KeyError; break;
            case nb::exception_type::value_error: t = PyExc_ValueError; break;
            case nb::exception_type::type_error: t = PyExc_TypeError; break;
            case nb::exception_type::attribute_error: t = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: t = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(t, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class, or with None as the instance, gives the function itself, as a
    // Python function does.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    // A bound method is what a helper installs as a module's forward.
    try {
        // This runs on every binding, but after the first success present_to_compiler returns at
        // once. A failure there fails the attribute access.
        present_to_compiler();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return PyMethod_New(self, obj);
}

static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FnObject* f = (FnObject*)self;
    // Instances of a heap type hold a reference to their type, which is visited here and released
    // last in fn_dealloc.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->tmpl);
    return 0;
}

static int fn_clear(PyObject* self) {
    FnObject* f = (FnObject*)self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->tmpl);
    return 0;
}

// The order matters: untrack before teardown so the collector never sees a half-cleared object,
// and drop the type last because tp_free is read from it.
static void fn_dealloc(PyObject* self) {
    FnObject* f = (FnObject*)self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    if (f->info && f->free_info) f->free_info(f->info);
    f->info = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

static PyObject* fn_repr(PyObject* self) {
    FnObject* f = (FnObject*)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled and deep-copied by reference, like a Python function; a closure
// as its template's `_velta_closure()` with its globals and attributes as the
// state, which a deep copy copies along with everything else.
static PyObject* fn_reduce(PyObject* self, PyObject*) {
    FnObject* f = (FnObject*)self;
    // A plain function reduces to its qualname string, which pickle resolves as a global in the
    // function's module.
    if (!f->tmpl) return Py_NewRef(f->qualname);
    try {
        // Loading calls the template's _velta_closure() and then __setstate__ with (globals,
        // __dict__). Taken-over methods in either dict are saved as the functions they bound.
        object make = get_attr(handle(f->tmpl), "_velta_closure");
        object attributes = f->dict ? nb::borrow(f->dict) : object(nb::dict());
        object state = nb::make_tuple(state_for_pickle(f->globals), state_for_pickle(attributes));
        return nb::make_tuple(make, nb::tuple(), state).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

// A new closure of this function as the template, with empty globals until
// its state is set.
static PyObject* fn_closure_new(PyObject* self, PyObject*) {
    // self serves as the template, and the globals stay empty until fn_setstate installs the saved
    // ones.
    try {
        return closure(self, nb::dict()).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

static PyObject* fn_setstate(PyObject* self, PyObject* state) {
    FnObject* f = (FnObject*)self;
    PyObject *globals, *attributes;
    // This accepts only a closure, with exactly two dicts. A parse error keeps its own message;
    // otherwise TypeError is raised.
    if (!f->tmpl || !PyTuple_Check(state) || !PyArg_ParseTuple(state, "O!O!", &PyDict_Type, &globals, &PyDict_Type,
                                                               &attributes)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "only a closure takes a state: (globals, __dict__)");
        return nullptr;
    }
    // The globals dict is swapped and the old one released, while a call already running keeps the
    // reference it took.
    Py_XSETREF(f->globals, Py_NewRef(globals));
    if (!f->dict) f->dict = PyDict_New();
    // Attributes are merged into any existing __dict__ rather than replacing it.
    if (!f->dict || PyDict_Update(f->dict, attributes) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The getter reports a NULL field as None. The setter refuses deletion and runs writable_check
// before it stores a new reference.
#define FN_GETSET_OBJ(field, writable_check)                                                     \
    static PyObject* get_##field(PyObject* self, void*) {                                         \
        PyObject* v = ((FnObject*)self)->field;                                                   \
        return Py_NewRef(v ? v : Py_None);                                                        \
    }                                                                                             \
    static int set_##field(PyObject* self, PyObject* value, void*) {                              \
        if (!value) {                                                                             \
            PyErr_SetString(PyExc_TypeError, "cannot delete function attribute " #field);         \
            return -1;                                                                            \
        }                                                                                         \
        writable_check;                                                                           \
        Py_INCREF(value);                                                                         \
        Py_XSETREF(((FnObject*)self)->field, value);                                              \
        return 0;                                                                                 \
    }

#define CHECK_STR                                                                  \
    if (!PyUnicode_Check(value)) {                                                 \
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object"); \
        return -1;                                                                 \
    }
#define CHECK_DICT                                                                \
    if (!PyDict_Check(value)) {                                                   \
        PyErr_SetString(PyExc_TypeError, "value must be set to a dict object");   \
        return -1;                                                                \
    }

// __name__ and __qualname__ must be strings and __annotations__ a dict, while __module__ and
// __doc__ take any object.
FN_GETSET_OBJ(name, CHECK_STR)
FN_GETSET_OBJ(qualname, CHECK_STR)
FN_GETSET_OBJ(module, )
FN_GETSET_OBJ(doc, )
FN_GETSET_OBJ(annotations, CHECK_DICT)

static PyObject* get_code(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->code); }
// These are read-only because bind_args reads the copies in FnInfo, so these fields only report
// them.
static PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->defaults); }
static PyObject* get_kwdefaults(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->kwdefaults); }
static PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->globals); }

static PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {"_velta_closure", fn_closure_new, METH_NOARGS, nullptr},
    {"__setstate__", fn_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads these three names to set the type's vectorcall, dict and weak-reference
// offsets.
static PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FnObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FnObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FnObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Bumped whenever FnObject's layout changes, so modules of different builds
// never share an incompatible type.
static const char* kTypeKey = "velta_zil.zilkit.function.v2";

// The object every module of this interpreter shares under `key`: the one an
// earlier module stored, else the one `make` gives, stored for the others.
// Each module keeps its own reference in `cached`.
handle per_interpreter(PyObject*& cached, const char* key, const std::function<object()>& make) {
    // After the first call each module answers from its static without touching the interpreter
    // dict. If make throws, nothing is stored.
    if (cached) return cached;
    PyObject* idict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!idict) rethrow();
    PyObject* existing = PyDict_GetItemString(idict, key);
    if (existing) {
        cached = Py_NewRef(existing);
        return cached;
    }
    object made = make();
    if (PyDict_SetItemString(idict, key, made.ptr()) != 0) rethrow();
    cached = made.release().ptr();
    return cached;
}

static object make_function_type() {
    // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call instance methods without creating a
    // bound method. fn_descr_get, and with it the compiler hook, therefore runs when a bound
    // method object is actually created, such as when the attribute is fetched without being
    // called.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void*)fn_dealloc},
        {Py_tp_traverse, (void*)fn_traverse},
        {Py_tp_clear, (void*)fn_clear},
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_descr_get, (void*)fn_descr_get},
        {Py_tp_repr, (void*)fn_repr},
        {Py_tp_getset, (void*)fn_getset},
        {Py_tp_methods, (void*)fn_methods},
        {Py_tp_members, (void*)fn_members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "velta_zil.function",
        sizeof(FnObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    return steal(PyType_FromSpec(&spec));
}

handle function_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kTypeKey, make_function_type);
}

// Shared across threads and starts at 1, so each stub takes the next line number.
static std::atomic<int> g_stub_line{1};

// "params -> ret" as "params) -> ret", "params" as "params)": the arrow counts
// only outside brackets and string literals.
static std::string split_signature(const char* sig) {
    std::string s(sig);
    int depth = 0;
    char quote = 0;
    // An arrow needs two characters, so the scan stops one short of the end. A backslash skips the
    // next character inside a string literal.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        char ch = s[i];
        if (quote) {
            if (ch == '\\') ++i;
            else if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') quote = ch;
        else if (ch == '(' || ch == '[' || ch == '{') ++depth;
        else if (ch == ')' || ch == ']' || ch == '}') --depth;
        else if (depth == 0 && ch == '-' && s[i + 1] == '>') return s.substr(0, i) + ") " + s.substr(i);
    }
    // Example: "x, y=(1, 2) -> int" becomes "x, y=(1, 2)) -> int", while "a='->'" becomes
    // "a='->')".
    return s + ")";
}

object make_function(const char* name, const std::string& qualname, const char* sig, Impl impl, handle globals,
                     const char* doc, Names names) {
    // A stub `def` gives the code object, defaults and annotations that
    // inspect.signature and libraries comparing code objects read.
    nb::dict ns;
    // The stub runs with builtins and the given names in scope, so its defaults and annotations
    // may refer to them.
    ns["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    for (auto& kv : names) ns[kv.first] = kv.second;
    std::string src = cat("def ", name, "(", split_signature(sig), ": pass\n");
    object modname = nb::borrow(PyDict_GetItemString(globals.ptr(), "__name__"));
    // The module name becomes co_filename, which is the file compiler.cpp's lookup reports for
    // native functions.
    std::string filename = modname.is_valid() ? str_of(modname) : "<velta_zil>";
    object code = steal(Py_CompileString(src.c_str(), filename.c_str(), Py_file_input));
    steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    object stub = ns[name];
    object qn = steal(PyUnicode_FromString(qualname.c_str()));
    object fcode = get_attr(stub, "__code__");
    // Distinct line numbers keep code objects of same-shaped stubs unequal.
    object replace = get_attr(fcode, "replace");
    nb::dict kw;
    kw["co_qualname"] = qn;
    // co_qualname is set so tools that read the code object see the native function's qualified
    // name.
    kw["co_firstlineno"] = nb::int_(g_stub_line.fetch_add(1));
    fcode = call_obj(replace, nb::tuple(), kw);

    auto* info = new FnInfo();
    info->impl = std::move(impl);
    info->qualname = qualname;
    PyCodeObject* co = (PyCodeObject*)fcode.ptr();
    info->argcount = co->co_argcount;
    info->posonly = co->co_posonlyargcount;
    info->kwonly = co->co_kwonlyargcount;
    info->has_varargs = (co->co_flags & CO_VARARGS) != 0;
    info->has_varkw = (co->co_flags & CO_VARKEYWORDS) != 0;
    object varnames = get_attr(fcode, "co_varnames");
    // In co_varnames, the positional and keyword-only parameters come first, followed by *args and
    // then **kwargs, matching the slot order.
    Py_ssize_t total = info->argcount + info->kwonly + info->has_varargs + info->has_varkw;
    for (Py_ssize_t i = 0; i < total; ++i) {
        PyObject* n = PyTuple_GET_ITEM(varnames.ptr(), i);
        Py_INCREF(n);
        PyUnicode_InternInPlace(&n);
        info->names.push_back(nb::steal(n));
    }
    info->nslots = total;
    Py_ssize_t next = info->argcount + info->kwonly;
    if (info->has_varargs) info->varargs_idx = next++;
    if (info->has_varkw) info->varkw_idx = next++;
    info->defaults = get_attr(stub, "__defaults__");
    info->kwdefaults = get_attr(stub, "__kwdefaults__");

    PyTypeObject* tp = (PyTypeObject*)function_type().ptr();
    // On allocation failure, the FnInfo is freed here because no object owns it yet.
    FnObject* f = PyObject_GC_New(FnObject, tp);
    if (!f) {
        delete info;
        rethrow();
    }
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->name = PyUnicode_FromString(name);
    f->qualname = qn.release().ptr();
    f->module = Py_NewRef(modname.is_valid() ? modname.ptr() : Py_None);
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->code = fcode.release().ptr();
    f->defaults = Py_NewRef(info->defaults.ptr());
    f->kwdefaults = Py_NewRef(info->kwdefaults.ptr());
    f->annotations = get_attr(stub, "__annotations__").release().ptr();
    // The globals dict is shared with the caller, not copied.
    f->globals = Py_NewRef(globals.ptr());
    f->tmpl = nullptr;
    f->info = info;
    f->free_info = free_info;
    // Tracking starts only once every field is set, because fn_traverse reads them all.
    PyObject_GC_Track((PyObject*)f);
    return nb::steal((PyObject*)f);
}

// A closure shares the template's code, defaults and names, gets its own globals, its own copy of
// the annotations dict and its own FnInfo, and keeps a reference to the template.
object closure(handle tmpl, handle globals) {
    if (!PyObject_TypeCheck(tmpl.ptr(), (PyTypeObject*)function_type().ptr()) || !PyDict_Check(globals.ptr()))
        raise(PyExc_TypeError, "closure() takes a native function as the template and a dict as its globals");
    FnObject* t = (FnObject*)tmpl.ptr();
    PyTypeObject* tp = (PyTypeObject*)function_type().ptr();
    FnObject* f = PyObject_GC_New(FnObject, tp);
    if (!f) rethrow();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->name = Py_NewRef(t->name);
    f->qualname = Py_NewRef(t->qualname);
    f->module = Py_NewRef(t->module);
    f->doc = Py_NewRef(t->doc);
    f->code = Py_NewRef(t->code);
    f->defaults = Py_NewRef(t->defaults);
    f->kwdefaults = Py_NewRef(t->kwdefaults);
    f->annotations = PyDict_Copy(t->annotations);
    f->globals = Py_NewRef(globals.ptr());
    f->tmpl = Py_NewRef(tmpl.ptr());
    f->info = new FnInfo(*t->info);
    f->free_info = free_info;
    PyObject_GC_Track((PyObject*)f);
    object made = nb::steal((PyObject*)f);
    // This is checked after the object is owned, so a failed annotations copy is released through
    // fn_dealloc.
    if (!f->annotations) rethrow();
    return made;
}

handle closure_template(handle fn) {
    // Gives an empty handle for anything that is not a native function, and for a native function
    // that is not a closure.
    if (!PyObject_TypeCheck(fn.ptr(), (PyTypeObject*)function_type().ptr())) return handle();
    PyObject* t = ((FnObject*)fn.ptr())->tmpl;
    return t ? handle(t) : handle();
}

// There is no type check here, so fn must be a native function.
void set_defining_class(handle fn, handle cls) { ((FnObject*)fn.ptr())->info->owner = nb::borrow(cls); }

}  // namespace kit
