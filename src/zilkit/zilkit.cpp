/*
 * Wraps the CPython C API for native code: a failed call's pending Python error is thrown as
 * nb::python_error through raise, rethrow and steal. Native functions share one type per
 * interpreter; make_function compiles a stub def for each signature, and each call binds its
 * arguments into slots as the interpreter would, then runs the Impl with a Call over them. Module
 * and ClassDef put such functions into namespaces, and build sets each method's owner for super. A
 * pipeline call is claimed by a thread-and-depth record in its instance dict and released through
 * a progress-bar proxy, while WrapperScope refuses a call wrapper that reaches itself again.
 */
#include "zilkit.hpp"

#include <structmember.h>

#include <atomic>
#include <cstring>

namespace kit {

// ================================================================ errors

void raise(PyObject* type, const std::string& msg) {
    // The error indicator is set first because the thrown python_error takes it over; the function
    // never returns.
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

void raise_with(PyObject* type, handle arg) {
    PyErr_SetObject(type, arg.ptr());
    throw nb::python_error();
}

void rethrow() {
    // Makes sure the thrown python_error carries an exception even when a C-API call returned
    // failure without setting one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

object steal(PyObject* p) {
    // Takes ownership of a new reference; a null result means the call failed, so the pending
    // error is thrown instead of wrapping null.
    if (!p) rethrow();
    return nb::steal(p);
}

bool error_matches(const nb::python_error& e, PyObject* type) { return e.matches(type); }

// ================================================================ text

std::string str_of(handle o) {
    // The UTF-8 buffer belongs to the string object, so it is copied into the std::string while
    // `s` is still alive; passing the size keeps embedded NUL characters.
    object s = steal(PyObject_Str(o.ptr()));
    Py_ssize_t n;
    const char* c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) rethrow();
    return std::string(c, (size_t)n);
}

std::string repr_of(handle o) {
    object s = steal(PyObject_Repr(o.ptr()));
    Py_ssize_t n;
    const char* c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) rethrow();
    return std::string(c, (size_t)n);
}

namespace detail {
void append(std::string& s, handle v) { s += str_of(v); }
// A double goes through Python's float str, so 0.1 reads as 0.1 rather than std::to_string's
// 0.100000.
void append(std::string& s, double v) { s += str_of(steal(PyFloat_FromDouble(v))); }
void append(std::string& s, long long v) { s += std::to_string(v); }
}  // namespace detail

// ================================================================ attributes

static object getattr_impl(handle o, handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

object get_attr(handle o, handle name) { return getattr_impl(o, name); }
object get_attr(handle o, const char* name) { return steal(PyObject_GetAttrString(o.ptr(), name)); }

// Only AttributeError falls back to `dflt`, returned as a new reference; any other error, for
// example one raised inside a property, propagates.
object get_attr(handle o, handle name, handle dflt) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) return nb::steal(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return nb::borrow(dflt);
    }
    rethrow();
}

object get_attr(handle o, const char* name, handle dflt) {
    object n = steal(PyUnicode_FromString(name));
    return get_attr(o, handle(n), dflt);
}

// Returns a one-element tuple holding the value the instance dict had under `name`, or None when
// it had none; a class attribute or property does not count. The tuple tells a stored None apart
// from no entry. The replacement is then set through setattr.
object take_over_attr(handle o, handle name, handle replacement) {
    object held = nb::none();
    PyObject** dict = _PyObject_GetDictPtr(o.ptr());
    if (dict && *dict) {
        PyObject* v = PyDict_GetItemWithError(*dict, name.ptr());
        if (!v && PyErr_Occurred()) rethrow();
        if (v) held = nb::make_tuple(handle(v));
    }
    set_attr(o, name, replacement);
    return held;
}

// Undoes take_over_attr: a held tuple puts its value back, while None deletes the instance entry
// so the class attribute shows through again; an entry already gone is ignored.
void give_back_attr(handle o, handle name, handle held) {
    if (!is_none(held)) {
        set_attr(o, name, steal(PySequence_GetItem(held.ptr(), 0)));
        return;
    }
    PyObject** dict = _PyObject_GetDictPtr(o.ptr());
    if (!dict || !*dict) return;
    if (PyDict_DelItem(*dict, name.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
        PyErr_Clear();
    }
}

// Same rule as get_attr with a default: only AttributeError means absent, so an error inside a
// property's getter still propagates.
bool has_attr(handle o, handle name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    rethrow();
}

bool has_attr(handle o, const char* name) {
    object n = steal(PyUnicode_FromString(name));
    return has_attr(o, handle(n));
}

void set_attr(handle o, handle name, handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) != 0) rethrow();
}
void set_attr(handle o, const char* name, handle value) {
    if (PyObject_SetAttrString(o.ptr(), name, value.ptr()) != 0) rethrow();
}
void del_attr(handle o, handle name) {
    if (PyObject_DelAttr(o.ptr(), name.ptr()) != 0) rethrow();
}
void del_attr(handle o, const char* name) {
    if (PyObject_DelAttrString(o.ptr(), name) != 0) rethrow();
}

bool instance_of(handle o, handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    // -1 means isinstance itself failed, for example because `cls` is not a class, and that error
    // is thrown.
    if (r < 0) rethrow();
    return r == 1;
}

bool is_none(handle o) { return o.ptr() == Py_None; }

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// ================================================================ containers

object get_item(handle container, handle key) { return steal(PyObject_GetItem(container.ptr(), key.ptr())); }

object get_item(handle container, const char* key) {
    object k = steal(PyUnicode_FromString(key));
    return get_item(container, handle(k));
}

// Uses the `in` protocol, so for a dict it tests the keys.
bool contains(handle container, handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

Py_ssize_t length(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) rethrow();
    return n;
}

// PyObject_RichCompareBool checks identity first, so with Py_EQ an object always equals itself,
// even a float NaN.
bool compare(handle a, handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) rethrow();
    return r == 1;
}

// Builds the tuple (first, *rest); `rest` must be an exact tuple because its items are read with
// the unchecked macros, and PyTuple_SET_ITEM steals, hence the new references.
object prepend(handle first, handle rest) {
    Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    PyObject* t = PyTuple_New(n + 1);
    if (!t) rethrow();
    PyTuple_SET_ITEM(t, 0, Py_NewRef(first.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
    return steal(t);
}

nb::list str_list(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* t : items) out.append(nb::str(t));
    return out;
}

// Mirrors `a, b = pair` for any iterable: at most three items are read, enough to tell too few
// from too many without draining a long iterator; a list of 5 reads 3 and raises the too-many
// error.
std::pair<object, object> unpack_pair(handle pair) {
    object it = steal(PyObject_GetIter(pair.ptr()));
    object values[3];
    int n = 0;
    for (; n < 3; ++n) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) rethrow();
            break;
        }
        values[n] = nb::steal(v);
    }
    if (n < 2) raise(PyExc_ValueError, cat("not enough values to unpack (expected 2, got ", n, ")"));
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

