// The held progress bar: a loop's bar that holds its call's claim and window until the loop ends.
#include "claims.hpp"

#include "kit_internal.hpp"
#include "pipeline_call_scope.hpp"

namespace kit {


// Whether `bar` is a helper's bar opener on its pipeline's chain: a bound
// `_wrapped_progress_bar` that its helper holds as `_progress_bar_wrapper`.
bool is_bar_opener(handle bar) {
    if (!PyMethod_Check(bar.ptr())) return false;
    object name = get_attr(handle(PyMethod_GET_FUNCTION(bar.ptr())), KIT_ID("__name__"), nb::none());
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), "_wrapped_progress_bar") != 0)
        return false;
    object held = get_attr(handle(PyMethod_GET_SELF(bar.ptr())), KIT_ID("_progress_bar_wrapper"), nb::none());
    return !is_none(held) && compare(held, bar, Py_EQ);
}


// ---------------------------------------------------------------- the user's bar
// A call entering through a helper's call wrapper puts the newest helper's bar
// opener where its pipeline looks for its progress bar, over a bar the user
// set there since klast (PipelineCall): the opener then opens the window from
// the pipeline's own frame, and the helpers' openers beneath it open the
// user's bar in place of the one it covered, at each loop.

void cover_users_bar(handle pipe, handle bar, handle covered) {
    object record = held_here(pipe);
    object entry = record.is_valid() ? entry_of(record) : object();
    if (!entry.is_valid()) return;
    if (PyList_SetItem(entry.ptr(), kUsersBar, nb::borrow(bar).release().ptr()) != 0) rethrow();
    // In a tuple: take_over_attr's None (the class's bar) is something to put back too.
    set_attr(record, KIT_ID("covered_bar"), nb::make_tuple(covered));
}

void cover_sub_users_bar(handle pipe, handle sub, handle bar, handle opener, handle covered) {
    object record = held_here(pipe);
    object entry = record.is_valid() ? entry_of(record) : object();
    if (!entry.is_valid()) return;
    object key = steal(PyLong_FromVoidPtr(sub.ptr()));
    if (PyDict_SetItem(PyList_GET_ITEM(entry.ptr(), kSubUsersBars), key.ptr(), bar.ptr()) != 0) rethrow();
    object kept = get_attr(record, KIT_ID("covered_sub_bars"), nb::none());
    if (!PyList_Check(kept.ptr())) {
        kept = nb::list();
        set_attr(record, KIT_ID("covered_sub_bars"), kept);
    }
    if (PyList_Append(kept.ptr(), nb::make_tuple(sub, opener, covered).ptr()) != 0) rethrow();
}

void uncover_users_bar(handle pipe) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        object record = held_here(pipe);
        object entry = record.is_valid() ? entry_of(record) : object();
        if (entry.is_valid()) {
            if (PyList_SetItem(entry.ptr(), kUsersBar, nb::none().release().ptr()) != 0) rethrow();
            PyDict_Clear(PyList_GET_ITEM(entry.ptr(), kSubUsersBars));
            set_attr(record, KIT_ID("covered_bar"), nb::none());
            set_attr(record, KIT_ID("covered_sub_bars"), nb::none());
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("giving a pipeline its progress bar back");
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// What the running call keeps at `key` of `holder` (its entry, or its dict of
// the users' bars covered on the pipelines it runs); invalid where a dict holds
// nothing there.
static object kept_at(handle holder, handle key) {
    if (!PyDict_Check(holder.ptr())) return get_item(holder, key);
    PyObject* kept = PyDict_GetItemWithError(holder.ptr(), key.ptr());
    if (!kept && PyErr_Occurred()) rethrow();
    return kept ? nb::borrow(kept) : object();
}

// The bar of the user's that the call keeps at `key` of `holder`, where this
// opening is to open it; else an invalid handle. It opens once a loop: opened,
// it is kept as (bar, the newest window open then, or None), and an opening
// while that window is still the newest is the user's bar calling the opener
// it covered, as it opens or as the loop iterates it (a generator over the
// bar it replaced), which gets the pipeline's own. A window opened since is
// another loop of the pipeline, which opens the user's bar again.
static object users_bar_to_open(handle entry, handle holder, handle key) {
    object kept = kept_at(holder, key);
    if (!kept.is_valid() || is_none(kept)) return object();
    handle windows = PyList_GET_ITEM(entry.ptr(), kWindows);
    Py_ssize_t open = PyList_GET_SIZE(windows.ptr());
    handle newest = open ? PyList_GET_ITEM(windows.ptr(), open - 1) : handle(Py_None);
    object users = kept;
    if (PyTuple_Check(kept.ptr())) {
        if (PyTuple_GET_ITEM(kept.ptr(), 1) == newest.ptr()) return object();
        users = nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 0));
    }
    if (PyObject_SetItem(holder.ptr(), key.ptr(), nb::make_tuple(users, newest).ptr()) != 0) rethrow();
    return users;
}

