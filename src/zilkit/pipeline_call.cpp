// The pipeline's call: the functions that run a call of a pipeline, and the one its loop runs in.
#include "claims.hpp"

#include "kit_internal.hpp"

namespace kit {

// ---------------------------------------------------------------- the pipeline's call
// The functions that run a call of `pipe`, whatever their names: for its class
// and each class it derives from that binds a `__call__`, the function that
// binding leads to through its decorators (`__wrapped__`, a partial method's
// function). A decorator's own inner function, which whatever it decorates
// shares (`torch.no_grad`'s), counts only where it leads to no other (one
// written without `functools.wraps`: the loop then runs in what it calls). A
// function that names a `__call__` (a subclass's call around
// `super().__call__()`) can hand the call on, and does so when it runs a
// deeper one: its code around that call is the caller's, and a deeper call
// within a bar it opened is no part of that bar's loop. The loop runs in the
// first function, in the order of the classes, that cannot hand the call on:
// where it names `progress_bar`, its bar marks the loop, else its whole call
// is the window. A function that can hand the call on runs a loop of its own
// where the pipeline's bar opens while no deeper call runs (its own loop, in
// the branch that does not hand on); its code outside such a bar stays the
// caller's, as a warm-up before its super's call is. A compiled function
// (`torch.compile`) runs code made from the function's, which counts as the
// function by its place in the source: file, first line and name.

static object wrapped_by(handle fn);

static const char* kCallCodesKey = "velta_zil.zilkit.call_codes.v1";

static bool names(PyCodeObject* co, const char* name) {
    object key = nb::str(name);
    int found = PySequence_Contains(co->co_names, key.ptr());
    if (found < 0) rethrow();
    return found == 1;
}

// [(code, flags), ...] of `type`'s call, in the order of its classes.
static object find_call_codes(handle type) {
    nb::list codes;
    for (handle cls : get_attr(type, KIT_ID("__mro__"))) {
        if (!PyType_Check(cls.ptr())) continue;
        PyObject* own = PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, KIT_ID("__call__").ptr());
        if (!own) {
            if (PyErr_Occurred()) rethrow();
            continue;
        }
        object fn = nb::borrow(own);
        // A chain of decorators is a few deep; the bound guards against a cycle.
        for (int depth = 0; depth < 16; ++depth) {
            object inner = wrapped_by(fn);
            if (!inner.is_valid()) break;
            fn = inner;
        }
        object code = get_attr(fn, KIT_ID("__code__"), nb::none());
        if (!PyCode_Check(code.ptr())) continue;
        PyCodeObject* co = (PyCodeObject*)code.ptr();
        long flags = (names(co, "__call__") ? kHandsOn : 0) | (names(co, "progress_bar") ? kNamesBar : 0);
        codes.append(nb::make_tuple(code, nb::int_(flags)));
    }
    return steal(PyList_AsTuple(codes.ptr()));
}

// `pipe`'s call functions, found once per class and its `__call__`.
object call_codes(handle pipe) {
    static PyObject* cached = nullptr;
    PyObject* table = per_interpreter(cached, kCallCodesKey, [] { return steal(PyDict_New()); }).ptr();
    PyObject* type = (PyObject*)Py_TYPE(pipe.ptr());
    PyObject* bound = _PyType_Lookup((PyTypeObject*)type, KIT_ID("__call__").ptr());
    object marker = bound ? nb::borrow(bound) : object(nb::none());
    PyObject* found = PyDict_GetItemWithError(table, type);
    if (found && PyTuple_GET_ITEM(found, 0) == marker.ptr()) return nb::borrow(PyTuple_GET_ITEM(found, 1));
    if (PyErr_Occurred()) rethrow();
    object codes = find_call_codes(handle(type));
    object entry = nb::make_tuple(marker, codes);
    if (PyDict_SetItem(table, type, entry.ptr()) != 0) rethrow();
    return codes;
}

static bool same_place(PyCodeObject* a, PyCodeObject* b) {
    if (a->co_firstlineno != b->co_firstlineno) return false;
    int same = PyObject_RichCompareBool(a->co_qualname, b->co_qualname, Py_EQ);
    if (same == 1) same = PyObject_RichCompareBool(a->co_filename, b->co_filename, Py_EQ);
    if (same < 0) rethrow();
    return same == 1;
}

// The flags of `co` as one of `codes`, or -1 where it is none of them.
long call_flags(handle codes, PyCodeObject* co) {
    Py_ssize_t n = PyTuple_GET_SIZE(codes.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* each = PyTuple_GET_ITEM(codes.ptr(), i);
        if (PyTuple_GET_ITEM(each, 0) == (PyObject*)co) return PyLong_AsLong(PyTuple_GET_ITEM(each, 1));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* each = PyTuple_GET_ITEM(codes.ptr(), i);
        if (same_place((PyCodeObject*)PyTuple_GET_ITEM(each, 0), co)) return PyLong_AsLong(PyTuple_GET_ITEM(each, 1));
    }
    return -1;
}