// Only the type's __name__, without its module: 'dict' for {}.
object class_name(handle o) { return get_attr(handle((PyObject*)Py_TYPE(o.ptr())), KIT_ID("__name__")); }

// Returns a borrowed handle that is invalid when the key is absent; `kwargs` must be a dict.
handle kwarg(handle kwargs, handle key) {
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) rethrow();
    return handle(v);
}

// A keyword that was passed wins over the attribute of `self`, so an explicit None is returned as
// None rather than as the attribute.
object kwarg_or_attr(handle kwargs, handle self, const char* name) {
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
    if (v) return nb::borrow(v);
    return get_attr(self, name);
}

// ================================================================ imports

object import(const char* dotted) { return steal(PyImport_ImportModule(dotted)); }

// Names of the leading positional parameters; a signature that inspect cannot read (ValueError or
// TypeError) gives an empty list.
nb::list positional_names(handle fn) {
    nb::list names;
    object signature;
    try {
        signature = import_from("inspect", "signature")(fn);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return names;
    }
    object kind = import_from("inspect", "Parameter");
    object positional_only = get_attr(kind, "POSITIONAL_ONLY");
    object positional_or_keyword = get_attr(kind, "POSITIONAL_OR_KEYWORD");
    for (handle parameter : get_attr(get_attr(signature, "parameters"), "values")()) {
        object k = get_attr(parameter, "kind");
        // Stops at the first *args, keyword-only or **kwargs parameter, since nothing after it
        // takes a positional value by name.
        if (!k.is(positional_only) && !k.is(positional_or_keyword)) break;
        names.append(get_attr(parameter, "name"));
    }
    return names;
}

// The class's __call__ is bound to `pipe` through __get__, so for a plain function the bound
// method's signature drops `self` and index 0 is the first argument after it. A class without
// __call__ gives an empty list.
nb::list call_positional_names(handle pipe) {
    object call = get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), "__call__", nb::none());
    if (is_none(call)) return nb::list();
    return positional_names(get_attr(call, "__get__")(pipe));
}

namespace {
// The place of `name` among the call's positional arguments, or -1.
Py_ssize_t given_at(handle names, handle args, handle name) {
    // PySequence_Index raises ValueError for a name not listed, which becomes -1; a listed name
    // past the positional values given, say index 3 with two args, was not passed positionally and
    // also gives -1.
    Py_ssize_t at = PySequence_Index(names.ptr(), name.ptr());
    if (at < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) rethrow();
        PyErr_Clear();
        return -1;
    }
    return at < PyTuple_GET_SIZE(args.ptr()) ? at : -1;
}
}  // namespace

// A keyword wins over a positional value; the handle is borrowed and invalid when the argument was
// passed neither way, as defaults are not looked up.
handle call_argument(handle names, handle args, handle kwargs, handle name) {
    handle given = kwarg(kwargs, name);
    if (given.is_valid()) return given;
    Py_ssize_t at = given_at(names, args, name);
    return at < 0 ? handle() : handle(PyTuple_GET_ITEM(args.ptr(), at));
}

// Maps names to positional values, only as many as both have, then overlays kwargs: names (a, b,
// c), args (1, 2) and kwargs {c: 3} give {a: 1, b: 2, c: 3}.
nb::dict named_arguments(handle names, handle args, handle kwargs) {
    nb::dict out;
    Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    Py_ssize_t n = length(names) < given ? length(names) : given;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyDict_SetItem(out.ptr(), steal(PySequence_GetItem(names.ptr(), i)).ptr(), PyTuple_GET_ITEM(args.ptr(), i)) < 0)
            rethrow();
    if (PyDict_Update(out.ptr(), kwargs.ptr()) < 0) rethrow();
    return out;
}

// The positional values past the named ones, what *args would take: names (a, b) and args (1, 2,
// 3, 4) give (3, 4).
nb::tuple unnamed_arguments(handle names, handle args) {
    Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    Py_ssize_t n = length(names) < given ? length(names) : given;
    return nb::borrow<nb::tuple>(steal(PyTuple_GetSlice(args.ptr(), n, given)));
}

// Returns the arguments with `name` set to `value`: in its positional place when it was passed
// positionally, otherwise as a keyword, also when it was not passed at all. kwargs is copied, so
// the caller's dict stays as it was.
std::pair<nb::tuple, nb::dict> with_argument(handle names, handle args, handle kwargs, handle name, handle value) {
    nb::dict call_kw = nb::borrow<nb::dict>(steal(PyDict_Copy(kwargs.ptr())));
    Py_ssize_t at = kwarg(kwargs, name).is_valid() ? -1 : given_at(names, args, name);
    if (at < 0) {
        call_kw[name] = value;
        return {nb::borrow<nb::tuple>(args), call_kw};
    }
    object list = steal(PySequence_List(args.ptr()));
    // PyList_SetItem steals a reference, so a new one is handed to it.
    if (PyList_SetItem(list.ptr(), at, nb::borrow(value).release().ptr()) < 0) rethrow();
    return {nb::borrow<nb::tuple>(steal(PyList_AsTuple(list.ptr()))), call_kw};
}

// Works like `from module import name`: an attribute first, then a submodule module.name; only
// ModuleNotFoundError becomes the ImportError below, any other error raised while importing it
// propagates.
object import_from(const char* module, const char* name) {
    object mod = import(module);
    PyObject* r = PyObject_GetAttrString(mod.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    std::string sub = std::string(module) + "." + name;
    PyObject* m = PyImport_ImportModule(sub.c_str());
    if (m) return nb::steal(m);
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        raise(PyExc_ImportError, cat("cannot import name '", name, "' from '", module, "'"));
    }
    rethrow();
}

// ================================================================ calls

object call_obj(handle fn, handle args, handle kwargs) {
    // A null kwargs handle means no keywords, which PyObject_Call accepts.
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// The caller owns the returned tuple; interned names let bind_args match keywords by pointer
// before comparing text.
PyObject* make_names(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) rethrow();
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) rethrow();
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

// `items` holds the receiver, the positional values and then the keyword values named by
// `kwnames`: {obj, 1, 2, v} with kwnames ('k',) calls obj.name(1, 2, k=v). At most 16 items fit
// the stack buffer.
object call_method(handle name, std::initializer_list<handle> items, handle kwnames) {
    PyObject* stack[16];
    if (items.size() > 16) raise(PyExc_SystemError, "call_method: too many arguments");
    size_t n = 0;
    for (handle h : items) stack[n++] = h.ptr();
    size_t nkw = kwnames.is_valid() ? (size_t)PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, n - nkw, kwnames.ptr()));
}

