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

// Whether the helper is off: `disable` clears its `enabled`; one that keeps
// no such flag counts as on.
inline bool helper_disabled(handle helper) {
    return !truthy(get_attr(helper, KIT_ID("enabled"), Py_True));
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