static long frame_flags(handle codes, PyFrameObject* f) {
    object code = steal((PyObject*)PyFrame_GetCode(f));
    return call_flags(codes, (PyCodeObject*)code.ptr());
}

// The frame of the call of `pipe` that runs the current one: the newest frame
// running one of its call's functions (`flags` takes its flags), null where
// none runs (a loop of the user's own, in a script or a function of theirs).
// A function that can hand the call on and is that frame has not handed it on
// (a deeper call would be newer): what runs there is its own. A bar of the
// user's between the pipeline's call and its opener (a wrapper, a context
// manager, a generator) lies on newer frames.
PyFrameObject* pipeline_call_frame(handle pipe, long* flags) {
    object codes = call_codes(pipe);
    if (PyTuple_GET_SIZE(codes.ptr()) == 0) return nullptr;
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    while (frame.is_valid()) {
        PyFrameObject* f = (PyFrameObject*)frame.ptr();
        long found = frame_flags(codes, f);
        if (found >= 0) {
            if (flags) *flags = found;
            return f;
        }
        PyFrameObject* back = PyFrame_GetBack(f);
        frame = back ? steal((PyObject*)back) : object();
    }
    return nullptr;
}

bool opens_its_bar(handle pipe) {
    if (is_none(get_attr(pipe, KIT_ID("progress_bar"), nb::none()))) return false;
    object codes = call_codes(pipe);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(codes.ptr()); i < n; ++i) {
        long flags = PyLong_AsLong(PyTuple_GET_ITEM(PyTuple_GET_ITEM(codes.ptr(), i), 1));
        if (!(flags & kHandsOn)) return flags & kNamesBar;
    }
    return false;
}

// ---------------------------------------------------------------- code of a callable
// The functions a callable runs when called, as far as its objects show them:
// a function and those it wraps (`__wrapped__`, a partial's function), a bound
// method's function, a class's or a callable object's methods.

static void add_code(handle fn, nb::dict& into) {
    object code = get_attr(fn, KIT_ID("__code__"), nb::none());
    if (PyCode_Check(code.ptr())) into[steal(PyLong_FromVoidPtr(code.ptr()))] = code;
}

// What `fn` passes its calls on to: `__wrapped__`, a partial's or a partial
// method's function; an invalid handle for none.
static object wrapped_by(handle fn) {
    object inner = get_attr(fn, KIT_ID("__wrapped__"), nb::none());
    if (!is_none(inner)) return inner;
    if (instance_of(fn, import_from("functools", "partial")) || instance_of(fn, import_from("functools", "partialmethod")))
        return get_attr(fn, KIT_ID("func"));
    return object();
}

void add_callable_codes(handle fn, nb::dict& into, int depth) {
    // A few wrappers deep; the bound guards against a cycle.
    if (depth > 16 || !fn.is_valid() || is_none(fn)) return;
    if (PyMethod_Check(fn.ptr())) return add_callable_codes(handle(PyMethod_GET_FUNCTION(fn.ptr())), into, depth + 1);
    if (PyType_Check(fn.ptr())) return add_type_codes(fn, into);
    if (PyFunction_Check(fn.ptr())) add_code(fn, into);
    object inner = wrapped_by(fn);
    if (inner.is_valid()) return add_callable_codes(inner, into, depth + 1);
    if (!PyFunction_Check(fn.ptr())) add_type_codes(handle((PyObject*)Py_TYPE(fn.ptr())), into);
}

static const char* kTypeCodesKey = "velta_zil.zilkit.type_codes.v1";

// The codes of the functions a class and its bases define, found once per class.
void add_type_codes(handle type, nb::dict& into) {
    static PyObject* cached = nullptr;
    PyObject* table = per_interpreter(cached, kTypeCodesKey, [] { return steal(PyDict_New()); }).ptr();
    PyObject* found = PyDict_GetItemWithError(table, type.ptr());
    if (!found && PyErr_Occurred()) rethrow();
    if (!found) {
        nb::dict codes;
        for (handle cls : get_attr(type, KIT_ID("__mro__"))) {
            if (!PyType_Check(cls.ptr()) || !(((PyTypeObject*)cls.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            PyObject* dict = ((PyTypeObject*)cls.ptr())->tp_dict;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                object fn = nb::borrow(value);
                if (PyObject_TypeCheck(value, &PyStaticMethod_Type) || PyObject_TypeCheck(value, &PyClassMethod_Type))
                    fn = get_attr(fn, KIT_ID("__func__"));
                if (PyFunction_Check(fn.ptr())) add_callable_codes(fn, codes, 1);
                else if (PyObject_TypeCheck(value, &PyProperty_Type))
                    for (const char* part : {"fget", "fset", "fdel"}) add_callable_codes(get_attr(fn, part), codes, 1);
            }
        }
        if (PyDict_SetItem(table, type.ptr(), codes.ptr()) != 0) rethrow();
        found = codes.ptr();
    }
    if (PyDict_Update(into.ptr(), found) != 0) rethrow();
}

}  // namespace kit
