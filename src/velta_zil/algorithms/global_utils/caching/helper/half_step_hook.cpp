// MidpointHelper: the cache helper for the "midpoint" cache mode on diffusers
// pipelines. Besides the denoiser it takes over the scheduler's `step` to
// record the model outputs the pipeline hands to the scheduler, and after the
// first step of a run it evaluates the denoiser once per computed step, half
// way to the last step before the next computed step: at a latent moved there
// by a flow-matching Euler update and at that point's timestep. The current
// step is then read back from the call position's cache mode.
#include "zilkit.hpp"
#include "helpers.hpp"
#include "cache_calls.hpp"


using namespace kit;
namespace nb = nanobind;

namespace {

object add(handle a, handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
object sub(handle a, handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
object mul(handle a, handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
object div(handle a, handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// f(first, *args, **kwargs) for an (args, kwargs) pair handed back by a stage.
object call_with_pair(handle fn, handle first, handle args, handle kwargs) {
    object positional = steal(PySequence_Tuple(args.ptr()));
    object keywords = PyDict_Check(kwargs.ptr()) ? nb::borrow(kwargs) : steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, kwargs.ptr()));
    if (first.is_valid()) positional = prepend(first, positional);
    return call_obj(fn, positional, keywords);
}

// ---------------------------------------------------------------- the helper

// Pipelines that hand the backbone a reference image's latent tokens after the
// latent's, along the token axis, and keep the first tokens of its output.
// Nothing in the backbone or its config tells them apart from their
// text-to-image siblings, so they are named; a subclass counts as its base.
const char* const kReferenceTokenPipelines[] = {
    "QwenImageEditPipeline",   "QwenImageEditPlusPipeline", "QwenImageEditInpaintPipeline",
    "QwenImageLayeredPipeline", "FluxKontextPipeline",      "FluxKontextInpaintPipeline",
    "Flux2Pipeline",           "Flux2KleinPipeline",        "Flux2KleinInpaintPipeline",
    "LongCatImageEditPipeline", "BriaFiboEditPipeline"};

// Pipelines that give the backbone a timestep per token, lower for the tokens
// of conditioning frames than for the others: the half-way step has one
// timestep for every token.
const char* const kPerTokenTimestepPipelines[] = {"LTXImageToVideoPipeline", "LTXConditionPipeline",
                                                  "LTXI2VLongMultiPromptPipeline", "LTX2ImageToVideoPipeline",
                                                  "LTX2ConditionPipeline"};

// MultiDiffusion steps the scheduler once per view of the latent, putting a
// deep copy of its state (the helper's `step` wrapper among it) back before
// each: the half-way step has one recorded prediction to move every view by.
const char* const kPerViewStepPipelines[] = {"StableDiffusionPanoramaPipeline"};

// Z-Image's backbone: it is given a list of per-image latents and the
// timestep as (1000 - t) / 1000.
const char* const kReversedTimestepBackbones[] = {"ZImageTransformer2DModel"};

// Why the half-way step cannot run on `pipe`, empty when it can. The step
// moves the latent the pipeline hands the backbone by the velocity it hands
// the scheduler, and gives the backbone the scheduler's timestep half way: a
// backbone input that holds more than the latent (a reference image's tokens,
// conditioning channels), or a timestep the pipeline gives otherwise, has no
// such update.
std::string midpoint_refusal(handle pipe, handle backbone) {
    if (const char* listed = cache_calls::named_class(pipe, kReferenceTokenPipelines))
        return cat("its backbone is handed reference-image tokens beside the latent's (", listed,
                   " passes both and keeps the latent's part of the output), and its half-way step moves the "
                   "latent alone");
    if (const char* listed = cache_calls::named_class(pipe, kPerTokenTimestepPipelines))
        return cat("its backbone is given a timestep per token, lower for the conditioning frames' tokens (", listed,
                   " passes one), and its half-way step gives every token the same timestep");
    if (const char* listed = cache_calls::named_class(pipe, kPerViewStepPipelines))
        return cat("its loop steps the scheduler once per view of the latent (", listed,
                   " does), and its half-way step would move every view by the prediction of the last one");
    if (cache_calls::named_class(backbone, kReversedTimestepBackbones))
        return "its backbone is given the timestep as (1000 - t) / 1000 and the latent as a list of per-image "
               "tensors, and its half-way step gives the scheduler's timestep and one latent tensor";
    object config = get_attr(backbone, KIT_ID("config"), nb::none());
    if (is_none(config)) return {};
    // Kandinsky 5 names its channels otherwise and, with `visual_cond`, takes
    // the conditioning frames and their mask beside the latent.
    if (truthy(get_attr(config, KIT_ID("visual_cond"), Py_False)))
        return "its backbone takes conditioning channels beside the latent's (`visual_cond`), and its half-way "
               "step moves the latent alone";
    object in = get_attr(config, KIT_ID("in_channels"), nb::none());
    object out = get_attr(config, KIT_ID("out_channels"), nb::none());
    if (!PyLong_Check(in.ptr()) || (!is_none(out) && !PyLong_Check(out.ptr()))) return {};
    long long n_in = to_ll(in), n_out = is_none(out) ? n_in : to_ll(out);
    // A backbone that packs patches into tokens (Qwen-Image: 16 latent
    // channels, 2x2 patches, 64 per token) counts its input per token and its
    // output per latent position: the same latent, not conditioning.
    object patch = get_attr(config, KIT_ID("patch_size"), nb::none());
    if (PyLong_Check(patch.ptr()) && !PyBool_Check(patch.ptr())) {
        long long p = to_ll(patch);
        if (p > 1 && n_in == n_out * p * p) return {};
    }
    if (n_out > 0 && n_in > n_out)
        return cat("its backbone takes ", n_in, " input channels for a latent of ", n_out,
                   " (conditioning channels beside the latent's), and its half-way step moves the latent alone");
    return {};
}

// The scheduler's `step` while the helper holds it is a closure of this
// template, not the bound `_wrapped_scheduler_call`: functools.wraps gives it
// the step's signature, which pipelines read to decide what they pass
// (`generator`, `eta`); a bare *args, **kwargs would lose the generator of an
// ancestral step and seeded calls would differ.
object call_helper_scheduler_call(Call& c) {
    return helpers::call_helper_method(c, KIT_ID("_wrapped_scheduler_call"));
}

// The closure for `self` to install over `step`, made once and kept in the
// method's place on the helper.
object wrap_scheduler_call(Call& c, handle self, handle step) {
    object key = nb::str("_wrapped_scheduler_call");
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    PyObject* kept = dict && *dict ? PyDict_GetItemWithError(*dict, key.ptr()) : nullptr;
    if (!kept && PyErr_Occurred()) rethrow();
    object wrapper;
    if (kept) {
        wrapper = nb::borrow(kept);
    } else {
        nb::dict globals;
        globals["helper"] = self;
        // Where the hooks on a shared scheduler find what this one passes calls on to.
        globals["holds"] = nb::str("scheduler_call");
        wrapper = closure(c.g(KIT_ID("_scheduler_call_wrapper")), globals);
        set_attr(self, key, wrapper);
    }
    import_from("functools", "wraps")(step, nb::arg("updated") = nb::tuple())(wrapper);
    return wrapper;
}

object init(Call& c) {
    handle self = c.self();
    handle pipe = c["pipe"];
    // The midpoint update reads the scheduler's noise levels: without them the
    // first computed step after step 0 would fail in the middle of a generation.
    object scheduler = get_attr(pipe, KIT_ID("scheduler"));
    if (!has_attr(scheduler, KIT_ID("sigmas")))
        raise(PyExc_ValueError, cat("The `midpoint` cache_mode needs a scheduler with `sigmas`; ",
                                    get_attr(handle((PyObject*)Py_TYPE(scheduler.ptr())), "__name__"),
                                    " has none. Use another cache_mode with this pipeline."));
    std::string refusal = midpoint_refusal(pipe, c["backbone"]);
    if (!refusal.empty())
        raise(PyExc_ValueError, cat("The `midpoint` cache_mode cannot run with ",
                                    get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), "__name__"), ": ", refusal,
                                    ". Use another cache_mode with this pipeline."));
    c.super_attr(KIT_ID("__init__"))(c["schedule"], c["cache"], pipe, c["backbone"]);
    set_attr(self, KIT_ID("scheduler"), get_attr(pipe, KIT_ID("scheduler")));
    set_attr(self, KIT_ID("scheduler_call"), get_attr(get_attr(pipe, KIT_ID("scheduler")), KIT_ID("step")));
    wrap_scheduler_call(c, self, get_attr(self, KIT_ID("scheduler_call")));
    set_attr(self, KIT_ID("scheduler_cache"), c.g("MidpointCache")());
    set_attr(self, KIT_ID("current_compute_step"), nb::int_(0));
    if (!instance_of(get_attr(self, KIT_ID("scheduler")), c.g("FlowMatchEulerDiscreteScheduler")))
        get_attr(c.g("velta_logger"), KIT_ID("warning"))(
            "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`."
            "It might not work as expected with other schedulers.");
    return nb::none();
}

object set_params(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    nb::tuple none;
    // Nothing is replaced here: every key goes to the modes and the schedule as it is.
    for (handle cache : get_attr(self, KIT_ID("cache_list")))
        call_obj(get_attr(cache, KIT_ID("set_params")), none, kwargs);
    call_obj(get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("set_params")), none, kwargs);
    return nb::none();
}