// Equivalent to super(cls, self).name: lookup starts after `cls` in the MRO of self's type.
object super_attr(handle cls, handle self, handle name) {
    PyObject* argv[2] = {cls.ptr(), self.ptr()};
    object proxy = steal(PyObject_Vectorcall((PyObject*)&PySuper_Type, argv, 2, nullptr));
    return get_attr(proxy, name);
}

// ================================================================ with blocks

object with(handle ctx, const std::function<object(handle)>& body) {
    // __exit__ and __enter__ are looked up on the type and called with ctx first, as a with
    // statement does, so instance attributes of those names are ignored; __exit__ is fetched
    // before __enter__ runs.
    object exit = get_attr(handle((PyObject*)Py_TYPE(ctx.ptr())), KIT_ID("__exit__"));
    object enter = get_attr(handle((PyObject*)Py_TYPE(ctx.ptr())), KIT_ID("__enter__"));
    object entered = steal(PyObject_CallOneArg(enter.ptr(), ctx.ptr()));
    object result;
    try {
        result = body(entered);
    } catch (nb::python_error& e) {
        // The error is normalized and its traceback attached so __exit__ receives (type, value,
        // traceback) as a with statement would pass them.
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        object t = nb::steal(type), v = nb::steal(value), b = tb ? nb::steal(tb) : nb::none();
        PyObject* argv[4] = {ctx.ptr(), t.ptr(), v.ptr(), b.ptr()};
        object suppress = steal(PyObject_Vectorcall(exit.ptr(), argv, 4, nullptr));
        // A truthy __exit__ result suppresses the exception, and the block's value becomes None;
        // otherwise the same exception is restored and thrown again.
        if (truthy(suppress)) return nb::none();
        PyErr_Restore(t.release().ptr(), v.release().ptr(), tb ? b.release().ptr() : nullptr);
        throw nb::python_error();
    }
    // A clean exit calls __exit__(None, None, None) and ignores its result, though an error raised
    // by __exit__ itself is thrown.
    PyObject* argv[4] = {ctx.ptr(), Py_None, Py_None, Py_None};
    steal(PyObject_Vectorcall(exit.ptr(), argv, 4, nullptr));
    return result;
}

// ================================================================ warnings

void warn(handle category, const std::string& msg, int py_stacklevel) {
    // A native method runs without a frame of its own: Python's stack level 2
    // (the caller of the method) is the innermost frame seen from here.
    int level = py_stacklevel - 1;
    // py_stacklevel 2 becomes 1, the Python code that called the native method; anything below 2
    // also gives 1.
    if (level < 1) level = 1;
    if (PyErr_WarnEx(category.ptr(), msg.c_str(), level) != 0) rethrow();
}

// ================================================================ typed args

[[noreturn]] static void wrong_type(handle v, const char* param, const char* expected) {
    // The type object is formatted through str(), so the message shows the class as Python does,
    // for example <class 'list'>.
    object t = nb::borrow((PyObject*)Py_TYPE(v.ptr()));
    raise(PyExc_TypeError, cat("Argument '", param, "' must be of type ", expected, ", got ", t));
}

object as_str(handle v, const char* param, bool none_ok) {
    // An exact type check: subclasses of str are refused, and None passes only when none_ok is
    // set.
    if (PyUnicode_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "str or None" : "str");
}

object as_dict(handle v, const char* param, bool none_ok) {
    if (PyDict_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "dict or None" : "dict");
}

