// Operations on Python objects, as the interpreter does them: errors, text,
// attributes, containers, imports, calls, with blocks and warnings.
#include "zilkit.hpp"

#include <cstring>

namespace kit {

// ================================================================ errors

void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    // The throw picks up the exception set just above, so the error must be set before throwing.
    throw nb::python_error();
}

void raise_with(PyObject* type, handle arg) {
    // The exception takes `arg` itself as its argument rather than a formatted string, so a
    // KeyError can carry the key object.
    PyErr_SetObject(type, arg.ptr());
    throw nb::python_error();
}

void rethrow() {
    // A failed call that set no error would leave python_error nothing to capture, so a
    // SystemError stands in for it.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

object steal(PyObject* p) {
    // A null result from a C API call means it failed and set an error; that error becomes a C++
    // throw here.
    if (!p) rethrow();
    return nb::steal(p);
}

bool error_matches(const nb::python_error& e, PyObject* type) { return e.matches(type); }

// ================================================================ text

std::string str_of(handle o) {
    object s = steal(PyObject_Str(o.ptr()));
    Py_ssize_t n;
    // Taking the size keeps text with embedded NUL characters whole, because the std::string is
    // built from `n` rather than from a terminator.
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
// Formatting goes through a Python float so the text matches Python's str, e.g. 0.1 gives "0.1",
// where std::to_string would give "0.100000".
void append(std::string& s, double v) { s += str_of(steal(PyFloat_FromDouble(v))); }
void append(std::string& s, long long v) { s += std::to_string(v); }
}  // namespace detail

// ================================================================ attributes

static object getattr_impl(handle o, handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

object get_attr(handle o, handle name) { return getattr_impl(o, name); }
object get_attr(handle o, const char* name) { return steal(PyObject_GetAttrString(o.ptr(), name)); }

object get_attr(handle o, handle name, handle dflt) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) return nb::steal(r);
    // Only AttributeError falls back to the default; any other error raised by a property or
    // `__getattr__` propagates.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        // Borrowing gives the caller its own reference to the default.
        return nb::borrow(dflt);
    }
    rethrow();
}

object get_attr(handle o, const char* name, handle dflt) {
    object n = steal(PyUnicode_FromString(name));
    return get_attr(o, handle(n), dflt);
}

object take_over_attr(handle o, handle name, handle replacement) {
    // The result is None when the instance's own dict held no entry, else a 1-tuple of the old
    // value, so a stored None stays distinguishable from absence. Class attributes are not looked
    // at and count as absent.
    object held = nb::none();
    PyObject** dict = _PyObject_GetDictPtr(o.ptr());
    if (dict && *dict) {
        PyObject* v = PyDict_GetItemWithError(*dict, name.ptr());
        if (!v && PyErr_Occurred()) rethrow();
        if (v) held = nb::make_tuple(handle(v));
    }
    // The old value is read before setting, so it is captured before the replacement lands.
    set_attr(o, name, replacement);
    return held;
}

