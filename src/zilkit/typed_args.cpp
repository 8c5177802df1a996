// The typed-parameter rules every native method checks its arguments by.
#include "zilkit.hpp"

namespace kit {

// ================================================================ typed args

[[noreturn]] static void wrong_type(handle v, const char* param, const char* expected) {
    // The type object is formatted through str(), so the message ends with the class as Python
    // shows it, such as <class 'bytes'>.
    object t = nb::borrow((PyObject*)Py_TYPE(v.ptr()));
    raise(PyExc_TypeError, cat("Argument '", param, "' must be of type ", expected, ", got ", t));
}

object as_str(handle v, const char* param, bool none_ok) {
    // The check is on the exact type, so a subclass of str is refused; None passes only with
    // none_ok, and the caller gets a new reference to the same object.
    if (PyUnicode_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "str or None" : "str");
}

object as_dict(handle v, const char* param, bool none_ok) {
    if (PyDict_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "dict or None" : "dict");
}

object as_bool(handle v, const char* param, bool none_ok) {
    // PyBool_Check is enough because bool cannot be subclassed; an int such as 1 is refused.
    if (PyBool_Check(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "bool or None" : "bool");
}

object as_list(handle v, const char* param, bool none_ok) {
    if (PyList_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    wrong_type(v, param, none_ok ? "list or None" : "list");
}

object as_int(handle v, const char* param, bool none_ok) {
    if (PyLong_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    // Other numbers go through int(): a float 3.7 becomes 3 and True becomes 1. None never reaches
    // the conversion, so with none_ok false it gets the type error.
    if (!is_none(v) && PyNumber_Check(v.ptr())) {
        PyObject* r = PyNumber_Long(v.ptr());
        if (r) return nb::steal(r);
        // Only a TypeError becomes the uniform message; any other error, such as the OverflowError
        // from int(float('inf')), propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
        PyErr_Clear();
    }
    wrong_type(v, param, none_ok ? "int or None" : "int");
}

object as_float(handle v, const char* param, bool none_ok) {
    if (PyFloat_CheckExact(v.ptr()) || (none_ok && is_none(v))) return nb::borrow(v);
    // Any value but None goes through float(), so an int 2 becomes 2.0 and the str '1.5' becomes
    // 1.5.
    if (!is_none(v)) {
        PyObject* r = PyNumber_Float(v.ptr());
        if (r) return nb::steal(r);
        // A ValueError from an unparsable string such as 'abc' is reported as a wrong type too.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) rethrow();
        PyErr_Clear();
    }
    wrong_type(v, param, none_ok ? "float or None" : "float");
}

long long to_ll(handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    // -1 is also a valid result, so the error flag decides; an int outside the long long range
    // raises OverflowError.
    if (r == -1 && PyErr_Occurred()) rethrow();
    return r;
}

double to_double(handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) rethrow();
    return r;
}

}  // namespace kit