object as_bool(handle v, const char* param, bool none_ok) {
    // bool cannot be subclassed, so PyBool_Check matches only True and False; 0 and 1 are refused.
    if (PyBool_Check(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "bool or None" : "bool");
}

object as_list(handle v, const char* param, bool none_ok) {
    if (PyList_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "list or None" : "list");
}

object as_int(handle v, const char* param, bool none_ok) {
    if (PyLong_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    // Other numbers are converted by int(), 2.9 giving 2; None is never converted, so without
    // none_ok it gets the type error.
    if (!is_none(v) && PyNumber_Check(v.ptr())) {
        PyObject* r = PyNumber_Long(v.ptr());
        if (r) return nb::steal(r);
        // Only a TypeError turns into the uniform message; an OverflowError, as for an infinite
        // float, propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
        PyErr_Clear();
    }
    wrong_type(v, param, none_ok ? "int or None" : "int");
}

object as_float(handle v, const char* param, bool none_ok) {
    if (PyFloat_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    // Anything but None is tried with float(), so 3 gives 3.0 and the string '2.5' gives 2.5.
    if (!is_none(v)) {
        PyObject* r = PyNumber_Float(v.ptr());
        if (r) return nb::steal(r);
        // A string float() cannot parse raises ValueError, which is reported as a wrong type as
        // well.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) rethrow();
        PyErr_Clear();
    }
    wrong_type(v, param, none_ok ? "float or None" : "float");
}

long long to_ll(handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    // -1 can be a real result, so only the error flag marks a failure.
    if (r == -1 && PyErr_Occurred()) rethrow();
    return r;
}

double to_double(handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble also takes objects with __float__, and -1.0 is a real result unless an
    // error is set.
    if (r == -1.0 && PyErr_Occurred()) rethrow();
    return r;
}

// ================================================================ function type

struct FnInfo {
    // The native body that fn_vectorcall runs with the bound arguments.
    Impl impl;
    // Used in the argument error messages, such as "Cls.meth() takes 2 positional arguments but 3
    // were given".
    std::string qualname;
    // Parameter layout, from the stub's code object.
    Py_ssize_t argcount = 0, posonly = 0, kwonly = 0;
    bool has_varargs = false, has_varkw = false;
    // Slot order: positional parameters, then keyword-only ones, then *args at varargs_idx and
    // **kwargs at varkw_idx, each index -1 when the signature lacks it; nslots counts them all.
    Py_ssize_t nslots = 0, varargs_idx = -1, varkw_idx = -1;
    std::vector<object> names;  // interned parameter names, slot order
    object defaults;            // tuple or None
    object kwdefaults;          // dict or None
    // Set by ClassDef::build; Call::super_attr needs it and raises RuntimeError without it.
    object owner;               // the defining class, set when it is built
};

// Instance layout of the native function type: vectorcall, dict and weakrefs are found through the
// offsets fn_members publishes, so their positions are part of the layout kTypeKey versions.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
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
    FnInfo* info;
    // info is owned by the object and freed in fn_dealloc through this pointer, so the function
    // that deletes it comes from the code that made it, even when the type is shared with other
    // modules.
    void (*free_info)(FnInfo*);
};

static void free_info(FnInfo* info) { delete info; }

// A linear search by name; a name the signature lacks raises SystemError, since it comes from the
// native body, not from the caller's arguments.
handle Call::operator[](const char* name) const {
    for (size_t i = 0; i < info_->names.size(); ++i)
        if (std::strcmp(PyUnicode_AsUTF8(info_->names[i].ptr()), name) == 0) return slots_[i];
    raise(PyExc_SystemError, cat("no parameter named '", name, "'"));
}

// Only meaningful for signatures with *args, or with **kwargs for varkw.
nb::tuple Call::varargs() const { return nb::borrow<nb::tuple>(slots_[info_->varargs_idx]); }
nb::dict Call::varkw() const { return nb::borrow<nb::dict>(slots_[info_->varkw_idx]); }

// Looks a name up as a function body does for a global: the globals given at creation, then the
// builtins, else NameError.
object Call::g(handle name) const {
    PyObject* v = PyDict_GetItemWithError(globals_, name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) rethrow();
    PyObject* builtins = PyEval_GetBuiltins();
    v = PyDict_GetItemWithError(builtins, name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) rethrow();
    raise(PyExc_NameError, cat("name '", name, "' is not defined"));
}

// None until the class is built.
handle Call::owner() const { return info_->owner.is_valid() ? handle(info_->owner) : handle(Py_None); }

// slots_[0] is the first parameter, a method's self, so this is super(owner, self).name.
object Call::super_attr(handle name) const {
    if (!info_->owner.is_valid()) raise(PyExc_RuntimeError, "super(): no defining class");
    return kit::super_attr(info_->owner, slots_[0], name);
}

object Call::g(const char* name) const {
    object n = steal(PyUnicode_InternFromString(name));
    return g(handle(n));
}

// plural(1, "word") gives "1 word" and plural(2, "word") gives "2 words".
static std::string plural(Py_ssize_t n, const char* word) {
    return cat(n, " ", word, n == 1 ? "" : "s");
}

// Joins as Python's own messages do: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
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
    // Up to 16 slots live inline and more in the vector; each slot holds an owned reference or
    // null, and the destructor releases them all, so a failure midway through binding leaks
    // nothing.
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
    // Takes over the reference `owned`; bind_args fills a slot only after checking that it is
    // still empty.
    void set(Py_ssize_t i, PyObject* owned) { p[i] = owned; }
};

// Binds vectorcall arguments to the parameter slots as the interpreter does.
static bool bind_args(const FnInfo& fi, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots& slots) {
    const std::string& qn = fi.qualname;
    Py_ssize_t nd = PyTuple_Check(fi.defaults.ptr()) ? PyTuple_GET_SIZE(fi.defaults.ptr()) : 0;
    // The first argcount positional values fill the positional slots: with argcount 2 and nargs 3,
    // two are filled and one is left for *args or the error.
    Py_ssize_t n = nargs < fi.argcount ? nargs : fi.argcount;
    for (Py_ssize_t i = 0; i < n; ++i) slots.set(i, Py_NewRef(args[i]));
    if (fi.has_varargs) {
        // *args takes the rest, possibly as an empty tuple.
        PyObject* t = PyTuple_New(nargs - n);
        if (!t) return false;
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(t, i - n, Py_NewRef(args[i]));
        slots.set(fi.varargs_idx, t);
    } else if (nargs > fi.argcount) {
        // Worded as CPython words it: argcount 3 with 1 default and 4 values gives "takes from 2
        // to 3 positional arguments but 4 were given".
        std::string takes = nd ? cat("from ", fi.argcount - nd, " to ", fi.argcount) : cat(fi.argcount);
        PyErr_SetString(PyExc_TypeError,
                        cat(qn, "() takes ", takes, " positional argument", fi.argcount == 1 && !nd ? "" : "s",
                            " but ", nargs, nargs == 1 ? " was" : " were", " given")
                            .c_str());
        return false;
    }
    if (fi.has_varkw) {
        PyObject* d = PyDict_New();
        if (!d) return false;
        slots.set(fi.varkw_idx, d);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keywords are matched only from posonly to argcount + kwonly, so a positional-only name
    // passed by keyword goes to **kwargs or the unexpected-keyword error.
    Py_ssize_t named_end = fi.argcount + fi.kwonly;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t j = -1;
        // Pointer identity is tried first, as interned names usually match that way, then a full
        // string comparison.
        for (Py_ssize_t i = fi.posonly; i < named_end; ++i)
            if (fi.names[i].ptr() == key) { j = i; break; }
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
        // A slot already filled, positionally or by an earlier keyword, means the argument was
        // given twice.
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
        // Defaults line up with the last positional parameters: argcount 3 and 2 defaults give d =
        // -1, 0, 1 for slots 0, 1, 2, so only slot 0 is required.
        Py_ssize_t d = i - (fi.argcount - nd);
        if (d >= 0)
            slots.set(i, Py_NewRef(PyTuple_GET_ITEM(fi.defaults.ptr(), d)));
        else
            missing.push_back(PyUnicode_AsUTF8(fi.names[i].ptr()));
    }
    if (!missing.empty()) {
        PyErr_SetString(PyExc_TypeError,
                        cat(qn, "() missing ", plural((Py_ssize_t)missing.size(), "required positional argument"),
                            ": ", name_list(missing))
                            .c_str());
        return false;
    }
    // Keyword-only slots take their defaults from the kwdefaults dict; every missing name is
    // gathered first, so one message lists them all.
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

// Each call binds its arguments into slots, runs the Impl through a Call over them and turns C++
// exceptions into Python errors; an Impl result left invalid becomes None.
static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FnObject* f = (FnObject*)self;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Native functions calling native functions use the C stack without the
    // interpreter's frames: counted like Python calls, a runaway recursion
    // ends in RecursionError rather than a crash.
    if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    try {
        // Slots lives inside the try block, so its references are released on every return path,
        // the error paths included.
        Slots slots(f->info->nslots);
        if (!bind_args(*f->info, args, nargs, kwnames, slots)) return nullptr;
        Call c(f->info, f->globals, slots.p);
        object r = f->info->impl(c);
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return r.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        // nanobind's builtin exceptions map to the Python type of the same kind; any other kind
        // becomes RuntimeError.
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
    // Reached only after an error has been set, as a null return from vectorcall requires.
    return nullptr;
}

// Binds like a Python function: looked up on the class (obj null or None) it gives the function
// itself, on an instance a bound method.
static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Visits each owned object reference and the heap type, so cycles through these fields can be
// found by the collector.
static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FnObject* f = (FnObject*)self;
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
    return 0;
}

// Untracked before clearing, so the collector never sees a half-cleared object; the reference each
// instance of a heap type holds on its type is dropped last.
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
    // %U needs a str, which set_qualname enforces for later assignments.
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled and deep-copied by reference, like a Python function.
static PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(((FnObject*)self)->qualname); }