void give_back_attr(handle o, handle name, handle held) {
    if (!is_none(held)) {
        // A held tuple means there was an instance value; its single item is put back.
        set_attr(o, name, steal(PySequence_GetItem(held.ptr(), 0)));
        return;
    }
    // With nothing held, the instance entry is deleted straight from the dict so a class-level
    // attribute shows again; a KeyError means it is already gone and is ignored.
    PyObject** dict = _PyObject_GetDictPtr(o.ptr());
    if (!dict || !*dict) return;
    if (PyDict_DelItem(*dict, name.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
        PyErr_Clear();
    }
}

bool has_attr(handle o, handle name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) {
        // Only existence matters here, so the fetched value is released at once.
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
    // PyObject_IsInstance returns -1 on error and 0 or 1 otherwise.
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

bool contains(handle container, handle key) {
    // This has the semantics of Python's `in`: `__contains__`, else iteration.
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

Py_ssize_t length(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) rethrow();
    return n;
}

bool compare(handle a, handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) rethrow();
    return r == 1;
}

object prepend(handle first, handle rest) {
    // `rest` must be a tuple, since the size and item macros do no checking. Example: first a,
    // rest (b, c) gives (a, b, c).
    Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    PyObject* t = PyTuple_New(n + 1);
    if (!t) rethrow();
    // PyTuple_SET_ITEM steals a reference, so Py_NewRef supplies the one the tuple will own.
    PyTuple_SET_ITEM(t, 0, Py_NewRef(first.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
    return steal(t);
}

nb::list str_list(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* t : items) out.append(nb::str(t));
    return out;
}

std::pair<object, object> unpack_pair(handle pair) {
    object it = steal(PyObject_GetIter(pair.ptr()));
    // At most three items are read: the third only tells "too many" apart, so a long or endless
    // iterator is never drained. Example: (1, 2, 3, 4) stops after 3 and raises.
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
    // The messages mirror the ones Python's own tuple unpacking gives.
    if (n < 2) raise(PyExc_ValueError, cat("not enough values to unpack (expected 2, got ", n, ")"));
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

// The name is read from the type of `o`, so for a class object it gives the metaclass's name.
object class_name(handle o) { return get_attr(handle((PyObject*)Py_TYPE(o.ptr())), KIT_ID("__name__")); }

handle kwarg(handle kwargs, handle key) {
    // The handle is borrowed from the dict and is invalid when the key is absent.
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) rethrow();
    return handle(v);
}

object kwarg_or_attr(handle kwargs, handle self, const char* name) {
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
    // A keyword argument wins over the attribute on `self`.
    if (v) return nb::borrow(v);
    return get_attr(self, name);
}

// ================================================================ imports

object import(const char* dotted) { return steal(PyImport_ImportModule(dotted)); }

// This collects the leading positional parameter names and stops at the first `*args`,
// keyword-only or `**kwargs` parameter. Example: f(x, y, *a, z) gives [x, y]. A callable without a
// signature (ValueError or TypeError) gives an empty list.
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
        if (!k.is(positional_only) && !k.is(positional_or_keyword)) break;
        names.append(get_attr(parameter, "name"));
    }
    return names;
}

nb::list call_positional_names(handle pipe) {
    // `__call__` is looked up on the type, as a call does, and bound through `__get__` so the
    // signature leaves out `self`.
    object call = get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), "__call__", nb::none());
    if (is_none(call)) return nb::list();
    return positional_names(get_attr(call, "__get__")(pipe));
}

namespace {
// The place of `name` among the call's positional arguments, or -1.
Py_ssize_t given_at(handle names, handle args, handle name) {
    // PySequence_Index raises ValueError when the name is absent; that case maps to -1.
    Py_ssize_t at = PySequence_Index(names.ptr(), name.ptr());
    if (at < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) rethrow();
        PyErr_Clear();
        return -1;
    }
    // A parameter beyond the given positionals was not passed positionally. Example: names [a, b,
    // c] and args (1, 2): c is at 2, which is not below 2, so the result is -1.
    return at < PyTuple_GET_SIZE(args.ptr()) ? at : -1;
}
}  // namespace

handle call_argument(handle names, handle args, handle kwargs, handle name) {
    // A keyword argument takes precedence over position.
    handle given = kwarg(kwargs, name);
    if (given.is_valid()) return given;
    Py_ssize_t at = given_at(names, args, name);
    return at < 0 ? handle() : handle(PyTuple_GET_ITEM(args.ptr(), at));
}

nb::dict named_arguments(handle names, handle args, handle kwargs) {
    nb::dict out;
    Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    // Only as many positionals as there are names get named; the surplus is what unnamed_arguments
    // returns.
    Py_ssize_t n = length(names) < given ? length(names) : given;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyDict_SetItem(out.ptr(), steal(PySequence_GetItem(names.ptr(), i)).ptr(), PyTuple_GET_ITEM(args.ptr(), i)) < 0)
            rethrow();
    // Keywords are merged last, so they override a positional of the same name.
    if (PyDict_Update(out.ptr(), kwargs.ptr()) < 0) rethrow();
    return out;
}

nb::tuple unnamed_arguments(handle names, handle args) {
    Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    Py_ssize_t n = length(names) < given ? length(names) : given;
    // Example: names [a, b] and args (1, 2, 3, 4) give (3, 4).
    return nb::borrow<nb::tuple>(steal(PyTuple_GetSlice(args.ptr(), n, given)));
}

std::pair<nb::tuple, nb::dict> with_argument(handle names, handle args, handle kwargs, handle name, handle value) {
    nb::dict call_kw = nb::borrow<nb::dict>(steal(PyDict_Copy(kwargs.ptr())));
    // When `name` was passed as a keyword or not positionally, the value goes into a copy of
    // kwargs. The caller's dict is never modified.
    Py_ssize_t at = kwarg(kwargs, name).is_valid() ? -1 : given_at(names, args, name);
    if (at < 0) {
        call_kw[name] = value;
        return {nb::borrow<nb::tuple>(args), call_kw};
    }
    object list = steal(PySequence_List(args.ptr()));
    // PyList_SetItem steals a reference, so borrow plus release hands it one.
    if (PyList_SetItem(list.ptr(), at, nb::borrow(value).release().ptr()) < 0) rethrow();
    return {nb::borrow<nb::tuple>(steal(PyList_AsTuple(list.ptr()))), call_kw};
}

