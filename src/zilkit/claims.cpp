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

// ---------------------------------------------------------------- user code within a call
// A pipeline runs the caller's callbacks from within its own call; what they
// call (the pipeline's backbone, a pipeline sharing it) is the caller's, not
// the pipeline's. A table keyed by the address of a claim record holds
// (record, the address of the frame the call was entered from, the code
// objects of the caller's own functions its callbacks run): a hook reached
// from a frame running one of those codes, newer than that frame, is outside
// the pipeline's call. The frame itself is not held: a call that returns
// with its bar still open in a local would keep the bar, and so the claim,
// for good. The table is one per interpreter, which every module's
// copy of the toolkit shares, so that whichever thread gives the claim back
// drops its entry with the frame; it is not kept in the record, which a copy
// of the pipeline copies.

static const char* kCallsKey = "velta_zil.zilkit.pipeline_call_callbacks.v1";

static PyObject* user_code_table() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kCallsKey, [] { return steal(PyDict_New()); }).ptr();
}

// `module.name` when that module is loaded, else an invalid handle: a
// callback can only be an instance of a class whose module is loaded.
static object loaded_attr(const char* module, const char* name) {
    PyObject* m = PyDict_GetItemString(PyImport_GetModuleDict(), module);
    if (!m) return object();
    PyObject* v = PyObject_GetAttrString(m, name);
    if (!v) PyErr_Clear();
    return v ? steal(v) : object();
}

// The code objects of the caller's own functions that running `callback`
// runs. Wrappers that library code shares with the pipeline's own call are
// looked through, never matched: a decorator's wrapper (torch.no_grad's has
// the code of the one around diffusers' `__call__`) to the function it wraps
// (`__wrapped__`), a module's `__call__` (every backbone call runs it) to its
// `forward`, a diffusers callback object's to its `callback_fn` or its
// callbacks. Else a partial's function, a method's function, or the class's
// `__call__` (a classmethod's too), also one a module's class replaces.
static void callback_codes(handle callback, nb::list& out, int depth = 0) {
    if (depth > 8 || !callback.is_valid() || callback.is_none()) return;
    PyObject* o = callback.ptr();
    object wrapped = get_attr(callback, "__wrapped__", nb::none());
    if (!wrapped.is_none() && !wrapped.is(callback)) return callback_codes(wrapped, out, depth + 1);
    if (PyFunction_Check(o)) {
        out.append(handle(PyFunction_GET_CODE(o)));
        return;
    }
    if (PyMethod_Check(o)) return callback_codes(handle(PyMethod_GET_FUNCTION(o)), out, depth + 1);
    static PyObject* partial = nullptr;
    if (!partial) partial = import_from("functools", "partial").release().ptr();
    if (instance_of(callback, partial)) return callback_codes(get_attr(callback, "func"), out, depth + 1);
    object call = get_attr(handle((PyObject*)Py_TYPE(o)), "__call__", nb::none());
    // A subclass's own `__call__` is the caller's, over the library's.
    auto library_call = [&](const char* module, const char* name) {
        object base = loaded_attr(module, name);
        return base.is_valid() && instance_of(callback, base) && call.is(get_attr(base, "__call__", nb::none()));
    };
    if (library_call("torch.nn", "Module")) return callback_codes(get_attr(callback, "forward"), out, depth + 1);
    if (library_call("diffusers.callbacks", "MultiPipelineCallbacks")) {
        for (handle each : get_attr(callback, "callbacks")) callback_codes(each, out, depth + 1);
        return;
    }
    if (library_call("diffusers.callbacks", "PipelineCallback"))
        return callback_codes(get_attr(callback, "callback_fn"), out, depth + 1);
    if (PyFunction_Check(call.ptr()) || PyMethod_Check(call.ptr())) callback_codes(call, out, depth + 1);
}

static object record_key(handle record) { return steal(PyLong_FromVoidPtr(record.ptr())); }

// Adds `callbacks`' codes to the running claim of `pipe` on this thread; the
// frame kept (its address) is the first one given, the oldest of the call.
static void watch_codes(handle pipe, std::initializer_list<handle> callbacks, handle since) {
    nb::list codes;
    for (handle callback : callbacks) callback_codes(callback, codes);
    if (length(codes) == 0) return;
    object dict = instance_dict(pipe);
    if (!dict.is_valid()) return;
    PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
    if (!held) {
        if (PyErr_Occurred()) rethrow();
        return;
    }
    object record = nb::borrow(held);
    if (!owned_by(record, PyThread_get_thread_ident())) return;
    PyObject* table = user_code_table();
    object key = record_key(record);
    PyObject* found = PyDict_GetItemWithError(table, key.ptr());
    if (!found && PyErr_Occurred()) rethrow();
    object frame = steal(PyLong_FromVoidPtr(since.ptr()));
    if (found) {
        object entry = nb::borrow(found);
        frame = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
        for (handle code : handle(PyTuple_GET_ITEM(entry.ptr(), 2))) codes.append(code);
    }
    object fresh = nb::make_tuple(record, frame, steal(PyList_AsTuple(codes.ptr())));
    if (PyDict_SetItem(table, key.ptr(), fresh.ptr()) != 0) rethrow();
}

