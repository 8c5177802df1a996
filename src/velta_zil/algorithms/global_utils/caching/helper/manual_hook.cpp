// CustomHelper: the cache helper for pipelines the system cannot analyse. The
// user names the backbone and its method, the pipeline method that runs a
// generation, the keyword carrying the step count and the fixed number of
// backbone calls per step. Every pipeline call starts a run; a step's first
// backbone call is known by its position alone.
#include "zilkit.hpp"
#include "helpers.hpp"
#include "cache_calls.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// Positions in the cache list; more calls per step would run past it.
constexpr long kMaxCallsPerStep = 100;

object init(Call& c) {
    handle self = c.self();
    // The base state needs a backbone, known only once `configure` runs.
    set_attr(self, KIT_ID("schedule"), c["schedule"]);
    set_attr(self, KIT_ID("cache"), c["cache"]);
    set_attr(self, KIT_ID("configured"), nb::bool_(false));
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    set_attr(self, KIT_ID("pipe_num_steps"), nb::int_(1));
    return nb::none();
}

object configure(Call& c) {
    handle self = c.self();
    object backbone_call_method = as_str(c["backbone_call_method"], "backbone_call_method");
    object pipe_call_method = as_str(c["pipe_call_method"], "pipe_call_method");
    object step_argument = as_str(c["step_argument"], "step_argument");
    object calls = as_int(c["num_backbone_calls_per_step"], "num_backbone_calls_per_step");
    // Position arithmetic is modulo this count (0 divides by zero) and the
    // cache list has 100 positions.
    if (compare(calls, nb::int_(1), Py_LT) || compare(calls, nb::int_(kMaxCallsPerStep), Py_GT))
        raise(PyExc_ValueError, cat("num_backbone_calls_per_step must be between 1 and ", kMaxCallsPerStep,
                                    ", got ", calls, "."));
    // While enabled the pipeline and backbone hold this helper's wrappers;
    // taking those as the methods to call would recurse without end.
    if (truthy(get_attr(self, KIT_ID("enabled")))) call_method(KIT_ID("disable"), {self});

    handle pipe = c["pipe"];
    set_attr(self, KIT_ID("pipe"), pipe);
    set_attr(self, KIT_ID("pipe_call_method"), pipe_call_method);
    set_attr(self, KIT_ID("pipe_call"), get_attr(pipe, pipe_call_method));
    set_attr(self, KIT_ID("step_argument"), step_argument);
    set_attr(self, KIT_ID("num_backbone_calls"), calls);
    c.super_attr(KIT_ID("__init__"))(get_attr(self, KIT_ID("schedule")), get_attr(self, KIT_ID("cache")),
                                      c["backbone"], backbone_call_method);
    // Where the pipeline holds the backbone, if it does: a backbone put there since is followed.
    set_attr(self, KIT_ID("_backbone_name"), helpers::component_name(pipe, c["backbone"]));
    set_attr(self, KIT_ID("configured"), nb::bool_(true));
    call_method(KIT_ID("enable"), {self});
    return nb::none();
}

object enable(Call& c) {
    handle self = c.self();
    if (!truthy(get_attr(self, KIT_ID("configured")))) return nb::none();
    if (!truthy(get_attr(self, KIT_ID("enabled"))))
        set_attr(get_attr(self, KIT_ID("pipe")), get_attr(self, KIT_ID("pipe_call_method")),
                 helpers::wrap_pipe_call(self, c.g(KIT_ID("_pipe_call_wrapper")), get_attr(self, KIT_ID("pipe_call"))));
    c.super_attr(KIT_ID("enable"))();
    return nb::none();
}

object disable(Call& c) {
    handle self = c.self();
    if (truthy(get_attr(self, KIT_ID("enabled"))))
        set_attr(get_attr(self, KIT_ID("pipe")), get_attr(self, KIT_ID("pipe_call_method")),
                 get_attr(self, KIT_ID("pipe_call")));
    c.super_attr(KIT_ID("disable"))();
    return nb::none();
}