object disable(Call& c) {
    handle self = c.self();
    // Back to the method found at construction where the wrapper still sits;
    // one installed over it since (a pipeline sharing the scheduler) stays.
    if (truthy(get_attr(self, KIT_ID("enabled"))))
        helpers::give_back_hook(get_attr(self, KIT_ID("scheduler")), KIT_ID("step"),
                                get_attr(self, KIT_ID("_wrapped_scheduler_call")),
                                get_attr(self, KIT_ID("scheduler_call")));
    c.super_attr(KIT_ID("disable"))();
    return nb::none();
}

object enable(Call& c) {
    handle self = c.self();
    if (!truthy(get_attr(self, KIT_ID("enabled"))))
        set_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("step"),
                 get_attr(self, KIT_ID("_wrapped_scheduler_call")));
    c.super_attr(KIT_ID("enable"))();
    return nb::none();
}

// The backbone as the base follows it, then the scheduler: one put on the
// pipeline since gets the `step` replacement, which leaves the old one's chain
// as the backbone wrapper does (and is refused where it cannot). One without
// `sigmas` cannot serve the midpoint update, and klast would refuse it as
// well: the refusal says what runs.
object follow_components(Call& c) {
    handle self = c.self();
    object pipe = get_attr(self, KIT_ID("pipe"));
    object held = get_attr(self, KIT_ID("scheduler"));
    object name = nb::str("scheduler");
    object wrapper = get_attr(self, KIT_ID("_wrapped_scheduler_call"));
    bool moved = truthy(get_attr(self, KIT_ID("enabled"))) && !helpers::still_held(pipe, name, held);
    // Refused before the backbone moves: the call changes nothing then.
    if (moved && helpers::covered_by_foreign(held, KIT_ID("step"), wrapper))
        helpers::refuse_covered(name, "skip_hook", KIT_ID("step"));
    c.super_attr(KIT_ID("_follow_components"))();
    if (!moved) return nb::none();
    object current = get_attr(pipe, name, nb::none());
    if (is_none(current) || !has_attr(current, KIT_ID("sigmas")))
        raise(PyExc_ValueError,
              cat(is_none(current) ? std::string("The pipeline's 'scheduler' was removed after klast")
                                   : cat("The pipeline's 'scheduler' was replaced after klast by ",
                                         get_attr(handle((PyObject*)Py_TYPE(current.ptr())), "__name__"),
                                         ", which has no `sigmas`"),
                  ": the `midpoint` cache_mode cannot run without them. Put a scheduler with `sigmas` on the "
                  "pipeline, or call destroy() on the klasted model and klast again with another cache_mode."));
    object taken = get_attr(current, KIT_ID("step"));
    helpers::leave_hook(held, KIT_ID("step"), wrapper, get_attr(self, KIT_ID("scheduler_call")));
    set_attr(self, KIT_ID("scheduler"), current);
    set_attr(self, KIT_ID("scheduler_call"), taken);
    set_attr(current, KIT_ID("step"), wrap_scheduler_call(c, self, taken));
    return nb::none();
}