// Generates a getter that gives None for an unset field and a setter that refuses deletion and
// runs `writable_check` first; Py_XSETREF drops the old value only after the new one is stored.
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

// Subclasses of str pass here, unlike the exact check of as_str.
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

FN_GETSET_OBJ(name, CHECK_STR)
FN_GETSET_OBJ(qualname, CHECK_STR)
FN_GETSET_OBJ(module, )
FN_GETSET_OBJ(doc, )
FN_GETSET_OBJ(annotations, CHECK_DICT)

static PyObject* get_code(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->code); }
// bind_args reads the defaults from FnInfo, not from these fields, so they are exposed read-only.
static PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->defaults); }
static PyObject* get_kwdefaults(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->kwdefaults); }
static PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->globals); }

// __code__, __defaults__, __kwdefaults__ and __globals__ have no setter, so assigning any of them
// raises AttributeError.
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

// With a string from __reduce__, pickle stores a reference that it resolves on load as the
// qualname looked up in __module__, for example Cls.meth.
static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type-from-spec machinery reads these special member names to set the vectorcall, dict and
// weakref offsets of the type.
static PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FnObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FnObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FnObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Bumped whenever FnObject's layout changes, so modules of different builds
// never share an incompatible type.
static const char* kTypeKey = "velta_zil.zilkit.function.v1";

// The object every module of this interpreter shares under `key`: the one an
// earlier module stored, else the one `make` gives, stored for the others.
// Each module keeps its own reference in `cached`.
static handle per_interpreter(PyObject*& cached, const char* key, const std::function<object()>& make) {
    // After the first call this module's own reference answers without looking into the
    // interpreter dict.
    if (cached) return cached;
    PyObject* idict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!idict) rethrow();
    // The interpreter dict lends its reference, so a new one is taken for `cached`.
    PyObject* existing = PyDict_GetItemString(idict, key);
    if (existing) {
        cached = Py_NewRef(existing);
        return cached;
    }
    object made = make();
    if (PyDict_SetItemString(idict, key, made.ptr()) != 0) rethrow();
    // `cached` keeps the reference `made` held, while the interpreter dict holds one of its own.
    cached = made.release().ptr();
    return cached;
}

// A heap type made from a spec; as a method descriptor, a method call on an instance can skip
// building a bound method, and tp_call goes through the vectorcall pointer at the published
// offset.
static object make_function_type() {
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

// Shared under kTypeKey, so every module of an interpreter creates instances of the same type.
handle function_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kTypeKey, make_function_type);
}

// Starts at 1 and counts up with each stub made; being atomic, no two stubs draw the same number.
static std::atomic<int> g_stub_line{1};

// "params -> ret" as "params) -> ret", "params" as "params)": the arrow counts
// only outside brackets and string literals.
static std::string split_signature(const char* sig) {
    std::string s(sig);
    int depth = 0;
    char quote = 0;
    // Stops one short of the end because the arrow takes two characters: "self, x -> int" becomes
    // "self, x ) -> int".
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        char ch = s[i];
        if (quote) {
            // A backslash inside a string skips the next character, so an escaped quote does not
            // end the string.
            if (ch == '\\') ++i;
            else if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') quote = ch;
        else if (ch == '(' || ch == '[' || ch == '{') ++depth;
        else if (ch == ')' || ch == ']' || ch == '}') --depth;
        else if (depth == 0 && ch == '-' && s[i + 1] == '>') return s.substr(0, i) + ") " + s.substr(i);
    }
    // Without an arrow only the parenthesis is added: "self, value" becomes "self, value)".
    return s + ")";
}

