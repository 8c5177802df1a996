// DiffusersHelper: the cache helper for diffusers pipelines. It takes over the
// denoiser's `forward`, reads the run's step count from the pipeline, and
// turns the denoiser's outputs (a tensor, a tuple or an output object) into
// the noise-prediction tensor and back. Step counting is CacheHelper's. On a
// pipeline it also takes over the pipeline's `__call__`, which claims the
// pipeline at the call's entry (helpers::take_over_call).
#include "zilkit.hpp"
#include "helpers.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

object init(Call& c) {
    handle self = c.self();
    c.super_attr(KIT_ID("__init__"))(c["schedule"], c["cache"], c["backbone"], "forward");
    set_attr(self, KIT_ID("pipe"), c["pipe"]);
    // Where the pipeline holds the backbone: a backbone put there since is followed.
    set_attr(self, KIT_ID("_backbone_name"), helpers::component_name(c["pipe"], c["backbone"]));
    // The form of the denoiser's last computed output; None: a bare tensor.
    set_attr(self, KIT_ID("_noise_pred_form"), nb::none());
    // The pipeline's progress bar and call while enabled (helpers::take_over_bar, take_over_call).
    for (const char* name : {"_pipe_progress_bar", "_held_progress_bar", "_progress_bar_wrapper", "pipe_call",
                             "_held_pipe_call", "_pipe_call_wrapper"})
        set_attr(self, name, nb::none());
    return nb::none();
}

// ---------------------------------------------------------------- run start
//
// Counting backbone calls cannot tell a run that ended early (an exception, or
// the pipeline's interrupt flag) from one still going, nor one loop of a call
// from the next. So a run starts afresh where a window of the pipeline's own
// work opens: at each opening of its progress bar, which the helper takes
// over while enabled, and at the entry of a call whose whole call is its
// window.

// A backbone put on the pipeline since is followed, and a run that did not
// finish is dropped; a finished one is left to the backbone call's own
// new-run test, which knows the new run's length.
object start_run(Call& c) {
    handle self = c.self();
    call_method(KIT_ID("_follow_components"), {self});
    object schedule = get_attr(self, KIT_ID("schedule"));
    bool started = !is_none(get_attr(self, KIT_ID("previous_latent")));
    if (started && compare(get_attr(self, KIT_ID("step")), get_attr(schedule, KIT_ID("num_steps")), Py_LT))
        call_method(KIT_ID("_reset"), {self, get_attr(schedule, KIT_ID("num_steps"))});
    return nb::none();
}

object enable(Call& c) {
    handle self = c.self();
    if (!truthy(get_attr(self, KIT_ID("enabled")))) {
        object pipe = get_attr(self, KIT_ID("pipe"));
        helpers::take_over_bar(self, pipe);
        helpers::take_over_call(self, pipe, c.g(KIT_ID("_pipe_call_wrapper")));
    }
    c.super_attr(KIT_ID("enable"))();
    return nb::none();
}

object disable(Call& c) {
    handle self = c.self();
    // Also when disabled already: its wrappers left beneath later ones come
    // off once those have.
    object pipe = get_attr(self, KIT_ID("pipe"));
    helpers::give_back_call(self, pipe);
    helpers::give_back_bar(self, pipe);
    c.super_attr(KIT_ID("disable"))();
    return nb::none();
}

// The bar spans the denoising loop: the pipeline stays claimed until it ends.
object wrapped_progress_bar(Call& c) {
    handle self = c.self();
    return helpers::open_bar(c, get_attr(self, KIT_ID("pipe")), [&] { call_method(KIT_ID("_start_run"), {self}); });
}

// A second call from another thread is refused before the pipeline prepares
// it; the helper itself acts from the denoising loop on.
object wrapped_pipe_call(Call& c) {
    return helpers::pass_pipe_call(c, get_attr(c.self(), KIT_ID("pipe")), "skip_hook");
}

object get_num_steps(Call& c) {
    object pipe = get_attr(c.self(), KIT_ID("pipe"));
    // diffusers sets `_num_timesteps` before its loop; it stays put when a
    // component resets the scheduler's timesteps mid-run for the same count.
    object count = get_attr(pipe, KIT_ID("_num_timesteps"), nb::none());
    if (PyLong_Check(count.ptr()) && !PyBool_Check(count.ptr())) return count;
    object timesteps = get_attr(get_attr(pipe, KIT_ID("scheduler")), KIT_ID("timesteps"));
    Py_ssize_t n = PyObject_Length(timesteps.ptr());
    if (n < 0) rethrow();
    return nb::int_(n);
}