void watch_user_code(handle pipe, handle callback) {
    watch_codes(pipe, {callback}, handle((PyObject*)PyEval_GetFrame()));
}

// Whether the thread runs one of the codes `entry` holds, in a frame newer
// than the one its call was entered from.
static bool running_user_code(PyObject* entry) {
    void* since = PyLong_AsVoidPtr(PyTuple_GET_ITEM(entry, 1));
    PyObject* codes = PyTuple_GET_ITEM(entry, 2);
    Py_ssize_t n = PyTuple_GET_SIZE(codes);
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    while (frame.is_valid() && frame.ptr() != since) {
        PyCodeObject* code = PyFrame_GetCode((PyFrameObject*)frame.ptr());
        bool found = false;
        for (Py_ssize_t i = 0; i < n && !found; ++i) found = PyTuple_GET_ITEM(codes, i) == (PyObject*)code;
        Py_DECREF(code);
        if (found) return true;
        PyFrameObject* back = PyFrame_GetBack((PyFrameObject*)frame.ptr());
        frame = back ? steal((PyObject*)back) : object();
    }
    return false;
}

static void forget_user_code(handle record) {
    PyObject* table = user_code_table();
    if (PyDict_GET_SIZE(table) == 0) return;
    object key = record_key(record);
    if (PyDict_DelItem(table, key.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
        PyErr_Clear();
    }
}

// The frame of `pipe`'s own `__call__` (under whatever decorators wrap it)
// among the `newest` newest (-1: all), with its locals, or invalid handles.
static std::pair<object, object> pipeline_call_frame(handle pipe, int newest) {
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    for (int depth = 0; (newest < 0 || depth < newest) && frame.is_valid(); ++depth) {
        object code = steal((PyObject*)PyFrame_GetCode((PyFrameObject*)frame.ptr()));
        PyCodeObject* co = (PyCodeObject*)code.ptr();
        if (co->co_argcount >= 1 && PyUnicode_CompareWithASCIIString(co->co_name, "__call__") == 0) {
            object locals = steal(PyFrame_GetLocals((PyFrameObject*)frame.ptr()));
            PyObject* first = PyObject_GetItem(locals.ptr(), PyTuple_GET_ITEM(get_attr(code, "co_varnames").ptr(), 0));
            if (!first) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
                PyErr_Clear();
            } else if (steal(first).is(pipe)) {
                return {frame, locals};
            }
        }
        PyFrameObject* back = PyFrame_GetBack((PyFrameObject*)frame.ptr());
        frame = back ? steal((PyObject*)back) : object();
    }
    return {object(), object()};
}

// The callbacks a diffusers pipeline call runs from its loop: the step-end
// one and the older per-step `callback`, read from its frame.
static void watch_pipeline_callbacks(handle pipe) {
    // Its denoising loop opens the progress bar: the frame is among the newest.
    auto [frame, locals] = pipeline_call_frame(pipe, 8);
    if (!frame.is_valid()) return;
    object found[2];
    const char* names[2] = {"callback_on_step_end", "callback"};
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyMapping_GetItemString(locals.ptr(), names[i]);
        if (v) {
            found[i] = nb::steal(v);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
            PyErr_Clear();
        }
    }
    watch_codes(pipe, {found[0], found[1]}, frame);
}

[[noreturn]] static void refuse_concurrent_call(handle pipe) {
    raise(PyExc_RuntimeError, cat("Another thread is running a call on this ", class_name(pipe),
                                  "; concurrent calls on one pipeline are not supported."));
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
            if (!owned_by(record, me)) refuse_concurrent_call(pipe);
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
            forget_user_code(record);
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
    if (!held) {
        if (PyErr_Occurred()) rethrow();
        return false;
    }
    object record = nb::borrow(held);
    if (!owned_by(record, PyThread_get_thread_ident())) {
        // Another thread's call: this one is not it (a pipeline sharing the
        // component, a direct call, work a callback handed to a thread),
        // unless it is a second call of the pipeline itself.
        if (pipeline_call_frame(pipe, -1).first.is_valid()) refuse_concurrent_call(pipe);
        return false;
    }
    // Most calls run no callback: an empty table.
    PyObject* table = user_code_table();
    if (PyDict_GET_SIZE(table) == 0) return true;
    PyObject* entry = PyDict_GetItemWithError(table, record_key(record).ptr());
    if (!entry) {
        if (PyErr_Occurred()) rethrow();
        return true;
    }
    // Held: a collection while walking the frames may release the claim.
    object kept = nb::borrow(entry);
    return !running_user_code(kept.ptr());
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
        if (!record.is_none()) watch_pipeline_callbacks(pipe);
        object bar = open();
        if (record.is_none()) return bar;
        return held_bar_type()(bar, pipe, record);
    } catch (...) {
        release_pipeline(pipe, record);
        throw;
    }
}

}  // namespace kit
