// What the cache helpers read off a backbone call and its pipeline: the kind
// of a call, which says whether a stored output may serve it, and the classes
// named where no trait tells a family apart.
#pragma once

#include "zilkit.hpp"

namespace cache_calls {

namespace nb = nanobind;
using kit::handle;
using kit::object;

// The kind of one argument: its structure, never a value that may change from
// step to step. A tensor by its shape; None, bools and strings (flags) by
// value; a number by its type wherever it sits (the timestep, a LoRA scale in
// `cross_attention_kwargs` that a step-end callback ramps); lists, tuples and
// dicts by their contents; anything else by its type.
inline object kind_of(handle tensor_type, handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyUnicode_Check(v)) return nb::borrow(value);
    if (PyLong_Check(v) || PyFloat_Check(v)) return nb::borrow((PyObject*)Py_TYPE(v));
    if (kit::instance_of(value, tensor_type)) return kit::get_attr(value, KIT_ID("shape"));
    if (PyList_Check(v) || PyTuple_Check(v)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        object out = kit::steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(out.ptr(), i, kind_of(tensor_type, PySequence_Fast_GET_ITEM(v, i)).release().ptr());
        return out;
    }
    if (PyDict_Check(v)) {
        nb::list items;
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item))
            items.append(nb::make_tuple(handle(key), kind_of(tensor_type, item)));
        return kit::steal(PySequence_Tuple(items.ptr()));
    }
    return nb::borrow((PyObject*)Py_TYPE(v));
}

// A backbone call's kind: its positional arguments' kinds, then each keyword
// with its argument's. Calls of one kind are alike to the backbone: the same
// batch and shapes, the same arguments and flags. A call given an argument the
// others are not (SD3's `skip_layers`) is of its own kind.
inline object call_kind(handle tensor_type, handle args, handle kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    object out = kit::steal(PyTuple_New(n + 2 * PyDict_GET_SIZE(kwargs.ptr())));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i, kind_of(tensor_type, PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
    PyObject *key, *value;
    Py_ssize_t pos = 0, at = n;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        PyTuple_SET_ITEM(out.ptr(), at++, nb::borrow(key).release().ptr());
        PyTuple_SET_ITEM(out.ptr(), at++, kind_of(tensor_type, value).release().ptr());
    }
    return out;
}

// Whether `value` is a tensor that requires grad, or holds one in lists,
// tuples and dicts (`added_cond_kwargs`) up to `depth` levels down.
inline bool requires_grad(handle tensor_type, handle value, int depth) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) return false;
    if (kit::instance_of(value, tensor_type)) return kit::truthy(kit::get_attr(value, KIT_ID("requires_grad")));
    if (depth <= 0) return false;
    if (PyList_Check(v) || PyTuple_Check(v)) {
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(v); i < n; ++i)
            if (requires_grad(tensor_type, PySequence_Fast_GET_ITEM(v, i), depth - 1)) return true;
    } else if (PyDict_Check(v)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item))
            if (requires_grad(tensor_type, item, depth - 1)) return true;
    }
    return false;
}

// Whether a backbone call needs its graph: grad is on and an input requires
// grad (Attend-and-Excite's latent, by which its loop differentiates a loss
// over the attention maps the call stored). Such a call is the backbone's
// own: served, or counted as a step or branch, it would break the graph or
// the plan of the pipeline's other calls. Under no_grad, as pipelines call
// their backbones, the grad-mode query is all it costs. `c` is the calling
// module's: it holds `is_grad_enabled` and `Tensor` from torch.
inline bool graph_call(kit::Call& c, handle args, handle kwargs) {
    object enabled = kit::steal(PyObject_CallNoArgs(c.g(KIT_ID("is_grad_enabled")).ptr()));
    if (enabled.ptr() == Py_False || !kit::truthy(enabled)) return false;
    object tensor_type = c.g(KIT_ID("Tensor"));
    constexpr int kDepth = 3;
    if (requires_grad(tensor_type, args, kDepth)) return true;
    return kwargs.is_valid() && requires_grad(tensor_type, kwargs, kDepth);
}

