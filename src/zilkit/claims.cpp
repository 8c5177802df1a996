// One call at a time per pipeline.
#include "zilkit.hpp"

#include "kit_internal.hpp"

namespace kit {

// ================================================================ one call at a time

static handle owner_key() { return KIT_ID("_call_owner"); }

// The instance dict of `o`, or an invalid handle when it keeps none.
static object instance_dict(handle o) {
    PyObject* d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (d) return nb::steal(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    return object();
}

static bool owned_by(handle record, unsigned long thread) {
    object owner = get_attr(record, KIT_ID("thread"));
    unsigned long v = PyLong_AsUnsignedLong(owner.ptr());
    if (v == (unsigned long)-1 && PyErr_Occurred()) rethrow();
    return v == thread;
}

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
            continue;
        }
        if (PyDict_SetItem(dict.ptr(), owner_key().ptr(), fresh.ptr()) != 0) rethrow();
        return fresh;
    }
}

void release_pipeline(handle pipe, handle record) noexcept {
    if (!record.is_valid() || record.is_none()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        static PyObject* one = PyLong_FromLong(1);
        object depth = steal(PyNumber_Subtract(get_attr(record, KIT_ID("depth")).ptr(), one));
        set_attr(record, KIT_ID("depth"), depth);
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

bool within_call_of(handle pipe) {
    if (!pipe.is_valid() || pipe.is_none()) return true;
    object dict = instance_dict(pipe);
    // Nothing can be claimed on it: the hook acts, as it always did.
    if (!dict.is_valid()) return true;
    PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
    if (!held && PyErr_Occurred()) rethrow();
    return held != nullptr;
}

// ---------------------------------------------------------------- the held progress bar
// A proxy for the pipeline's progress bar that gives the claim back when the
// bar is left (`with`), closed, iterated to its end, or dropped (a loop that
// raised while iterating it). Everything else goes to the bar itself, and
// `with ... as bar` binds the bar itself.

static object held_state(handle self, const char* name) {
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
    if (PyDict_SetItemString(dict.ptr(), "_record", Py_None) != 0) rethrow();
    release_pipeline(pipe, held);
}

static object held_bar(handle self) {
    object bar = held_state(self, "_bar");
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

static object held_init(Call& c) {
    handle self = c.self();
    set_attr(self, "_bar", c["bar"]);
    set_attr(self, "_pipe", c["pipe"]);
    set_attr(self, "_record", c["record"]);
    set_attr(self, "_iterator", nb::none());
    return nb::none();
}

static object held_enter(Call& c) { return get_attr(held_bar(c.self()), "__enter__")(); }

static object held_exit(Call& c) {
    handle self = c.self();
    return then_release(self, [&] {
        return get_attr(held_bar(self), "__exit__")(c["exc_type"], c["exc_value"], c["traceback"]);
    });
}

static object held_iter(Call& c) {
    handle self = c.self();
    set_attr(self, "_iterator", steal(PyObject_GetIter(held_bar(self).ptr())));
    return nb::borrow(self);
}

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

static object held_getattr(Call& c) {
    object bar = held_state(c.self(), "_bar");
    if (!bar.is_valid()) raise_with(PyExc_AttributeError, c["name"]);
    return get_attr(bar, c["name"]);
}

static object held_del(Call& c) {
    held_release(c.self());
    return nb::none();
}

static const char* kHeldBarKey = "velta_zil.zilkit.held_progress_bar.v1";

static object make_held_bar_type() {
    return make_kit_class("HeldProgressBar",
                          "A pipeline's progress bar that ends the pipeline's claim on its denoising loop.",
                          {
                              {"__init__", "self, bar, pipe, record", held_init},
                              {"__enter__", "self", held_enter},
                              {"__exit__", "self, exc_type, exc_value, traceback", held_exit},
                              {"__iter__", "self", held_iter},
                              {"__next__", "self", held_next},
                              {"close", "self", held_close},
                              {"__getattr__", "self, name", held_getattr},
                              {"__del__", "self", held_del},
                          });
}

static handle held_bar_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kHeldBarKey, make_held_bar_type);
}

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
