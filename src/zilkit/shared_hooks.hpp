// Two pipelines may share a backbone and a scheduler (`from_pipe`), each with
// its helpers' hooks on them, the later over the earlier. Either may come off
// first: a hook taken off while another covers it stays beneath, disabled,
// passing every call on to what it held, and the hook above it, once it comes
// off, puts back what lies beneath the disabled ones.
//
// The hooks: bound methods of their helper, named here with the attribute
// that holds what each passes calls on to, and closures made with
// functools.wraps (their `__wrapped__`) whose state holds their `helper`.
#pragma once

#include "helper_order.hpp"

namespace kit::helpers {

inline const char* const kHookHolds[][2] = {{"_wrapped_backbone_call", "backbone_call"},
                                            {"_wrapped_scheduler_call", "scheduler_call"},
                                            {"_wrapped_scheduler_step", "scheduler_step"},
                                            {"_wrapped_rescale", "rescale"}};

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

}  // namespace kit::helpers