// Compiles the stub, takes its code object renamed and renumbered, derives the slot layout from
// it, and wraps `impl` in a new function object carrying the stub's defaults, kwdefaults and
// annotations and `globals` for Call::g.
object make_function(const char* name, const std::string& qualname, const char* sig, Impl impl, handle globals,
                     const char* doc, Names names) {
    // A stub `def` gives the code object, defaults and annotations that
    // inspect.signature and libraries comparing code objects read.
    nb::dict ns;
    ns["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    for (auto& kv : names) ns[kv.first] = kv.second;
    // Name "f" and sig "self, x=1 -> int" give "def f(self, x=1 ) -> int: pass".
    std::string src = cat("def ", name, "(", split_signature(sig), ": pass\n");
    object modname = nb::borrow(PyDict_GetItemString(globals.ptr(), "__name__"));
    // The module's __name__ becomes the code's file name, so the code object and tracebacks name
    // the module.
    std::string filename = modname.is_valid() ? str_of(modname) : "<velta_zil>";
    object code = steal(Py_CompileString(src.c_str(), filename.c_str(), Py_file_input));
    // Running the module code defines the stub in `ns`; defaults and annotations are evaluated
    // here, once, against the builtins and `names`.
    steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    object stub = ns[name];
    object qn = steal(PyUnicode_FromString(qualname.c_str()));
    object fcode = get_attr(stub, "__code__");
    // Distinct line numbers keep code objects of same-shaped stubs unequal.
    object replace = get_attr(fcode, "replace");
    nb::dict kw;
    kw["co_qualname"] = qn;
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
    // co_varnames starts with the positional names, then the keyword-only ones, then *args and
    // **kwargs: "self, a, *rest, b, **kw" gives self, a, b, rest, kw, so varargs_idx is 3 and
    // varkw_idx is 4.
    Py_ssize_t total = info->argcount + info->kwonly + info->has_varargs + info->has_varkw;
    for (Py_ssize_t i = 0; i < total; ++i) {
        PyObject* n = PyTuple_GET_ITEM(varnames.ptr(), i);
        Py_INCREF(n);
        // Interned names let bind_args match most keywords by pointer.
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
    FnObject* f = PyObject_GC_New(FnObject, tp);
    if (!f) {
        // No object owns info yet, so it is deleted here before the error is thrown.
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
    // These fields hold the same objects that FnInfo keeps for binding.
    f->defaults = Py_NewRef(info->defaults.ptr());
    f->kwdefaults = Py_NewRef(info->kwdefaults.ptr());
    f->annotations = get_attr(stub, "__annotations__").release().ptr();
    f->globals = Py_NewRef(globals.ptr());
    f->info = info;
    f->free_info = free_info;
    // Tracked only once every field is set, so the collector never visits an uninitialised one.
    PyObject_GC_Track((PyObject*)f);
    return nb::steal((PyObject*)f);
}

// ================================================================ modules

Module::Module(nb::module_& m) : m_(m) {
    // All definitions go straight into the module's dict.
    dict_ = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    name_ = str_of(get_attr(m, "__name__"));
}

// Binds as the import statement does: without `as` the top package, so "os.path" binds "os"; with
// `as` the submodule itself.
Module& Module::import(const char* dotted, const char* as) {
    object mod = kit::import(dotted);
    if (as) {
        // `import a.b as c` binds the submodule itself.
        dict_[as] = mod;
    } else {
        std::string top(dotted);
        top = top.substr(0, top.find('.'));
        dict_[top.c_str()] = kit::import(top.c_str());
    }
    return *this;
}

// Each spec is "name" or "name as alias": "Path as P" binds P to import_from(module, "Path").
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

// Only the module dict is read, with no builtins fallback as in Call::g.
object Module::get(const char* name) const {
    PyObject* v = PyDict_GetItemString(dict_.ptr(), name);
    if (!v) raise(PyExc_NameError, cat("name '", name, "' is not defined"));
    return nb::borrow(v);
}

// A module-level function has its name as qualname and the module dict as globals.
Module& Module::def(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    dict_[name] = make_function(name, name, sig, std::move(impl), dict_, doc, names);
    return *this;
}

// ================================================================ classes

ClassDef::ClassDef(Module& m, const char* name, std::vector<object> bases, const char* doc)
    : m_(m), name_(name), bases_(std::move(bases)) {
    // The namespace starts with __module__ and __qualname__ as a class statement sets them.
    ns_["__module__"] = nb::str(m.name().c_str());
    ns_["__qualname__"] = nb::str(name);
    if (doc) ns_["__doc__"] = nb::str(doc);
}

// A method gets "Class.name" as qualname and the module dict as globals, and is remembered so that
// build can set its owner.
object ClassDef::function(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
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
    // The namespace holds the staticmethod wrapper; the function inside it still gets its owner at
    // build.
    ns_[name] = steal(PyStaticMethod_New(f.ptr()));
    return *this;
}

ClassDef& ClassDef::def_classmethod(const char* name, const char* sig, Impl impl, const char* doc, Names names) {
    object f = function(name, sig, std::move(impl), doc, names);
    ns_[name] = steal(PyClassMethod_New(f.ptr()));
    return *this;
}

// Getter and setter are native functions both named "Class.name"; without a setter the property is
// read-only.
ClassDef& ClassDef::def_property(const char* name, Impl getter, Impl setter, const char* doc) {
    object fget = function(name, "self", std::move(getter), doc, {});
    object fset = setter ? function(name, "self, value", std::move(setter), nullptr, {}) : nb::none();
    object prop = nb::borrow((PyObject*)&PyProperty_Type)(fget, fset);
    ns_[name] = prop;
    return *this;
}

// Must follow the definition of `name`, since it wraps the value already in the namespace.
ClassDef& ClassDef::abstract(const char* name) {
    object abstractmethod = import_from("abc", "abstractmethod");
    ns_[name] = abstractmethod(ns_[name]);
    return *this;
}

ClassDef& ClassDef::def_decorated(const char* name, const char* sig, Impl impl, handle decorator, bool as_static,
                                  const char* doc, Names names) {
    object f = function(name, sig, std::move(impl), doc, names);
    // staticmethod is applied first, so the decorator receives the staticmethod object.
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
    // No bases means object, as for `class C:`.
    if (bases_.empty()) {
        bases = nb::make_tuple(nb::borrow((PyObject*)&PyBaseObject_Type));
    } else {
        object t = steal(PyTuple_New((Py_ssize_t)bases_.size()));
        // PyTuple_SET_ITEM steals, hence the added references.
        for (size_t i = 0; i < bases_.size(); ++i) PyTuple_SET_ITEM(t.ptr(), i, bases_[i].inc_ref().ptr());
        bases = nb::borrow<nb::tuple>(t);
    }
    // The most derived metaclass among the bases, as a class statement picks it.
    object meta = nb::borrow((PyObject*)&PyType_Type);
    // Keeps the metaclass that is a subclass of the one found so far: bases with metaclasses type
    // and ABCMeta give ABCMeta.
    for (size_t i = 0; i < (size_t)PyTuple_GET_SIZE(bases.ptr()); ++i) {
        PyObject* bt = (PyObject*)Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), i));
        int sub = PyObject_IsSubclass(bt, meta.ptr());
        if (sub < 0) rethrow();
        if (sub) meta = nb::borrow(bt);
    }
    // Called as meta(name, bases, namespace), so the metaclass and __init_subclass__ run as for a
    // class statement.
    object cls = meta(nb::str(name_.c_str()), bases, ns_);
    // The class and its methods live as long as the module: the reference
    // cycle this makes is never collected, as for any module-level class.
    for (object& f : functions_) ((FnObject*)f.ptr())->info->owner = cls;
    // The finished class is bound in the module under its name.
    m_.attr(name_.c_str(), cls);
    return cls;
}

}  // namespace kit

namespace kit {

// ================================================================ torch function modes

object torch_function_mode_base() { return import_from("torch.overrides", "TorchFunctionMode"); }

// __torch_function__ takes the arguments torch passes it, with args defaulting to () and kwargs to
// None.
ClassDef& def_torch_function(ClassDef& cls, Impl impl, const char* doc) {
    return cls.def("__torch_function__", "self, func, types, args=(), kwargs=None", std::move(impl), doc);
}

}  // namespace kit

// ================================================================ Lightning modules