// An image-to-image call below full strength (or SDXL's refiner with
// `denoising_start`) runs only the last `num_steps` of its scheduler's
// timesteps. Schedulers that keep a begin index say where the run starts; for
// the others (DDIM, PNDM) a shorter run starts late unless its first timestep
// is the schedule's first (a run cut at the end, `denoising_end`).
object get_start_step(Call& c) {
    object run = as_int(c["num_steps"], "num_steps");
    object scheduler = get_attr(get_attr(c.self(), KIT_ID("pipe")), KIT_ID("scheduler"), nb::none());
    object timesteps = get_attr(scheduler, KIT_ID("timesteps"), nb::none());
    if (is_none(timesteps)) return nb::int_(0);
    Py_ssize_t total = PyObject_Length(timesteps.ptr());
    if (total < 0) {
        PyErr_Clear();
        return nb::int_(0);
    }
    long long r = to_ll(run);
    if (r <= 0 || total <= r) return nb::int_(0);
    const long long late = (long long)total - r;
    if (has_attr(scheduler, KIT_ID("begin_index"))) {
        object begin = get_attr(scheduler, KIT_ID("begin_index"));
        if (!PyLong_Check(begin.ptr()) || PyBool_Check(begin.ptr())) return nb::int_(0);
        long long b = to_ll(begin);
        return nb::int_(b > 0 && b <= late ? b : 0);
    }
    nb::tuple args = c.varargs();
    handle timestep = kwarg(c.varkw(), KIT_ID("timestep"));
    if (!timestep.is_valid() && PyTuple_GET_SIZE(args.ptr()) > 1) timestep = PyTuple_GET_ITEM(args.ptr(), 1);
    if (timestep.is_valid() && (instance_of(timestep, c.g("Tensor")) || PyNumber_Check(timestep.ptr()))) {
        object head = get_item(timesteps, nb::int_(0));
        object same = steal(PyObject_RichCompare(timestep.ptr(), head.ptr(), Py_EQ));
        if (instance_of(same, c.g("Tensor"))) same = get_attr(same, KIT_ID("all"))();
        if (truthy(same)) return nb::int_(0);
    }
    return nb::int_(late);
}

object unpack_noise_pred(Call& c) {
    handle self = c.self();
    handle out = c["noise_pred"];
    object tensor = c.g("Tensor");
    if (instance_of(out, tensor)) {
        set_attr(self, KIT_ID("_noise_pred_form"), nb::none());
        return nb::borrow(out);
    }
    if (PyTuple_Check(out.ptr())) {
        set_attr(self, KIT_ID("_noise_pred_form"), handle((PyObject*)&PyTuple_Type));
        return steal(PySequence_GetItem(out.ptr(), 0));
    }
    object sample = get_attr(out, KIT_ID("sample"), nb::none());
    if (instance_of(sample, tensor)) {
        set_attr(self, KIT_ID("_noise_pred_form"), handle((PyObject*)Py_TYPE(out.ptr())));
        return sample;
    }
    raise(PyExc_ValueError, "Noise prediction is not a tensor.");
}

object pack_noise_pred(Call& c) {
    handle noise_pred = c["noise_pred"];
    object form = get_attr(c.self(), KIT_ID("_noise_pred_form"), nb::none());
    if (is_none(form)) return nb::borrow(noise_pred);
    if (form.ptr() == (PyObject*)&PyTuple_Type) return nb::make_tuple(noise_pred);
    nb::dict kw;
    kw[KIT_ID("sample")] = noise_pred;
    return call_obj(form, nb::tuple(), kw);
}

}  // namespace

NB_MODULE(diffusers_helper, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.from("torch", {"Tensor"})
        .from("velta_zil.algorithms.global_utils.caching.helper.skip_hook", {"CacheHelper"});

    ClassDef cls(mod, "DiffusersHelper", {mod.get("CacheHelper")},
                 "Cache helper for diffusers pipelines: takes over the denoiser's `forward`.");
    cls.def("__init__", "self, schedule, cache, pipe, backbone", init)
        .def("enable", "self", enable,
             "Take over the denoiser's `forward`, the pipeline's `progress_bar`, which marks each run's start, and "
             "its `__call__`.")
        .def("disable", "self", disable,
             "Put the pipeline's `__call__` and `progress_bar` and the denoiser's `forward` back and reset.")
        .def("_start_run", "self", start_run,
             "Start a new run: follow a backbone replaced on the pipeline, and drop a run that did not finish.")
        .def("_wrapped_progress_bar", "self, /, *args, **kwargs", wrapped_progress_bar,
             "The pipeline's `progress_bar` while enabled: each loop's bar starts a new run.")
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs", wrapped_pipe_call,
             "The pipeline's `__call__` while enabled: claims the pipeline for the call, so that a call from "
             "another thread is refused before anything of the running one changes, and passes it on.")
        .def("_get_num_steps", "self, /, *args, **kwargs", get_num_steps,
             "The step count of the current run: the pipeline's `_num_timesteps`, else its scheduler's "
             "number of timesteps.")
        .def("_get_start_step", "self, num_steps, /, *args, **kwargs", get_start_step,
             "Where a run of `num_steps` steps starts in the scheduler's timesteps: its begin index, else the "
             "steps before the run's when it is shorter and does not start at the first timestep.")
        .def("_unpack_noise_pred", "self, noise_pred", unpack_noise_pred,
             "The noise prediction of a denoiser output (tensor, tuple or output object); remembers the form.")
        .def("_pack_noise_pred", "self, noise_pred", pack_noise_pred,
             "A noise prediction in the form of the last computed denoiser output.");
    cls.build();
}