object wrapped_scheduler_call(Call& c) {
    handle self = c.self();
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // A pipeline sharing the scheduler (`from_pipe`) steps it as the plain one.
    object pipe = get_attr(self, KIT_ID("pipe"));
    if (helpers::helper_disabled(self) || !within_call_of(pipe))
        return call_obj(get_attr(self, KIT_ID("scheduler_call")), args, kwargs);
    PipelineClaim claim(pipe);
    object output = call_obj(get_attr(self, KIT_ID("_extract_noise_pred")), args, kwargs);
    object step = get_attr(self, KIT_ID("step"));
    if (compare(step, get_attr(self, KIT_ID("current_compute_step")), Py_EQ)) {
        // At the end of step k >= 1 the counter already reads k + 1.
        static PyObject* one = PyLong_FromLong(1);
        object key = sub(step, one);
        object entries = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("copy"));
        call_method(KIT_ID("put"), {get_attr(self, KIT_ID("scheduler_cache")), output, key, entries},
                    KIT_KWNAMES("step", "schedule"));
    }
    return call_obj(get_attr(self, KIT_ID("scheduler_call")), args, kwargs);
}

object extract_noise_pred(Call& c) {
    nb::tuple args = c.varargs();
    if (PyTuple_GET_SIZE(args.ptr()) > 0) return nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    PyObject* output = PyDict_GetItemWithError(c.varkw().ptr(), KIT_ID("model_output").ptr());
    if (output) return nb::borrow(output);
    if (PyErr_Occurred()) rethrow();
    raise(PyExc_ValueError, "Model does not support midpoint caching.");
}