object wrapped_pipe_call(Call& c) {
    handle self = c.self();
    PipelineClaim claim(get_attr(self, KIT_ID("pipe")));
    // The named method's whole call is the pipeline's work.
    WholeCallWindow window(get_attr(self, KIT_ID("pipe")));
    call_method(KIT_ID("_follow_components"), {self});
    nb::dict kwargs = c.varkw();
    // Every pipeline call is a new run, which ends the last one (a call that
    // raised did not); the first backbone call rescales the schedule to the
    // run's real step count.
    call_method(KIT_ID("_end_run"), {self});
    object one = nb::int_(1);
    call_method(KIT_ID("_reset"), {self, one});
    object step_argument = get_attr(self, KIT_ID("step_argument"));
    PyObject* steps = PyDict_GetItemWithError(kwargs.ptr(), step_argument.ptr());
    if (!steps && PyErr_Occurred()) rethrow();
    if (!steps)
        raise(PyExc_ValueError, cat("The argument ", step_argument, " was not found in the kwargs of the pipe call."));
    set_attr(self, KIT_ID("pipe_num_steps"), handle(steps));
    object result = call_obj(get_attr(self, KIT_ID("pipe_call")), c.varargs(), kwargs);
    call_method(KIT_ID("_end_run"), {self});
    return result;
}

object wrapped_backbone_call(Call& c) {
    handle self = c.self();
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // Outside the pipeline method's calls the backbone is the plain one, as it
    // is for a call that needs its graph, which counts for nothing.
    object pipe = get_attr(self, KIT_ID("pipe"));
    if (cache_calls::graph_call(c, args, kwargs)) {
        // Past the first step: more ordinary calls than a step makes (`step` moves once a step's are made).
        if (!helpers::helper_disabled(self) && within_call_of(pipe)) {
            object step = get_attr(self, KIT_ID("step"));
            object one = nb::int_(1);
            cache_calls::graph_run_call(self, compare(step, one, Py_GT) ||
                                                  (compare(step, one, Py_EQ) &&
                                                   compare(get_attr(self, KIT_ID("cache_index")), nb::int_(0), Py_NE)));
        }
        return call_obj(get_attr(self, KIT_ID("backbone_call")), args, kwargs);
    }
    if (helpers::helper_disabled(self) || !within_call_of(pipe))
        return call_obj(get_attr(self, KIT_ID("backbone_call")), args, kwargs);
    PipelineClaim claim(pipe);
    cache_calls::plain_call(self);

    object num_steps = call_obj(get_attr(self, KIT_ID("_get_num_steps")), args, kwargs);
    {
        object length = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("num_steps"));
        if (compare(get_attr(self, KIT_ID("step")), length, Py_GE) || compare(num_steps, length, Py_NE))
            call_method(KIT_ID("_reset"), {self, num_steps});
    }
    object latent = call_obj(get_attr(self, KIT_ID("_extract_latent")), args, kwargs);

    object zero = nb::int_(0);
    bool first = compare(get_attr(self, KIT_ID("cache_index")), zero, Py_EQ);
    if (first) {
        object schedule = get_attr(self, KIT_ID("schedule"));
        call_method(KIT_ID("adapt_before_step"), {schedule, get_attr(self, KIT_ID("step")), latent},
                    KIT_KWNAMES("step", "latent"));
    }

    object out;
    object schedule = get_attr(self, KIT_ID("schedule"));
    object step = get_attr(self, KIT_ID("step"));
    bool compute = truthy(steal(PyObject_GetItem(schedule.ptr(), step.ptr())));
    object cache = steal(PyObject_GetItem(get_attr(self, KIT_ID("cache_list")).ptr(),
                                          get_attr(self, KIT_ID("cache_index")).ptr()));
    if (compute) {
        out = call_obj(get_attr(self, KIT_ID("backbone_call")), args, kwargs);
        out = call_method(KIT_ID("_unpack_noise_pred"), {self, out});
        call_method(KIT_ID("put"), {cache, out, step, get_attr(schedule, KIT_ID("copy")), latent},
                    KIT_KWNAMES("noise_pred", "step", "schedule", "latent"));
    } else {
        out = call_method(KIT_ID("get"), {cache, step, latent, get_attr(schedule, KIT_ID("copy"))},
                          KIT_KWNAMES("step", "latent", "schedule"));
    }

    if (compare(get_attr(self, KIT_ID("cache_index")), zero, Py_EQ)) {
        call_method(KIT_ID("adapt_after_step"),
                    {get_attr(self, KIT_ID("schedule")), get_attr(self, KIT_ID("step")), latent, out},
                    KIT_KWNAMES("step", "latent", "noise_pred"));
    }
    out = call_method(KIT_ID("_pack_noise_pred"), {self, out});

    static PyObject* one = PyLong_FromLong(1);
    object next = steal(PyNumber_Add(get_attr(self, KIT_ID("cache_index")).ptr(), one));
    next = steal(PyNumber_Remainder(next.ptr(), get_attr(self, KIT_ID("num_backbone_calls")).ptr()));
    set_attr(self, KIT_ID("cache_index"), next);
    if (compare(next, zero, Py_EQ))
        set_attr(self, KIT_ID("step"), steal(PyNumber_Add(get_attr(self, KIT_ID("step")).ptr(), one)));
    return out;
}

