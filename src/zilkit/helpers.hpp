// The helper objects algorithms attach to a model, whose `disable` puts back
// what their `enable` took over, and the order they were attached in. Each
// helper takes over what it finds, a wrapper of an earlier one included, so
// they come off newest first: `destroy` takes them all off that way, and a
// helper going in beneath others (a cache helper beneath a resampler, a helper
// in the place of an earlier one of its kind) lifts those, then puts them back.
//
// The order is kept on the helpers themselves (`install_order`): one more than
// the highest among the helpers the model carries when it is attached. It
// holds across klasts of one pipeline, since the helpers of an earlier klast
// are still on the model until `destroy` takes them off.
#pragma once

#include "zilkit.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace kit::helpers {

// In the order the compatibility lists apply them when klasted together: it
// ranks helpers that carry no order of their own (made by hand), oldest.
inline const char* const kRemovable[] = {"prompt_trim_helper", "skip_hook",      "flux_skip_hook",
                                         "resampling_helper",  "upscale_helper", "denoise_helper"};

// The attribute holding the wrapper each kind installs as the pipeline's
// `__call__`, in the order of kRemovable. A cache helper holds it there while
// it is on the pipeline's call chain (see take_over_call); None otherwise.
inline const char* const kCallWrapper[] = {"wrapped_call",       "_pipe_call_wrapper",
                                           "_pipe_call_wrapper", "_wrapped_pipe_call",
                                           "_wrapped_pipe_call", "_wrapped_pipe_call"};

struct Entry {
    long long order;
    int slot;  // place in kRemovable
    object name;
    object helper;
};

inline long long order_of(handle helper) {
    object order = get_attr(helper, KIT_ID("install_order"), nanobind::none());
    return PyLong_Check(order.ptr()) ? to_ll(order) : 0;
}

// owner.<name> = kept, only where `mine` (the helper's own wrapper) is still
// what owner.<name> holds. A wrapper installed over it since stays, and goes
// on calling `mine`, which must then pass calls on. Returns whether `kept`
// went back.
inline bool give_back(handle owner, handle name, handle mine, handle kept) {
    object current = get_attr(owner, name, nanobind::none());
    if (!compare(current, mine, Py_EQ)) return false;
    set_attr(owner, name, kept);
    return true;
}

// ---------------------------------------------------------------- hooks on shared modules
// Two pipelines may share a backbone and a scheduler (`from_pipe`), each with
// its helpers' hooks on them, the later over the earlier. Either may come off
// first: a hook taken off while another covers it stays beneath, disabled,
// passing every call on to what it held, and the hook above it, once it comes
// off, puts back what lies beneath the disabled ones.
//
// The hooks: bound methods of their helper, named here with the attribute
// that holds what each passes calls on to, and closures made with
// functools.wraps (their `__wrapped__`) whose state holds their `helper`.
inline const char* const kHookHolds[][2] = {{"_wrapped_backbone_call", "backbone_call"},
                                            {"_wrapped_scheduler_call", "scheduler_call"},
                                            {"_wrapped_scheduler_step", "scheduler_step"},
                                            {"_wrapped_rescale", "rescale"}};

inline bool helper_disabled(handle helper) {
    return !truthy(get_attr(helper, KIT_ID("enabled"), Py_True));
}

// For a bound-method hook of ours, the name of the helper's attribute that
// holds what it passes calls on to; nullptr for anything else.
inline const char* hook_holds(handle hook) {
    handle helper = PyMethod_GET_SELF(hook.ptr());
    object name = get_attr(handle(PyMethod_GET_FUNCTION(hook.ptr())), KIT_ID("__name__"), nanobind::none());
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    for (const auto& entry : kHookHolds) {
        if (PyUnicode_CompareWithASCIIString(name.ptr(), entry[0]) != 0) continue;
        // Another class's method of the same name is not one of ours.
        return compare(get_attr(helper, name, nanobind::none()), hook, Py_EQ) ? entry[1] : nullptr;
    }
    return nullptr;
}

// The state of `hook` when it is a closure hook of ours (its globals, which
// hold its `helper`); an invalid handle for anything else.
inline object closure_hook_state(handle hook) {
    if (!closure_template(hook).is_valid()) return object();
    object globals = get_attr(hook, KIT_ID("__globals__"), nanobind::none());
    if (!PyDict_Check(globals.ptr()) || !PyDict_GetItemString(globals.ptr(), "helper")) return object();
    return globals;
}

// What `hook` passes calls on to when it is a disabled hook of ours; an
// invalid handle for anything else (an enabled hook, another wrapper).
inline object held_by_disabled(handle hook) {
    if (PyMethod_Check(hook.ptr())) {
        handle helper = PyMethod_GET_SELF(hook.ptr());
        if (!helper_disabled(helper)) return object();
        const char* holds = hook_holds(hook);
        return holds ? get_attr(helper, holds) : object();
    }
    object globals = closure_hook_state(hook);
    if (!globals.is_valid() || !helper_disabled(handle(PyDict_GetItemString(globals.ptr(), "helper"))))
        return object();
    PyObject* holds = PyDict_GetItemString(globals.ptr(), "holds");
    object beneath = holds ? get_attr(handle(PyDict_GetItemString(globals.ptr(), "helper")), handle(holds), nanobind::none())
                           : get_attr(hook, KIT_ID("__wrapped__"), nanobind::none());
    return is_none(beneath) ? object() : beneath;
}