object reset(Call& c) {
    handle self = c.self();
    object num_steps = as_int(c["num_steps"], "num_steps");
    c.super_attr(KIT_ID("_reset"))(num_steps);
    set_attr(self, KIT_ID("current_compute_step"), nb::int_(0));
    call_method(KIT_ID("reset"), {get_attr(self, KIT_ID("scheduler_cache"))});
    return nb::none();
}

// Whether the scheduler cache holds a model output to estimate the half-way
// latent from; it is empty during step 0, and after a resampler emptied it at a
// change of size, since its outputs were of the previous size.
bool scheduler_inputs_recorded(handle self) {
    object cache = get_attr(self, KIT_ID("scheduler_cache"));
    return !is_none(get_attr(cache, KIT_ID("cache"), nb::none())) && !is_none(get_attr(cache, KIT_ID("step"), nb::none()));
}

object compute_step(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    object step = get_attr(self, KIT_ID("step"));
    if (compare(step, nb::int_(0), Py_EQ))
        return call_obj(c.super_attr(KIT_ID("_compute_step")), prepend(latent, args), kwargs);
    // Nothing recorded at this size yet: the step is computed where it stands,
    // as step 0 is, and the scheduler call that ends it (the counter then reads
    // step + 1) is recorded for the next computed step.
    if (!scheduler_inputs_recorded(self)) {
        object answer = call_obj(c.super_attr(KIT_ID("_compute_step")), prepend(latent, args), kwargs);
        set_attr(self, KIT_ID("current_compute_step"), add(step, nb::int_(1)));
        return answer;
    }
    // A branch with nothing stored yet (a call the steps before did not make)
    // has no line to read its step from: it is computed as it stands.
    object slot_cache = get_item(get_attr(self, KIT_ID("cache_list")), get_attr(self, KIT_ID("cache_slot")));
    if (has_attr(slot_cache, KIT_ID("cache")) && is_none(get_attr(slot_cache, KIT_ID("cache"))))
        return call_obj(c.super_attr(KIT_ID("_compute_step")), prepend(latent, args), kwargs);

    object schedule = get_attr(self, KIT_ID("schedule"));
    object last = c.g("get_last_cache_step")(schedule, step);
    static PyObject* two = PyLong_FromLong(2);
    object middle_step = div(add(step, last), handle(two));
    object middle_latent = call_method(KIT_ID("_extrapolate_middle_latent"), {self, latent, middle_step});

    auto [t_args, t_kwargs] = unpack_pair(call_with_pair(get_attr(self, KIT_ID("_change_timestep")), middle_step, args, kwargs));
    auto [l_args, l_kwargs] =
        unpack_pair(call_with_pair(get_attr(self, KIT_ID("_change_latent")), middle_latent, t_args, t_kwargs));
    // The backbone's own method: the helper's wrapper is not entered again.
    object output = call_with_pair(get_attr(self, KIT_ID("backbone_call")), handle(), l_args, l_kwargs);
    object noise_pred = call_method(KIT_ID("_unpack_noise_pred"), {self, output});

    object cache = get_item(get_attr(self, KIT_ID("cache_list")), get_attr(self, KIT_ID("cache_slot")));
    call_method(KIT_ID("put"), {cache, noise_pred, middle_step}, KIT_KWNAMES("noise_pred", "step"));
    object entries = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("copy"));
    object answer =
        call_method(KIT_ID("get"), {cache, step, latent, entries}, KIT_KWNAMES("step", "latent", "schedule"));
    static PyObject* one = PyLong_FromLong(1);
    set_attr(self, KIT_ID("current_compute_step"), add(c.g("ceil")(middle_step), handle(one)));
    return answer;
}

