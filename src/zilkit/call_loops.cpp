// Call wrappers that reach themselves again.
#include "zilkit.hpp"

// ================================================================ call loops

namespace kit {

namespace {

// Per thread, the wrappers whose calls are running, outermost first, as
// (address of the key, name) pairs. Every module links its own copy of the
// toolkit, so the list lives in the interpreter's thread state, which all of
// them share.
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

}  // namespace

WrapperScope::WrapperScope(handle key, const char* name) {
    PyObject* list = running_wrappers();
    object address = steal(PyLong_FromVoidPtr(key.ptr()));
    object text = steal(PyUnicode_FromString(name));
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* frame = PyList_GET_ITEM(list, i);
        if (PyObject_RichCompareBool(PyTuple_GET_ITEM(frame, 0), address.ptr(), Py_EQ) != 1 ||
            PyUnicode_Compare(PyTuple_GET_ITEM(frame, 1), text.ptr()) != 0)
            continue;
        std::string chain;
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