// owner.<name> = kept, only where `mine` is still what owner.<name> holds (as
// give_back), with the disabled hooks of ours in `kept` passed over. The
// owner's own method goes back by dropping the instance's entry, so its
// `__dict__` is as before the first hook.
inline bool give_back_hook(handle owner, handle name, handle mine, handle kept) {
    object current = get_attr(owner, name, nanobind::none());
    if (!compare(current, mine, Py_EQ)) return false;
    object value = nanobind::borrow(kept);
    for (object beneath = held_by_disabled(value); beneath.is_valid(); beneath = held_by_disabled(value))
        value = beneath;
    PyObject* own = _PyType_Lookup(Py_TYPE(owner.ptr()), name.ptr());
    if (own && PyMethod_Check(value.ptr()) && PyMethod_GET_SELF(value.ptr()) == owner.ptr() &&
        PyMethod_GET_FUNCTION(value.ptr()) == own)
        give_back_attr(owner, name, nanobind::none());
    else
        set_attr(owner, name, value);
    return true;
}

// What `hook`, a hook of ours enabled or not, passes calls on to, and where
// it keeps that: `holder`.<key> for a bound-method hook (its helper), the
// closure's globals entry `forward` for a closure hook. An invalid handle for
// anything else.
inline object held_by_hook(handle hook, object& holder, object& key) {
    if (PyMethod_Check(hook.ptr())) {
        handle helper = PyMethod_GET_SELF(hook.ptr());
        const char* holds = hook_holds(hook);
        if (!holds) return object();
        key = nanobind::str(holds);
        object beneath = get_attr(helper, key, nanobind::none());
        if (is_none(beneath)) return object();
        holder = nanobind::borrow(helper);
        return beneath;
    }
    object globals = closure_hook_state(hook);
    // A closure hook standing for one of the helper's methods names the
    // helper's attribute that holds what lies beneath it.
    PyObject* holds = globals.is_valid() ? PyDict_GetItemString(globals.ptr(), "holds") : nullptr;
    if (holds) {
        handle helper = PyDict_GetItemString(globals.ptr(), "helper");
        object beneath = get_attr(helper, handle(holds), nanobind::none());
        if (is_none(beneath)) return object();
        holder = nanobind::borrow(helper);
        key = nanobind::borrow(holds);
        return beneath;
    }
    PyObject* forward = globals.is_valid() ? PyDict_GetItemString(globals.ptr(), "forward") : nullptr;
    if (!forward) return object();
    holder = globals;
    key = nanobind::str("forward");
    return nanobind::borrow(forward);
}