object extrapolate_middle_latent(Call& c) {
    handle self = c.self();
    object middle_step = as_float(c["middle_step"], "middle_step");
    object step = get_attr(self, KIT_ID("step"));
    object sigmas = get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("sigmas"));
    object first_sigma = get_item(sigmas, step);
    static PyObject* two = PyLong_FromLong(2);
    object middle_sigma =
        div(add(get_item(sigmas, c.g("ceil")(middle_step)), get_item(sigmas, c.g("floor")(middle_step))), handle(two));
    object scheduler_cache = get_attr(self, KIT_ID("scheduler_cache"));
    object first_pred = call_method(KIT_ID("get"), {scheduler_cache, step, get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("copy"))},
                                    KIT_KWNAMES("step", "schedule"));
    object middle_pred =
        call_method(KIT_ID("get"), {scheduler_cache, middle_step, get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("copy"))},
                    KIT_KWNAMES("step", "schedule"));
    object prediction = div(add(first_pred, middle_pred), handle(two));
    // The Euler update of flow matching from sigma(step) to sigma(middle step),
    // worked in float32 at least and cast once at the end to the dtype of the
    // latent the pipeline handed the backbone: pipelines that keep float32
    // latents and cast them for a bfloat16 backbone (Sana, LTX) get what their
    // own calls pass, and a bfloat16 latent is rounded once.
    handle latent = c["latent"];
    object dtype = get_attr(latent, KIT_ID("dtype"));
    object work = c.g("promote_types")(dtype, c.g("float32"));
    object base = get_attr(latent, KIT_ID("to"))(work);
    object delta = mul(get_attr(prediction, KIT_ID("to"))(work), sub(middle_sigma, first_sigma));
    // A backbone batch holding the latent several times over (the unconditional
    // and conditional halves of one call) moves each copy alike.
    object base_batch = get_item(get_attr(base, KIT_ID("shape")), nb::int_(0));
    object delta_batch = get_item(get_attr(delta, KIT_ID("shape")), nb::int_(0));
    long long nb_base = to_ll(base_batch), nb_delta = to_ll(delta_batch);
    if (nb_delta > 0 && nb_base != nb_delta && nb_base % nb_delta == 0) {
        Py_ssize_t ndim = PyObject_Length(get_attr(delta, KIT_ID("shape")).ptr());
        if (ndim < 0) rethrow();
        nb::list repeats;
        repeats.append(nb::int_(nb_base / nb_delta));
        for (Py_ssize_t i = 1; i < ndim; ++i) repeats.append(nb::int_(1));
        delta = get_attr(delta, KIT_ID("repeat"))(*nb::tuple(repeats));
    }
    return get_attr(add(base, delta), KIT_ID("to"))(dtype);
}

