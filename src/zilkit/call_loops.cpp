// Call wrappers that reach themselves again.
#include "zilkit.hpp"

// ================================================================ call loops

namespace kit {

namespace {

// Per thread, the wrappers whose calls are running, outermost first, as
// (address of the key, name, address of the frame entered from) entries.
// Every module links its own copy of the toolkit, so the list lives in the
// interpreter's thread state, which all of them share.
PyObject* running_wrappers() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) raise(PyExc_RuntimeError, "no thread state to keep the running call wrappers in");
    static PyObject* key = PyUnicode_InternFromString("zilkit.running_wrappers");
    PyObject* list = PyDict_GetItemWithError(state, key);
    if (list) return list;
    if (PyErr_Occurred()) rethrow();
    object made = steal(PyList_New(0));
    if (PyDict_SetItem(state, key, made.ptr()) != 0) rethrow();
    return made.ptr();  // the thread state's dict holds it
}

// The object whose own class's `__call__` (under whatever decorators wrap it)
// `frame` runs, as its first argument, or an invalid handle.
object class_call_owner(PyFrameObject* frame) {
    object code = steal((PyObject*)PyFrame_GetCode(frame));
    if (PyUnicode_CompareWithASCIIString(get_attr(code, "co_name").ptr(), "__call__") != 0) return object();
    object names = get_attr(code, "co_varnames");
    if (compare(get_attr(code, "co_argcount"), nb::int_(1), Py_LT) || length(names) < 1) return object();
    PyObject* locals = PyFrame_GetLocals(frame);
    if (!locals) rethrow();
    object owner = get_item(steal(locals), get_item(names, nb::int_(0)));
    object fn = get_attr(handle((PyObject*)Py_TYPE(owner.ptr())), "__call__", nb::none());
    for (int depth = 0; depth < 8 && !fn.is_none(); ++depth) {
        if (get_attr(fn, "__code__", nb::none()).is(code)) return owner;
        fn = get_attr(fn, "__wrapped__", nb::none());
    }
    return object();
}

// The object whose own class's `__call__` runs in a frame newer than `outer`
// (the frame the wrapper was first entered from), or an invalid handle. A
// wrapper reached again with no such call between is a loop of wrappers;
// with one, that call (the pipeline's) called the pipeline again, from a
// callback. Never raises: when unsure, the loop's own error is raised.
object own_call_between(PyObject* outer) {
    try {
        PyFrameObject* current = PyEval_GetFrame();
        object frame = current ? nb::borrow((PyObject*)current) : object();
        while (frame.is_valid() && frame.ptr() != outer) {
            object owner = class_call_owner((PyFrameObject*)frame.ptr());
            if (owner.is_valid()) return owner;
            PyFrameObject* back = PyFrame_GetBack((PyFrameObject*)frame.ptr());
            frame = back ? steal((PyObject*)back) : object();
        }
    } catch (nb::python_error&) {
        // Dropped with the exception it holds.
    }
    return object();
}

}  // namespace

WrapperScope::WrapperScope(handle key, const char* name) {
    PyObject* list = running_wrappers();
    object address = steal(PyLong_FromVoidPtr(key.ptr()));
    object text = steal(PyUnicode_FromString(name));
    // The frame the wrapper is entered from, compared by identity only: it
    // stays on the stack as long as the entry is listed.
    object from = steal(PyLong_FromVoidPtr((void*)PyEval_GetFrame()));
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        if (PyObject_RichCompareBool(PyTuple_GET_ITEM(entry, 0), address.ptr(), Py_EQ) != 1 ||
            PyUnicode_Compare(PyTuple_GET_ITEM(entry, 1), text.ptr()) != 0)
            continue;
        object caller = own_call_between((PyObject*)PyLong_AsVoidPtr(PyTuple_GET_ITEM(entry, 2)));
        if (caller.is_valid())
            raise(PyExc_RuntimeError,
                  cat("The ", class_name(caller), " was called again within its own call: '", name, "' was reached "
                      "again while the call it wraps was still running, as from a callback such as "
                      "callback_on_step_end. Its algorithms keep the state of the running call, so a pipeline runs "
                      "one call at a time: do not call it from within its own call or its callbacks; call it again "
                      "after the call returns."));
        std::string chain;
        for (Py_ssize_t j = i; j < n; ++j) chain += cat(handle(PyTuple_GET_ITEM(PyList_GET_ITEM(list, j), 1)), " -> ");
        chain += name;
        raise(PyExc_RuntimeError,
              cat("The pipeline's call wrappers form a loop: '", name, "' was reached again within its own call (",
                  chain, "). Call destroy() on the klasted model and klast the pipeline again, or put back the "
                  "call methods replaced by hand."));
    }
    object entry = nb::make_tuple(address, text, from);
    if (PyList_Append(list, entry.ptr()) != 0) rethrow();
}

WrapperScope::~WrapperScope() {
    // Leaves an exception in flight as it is.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* state = PyThreadState_GetDict();
    PyObject* list = state ? PyDict_GetItemString(state, "zilkit.running_wrappers") : nullptr;
    if (list && PyList_GET_SIZE(list) > 0) PyList_SetSlice(list, PyList_GET_SIZE(list) - 1, PyList_GET_SIZE(list), nullptr);
    PyErr_Restore(type, value, trace);
}

}  // namespace kit