// Takes `mine`, a hook of ours on owner.<name>, out of that chain wherever it
// sits. On top it goes as give_back_hook does; beneath other hooks of ours,
// the one right above it passes calls on to `kept` from now (the disabled
// hooks in `kept` passed over), and a chain left with only disabled hooks of
// ours goes back as well. A helper moving to a component put on its pipeline
// since so leaves the pipelines still sharing the old one computing with it.
// False, with nothing changed, where `mine` is not reached through hooks of
// ours alone.
inline bool leave_hook(handle owner, handle name, handle mine, handle kept) {
    if (give_back_hook(owner, name, mine, kept)) return true;
    object value = nanobind::borrow(kept);
    for (object beneath = held_by_disabled(value); beneath.is_valid(); beneath = held_by_disabled(value))
        value = beneath;
    object top = get_attr(owner, name, nanobind::none());
    object hook = top;
    // A chain is a few hooks deep; the bound guards against a cycle.
    for (int depth = 0; depth < 64; ++depth) {
        object holder, key;
        object beneath = held_by_hook(hook, holder, key);
        if (!beneath.is_valid()) return false;
        if (compare(beneath, mine, Py_EQ)) {
            if (PyDict_Check(holder.ptr())) {
                if (PyDict_SetItem(holder.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
                set_attr(hook, KIT_ID("__wrapped__"), value);
            } else {
                set_attr(holder, key, value);
                if (closure_hook_state(hook).is_valid()) set_attr(hook, KIT_ID("__wrapped__"), value);
            }
            object below_top = held_by_disabled(top);
            if (below_top.is_valid()) give_back_hook(owner, name, top, below_top);
            return true;
        }
        hook = beneath;
    }
    return false;
}

// The first hook on owner.<name> that `is_mine` accepts, where the chain
// reaches it through a wrapper that is not ours (a user's own, made with
// functools.wraps: its `__wrapped__`); an invalid handle where the chain
// reaches none so. That wrapper goes on calling the hook whatever its helper
// does: the helper cannot take it out of the chain.
template <class Pred>
inline object beneath_foreign(handle owner, handle name, Pred is_mine) {
    object hook = get_attr(owner, name, nanobind::none());
    bool foreign = false;
    // A chain is a few wrappers deep; the bound guards against a cycle.
    for (int depth = 0; depth < 64 && !is_none(hook); ++depth) {
        if (is_mine(hook)) return foreign ? hook : object();
        object holder, key;
        object beneath = held_by_hook(hook, holder, key);
        if (!beneath.is_valid()) {
            beneath = get_attr(hook, KIT_ID("__wrapped__"), nanobind::none());
            foreign = true;
        }
        hook = beneath;
    }
    return object();
}

// Whether `mine`, a hook of ours on owner.<name>, lies beneath such a wrapper.
inline bool covered_by_foreign(handle owner, handle name, handle mine) {
    return beneath_foreign(owner, name, [&](handle hook) { return compare(hook, mine, Py_EQ); }).is_valid();
}

// ---------------------------------------------------------------- call wrappers
// A helper's `_wrapped_pipe_call` takes *args and **kwargs and passes them on.
// Installed as a bound method it would hide the pipeline's signature, which UI
// builders and argument filters read through `inspect.signature`. What goes on
// the pipeline is a closure of the module's `_pipe_call_wrapper` template that
// calls that method, with functools.wraps over what it passes calls on to, as
// prompt_trim's and hyper's wrappers are: inspect follows its `__wrapped__`
// down to the pipeline's own call. It is made once and kept on the helper in
// the method's place, so every read of `helper._wrapped_pipe_call` is the
// wrapper installed, and its `__wrapped__` is set again at each installation.

// A closure hook's body: its `helper`'s method `name`, as the helper's class
// has it (the instance's entry of that name is the closure itself).
inline object call_helper_method(Call& c, handle name) {
    object helper = c.g(KIT_ID("helper"));
    PyTypeObject* type = Py_TYPE(helper.ptr());
    PyObject* fn = _PyType_Lookup(type, name.ptr());
    if (!fn) raise(PyExc_AttributeError, cat(class_name(helper), " has no method '", name, "'"));
    descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
    object method = get ? steal(get(fn, helper.ptr(), (PyObject*)type)) : nanobind::borrow(fn);
    return call_obj(method, c.varargs(), c.varkw());
}

// The template's body: the helper's `_wrapped_pipe_call`, as its class has it.
inline object call_helper_pipe_call(Call& c) { return call_helper_method(c, KIT_ID("_wrapped_pipe_call")); }

inline object open_sub_bar(Call& c);

inline void def_pipe_call_wrapper(Module& mod) {
    mod.def("_pipe_call_wrapper", "*args, **kwargs", call_helper_pipe_call,
            "Template of the call wrapper a helper installs on its pipeline: calls the helper's `_wrapped_pipe_call`.");
    mod.def("_sub_bar_opener", "*args, **kwargs", open_sub_bar,
            "Template of the bar opener a helper installs on a pipeline its pipeline's call runs: that pipeline's "
            "loop is its pipeline's.");
}

// The wrapper for `helper` to install now, passing calls on to `passes_to`;
// `tmpl` is its module's `_pipe_call_wrapper`.
inline object wrap_pipe_call(handle helper, handle tmpl, handle passes_to) {
    object key = nanobind::str("_wrapped_pipe_call");
    PyObject** dict = _PyObject_GetDictPtr(helper.ptr());
    PyObject* kept = dict && *dict ? PyDict_GetItemWithError(*dict, key.ptr()) : nullptr;
    if (!kept && PyErr_Occurred()) rethrow();
    object wrapper;
    if (kept && closure_template(handle(kept)).is(tmpl)) {
        wrapper = nanobind::borrow(kept);
    } else {
        nanobind::dict globals;
        globals["helper"] = helper;
        wrapper = closure(tmpl, globals);
        set_attr(helper, key, wrapper);
    }
    // Names and `__wrapped__` only: another wrapper's own attributes (hyper's
    // record of the model before it) stay with that wrapper.
    import_from("functools", "wraps")(passes_to, nanobind::arg("updated") = nanobind::tuple())(wrapper);
    return wrapper;
}

// ---------------------------------------------------------------- the call of a cached pipeline
// A cache helper acts from the denoising loop on, where its progress bar
// claims the pipeline; a second call from another thread refused only there
// would already have reset the shared scheduler and the pipeline's call
// settings beneath the running call. So the helper also takes over
// `__call__`, with a wrapper that claims the pipeline at entry (PipelineCall:
// a pipeline whose call opens no bar has its whole call as its window) and
// passes the call on. The
// helper keeps what it passes calls on to (`pipe_call`), the instance's own
// entry it replaced (`_held_pipe_call`), and the wrapper while it is on the
// pipeline's call chain (`_pipe_call_wrapper`, else None).

// Where a helper keeps what it takes over of one of its pipeline's methods:
// its wrapper, what the wrapper passes calls on to, the instance's own entry
// it replaced (take_over_attr), and the wrapper while it is on the pipeline's
// chain of that method (else None).
struct Takeover {
    const char *name, *wrapper, *passes_to, *held, *on_chain;
};

inline const Takeover kPipeCall{"__call__", "_wrapped_pipe_call", "pipe_call", "_held_pipe_call",
                                "_pipe_call_wrapper"};
// The progress bar that a cache helper's or the resampler's wrapper claims
// the pipeline from, for its denoising loop.
inline const Takeover kProgressBar{"progress_bar", "_wrapped_progress_bar", "_pipe_progress_bar",
                                   "_held_progress_bar", "_progress_bar_wrapper"};

// Installs the helper's wrapper as pipe.<name>. A wrapper still on the chain
// (left beneath a later one when the helper was disabled) acts again where it
// is: installed on top as well, it would be reached twice.
inline void take_over(handle helper, handle pipe, const Takeover& t) {
    if (!is_none(get_attr(helper, t.on_chain, nanobind::none()))) return;
    object wrapper = get_attr(helper, t.wrapper);
    set_attr(helper, t.passes_to, get_attr(pipe, t.name));
    set_attr(helper, t.held, take_over_attr(pipe, nanobind::str(t.name), wrapper));
    set_attr(helper, t.on_chain, wrapper);
}

// Puts back what take_over replaced, where the wrapper still sits on top;
// beneath a wrapper installed since it stays, and passes calls on once the
// helper is disabled.
inline void give_back_taken(handle helper, handle pipe, const Takeover& t) {
    object mine = get_attr(helper, t.on_chain, nanobind::none());
    if (is_none(mine) || !compare(get_attr(pipe, t.name, nanobind::none()), mine, Py_EQ)) return;
    give_back_attr(pipe, nanobind::str(t.name), get_attr(helper, t.held));
    set_attr(helper, t.on_chain, nanobind::none());
}

inline void take_over_sub_bars(handle helper, handle pipe);
inline void give_back_sub_bars(handle helper);

// Installs the helper's `_wrapped_progress_bar` on a pipeline that has a
// progress bar, and, for a cache helper, its `_wrapped_pipe_call`, which
// claims the pipeline at the call's entry (a pipeline whose call opens no bar
// then has its whole call as its window); and puts back what they replaced.
// The bars of the pipelines its call runs are taken over with it (take_over_sub_bars).
inline void take_over_bar(handle helper, handle pipe) {
    if (!is_none(get_attr(pipe, KIT_ID("progress_bar"), nanobind::none()))) take_over(helper, pipe, kProgressBar);
    take_over_sub_bars(helper, pipe);
}

inline void take_over_call(handle helper, handle pipe, handle tmpl) {
    if (is_none(get_attr(helper, kPipeCall.on_chain, nanobind::none())))
        wrap_pipe_call(helper, tmpl, get_attr(pipe, KIT_ID("__call__")));
    take_over(helper, pipe, kPipeCall);
}

inline void give_back_bar(handle helper, handle pipe) {
    give_back_taken(helper, pipe, kProgressBar);
    give_back_sub_bars(helper);
}
inline void give_back_call(handle helper, handle pipe) { give_back_taken(helper, pipe, kPipeCall); }

// A window opened: the pipeline whose loop it runs, for a helper that plans
// each run from that pipeline (its `_num_timesteps`, its scheduler, its marks)
// and keeps it as `_loop_pipe`: a pipeline its pipeline's call runs, or None
// for its own.
inline void mark_loop_pipe(handle helper, handle loop_pipe) {
    PyObject** dict = _PyObject_GetDictPtr(helper.ptr());
    if (!dict || !*dict) return;
    object key = nanobind::str("_loop_pipe");
    int kept = PyDict_Contains(*dict, key.ptr());
    if (kept < 0) rethrow();
    if (kept) set_attr(helper, key, loop_pipe);
}

// The helper's `_wrapped_progress_bar`: `open` run by claim_while_open where
// the pipeline's call opens its bar (or a disabled helper's plain bar), the
// bar beneath opened by open_beneath. Each loop's bar starts a run (`start`),
// as a window over a whole call does (start_runs).
inline object open_bar(Call& c, handle pipe, const std::function<void()>& start) {
    handle self = c.self();
    auto beneath = [&] {
        return open_beneath(pipe, get_attr(self, KIT_ID("_pipe_progress_bar")), c.varargs(), c.varkw());
    };
    // Disabled, but still reached beneath a later wrapper: the bar beneath alone.
    if (helper_disabled(self)) return beneath();
    return claim_while_open(pipe, self, [&] {
        mark_loop_pipe(self, nanobind::none());
        start();
        return beneath();
    }, beneath);
}

// ---------------------------------------------------------------- pipelines a pipeline's call runs
// A pipeline may run others in its call, held as attributes of its own that
// share its components (Kandinsky's combined pipelines: `prior_pipe`, then
// `decoder_pipe` with its backbone), and open no bar itself: each loop opens
// the bar of the pipeline that runs it. The helper puts an opener on each
// such pipeline's `progress_bar` as well; opened within a call of its own
// pipeline it opens that call's window as the pipeline's own bar would, with
// the run planned from the pipeline that runs the loop (mark_loop_pipe), and
// the bar beneath it is the one it replaced. Called on its own, such a
// pipeline is the caller's, as one made with `from_pipe` is. The openers, one
// per pipeline, are closures of the module's `_sub_bar_opener` whose state
// holds the helper, its pipeline, the pipeline run (`sub`), what the opener
// passes calls on to (`beneath`) and the instance entry it replaced (`held`);
// the helper lists them in `_sub_bar_openers` while they are on the chain.

// The pipelines `pipe` holds as attributes that open a bar in their call.
inline std::vector<object> sub_pipelines(handle pipe) {
    std::vector<object> out;
    PyObject** dict = _PyObject_GetDictPtr(pipe.ptr());
    if (!dict || !*dict) return out;
    object values = steal(PyDict_Values(*dict));
    for (handle value : values) {
        if (value.is(pipe) || PyType_Check(value.ptr()) || !(Py_TYPE(value.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE))
            continue;
        // A component (a module, a scheduler) keeps no bar: only a pipeline does.
        if (!has_attr(handle((PyObject*)Py_TYPE(value.ptr())), KIT_ID("progress_bar"))) continue;
        if (opens_its_bar(value)) out.push_back(nanobind::borrow(value));
    }
    return out;
}

// The opener template of the helper's class: defined in the module of the
// class or of the first base that has one (the midpoint helper's is its base's).
inline object sub_bar_template(handle helper) {
    object name = nanobind::str("_sub_bar_opener");
    for (handle cls : get_attr(handle((PyObject*)Py_TYPE(helper.ptr())), KIT_ID("__mro__"))) {
        object module_name = get_attr(cls, KIT_ID("__module__"), nanobind::none());
        if (!PyUnicode_Check(module_name.ptr())) continue;
        object module = steal(PyImport_GetModule(module_name.ptr()));
        if (!module.is_valid()) {
            if (PyErr_Occurred()) rethrow();
            continue;
        }
        object tmpl = get_attr(module, name, nanobind::none());
        if (!is_none(tmpl)) return tmpl;
    }
    raise(PyExc_TypeError, cat(class_name(helper), " has no bar opener template: its class and its bases define none"));
}

inline void take_over_sub_bars(handle helper, handle pipe) {
    std::vector<object> subs = sub_pipelines(pipe);
    object kept = get_attr(helper, KIT_ID("_sub_bar_openers"), nanobind::none());
    nanobind::list openers = PyList_Check(kept.ptr()) ? nanobind::borrow<nanobind::list>(kept) : nanobind::list();
    if (subs.empty() && openers.size() == 0) return;
    object tmpl = sub_bar_template(helper);
    object name = nanobind::str("progress_bar");
    for (const object& sub : subs) {
        // One left beneath a later helper's when this one was disabled acts
        // again where it is: installed on top as well, it would be reached twice.
        bool on_chain = false;
        for (handle opener : openers)
            on_chain = on_chain || get_item(get_attr(opener, KIT_ID("__globals__")), "sub").is(sub);
        if (on_chain) continue;
        nanobind::dict state;
        state["helper"] = helper;
        state["pipe"] = pipe;
        state["sub"] = sub;
        state["beneath"] = get_attr(sub, name);
        object opener = closure(tmpl, state);
        state["held"] = take_over_attr(sub, name, opener);
        openers.append(opener);
    }
    set_attr(helper, KIT_ID("_sub_bar_openers"), openers);
}

// Each opener still on top of its pipeline's chain goes; one beneath an
// opener installed since stays, and passes calls on once the helper is disabled.
inline void give_back_sub_bars(handle helper) {
    object kept = get_attr(helper, KIT_ID("_sub_bar_openers"), nanobind::none());
    if (!PyList_Check(kept.ptr())) return;
    object name = nanobind::str("progress_bar");
    nanobind::list left;
    for (handle opener : kept) {
        object state = get_attr(opener, KIT_ID("__globals__"));
        object sub = get_item(state, "sub");
        if (compare(get_attr(sub, name, nanobind::none()), opener, Py_EQ)) give_back_attr(sub, name, get_item(state, "held"));
        else left.append(opener);
    }
    set_attr(helper, KIT_ID("_sub_bar_openers"), left);
}

// The opener's body: the loop a pipeline run by the helper's pipeline opens
// is that pipeline's, and starts a run, as its own bar's loop does (open_bar).
inline object open_sub_bar(Call& c) {
    object helper = c.g(KIT_ID("helper")), pipe = c.g(KIT_ID("pipe"));
    auto beneath = [&] {
        return open_beneath(pipe, c.g(KIT_ID("beneath")), c.varargs(), c.varkw(), false, c.g(KIT_ID("sub")));
    };
    if (helper_disabled(helper)) return beneath();
    return claim_while_open(pipe, helper, [&] {
        mark_loop_pipe(helper, c.g(KIT_ID("sub")));
        object start = get_attr(helper, KIT_ID("_start_run"), nanobind::none());
        if (!is_none(start)) start();
        return beneath();
    }, beneath);
}

// ---------------------------------------------------------------- a pipeline call
// A call of the pipeline entering through a helper's call wrapper. Its claim
// refuses other threads; at the call's outermost entry it also makes sure the
// helpers find the pipeline's own work: on a pipeline whose call opens no
// progress bar the whole call is the window, where every helper starts a new
// run (nothing of an earlier call, ended early or not, reaches this one), and
// on one that opens a bar, a
// bar of the user's set over the helpers' openers since klast gets the newest
// opener put over it for the call. The pipeline's call then opens the
// window from its own frame, and the opener beneath all of them opens the
// user's bar in the place of the one it held (open_beneath): the user's bar
// shows the loop as before, and one that calls the bar it replaced gets the
// pipeline's own. So for a bar of the user's set since klast over the openers
// on a pipeline the call runs (`pipe.decoder_pipe.progress_bar = ...`), whether
// or not the call opens a bar itself.

// The bar opener of the newest enabled helper on `pipe` that keeps one on the
// pipeline's chain; an invalid handle for none.
inline object newest_bar_opener(handle pipe);
// A window opened: every enabled helper on `pipe` that keeps a run starts a
// new one (`_start_run`).
inline void start_runs(handle pipe);
// A window's work ended: every enabled helper on `pipe` that keeps a run ends
// it (`_end_run`).
inline void end_runs(handle pipe);
// The removable helpers on `model`, oldest first.
inline std::vector<Entry> on_model(handle model);

// Whether `bar` is a helper's bar opener on a pipeline its pipeline's call runs.
inline bool is_sub_bar_opener(handle bar) {
    if (!closure_template(bar).is_valid()) return false;
    object globals = get_attr(bar, KIT_ID("__globals__"), nanobind::none());
    return PyDict_Check(globals.ptr()) && PyDict_GetItemString(globals.ptr(), "sub") &&
           PyDict_GetItemString(globals.ptr(), "beneath");
}

// (pipeline `pipe`'s call runs, the newest enabled helper's bar opener on it),
// for each such pipeline that an enabled helper keeps an opener on.
inline std::vector<std::pair<object, object>> sub_bar_tops(handle pipe) {
    std::vector<std::pair<object, object>> tops;
    for (const Entry& e : on_model(pipe)) {
        if (helper_disabled(e.helper)) continue;
        object kept = get_attr(e.helper, KIT_ID("_sub_bar_openers"), nanobind::none());
        if (!PyList_Check(kept.ptr())) continue;
        for (handle opener : kept) {
            object sub = get_item(get_attr(opener, KIT_ID("__globals__")), "sub");
            auto at = std::find_if(tops.begin(), tops.end(), [&](const auto& top) { return top.first.is(sub); });
            if (at != tops.end()) at->second = nanobind::borrow(opener);
            else tops.emplace_back(sub, nanobind::borrow(opener));
        }
    }
    return tops;
}

class PipelineCall {
  public:
    explicit PipelineCall(handle pipe) : pipe_(nanobind::borrow(pipe)), claim_(pipe) {
        if (!outermost()) return;
        try {
            cover_sub_bars();
        } catch (...) {
            give_back_sub_bars();
            uncover_users_bar(pipe_);
            throw;
        }
        if (!opens_its_bar(pipe)) {
            whole_.emplace(pipe, true);
            start_runs(pipe);
            return;
        }
        object top = newest_bar_opener(pipe);
        if (!top.is_valid()) return;
        object name = nanobind::str("progress_bar");
        object current = get_attr(pipe, name, nanobind::none());
        if (compare(current, top, Py_EQ)) return;
        covered_ = take_over_attr(pipe, name, top);
        opener_ = top;
        cover_users_bar(pipe, current, covered_);
    }
    // Gives the users' bars back where the openers still stand; never raises.
    ~PipelineCall() {
        if (!opener_.is_valid() && subs_.empty()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            object name = nanobind::str("progress_bar");
            if (opener_.is_valid() && compare(get_attr(pipe_, name, nanobind::none()), opener_, Py_EQ))
                give_back_attr(pipe_, name, covered_);
            give_back_sub_bars();
        } catch (nanobind::python_error& e) {
            e.discard_as_unraisable("giving a pipeline its progress bar back");
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
        uncover_users_bar(pipe_);
    }
    PipelineCall(const PipelineCall&) = delete;
    PipelineCall& operator=(const PipelineCall&) = delete;
    // Whether this is the call's outermost entry (not one reached again through
    // another helper's call wrapper or from within the call).
    bool outermost() const {
        handle record = claim_.record();
        return !is_none(record) && compare(get_attr(record, KIT_ID("depth")), nanobind::int_(1), Py_EQ);
    }

  private:
    struct Covered {
        object sub, opener, covered;
    };

    // On each pipeline the call runs whose bar is no longer an opener of the
    // helpers' (one of the user's set since klast), the newest enabled
    // helper's opener goes over it for the call.
    void cover_sub_bars() {
        object name = nanobind::str("progress_bar");
        for (const auto& [sub, opener] : sub_bar_tops(pipe_)) {
            object current = get_attr(sub, name, nanobind::none());
            if (compare(current, opener, Py_EQ) || is_sub_bar_opener(current)) continue;
            object covered = take_over_attr(sub, name, opener);
            subs_.push_back({sub, opener, covered});
            cover_sub_users_bar(pipe_, sub, current, opener, covered);
        }
    }

    void give_back_sub_bars() {
        object name = nanobind::str("progress_bar");
        for (const Covered& each : subs_)
            if (compare(get_attr(each.sub, name, nanobind::none()), each.opener, Py_EQ))
                give_back_attr(each.sub, name, each.covered);
        subs_.clear();
    }

    object pipe_;
    PipelineClaim claim_;
    std::optional<WholeCallWindow> whole_;
    object opener_, covered_;
    std::vector<Covered> subs_;
};

// The helper's `_wrapped_pipe_call`: the call passed on, with `pipe` claimed
// for it while the helper is enabled.
inline object pass_pipe_call(Call& c, handle pipe, const char* name) {
    handle self = c.self();
    WrapperScope scope(self, name);
    object pipe_call = get_attr(self, KIT_ID("pipe_call"));
    if (helper_disabled(self)) return call_obj(pipe_call, c.varargs(), c.varkw());
    PipelineCall call(pipe);
    object result = call_obj(pipe_call, c.varargs(), c.varkw());
    // The call's end ends its last run (a bar's end ended its loop's already).
    if (call.outermost()) end_runs(pipe);
    return result;
}

// ---------------------------------------------------------------- replaced components
// A helper holds the components it took over (the backbone, the scheduler,
// the tokenizer); the user may put another one on the pipeline since. At each
// call a helper asks whether what it holds is still the pipeline's, and then
// follows the new one or refuses the call before anything runs.

// The module calls reach through `component`: a torch.compile wrapper's
// original module (`_orig_mod`), else the component itself.
inline object compiled_from(handle component) {
    object inner = get_attr(component, KIT_ID("_orig_mod"), nanobind::none());
    return is_none(inner) ? nanobind::borrow(component) : inner;
}

// The module a wrapper passes its calls to: torch.compile's original module,
// or a PEFT model's base model (a recoverer's adapters put on the pipeline
// wrap its denoiser so); None for anything else.
inline object wrapped_module(handle component) {
    object inner = get_attr(component, KIT_ID("_orig_mod"), nanobind::none());
    if (!is_none(inner)) return inner;
    if (has_attr(handle((PyObject*)Py_TYPE(component.ptr())), KIT_ID("get_base_model")))
        return get_attr(component, KIT_ID("get_base_model"))();
    return nanobind::none();
}

// Whether pipe.<name> is still `held`: the same object, or a wrapper of it
// (torch.compile's, PEFT's), whose calls reach the held one.
inline bool still_held(handle pipe, handle name, handle held) {
    object current = get_attr(pipe, name, nanobind::none());
    // A few levels: a compiled PEFT model, say.
    for (int depth = 0; depth < 4 && !is_none(current); ++depth) {
        if (current.is(held)) return true;
        current = wrapped_module(current);
    }
    return false;
}

// The name of the instance attribute under which `pipe` holds `component`
// (a diffusers pipeline registers its components so), the first set where
// several hold it; None when none does.
inline object component_name(handle pipe, handle component) {
    PyObject** dict = _PyObject_GetDictPtr(pipe.ptr());
    if (!dict || !*dict) return nanobind::none();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(*dict, &pos, &key, &value))
        if (value == component.ptr() && PyUnicode_Check(key)) return nanobind::borrow(key);
    return nanobind::none();
}

// The refusal of a call whose pipeline no longer has the component `name`
// that the helper took over, and cannot follow a new one into.
[[noreturn]] inline void refuse_replaced(handle name, const char* helper) {
    raise(PyExc_ValueError,
          cat("The pipeline's '", name, "' was replaced after klast, but the algorithm helper '", helper,
              "' took over the one it had and cannot follow the new one. Set '", name,
              "' on the pipeline before klast, or call destroy() on the klasted model and klast again."));
}

// The refusal of a call whose pipeline has another component `name` than the
// one the helper took over, when a wrapper set since over the helper's own
// `method` of the old one calls it: following the new one, the helper would
// take the old one's calls (another pipeline's sharing it) there too.
[[noreturn]] inline void refuse_covered(handle name, const char* helper, handle method) {
    raise(PyExc_ValueError,
          cat("The pipeline's '", name, "' was replaced after klast, but the algorithm helper '", helper,
              "' cannot leave the one it had: a wrapper set on that one's `", method,
              "` after klast calls the helper's, which would pass the old one's calls to the new one. Put that '",
              name, "' back on the pipeline, or call destroy() on the klasted model and klast again."));
}

// The removable helpers on `model`, oldest first.
inline std::vector<Entry> on_model(handle model) {
    std::vector<Entry> out;
    int slot = 0;
    for (const char* name : kRemovable) {
        object key = nanobind::str(name);
        object helper = get_attr(model, key, nanobind::none());
        if (!is_none(helper)) out.push_back({order_of(helper), slot, key, helper});
        ++slot;
    }
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.order != b.order ? a.order < b.order : a.slot < b.slot;
    });
    return out;
}

inline object newest_bar_opener(handle pipe) {
    object top;
    for (const Entry& e : on_model(pipe)) {
        object opener = get_attr(e.helper, kProgressBar.on_chain, nanobind::none());
        if (!is_none(opener) && !helper_disabled(e.helper)) top = opener;
    }
    return top;
}

inline void start_runs(handle pipe) {
    for (const Entry& e : on_model(pipe)) {
        if (helper_disabled(e.helper)) continue;
        mark_loop_pipe(e.helper, nanobind::none());
        object start = get_attr(e.helper, KIT_ID("_start_run"), nanobind::none());
        if (!is_none(start)) start();
    }
}

inline void end_runs(handle pipe) {
    for (const Entry& e : on_model(pipe)) {
        if (helper_disabled(e.helper)) continue;
        object end = get_attr(e.helper, KIT_ID("_end_run"), nanobind::none());
        if (!is_none(end)) end();
    }
}

// Ranks `helper` after every helper on `model` but itself.
inline void mark_newest(handle model, handle helper) {
    long long top = 0;
    for (const Entry& e : on_model(model))
        if (!e.helper.is(helper)) top = std::max(top, e.order);
    set_attr(helper, KIT_ID("install_order"), nanobind::int_(top + 1));
}

// model.<name> = helper, ranked newest, then enabled (read back from the model).
inline void attach(handle model, handle name, handle helper) {
    set_attr(model, name, helper);
    mark_newest(model, helper);
    get_attr(get_attr(model, name), KIT_ID("enable"))();
}

// Whether the model's `__call__` is no longer the helper's own wrapper: one
// installed since sits over it (or the helper is off). Taken off, the helper
// would stay beneath that one, still reached; put back on top as well, it
// would be reached twice, each time passing the call on to the other.
inline bool covered(handle model, const Entry& e) {
    const char* attr = kCallWrapper[e.slot];
    if (!attr) return false;
    object mine = get_attr(e.helper, attr, nanobind::none());
    return !is_none(mine) && !compare(get_attr(model, KIT_ID("__call__"), nanobind::none()), mine, Py_EQ);
}

// Takes off the enabled helper `name` and every helper attached after it,
// newest first, and returns them oldest first for `put_back`. Nothing when the
// model has no such helper enabled. A helper that keeps no `enabled` flag
// (`prompt_trim`'s) counts as enabled: klast enables what it attaches. A
// helper covered when its turn comes stays as it is, where it is.
inline std::vector<Entry> lift_from(handle model, const char* name) {
    std::vector<Entry> all = on_model(model), from, lifted;
    bool found = false;
    for (Entry& e : all) {
        if (!found && PyUnicode_CompareWithASCIIString(e.name.ptr(), name) == 0 &&
            truthy(get_attr(e.helper, KIT_ID("enabled"), Py_True)))
            found = true;
        if (found) from.push_back(e);
    }
    for (auto it = from.rbegin(); it != from.rend(); ++it) {
        if (covered(model, *it)) continue;
        get_attr(it->helper, KIT_ID("disable"))();
        lifted.insert(lifted.begin(), *it);
    }
    return lifted;
}

// Enables the lifted helpers again in their order, each first taking what now
// lies beneath it as what it passes calls on to (`_recapture`, where a helper
// keeps that from its construction), and ranked newest again.
inline void put_back(handle model, const std::vector<Entry>& lifted) {
    for (const Entry& e : lifted) {
        object recapture = get_attr(e.helper, KIT_ID("_recapture"), nanobind::none());
        if (!is_none(recapture)) recapture();
        get_attr(e.helper, KIT_ID("enable"))();
        mark_newest(model, e.helper);
    }
}

// The helper from `build`, made on what lies beneath the `lifted` helpers,
// attached as `name`, with the lifted ones put back over it. A failed build
// leaves the model as it was: `undo`, then the lifted ones go back on.
inline void attach_beneath(handle model, handle name, const std::vector<Entry>& lifted,
                           const std::function<object()>& build, const std::function<void()>& undo) {
    object helper;
    try {
        helper = build();
    } catch (nanobind::python_error&) {
        undo();
        put_back(model, lifted);
        throw;
    }
    attach(model, name, helper);
    put_back(model, lifted);
}

// The helper from `build` attached as `name` in the place of the one of its
// kind the model carries from an earlier klast: that one and every helper
// attached after it come off, the earlier one for good, and the others go back
// on over the new one in their order. The chain is then what klasting the same
// algorithms together gives, and `destroy` finds nothing of the earlier one.
// An earlier one covered by a wrapper installed since stays where it is, and
// is disabled once the new one is built: it then passes calls on.
inline void replace(handle model, const char* name, const std::function<object()>& build) {
    object key = nanobind::str(name);
    object found = get_attr(model, key, nanobind::none());
    std::vector<Entry> lifted = lift_from(model, name), earlier;
    if (!lifted.empty() && lifted.front().helper.is(found)) {
        earlier.push_back(lifted.front());
        lifted.erase(lifted.begin());
    }
    bool left_in_place = earlier.empty() && !is_none(found);
    attach_beneath(
        model, key, lifted,
        [&] {
            object helper = build();
            if (left_in_place) get_attr(found, KIT_ID("disable"))();
            return helper;
        },
        [&] { put_back(model, earlier); });
}

}  // namespace kit::helpers