// (positional names, latent name, timestep name) of the backbone's call.
object argument_names(handle self) { return call_method(KIT_ID("_backbone_argument_names"), {self}); }

object change_timestep(Call& c) {
    handle self = c.self();
    object middle_step = as_float(c["step"], "step");
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    object timesteps = get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("timesteps"));
    static PyObject* two = PyLong_FromLong(2);
    object timestep = div(add(get_item(timesteps, c.g("ceil")(middle_step)), get_item(timesteps, c.g("floor")(middle_step))),
                          handle(two));
    // Wherever the backbone's signature puts it: `timestep`, HiDream's `timesteps`.
    object passed = call_obj(get_attr(self, KIT_ID("_extract_timestep")), args, kwargs);
    if (is_none(passed)) raise(PyExc_ValueError, "Timestep must be provided.");
    object names = argument_names(self);

    bool normalised;
    // A loop of the user's own may hand the timestep on as a number (`float(t)`): the half-way one goes as one too.
    if (PyFloat_Check(passed.ptr()) || (PyLong_Check(passed.ptr()) && !PyBool_Check(passed.ptr()))) {
        normalised = truthy(steal(PyObject_RichCompare(passed.ptr(), nb::int_(1).ptr(), Py_LE)));
        timestep = steal(PyNumber_Float(timestep.ptr()));
        if (normalised) timestep = div(timestep, nb::int_(1000));
        auto [new_args, new_kwargs] =
            with_argument(get_item(names, nb::int_(0)), args, kwargs, get_item(names, nb::int_(2)), timestep);
        return nb::make_tuple(new_args, new_kwargs);
    }
    Py_ssize_t ndim = PyObject_Length(get_attr(passed, KIT_ID("size"))().ptr());
    if (ndim < 0) rethrow();
    object dtype = get_attr(passed, KIT_ID("dtype"));
    if (ndim == 0) {
        timestep = get_attr(timestep, KIT_ID("to"))(dtype);
        normalised = truthy(steal(PyObject_RichCompare(passed.ptr(), nb::int_(1).ptr(), Py_LE)));
    } else if (ndim == 1) {
        object batch = get_item(get_attr(passed, KIT_ID("shape")), nb::int_(0));
        timestep = get_attr(get_attr(timestep, KIT_ID("expand"))(batch), KIT_ID("to"))(dtype);
        // Strictly below 1: a first element of exactly 1 counts as raw.
        object head = get_item(passed, nb::int_(0));
        normalised = truthy(steal(PyObject_RichCompare(head.ptr(), nb::int_(1).ptr(), Py_LT)));
    } else {
        // A timestep per token is taken where every token has the same one.
        object head = get_item(get_attr(passed, KIT_ID("flatten"))(), nb::int_(0));
        object same = get_attr(steal(PyObject_RichCompare(passed.ptr(), head.ptr(), Py_EQ)), KIT_ID("all"))();
        if (!truthy(same))
            raise(PyExc_ValueError, "Timestep that is passed to the backbone must be a scalar, a 1D tensor or the "
                                    "same for every token.");
        timestep = get_attr(get_attr(timestep, KIT_ID("to"))(dtype), KIT_ID("expand"))(get_attr(passed, KIT_ID("shape")));
        normalised = truthy(steal(PyObject_RichCompare(head.ptr(), nb::int_(1).ptr(), Py_LT)));
    }
    // Pipelines that pass timesteps divided by 1000 get the new one divided too.
    if (normalised) timestep = div(timestep, nb::int_(1000));

    auto [new_args, new_kwargs] = with_argument(get_item(names, nb::int_(0)), args, kwargs, get_item(names, nb::int_(2)), timestep);
    return nb::make_tuple(new_args, new_kwargs);
}