object get_num_steps(Call& c) {
    object steps = get_attr(c.self(), KIT_ID("pipe_num_steps"));
    if (PyLong_CheckExact(steps.ptr())) return steps;
    return steal(PyNumber_Long(steps.ptr()));
}

object unpack_noise_pred(Call& c) {
    handle self = c.self();
    handle noise_pred = c["noise_pred"];
    if (PyTuple_Check(noise_pred.ptr())) {
        set_attr(self, KIT_ID("return_tuple"), nb::bool_(true));
        object value = steal(PySequence_GetItem(noise_pred.ptr(), 0));
        set_attr(self, KIT_ID("_computed_output"), nb::make_tuple(noise_pred, value));
        return value;
    }
    set_attr(self, KIT_ID("return_tuple"), nb::bool_(false));
    return nb::borrow(noise_pred);
}

// A computed call gets the backbone's tuple itself, whatever it holds beside
// the prediction; a served one a one-tuple.
object pack_noise_pred(Call& c) {
    handle self = c.self();
    handle noise_pred = c["noise_pred"];
    object computed = cache_calls::computed_output(self, noise_pred);
    if (computed.is_valid()) return computed;
    // Before any computed call there is no recorded form: a bare output.
    if (truthy(get_attr(self, KIT_ID("return_tuple"), nb::bool_(false)))) return nb::make_tuple(noise_pred);
    return nb::borrow(noise_pred);
}

object extract_latent(Call& c) {
    nb::tuple args = c.varargs();
    if (PyTuple_GET_SIZE(args.ptr()) > 0) return nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    PyObject* hidden = PyDict_GetItemWithError(c.varkw().ptr(), KIT_ID("hidden_states").ptr());
    if (hidden) return nb::borrow(hidden);
    if (PyErr_Occurred()) rethrow();
    // No latent: the schedule's hooks and the cache modes get an empty one.
    return get_attr(c.g("torch"), KIT_ID("empty"))(0);
}

}  // namespace

NB_MODULE(manual_hook, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.from("typing", {"Any", "Tuple"})
        .import("torch")
        .from("torch", {"Tensor", "is_grad_enabled"})
        .from("velta_zil.algorithms.global_utils.caching.helper.skip_hook", {"CacheHelper"})
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"});

    Names types = {{"Any", mod.get("Any")}, {"Tuple", mod.get("Tuple")}, {"Tensor", mod.get("Tensor")}};
    ClassDef cls(mod, "CustomHelper", {mod.get("CacheHelper")},
                 "Cache helper for custom pipelines, configured by hand: the backbone and its method, the pipeline "
                 "method, the step-count keyword and the backbone calls per step.");
    cls.def("__init__", "self, schedule, cache", init)
        .def("configure",
             "self, backbone, backbone_call_method, pipe, pipe_call_method, step_argument, "
             "num_backbone_calls_per_step=1",
             configure, "Name the methods to take over and the step structure, then enable the helper.")
        .def("enable", "self", enable, "Take over the pipeline method and the backbone method (once configured).")
        .def("disable", "self", disable, "Put the pipeline method and the backbone method back and reset.")
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs -> Any", wrapped_pipe_call,
             "The pipeline method while enabled: follows a backbone replaced on the pipeline, starts a run and reads "
             "its step count.", types)
        .def("_wrapped_backbone_call", "self, /, *args, **kwargs -> Tensor | Tuple[Tensor, ...]", wrapped_backbone_call,
             "The backbone method while enabled: computes or serves each call by its position in the step.", types)
        .def("_get_num_steps", "self, /, *args, **kwargs -> int", get_num_steps,
             "The step count of the current pipeline call.")
        .def("_unpack_noise_pred", "self, noise_pred", unpack_noise_pred,
             "The first element of a tuple output, else the output; remembers which.")
        .def("_pack_noise_pred", "self, noise_pred", pack_noise_pred,
             "The tuple the call computed, where this is its prediction; else a one-element tuple when the last "
             "computed output was a tuple, else the prediction.")
        .def("_extract_latent", "self, /, *args, **kwargs -> Tensor", extract_latent,
             "The latent of a backbone call; an empty tensor when the call carries none.", types);
    cls.build();
}
