// Warnings about a pipeline's call, shown at the line that called the
// pipeline, once per pipeline for each thing they are about.
#include "claims.hpp"

#include "kit_internal.hpp"

namespace kit {

// The stack level (for warn) of the line that called `pipe`: past `call`, the
// frame of its call, and the frames of its decorators and of the `__call__`s
// of its classes around it (the functions its class's bindings lead through).
// Without a call's frame (the call has returned) the current frame is the
// caller's.
int caller_level(handle pipe, PyFrameObject* call) {
    if (!call) return 1;
    nb::dict chain;
    for (handle cls : get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), KIT_ID("__mro__"))) {
        PyObject* own = PyType_Check(cls.ptr())
                            ? PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, KIT_ID("__call__").ptr())
                            : nullptr;
        if (own) add_callable_codes(handle(own), chain);
        else if (PyErr_Occurred()) rethrow();
    }
    int level = 1;
    bool past_call = false;
    PyFrameObject* current = PyEval_GetFrame();
    for (object f = current ? nb::borrow((PyObject*)current) : object(); f.is_valid(); ++level) {
        PyFrameObject* at = (PyFrameObject*)f.ptr();
        past_call = past_call || at == call;
        object code = window_code(at);
        if (past_call && !contains(chain, steal(PyLong_FromVoidPtr(code.ptr())))) break;
        PyFrameObject* back = PyFrame_GetBack(at);
        f = back ? steal((PyObject*)back) : object();
    }
    return level + 1;
}

static const char* kWarnedKey = "velta_zil.zilkit.warned_pipelines.v1";

// The pipelines said `key` to (a WeakSet), per interpreter.
static object said_to(const char* key) {
    static PyObject* cached = nullptr;
    handle table = per_interpreter(cached, kWarnedKey, [] { return steal(PyDict_New()); });
    object name = nb::str(key);
    PyObject* found = PyDict_GetItemWithError(table.ptr(), name.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) rethrow();
    object said = import_from("weakref", "WeakSet")();
    if (PyDict_SetItem(table.ptr(), name.ptr(), said.ptr()) != 0) rethrow();
    return said;
}

// An object that keeps no weak reference or has no hash (a custom pipeline's)
// is said to as the warnings filters have it: once per line by default.
static bool kept_in_a_set(handle pipe) {
    PyTypeObject* type = Py_TYPE(pipe.ptr());
    return PyType_SUPPORTS_WEAKREFS(type) && type->tp_hash != PyObject_HashNotImplemented;
}

bool said_before(handle pipe, const char* key) { return kept_in_a_set(pipe) && contains(said_to(key), pipe); }

void say_once(handle pipe, const char* key, const std::string& msg, int level) {
    if (kept_in_a_set(pipe)) {
        object said = said_to(key);
        if (contains(said, pipe)) return;
        get_attr(said, "add")(pipe);
    }
    warn(handle(PyExc_UserWarning), msg, level);
}

void warn_caller_once(handle pipe, const char* key, const std::string& msg) {
    if (said_before(pipe, key)) return;
    say_once(pipe, key, msg, caller_level(pipe, pipeline_call_frame(pipe)));
}

}  // namespace kit