object open_beneath(handle pipe, handle beneath, handle args, handle kwargs, bool its_own, handle sub) {
    if (is_bar_opener(beneath) || (!its_own && closure_template(beneath).is_valid()))
        return call_obj(beneath, args, kwargs);
    object entry = held_entry(pipe);
    object bar = nb::borrow(beneath);
    if (entry.is_valid()) {
        // Marked opened before it is called: the user's bar may call the
        // opener it covered, which then opens the pipeline's own.
        object users;
        if (its_own) {
            users = users_bar_to_open(entry, entry, nb::int_((Py_ssize_t)kUsersBar));
        } else if (sub.is_valid()) {
            users = users_bar_to_open(entry, handle(PyList_GET_ITEM(entry.ptr(), kSubUsersBars)),
                                      steal(PyLong_FromVoidPtr(sub.ptr())));
        }
        if (users.is_valid()) bar = users;
        count_as_bar_code(entry, bar, false);
    }
    object opened = call_obj(bar, args, kwargs);
    if (entry.is_valid()) count_as_bar_code(entry, opened, true);
    return opened;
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

// `ended`: the loop ran to its end (the bar left without an exception,
// closed, or iterated through), which ends the helpers' runs in it; a loop
// left by an exception or dropped ends nothing here: the next run's start
// ends it.
static void held_release(handle self, bool ended = false) {
    object dict = instance_dict(self);
    if (!dict.is_valid()) return;
    PyObject* record = PyDict_GetItemString(dict.ptr(), "_record");
    if (!record || record == Py_None) return;
    object held = nb::borrow(record);
    object pipe = held_state(self, "_pipe");
    object window = held_state(self, "_window");
    if (PyDict_SetItemString(dict.ptr(), "_record", Py_None) != 0) rethrow();
    close_window(held, window);
    release_pipeline(pipe, held);
    if (ended) helpers::end_runs(pipe);
}

static object held_bar(handle self) {
    object bar = held_state(self, "_bar");
    if (!bar.is_valid()) raise(PyExc_AttributeError, "the progress bar is gone");
    return bar;
}

// Runs `body`, then gives the claim back, also when `body` raised; `ended`
// as held_release's where it did not.
static object then_release(handle self, const std::function<object()>& body, bool ended) {
    object result;
    try {
        result = body();
    } catch (...) {
        held_release(self);
        throw;
    }
    held_release(self, ended);
    return result;
}

static object held_init(Call& c) {
    handle self = c.self();
    set_attr(self, "_bar", c["bar"]);
    set_attr(self, "_pipe", c["pipe"]);
    set_attr(self, "_record", c["record"]);
    set_attr(self, "_window", c["window"]);
    set_attr(self, "_iterator", nb::none());
    return nb::none();
}

static object held_enter(Call& c) {
    object entered = get_attr(held_bar(c.self()), "__enter__")();
    // What the loop holds as its bar (`with ... as bar`) runs the caller's code too.
    object record = held_state(c.self(), "_record");
    object entry = record.is_valid() && !record.is_none() ? entry_of(record) : object();
    if (entry.is_valid()) count_as_bar_code(entry, entered, true);
    return entered;
}

static object held_exit(Call& c) {
    handle self = c.self();
    return then_release(self, [&] {
        return get_attr(held_bar(self), "__exit__")(c["exc_type"], c["exc_value"], c["traceback"]);
    }, is_none(c["exc_type"]));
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
    if (PyErr_Occurred()) {
        held_release(self);
        rethrow();
    }
    held_release(self, true);
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

static object held_close(Call& c) {
    handle self = c.self();
    return then_release(self, [&] { return get_attr(held_bar(self), "close")(); }, true);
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

static const char* kHeldBarKey = "velta_zil.zilkit.held_progress_bar.v3";

static object make_held_bar_type() {
    return make_kit_class("HeldProgressBar",
                          "A pipeline's progress bar that ends the pipeline's claim on its denoising loop.",
                          {
                              {"__init__", "self, bar, pipe, record, window", held_init},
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

// A helper's opener as a window lists it: by address, holding nothing.
static object opener_key(handle opener) { return steal(PyLong_FromVoidPtr(opener.ptr())); }

object claim_while_open(handle pipe, handle opener, const std::function<object()>& open,
                        const std::function<object()>& plain) {
    object held = held_here(pipe);
    if (held.is_valid()) {
        object window;
        Place place = place_in(held, pipe, &window);
        // A bar opened from within a callback of the call this thread runs (its
        // own loop, the pipeline called again through its class) or from the
        // code of its bar is not that call's loop: the call's helpers are left
        // as they are.
        if (place == Place::Callback) return plain();
        // Within a window over the whole call, each loop opens a window of its own (below).
        if (place == Place::Window && window.is_valid() && window_kind(window) != kCallWindow) {
            // Within the window its loop opened: the next opener of the chain
            // acts in it once; reached again (a bar the loop opens inside its
            // own) it passes on.
            handle acted = PyList_GET_ITEM(window.ptr(), kActed);
            object key = opener_key(opener);
            if (contains(acted, key)) return plain();
            if (PyList_Append(acted.ptr(), key.ptr()) != 0) rethrow();
            try {
                return open();
            } catch (...) {
                // Failed before its loop: it may act at the next opening.
                PyObject* gone = PyObject_CallMethod(acted.ptr(), "remove", "O", key.ptr());
                if (gone) Py_DECREF(gone);
                else PyErr_Clear();
                throw;
            }
        }
    }
    // Only the pipeline's own call opens a window: a loop of the user's own
    // gets the bar as it is, and the backbone computes plain in it. A class
    // whose call runs no code of its own to tell its frames by has its loop
    // where its bar opens. A function that can hand the call on and has not
    // (its newer frames hold no deeper call) runs this loop itself.
    long flags = 0;
    PyFrameObject* frame = pipeline_call_frame(pipe, &flags);
    if (!frame && PyTuple_GET_SIZE(call_codes(pipe).ptr()) == 0) frame = PyEval_GetFrame();
    if (!frame) return plain();
    object record = claim_pipeline(pipe);
    object window;
    try {
        if (record.is_none()) return open();
        window = open_window(record, frame, true, flags & kHandsOn ? kOwnLoopWindow : kBarWindow);
        if (window.is_valid() && PyList_Append(PyList_GET_ITEM(window.ptr(), kActed), opener_key(opener).ptr()) != 0)
            rethrow();
        // A bar of the user's set over the helpers' openers (`pipe(...)` reaches
        // them through it) is the caller's code as well.
        object entry = entry_of(record);
        object over = get_attr(pipe, KIT_ID("progress_bar"), nb::none());
        if (entry.is_valid() && !is_none(over) && !is_bar_opener(over)) count_as_bar_code(entry, over, false);
        object bar = open();
        return held_bar_type()(bar, pipe, record, window.is_valid() ? window : object(nb::none()));
    } catch (...) {
        close_window(record, window);
        release_pipeline(pipe, record);
        throw;
    }
}

}  // namespace kit