object change_latent(Call& c) {
    handle self = c.self();
    object names = argument_names(self);
    auto [new_args, new_kwargs] =
        with_argument(get_item(names, nb::int_(0)), c.varargs(), c.varkw(), get_item(names, nb::int_(1)), c["latent"]);
    return nb::make_tuple(new_args, new_kwargs);
}

// The last step of the run of skipped steps after `step`: `step` itself when
// the next step is computed, the run's last step when none is.
object get_last_cache_step(Call& c) {
    handle schedule = c["schedule"];
    long long step = to_ll(as_int(c["step"], "step"));
    long long n = to_ll(get_attr(schedule, KIT_ID("num_steps")));
    for (long long i = step + 1; i < n; ++i) {
        object entry = get_item(schedule, nb::int_(i));
        if (truthy(entry)) return nb::int_(i - 1);
    }
    return nb::int_(n - 1);
}

}  // namespace

NB_MODULE(half_step_hook, m) {
    Module mod(m);
    mod.from("math", {"ceil", "floor"})
        .from("diffusers.schedulers", {"FlowMatchEulerDiscreteScheduler"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("torch", {"Tensor", "float32", "promote_types"})
        .from("velta_zil.algorithms.global_utils.caching.helper.diffusers_helper", {"DiffusersHelper"})
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"})
        .from("velta_zil.algorithms.global_utils.caching.mode.midpoint", {"MidpointCache"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"});

    ClassDef cls(mod, "MidpointHelper", {mod.get("DiffusersHelper")},
                 "Cache helper for the midpoint cache mode: evaluates the denoiser half way to the next computed "
                 "step and records the scheduler's inputs.");
    cls.def("__init__", "self, schedule, cache, pipe, backbone", init)
        .def("set_params", "self, **kwargs", set_params,
             "Hand every keyword to each cache mode and to the schedule; nothing is replaced.")
        .def("disable", "self", disable,
             "Put the scheduler's `step` and the denoiser's method back where the helper's wrappers still sit, and "
             "reset.")
        .def("enable", "self", enable, "Take over the scheduler's `step` and the denoiser's method.")
        .def("_follow_components", "self", follow_components,
             "Follow a backbone and a scheduler replaced on the pipeline since they were taken over; a scheduler "
             "without `sigmas` refuses the call.")
        .def("_wrapped_scheduler_call", "self, /, *args, **kwargs", wrapped_scheduler_call,
             "The scheduler's `step` while the helper is enabled: records the model output at chosen steps.")
        .def("_extract_noise_pred", "self, /, *args, **kwargs", extract_noise_pred,
             "The model output of a scheduler call: its first positional argument, else `model_output`.")
        .def("_reset", "self, num_steps", reset, "Start a new run of `num_steps` steps.")
        .def("_compute_step", "self, latent, /, *args, **kwargs", compute_step,
             "The noise prediction of a computed step, from one denoiser run at the half-way point; at the step "
             "itself when no scheduler input is recorded (step 0, or the first step after a change of size).")
        .def("_extrapolate_middle_latent", "self, latent, middle_step", extrapolate_middle_latent,
             "The latent estimated for `middle_step` from the recorded scheduler inputs, in the dtype of `latent`.")
        .def("_change_timestep", "self, step, /, *args, **kwargs", change_timestep,
             "The call's arguments with the timestep replaced by that of `step`.")
        .def("_change_latent", "self, latent, /, *args, **kwargs", change_latent,
             "The call's arguments with the latent replaced by `latent`.");
    cls.build();
    mod.def("_scheduler_call_wrapper", "*args, **kwargs", call_helper_scheduler_call,
            "Template of the `step` wrapper the helper installs on its scheduler: calls the helper's "
            "`_wrapped_scheduler_call`.");
    mod.def("get_last_cache_step", "schedule, step", get_last_cache_step,
            "The last step of the run of skipped steps that follows `step`.");
}
