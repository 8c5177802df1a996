// The bar openers a helper puts on the pipelines its pipeline's call runs (sub_bars.hpp).
#include "sub_bars.hpp"

#include "helper_order.hpp"
#include "takeovers.hpp"

#include <algorithm>

namespace kit::helpers {

// The pipelines `pipe` holds as attributes that open a bar in their call.
static std::vector<object> sub_pipelines(handle pipe) {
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
static object sub_bar_template(handle helper) {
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

void take_over_sub_bars(handle helper, handle pipe) {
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

void give_back_sub_bars(handle helper) {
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

object open_sub_bar(Call& c) {
    object helper = c.g(KIT_ID("helper")), pipe = c.g(KIT_ID("pipe"));
    auto beneath = [&] {
        return open_beneath(pipe, c.g(KIT_ID("beneath")), c.varargs(), c.varkw(), false, c.g(KIT_ID("sub")));
    };
    if (helper_disabled(helper)) return beneath();
    return claim_while_open(pipe, helper, [&] {
        mark_loop_pipe(helper, c.g(KIT_ID("sub")));
        object start = get_attr(helper, KIT_ID("_start_run"), nanobind::none());
        if (!is_none(start)) start();
        // What the bar is given tells a helper that plans from the loop (`_note_loop_bar`).
        object note = get_attr(helper, KIT_ID("_note_loop_bar"), nanobind::none());
        if (!is_none(note)) call_obj(note, c.varargs(), c.varkw());
        return beneath();
    }, beneath);
}

bool is_sub_bar_opener(handle bar) {
    if (!closure_template(bar).is_valid()) return false;
    object globals = get_attr(bar, KIT_ID("__globals__"), nanobind::none());
    return PyDict_Check(globals.ptr()) && PyDict_GetItemString(globals.ptr(), "sub") &&
           PyDict_GetItemString(globals.ptr(), "beneath");
}

std::vector<std::pair<object, object>> sub_bar_tops(handle pipe) {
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

}  // namespace kit::helpers
