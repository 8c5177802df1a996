// Copies and pickles of objects that took over other objects' methods.
//
// A helper keeps the method it replaced (`backbone.forward`, `pipe.__call__`)
// as a bound method and installs its own wrapper on the instance under the
// same name. Pickle saves a bound method as "look the name up on the object
// when loading", which by then may find the wrapper: the helper would call
// itself. Such a method is saved as the function itself bound to the object
// instead. A deep copy needs nothing of this (it copies bound methods as the
// function bound to the copied object), but goes through the same state.
#include "zilkit.hpp"

#include "kit_internal.hpp"

#include <unordered_map>

namespace kit {

// ================================================================ kept methods

// Whether `method`, bound to an object, is no longer what that object's
// attribute of its name gives.
static bool taken_over(handle method) {
    handle owner = PyMethod_GET_SELF(method.ptr());
    object name = get_attr(handle(PyMethod_GET_FUNCTION(method.ptr())), KIT_ID("__name__"), nb::none());
    if (!PyUnicode_Check(name.ptr())) return false;
    object current = get_attr(owner, name, nb::none());
    if (current.is(method)) return false;
    return !PyMethod_Check(current.ptr()) || PyMethod_GET_SELF(current.ptr()) != owner.ptr() ||
           PyMethod_GET_FUNCTION(current.ptr()) != PyMethod_GET_FUNCTION(method.ptr());
}

static object kept_reduce(Call& c) {
    object method = get_attr(c.self(), KIT_ID("method"));
    object bind = get_attr(handle(PyMethod_GET_FUNCTION(method.ptr())), KIT_ID("__get__"));
    return nb::make_tuple(bind, nb::make_tuple(handle(PyMethod_GET_SELF(method.ptr()))));
}

static object kept_deepcopy(Call& c) {
    object method = get_attr(c.self(), KIT_ID("method"));
    object owner = get_attr(import("copy"), KIT_ID("deepcopy"))(handle(PyMethod_GET_SELF(method.ptr())), c["memo"]);
    return steal(PyMethod_New(PyMethod_GET_FUNCTION(method.ptr()), owner.ptr()));
}

static const char* kKeptMethodKey = "velta_zil.zilkit.kept_method.v1";

// Stands for a taken-over method in a state being pickled or deep-copied;
// never itself part of a loaded or copied object.
static object make_kept_method_type() {
    return make_kit_class("KeptMethod", nullptr,
                          {{"__reduce__", "self", kept_reduce}, {"__deepcopy__", "self, memo", kept_deepcopy}});
}

static handle kept_method_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kKeptMethodKey, make_kept_method_type);
}

// `value` with every taken-over method in it, and in the lists, tuples and
// dicts it holds, standing for itself; containers are new only where
// something in them changed, each once (`done`), so those the state shares
// stay shared.
static object for_pickle(handle value, std::unordered_map<PyObject*, object>& done) {
    PyObject* v = value.ptr();
    if (PyMethod_Check(v)) {
        if (!taken_over(value)) return nb::borrow(value);
        object kept = kept_method_type()();
        set_attr(kept, KIT_ID("method"), value);
        return kept;
    }
    bool list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v), dict = PyDict_CheckExact(v);
    if (!list && !tuple && !dict) return nb::borrow(value);
    auto found = done.find(v);
    if (found != done.end()) return found->second;
    done[v] = nb::borrow(value);  // a container that holds itself
    // Snapshots of the items: looking attributes up runs Python code, which
    // may change the containers walked.
    bool changed = false;
    object out;
    if (dict) {
        nb::dict copy;
        object items = steal(PyDict_Items(v));
        for (handle pair : items) {
            handle key = PyTuple_GET_ITEM(pair.ptr(), 0), item = PyTuple_GET_ITEM(pair.ptr(), 1);
            object converted = for_pickle(item, done);
            changed |= !converted.is(item);
            copy[key] = converted;
        }
        out = std::move(copy);
    } else {
        object items = list ? steal(PySequence_Tuple(v)) : nb::borrow(value);
        nb::list converted_items;
        for (handle item : items) {
            object converted = for_pickle(item, done);
            changed |= !converted.is(item);
            converted_items.append(converted);
        }
        out = list ? object(std::move(converted_items)) : steal(PySequence_Tuple(converted_items.ptr()));
    }
    if (changed) done[v] = out;
    return changed ? out : nb::borrow(value);
}

object state_for_pickle(handle dict) {
    std::unordered_map<PyObject*, object> done;
    return for_pickle(dict, done);
}

// ================================================================ classes

// `__getstate__` of the toolkit's classes: the instance dict, with the
// methods its helpers took over saved as themselves.
static object class_getstate(Call& c) {
    object dict = get_attr(c.self(), KIT_ID("__dict__"));
    return state_for_pickle(dict);
}

// `__copy__`: the new object shares the values of the instance dict, as a
// copy of an ordinary object does (the state `__getstate__` gives is for
// pickle and deep copies).
static object class_copy(Call& c) {
    handle self = c.self();
    handle cls = (PyObject*)Py_TYPE(self.ptr());
    object copy = get_attr(cls, KIT_ID("__new__"))(cls);
    object dict = get_attr(copy, KIT_ID("__dict__"));
    if (PyDict_Update(dict.ptr(), get_attr(self, KIT_ID("__dict__")).ptr()) < 0) rethrow();
    return copy;
}

void add_copy_protocol(handle cls) {
    // A class (or base) that says how it is copied or pickled keeps its way.
    handle object_type = (PyObject*)&PyBaseObject_Type;
    for (const char* name : {"__getstate__", "__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__"}) {
        object own = get_attr(cls, name, nb::none());
        object base = get_attr(object_type, name, nb::none());
        if (!own.is(base)) return;
    }
    nb::dict globals;
    globals["__name__"] = get_attr(cls, KIT_ID("__module__"));
    std::string qualname = str_of(get_attr(cls, KIT_ID("__qualname__")));
    set_attr(cls, "__getstate__",
             make_function("__getstate__", qualname + ".__getstate__", "self", class_getstate, globals));
    set_attr(cls, "__copy__", make_function("__copy__", qualname + ".__copy__", "self", class_copy, globals));
}

}  // namespace kit