// ---------------------------------------------------------------- runs whose calls need their graph
// A loop run with grad enabled on a backbone whose parameters require grad
// (as `from_pretrained` leaves them) gets a graph on its first output, and a
// latent that requires grad from then on: every call after the first needs
// its graph, and nothing of the run can be cached. At the run's end the helper
// says so, once per pipeline; not where the run's calls that need their graph
// sit beside ordinary ones (Attend-and-Excite's, before each step's guided
// call). The helper's `_graph_run` holds, for the current run: None, no call
// yet; 0, the last call was an ordinary one; n > 0, the n calls since needed
// their graph, and the run's ordinary calls, if any, were of its first step
// (which is computed whatever the plan).

// An ordinary call of the run: one attribute read, a write only after a call
// that needed its graph or at the run's first call.
inline void plain_call(handle helper) {
    static PyObject* zero = PyLong_FromLong(0);
    object state = kit::get_attr(helper, KIT_ID("_graph_run"), nb::none());
    if (state.ptr() != zero) kit::set_attr(helper, KIT_ID("_graph_run"), handle(zero));
}

// A call of the run that needed its graph; `past_first_step`: the run's
// ordinary calls went on past its first step (what could be cached was).
inline void graph_run_call(handle helper, bool past_first_step) {
    object state = kit::get_attr(helper, KIT_ID("_graph_run"), nb::none());
    if (!kit::is_none(state) && (!PyLong_Check(state.ptr()) || past_first_step)) return;
    long calls = kit::is_none(state) ? 0 : PyLong_AsLong(state.ptr());
    kit::set_attr(helper, KIT_ID("_graph_run"), nb::int_(calls + 1));
}

// The run ended (its window closed, or the next one starts): one whose calls
// after its first step all needed their graph is said once per pipeline.
inline void end_graph_run(handle helper, handle pipe) {
    object state = kit::get_attr(helper, KIT_ID("_graph_run"), nb::none());
    if (kit::is_none(state)) return;
    kit::set_attr(helper, KIT_ID("_graph_run"), nb::none());
    if (!PyLong_Check(state.ptr()) || PyLong_AsLong(state.ptr()) <= 0 || kit::is_none(pipe)) return;
    kit::warn_caller_once(
        pipe, "graph_run",
        kit::cat("No backbone call of this denoising loop of ", kit::class_name(pipe),
                 " could be cached: each one after its first step needed its graph (grad enabled on an input "
                 "that requires grad) and computed as the plain pipeline's. With grad enabled and backbone "
                 "parameters that require it (as `from_pretrained` leaves them), the first output carries a graph "
                 "and every later latent requires grad. Run the loop under `torch.no_grad()` or "
                 "`torch.inference_mode()` to have it accelerated."));
}

// The backbone output the helper's `_unpack_noise_pred` kept for the current
// call (`_computed_output`: the output and the prediction it gave), where
// `noise_pred` is that very prediction, not a cache's estimate made from it;
// else an invalid handle. Taken once: the next call starts without it.
inline object computed_output(handle helper, handle noise_pred) {
    object kept = kit::get_attr(helper, KIT_ID("_computed_output"), nb::none());
    if (kit::is_none(kept)) return object();
    kit::set_attr(helper, KIT_ID("_computed_output"), nb::none());
    PyObject* pair = kept.ptr();
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 && PyTuple_GET_ITEM(pair, 1) == noise_pred.ptr())
        return nb::borrow(PyTuple_GET_ITEM(pair, 0));
    return object();
}

// Where the pipeline's scheduler stands in its loop: its `_step_index`, which
// every `step` moves (Heun's at both evaluations of a timestep); None where it
// keeps none (DDIM, DDPM) or there is no scheduler.
inline object scheduler_step_index(handle scheduler) {
    object index = kit::get_attr(scheduler, KIT_ID("_step_index"), nb::none());
    return PyLong_Check(index.ptr()) ? index : object(nb::none());
}

// The name in `names` of the class of `o` or of one it derives from; null
// when none is named there. A subclass counts as its base.
template <size_t N>
const char* named_class(handle o, const char* const (&names)[N]) {
    for (handle cls : kit::get_attr(handle((PyObject*)Py_TYPE(o.ptr())), KIT_ID("__mro__"))) {
        object name = kit::get_attr(cls, KIT_ID("__name__"));
        if (!PyUnicode_Check(name.ptr())) continue;
        for (const char* entry : names)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), entry) == 0) return entry;
    }
    return nullptr;
}

}  // namespace cache_calls
