// What a helper takes over of its pipeline's methods, its `__call__` and its
// `progress_bar`, and gives back: the wrappers it installs there, the bar
// opener's body (open_bar), and the pipeline it marks as its loop's.
#pragma once

#include "helper_order.hpp"
#include "sub_bars.hpp"

#include <functional>

namespace kit::helpers {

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

}  // namespace kit::helpers