// The attribute is tried first, then the submodule `module.name`, for a submodule not yet imported
// onto its package.
object import_from(const char* module, const char* name) {
    object mod = import(module);
    PyObject* r = PyObject_GetAttrString(mod.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    std::string sub = std::string(module) + "." + name;
    PyObject* m = PyImport_ImportModule(sub.c_str());
    if (m) return nb::steal(m);
    // Only a missing submodule becomes Python's from-import ImportError; other errors raised while
    // importing it propagate.
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        raise(PyExc_ImportError, cat("cannot import name '", name, "' from '", module, "'"));
    }
    rethrow();
}

// ================================================================ calls

object call_obj(handle fn, handle args, handle kwargs) {
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// This builds interned names for a vectorcall's kwnames tuple; the caller owns the returned
// reference.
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

object call_method(handle name, std::initializer_list<handle> items, handle kwnames) {
    PyObject* stack[16];
    // The arguments live in a fixed 16-slot stack, so larger calls are refused.
    if (items.size() > 16) raise(PyExc_SystemError, "call_method: too many arguments");
    size_t n = 0;
    for (handle h : items) stack[n++] = h.ptr();
    size_t nkw = kwnames.is_valid() ? (size_t)PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    // items[0] is the object whose method is called, and the keyword values come last. Example:
    // {obj, a, v} with kwnames ("k",) gives n=3 and 2 positionals (obj, a), with k=v.
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, n - nkw, kwnames.ptr()));
}

object super_attr(handle cls, handle self, handle name) {
    PyObject* argv[2] = {cls.ptr(), self.ptr()};
    // Calling the super type with (cls, self) is the same as super(cls, self).
    object proxy = steal(PyObject_Vectorcall((PyObject*)&PySuper_Type, argv, 2, nullptr));
    return get_attr(proxy, name);
}

// ================================================================ with blocks

object with(handle ctx, const std::function<object(handle)>& body) {
    // As with a `with` statement, both methods are looked up on the type, and `__exit__` is
    // fetched before `__enter__` runs.
    object exit = get_attr(handle((PyObject*)Py_TYPE(ctx.ptr())), KIT_ID("__exit__"));
    object enter = get_attr(handle((PyObject*)Py_TYPE(ctx.ptr())), KIT_ID("__enter__"));
    object entered = steal(PyObject_CallOneArg(enter.ptr(), ctx.ptr()));
    object result;
    try {
        result = body(entered);
    } catch (nb::python_error& e) {
        // The error is restored so it can be fetched and normalized into the (type, value,
        // traceback) triple that `__exit__` expects.
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        object t = nb::steal(type), v = nb::steal(value), b = tb ? nb::steal(tb) : nb::none();
        PyObject* argv[4] = {ctx.ptr(), t.ptr(), v.ptr(), b.ptr()};
        object suppress = steal(PyObject_Vectorcall(exit.ptr(), argv, 4, nullptr));
        // A true result from `__exit__` suppresses the exception, and the block then yields None.
        if (truthy(suppress)) return nb::none();
        PyErr_Restore(t.release().ptr(), v.release().ptr(), tb ? b.release().ptr() : nullptr);
        throw nb::python_error();
    }
    PyObject* argv[4] = {ctx.ptr(), Py_None, Py_None, Py_None};
    // On normal exit, `__exit__`'s result is ignored, but an exception it raises still propagates.
    steal(PyObject_Vectorcall(exit.ptr(), argv, 4, nullptr));
    return result;
}

// ================================================================ warnings

void warn(handle category, const std::string& msg, int py_stacklevel) {
    // A native method runs without a frame of its own: Python's stack level 2
    // (the caller of the method) is the innermost frame seen from here.
    int level = py_stacklevel - 1;
    // Example: py_stacklevel 2 gives level 1, and 1 or 0 is clamped up to 1.
    if (level < 1) level = 1;
    if (PyErr_WarnEx(category.ptr(), msg.c_str(), level) != 0) rethrow();
}

}  // namespace kit