namespace kit {

// Runs self.save_hyperparameters(ignore=ignore) while `_given_hyperparameters` holds a copy of
// init_args; the token from set() goes back to reset() on both the error and the normal path, so
// the earlier value returns.
void lightning_save_hyperparameters(handle self, handle init_args, handle ignore) {
    object given = import_from("pytorch_lightning.core.mixins.hparams_mixin", "_given_hyperparameters");
    object hparams = steal(PyDict_Copy(init_args.ptr()));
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
    get_attr(given, "reset")(token);
}

// ================================================================ one call at a time

static handle owner_key() { return KIT_ID("_call_owner"); }

// The instance dict of `o`, or an invalid handle when it keeps none.
static object instance_dict(handle o) {
    // PyObject_GenericGetDict creates the dict on first access where the object supports one; an
    // object without __dict__ raises AttributeError, which gives the invalid handle.
    PyObject* d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (d) return nb::steal(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    return object();
}

// record.thread holds the ident of the claiming thread; a value of unsigned -1 is told from an
// error by the error flag.
static bool owned_by(handle record, unsigned long thread) {
    object owner = get_attr(record, KIT_ID("thread"));
    unsigned long v = PyLong_AsUnsignedLong(owner.ptr());
    if (v == (unsigned long)-1 && PyErr_Occurred()) rethrow();
    return v == thread;
}

// Keeps a namespace with the owning thread and a depth in the instance dict; a nested call on the
// same thread raises the depth and gets the same record, another thread's call raises
// RuntimeError. Each claim needs one release_pipeline, and None comes back when the object has no
// instance dict.
object claim_pipeline(handle pipe) {
    object dict = instance_dict(pipe);
    // Without an instance dict there is no record to keep, and no helper could
    // have replaced a method on the object either.
    if (!dict.is_valid()) return nb::none();
    unsigned long me = PyThread_get_thread_ident();
    static PyObject* one = PyLong_FromLong(1);
    object fresh;
    for (;;) {
        // Between reading and writing the record only dict and namespace
        // operations run, never Python code, so no other thread can get in.
        PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
        if (!held && PyErr_Occurred()) rethrow();
        if (held) {
            object record = nb::borrow(held);
            if (!owned_by(record, me))
                raise(PyExc_RuntimeError, cat("Another thread is running a call on this ", class_name(pipe),
                                              "; concurrent calls on one pipeline are not supported."));
            // A call nested in the running one raises the depth from 1 to 2.
            object depth = steal(PyNumber_Add(get_attr(record, KIT_ID("depth")).ptr(), one));
            set_attr(record, KIT_ID("depth"), depth);
            return record;
        }
        // Making the record may run other threads (a garbage collection):
        // it is made first, then the dict is read again.
        if (!fresh.is_valid()) {
            nb::dict fields;
            fields["thread"] = steal(PyLong_FromUnsignedLong(me));
            fields["depth"] = nb::int_(1);
            // A plain pointer, not a guarded static: an import may let another
            // thread in, which would then wait on the guard holding the GIL.
            static PyObject* record_type = nullptr;
            if (!record_type) record_type = import_from("types", "SimpleNamespace").release().ptr();
            fresh = call_obj(record_type, nb::tuple(), fields);
            // After making the record the dict is read again: a record stored meanwhile by another
            // thread is used or refused, and `fresh` is dropped.
            continue;
        }
        // Reached only on a second pass that still finds no record.
        if (PyDict_SetItem(dict.ptr(), owner_key().ptr(), fresh.ptr()) != 0) rethrow();
        return fresh;
    }
}

// Lowers the depth and, when it reaches 0, removes the record only if the dict still holds this
// very record, so a record of a later claim stays. Errors are reported as unraisable, and an
// exception already in flight is kept.
void release_pipeline(handle pipe, handle record) noexcept {
    if (!record.is_valid() || record.is_none()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        static PyObject* one = PyLong_FromLong(1);
        object depth = steal(PyNumber_Subtract(get_attr(record, KIT_ID("depth")).ptr(), one));
        set_attr(record, KIT_ID("depth"), depth);
        // A depth no longer above 0, 1 having become 0, ends the claim.
        if (!compare(depth, nb::int_(0), Py_GT)) {
            object dict = instance_dict(pipe);
            if (dict.is_valid()) {
                PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
                if (!held && PyErr_Occurred()) rethrow();
                if (held == record.ptr() && PyDict_DelItem(dict.ptr(), owner_key().ptr()) != 0) rethrow();
            }
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("releasing a pipeline call");
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------- the held progress bar
// A proxy for the pipeline's progress bar that gives the claim back when the
// bar is left (`with`), closed, iterated to its end, or dropped (a loop that
// raised while iterating it). Everything else goes to the bar itself, and
// `with ... as bar` binds the bar itself.

static object held_state(handle self, const char* name) {
    // Reads the proxy's own instance dict, past __getattr__, which would send the lookup to the
    // bar; invalid when the key is absent.
    object dict = instance_dict(self);
    PyObject* v = dict.is_valid() ? PyDict_GetItemString(dict.ptr(), name) : nullptr;
    return v ? nb::borrow(v) : object();
}

static void held_release(handle self) {
    object dict = instance_dict(self);
    if (!dict.is_valid()) return;
    PyObject* record = PyDict_GetItemString(dict.ptr(), "_record");
    if (!record || record == Py_None) return;
    object held = nb::borrow(record);
    object pipe = held_state(self, "_pipe");
    // The record is cleared before the release, so a later close, exit, end of iteration or
    // __del__ releases nothing: each proxy gives its claim back once.
    if (PyDict_SetItemString(dict.ptr(), "_record", Py_None) != 0) rethrow();
    release_pipeline(pipe, held);
}

static object held_bar(handle self) {
    object bar = held_state(self, "_bar");
    // Raised when _bar was never set, as after an __init__ that failed.
    if (!bar.is_valid()) raise(PyExc_AttributeError, "the progress bar is gone");
    return bar;
}

// Runs `body`, then gives the claim back, also when `body` raised.
static object then_release(handle self, const std::function<object()>& body) {
    object result;
    try {
        result = body();
    } catch (...) {
        held_release(self);
        throw;
    }
    held_release(self);
    return result;
}

// Keeps the wrapped bar, the pipeline and the claim record; _iterator None means iteration has not
// begun.
static object held_init(Call& c) {
    handle self = c.self();
    set_attr(self, "_bar", c["bar"]);
    set_attr(self, "_pipe", c["pipe"]);
    set_attr(self, "_record", c["record"]);
    set_attr(self, "_iterator", nb::none());
    return nb::none();
}

// The claim stays held after entering; it ends with __exit__.
static object held_enter(Call& c) { return get_attr(held_bar(c.self()), "__enter__")(); }

// The bar's __exit__ result passes through, so a bar that suppresses an exception still does; the
// claim is given back after it either way.
static object held_exit(Call& c) {
    handle self = c.self();
    return then_release(self, [&] {
        return get_attr(held_bar(self), "__exit__")(c["exc_type"], c["exc_value"], c["traceback"]);
    });
}

// Starts a fresh iterator over the bar and returns the proxy, so each step passes through
// __next__, where the end is seen.
static object held_iter(Call& c) {
    handle self = c.self();
    set_attr(self, "_iterator", steal(PyObject_GetIter(held_bar(self).ptr())));
    return nb::borrow(self);
}

// Starts iterating when next() comes without iter(); at the end, or on an error from the bar's
// iterator, the claim is released first, then the error is rethrown or StopIteration raised.
static object held_next(Call& c) {
    handle self = c.self();
    object it = held_state(self, "_iterator");
    if (!it.is_valid() || it.is_none()) {
        it = steal(PyObject_GetIter(held_bar(self).ptr()));
        set_attr(self, "_iterator", it);
    }
    PyObject* v = PyIter_Next(it.ptr());
    if (v) return nb::steal(v);
    held_release(self);
    if (PyErr_Occurred()) rethrow();
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

static object held_close(Call& c) {
    handle self = c.self();
    return then_release(self, [&] { return get_attr(held_bar(self), "close")(); });
}

// Called only for names the proxy lacks, which go to the bar; without a _bar the name itself is
// raised as AttributeError rather than looked up again.
static object held_getattr(Call& c) {
    object bar = held_state(c.self(), "_bar");
    if (!bar.is_valid()) raise_with(PyExc_AttributeError, c["name"]);
    return get_attr(bar, c["name"]);
}

// Dropping the proxy without closing it, as when a loop raised mid-iteration, still gives the
// claim back.
static object held_del(Call& c) {
    held_release(c.self());
    return nb::none();
}

static const char* kHeldBarKey = "velta_zil.zilkit.held_progress_bar.v1";

// A class built by type() from native functions whose globals hold only __name__, so Call::g
// inside them finds only the builtins.
static object make_held_bar_type() {
    nb::dict globals;
    globals["__name__"] = nb::str("velta_zil");
    nb::dict ns;
    ns["__module__"] = nb::str("velta_zil");
    ns["__qualname__"] = nb::str("HeldProgressBar");
    ns["__doc__"] = nb::str("A pipeline's progress bar that ends the pipeline's claim on its denoising loop.");
    struct Method {
        const char* name;
        const char* sig;
        Impl impl;
    };
    const Method methods[] = {
        {"__init__", "self, bar, pipe, record", held_init},
        {"__enter__", "self", held_enter},
        {"__exit__", "self, exc_type, exc_value, traceback", held_exit},
        {"__iter__", "self", held_iter},
        {"__next__", "self", held_next},
        {"close", "self", held_close},
        {"__getattr__", "self, name", held_getattr},
        {"__del__", "self", held_del},
    };
    for (const Method& m : methods)
        ns[m.name] = make_function(m.name, std::string("HeldProgressBar.") + m.name, m.sig, m.impl, globals);
    return nb::borrow((PyObject*)&PyType_Type)(nb::str("HeldProgressBar"),
                                               nb::make_tuple(nb::borrow((PyObject*)&PyBaseObject_Type)), ns);
}

// Shared under kHeldBarKey, so every module of the interpreter wraps bars in the same class.
static handle held_bar_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kHeldBarKey, make_held_bar_type);
}

// Claims the pipeline, runs `open` to make its bar and wraps the bar in the proxy, which holds the
// claim until the bar ends; if opening or wrapping raises, the claim is released at once. A None
// record, for an object with no instance dict, returns the bar unwrapped.
object claim_while_open(handle pipe, const std::function<object()>& open) {
    object record = claim_pipeline(pipe);
    try {
        object bar = open();
        if (record.is_none()) return bar;
        return held_bar_type()(bar, pipe, record);
    } catch (...) {
        release_pipeline(pipe, record);
        throw;
    }
}

}  // namespace kit

// ================================================================ call loops

namespace kit {

namespace {

// Per thread, the wrappers whose calls are running, outermost first, as
// (address of the key, name) pairs. Every module links its own copy of the
// toolkit, so the list lives in the interpreter's thread state, which all of
// them share.
PyObject* running_wrappers() {
    // PyThreadState_GetDict gives null without raising when no thread state is current.
    PyObject* state = PyThreadState_GetDict();
    if (!state) raise(PyExc_RuntimeError, "no thread state to keep the running call wrappers in");
    static PyObject* key = PyUnicode_InternFromString("zilkit.running_wrappers");
    // The list is created on a thread's first use and then kept in its thread state.
    PyObject* list = PyDict_GetItemWithError(state, key);
    if (list) return list;
    if (PyErr_Occurred()) rethrow();
    object made = steal(PyList_New(0));
    if (PyDict_SetItem(state, key, made.ptr()) != 0) rethrow();
    return made.ptr();  // the thread state's dict holds it
}

}  // namespace

// Pushes (key address, name) on the thread's list; if that pair is already running, the wrappers
// have reached themselves, and the error names the chain from its first entry, such as "a -> b ->
// a". Nothing is pushed when it raises, and the destructor does not run then.
WrapperScope::WrapperScope(handle key, const char* name) {
    PyObject* list = running_wrappers();
    object address = steal(PyLong_FromVoidPtr(key.ptr()));
    object text = steal(PyUnicode_FromString(name));
    Py_ssize_t n = PyList_GET_SIZE(list);
    // Address and name must both match; the same key under another name counts as another wrapper.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* frame = PyList_GET_ITEM(list, i);
        if (PyObject_RichCompareBool(PyTuple_GET_ITEM(frame, 0), address.ptr(), Py_EQ) != 1 ||
            PyUnicode_Compare(PyTuple_GET_ITEM(frame, 1), text.ptr()) != 0)
            continue;
        std::string chain;
        // Each wrapper from the first match on is followed by " -> ", then the name reached again
        // closes the chain.
        for (Py_ssize_t j = i; j < n; ++j) chain += cat(handle(PyTuple_GET_ITEM(PyList_GET_ITEM(list, j), 1)), " -> ");
        chain += name;
        raise(PyExc_RuntimeError,
              cat("The pipeline's call wrappers form a loop: '", name, "' was reached again within its own call (",
                  chain, "). Call destroy() on the klasted model and klast the pipeline again, or put back the "
                  "call methods replaced by hand."));
    }
    object frame = nb::make_tuple(address, text);
    if (PyList_Append(list, frame.ptr()) != 0) rethrow();
}

// Pops the newest entry, which belongs to this scope as long as scopes end in reverse order of
// their start.
WrapperScope::~WrapperScope() {
    // Leaves an exception in flight as it is.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* state = PyThreadState_GetDict();
    // Looked up by its text because the interned key is local to running_wrappers; the list comes
    // back borrowed, or null when absent.
    PyObject* list = state ? PyDict_GetItemString(state, "zilkit.running_wrappers") : nullptr;
    if (list && PyList_GET_SIZE(list) > 0) PyList_SetSlice(list, PyList_GET_SIZE(list) - 1, PyList_GET_SIZE(list), nullptr);
    PyErr_Restore(type, value, trace);
}

}  // namespace kit
