// Img2ImgDenoise ("img2img_denoise"): every image a diffusion pipeline returns
// goes once more through an image-to-image pipeline made from the pipeline's
// own components, at a low strength. The `DenoiseHelper` left on the pipeline as
// `denoise_helper` wraps the pipeline's `__call__`; during the refining pass
// the pipeline's cache helper (`skip_hook`) is switched off.
#include "enhancer_common.hpp"
#include "hyperparameter_common.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Refine the images of a diffusion pipeline with a light image-to-image pass.\n\n"
    "After every generation each image is run through an image-to-image pipeline made from the pipeline's own "
    "components (shared, not copied), at the configured `strength`.";

const char* const kStrengthDesc =
    "Strength of the denoising/refinement. Lower values mean less change/more refinement.";
const char* const kNotCallable = "Model must have a callable __call__ method to be wrapped.";

// Keywords a pipeline call takes once per prompt: a list of one entry per
// prompt, or a tensor of one row per prompt.
const char* const kPerPromptKeywords[] = {
    "prompt",          "prompt_2",           "prompt_3",
    "negative_prompt", "negative_prompt_2",  "negative_prompt_3",
    "prompt_embeds",   "pooled_prompt_embeds", "negative_prompt_embeds",
    "negative_pooled_prompt_embeds"};

// ---------------------------------------------------------------- algorithm

object get_hyperparameters(Call& c) {
    nb::list out;
    out.append(c.g("UniformFloatHyperparameter")("strength", "lower"_a = 0.0, "upper"_a = 1.0,
                                                 "default_value"_a = 0.02, "log"_a = false,
                                                 "meta"_a = hyperparameter::desc(kStrengthDesc)));
    return out;
}

// The image-to-image pipeline of the model's family, made from the model's
// components in memory: nothing is read from disk or the network, and every
// component (text encoders and tokenizers included) is shared, not copied.
// Only the registered components are taken: the call wrappers and helpers that
// other algorithms left on the model's instance stay with the model. diffusers
// is imported at first use, so loading the package stays light.
object build_refiner(handle model) {
    return get_attr(import_from("diffusers", "AutoPipelineForImage2Image"), "from_pipe")(model);
}

// Whether the pipeline was loaded from a checkpoint. diffusers records the
// checkpoint in the pipeline's configuration as "_name_or_path"; it is read
// there, since reading it as an attribute of the pipeline goes through the
// configuration's deprecated attribute access, which warns on every read. An
// attribute of that name set on the instance or its class counts as well.
bool names_checkpoint(handle model) {
    object own = nb::steal(PyObject_GenericGetAttr(model.ptr(), KIT_ID("_name_or_path").ptr()));
    if (own.is_valid()) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    object config = get_attr(model, KIT_ID("config"), nb::none());
    return !is_none(config) && PyMapping_Check(config.ptr()) && contains(config, KIT_ID("_name_or_path"));
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    if (!instance_of(model, import_from("diffusers", "DiffusionPipeline"))) return nb::bool_(false);
    // A refused pipeline says why: the bare refusal only names its type.
    object warn = get_attr(c.g("velta_logger"), "warning");
    if (!names_checkpoint(model)) {
        warn(nb::str(cat("img2img_denoise needs a pipeline loaded from a checkpoint (a local folder or the Hub) "
                         "with from_pretrained: this ", class_name(model),
                         " names none (its configuration has no '_name_or_path').").c_str()));
        return nb::bool_(false);
    }
    object refiner;
    try {
        refiner = build_refiner(model);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn(nb::str(cat("img2img_denoise cannot make an image-to-image pipeline from this ", class_name(model), ": ",
                         e.value()).c_str()));
        return nb::bool_(false);
    }
    // The editing pipelines that diffusers maps some families to (Flux
    // Kontext, Qwen-Image Edit) take an image but no strength: every refining
    // call would fail after the whole generation.
    object parameters = get_attr(get_attr(c.g("inspect"), "signature")(get_attr(refiner, KIT_ID("__call__"))),
                                 "parameters");
    if (!contains(parameters, nb::str("strength"))) {
        warn(nb::str(cat("img2img_denoise cannot refine with this ", class_name(model), ": its image-to-image "
                         "pipeline ", class_name(refiner), " takes no strength.").c_str()));
        return nb::bool_(false);
    }
    return nb::bool_(true);
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object refiner = get_attr(build_refiner(model), "to")(get_attr(klast_config, "device"));
    object strength = get_item(klast_config, "strength");
    helpers::replace(model, "denoise_helper",
                     [&] { return c.g("DenoiseHelper")(model, refiner, "strength"_a = strength); });
    return nb::borrow(model);
}

object import_algorithm_packages(Call&) { return nb::dict(); }

// ---------------------------------------------------------------- helper

// The names of the components the refiner shares with the pipeline (the same
// object under the same name).
nb::list shared_components(handle model, handle refiner) {
    nb::list names;
    object own = get_attr(model, KIT_ID("components"), nb::none());
    object theirs = get_attr(refiner, KIT_ID("components"), nb::none());
    if (!PyDict_Check(own.ptr()) || !PyDict_Check(theirs.ptr())) return names;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(theirs.ptr(), &pos, &key, &value)) {
        PyObject* mine = PyDict_GetItemWithError(own.ptr(), key);
        if (!mine && PyErr_Occurred()) rethrow();
        if (mine == value && value != Py_None) names.append(handle(key));
    }
    return names;
}

// The refining pass runs on the pipeline's components as they are now: one
// put on the pipeline since replaces the refiner's as well (a torch.compile
// wrapper of the refiner's own is the same component).
void share_current_components(handle self) {
    object model = get_attr(self, KIT_ID("model"));
    object refiner = get_attr(self, KIT_ID("refiner"));
    object names = get_attr(self, KIT_ID("_shared_components"), nb::none());
    if (!PyList_Check(names.ptr())) return;
    for (handle name : names)
        if (!helpers::still_held(model, name, get_attr(refiner, name, nb::none())))
            set_attr(refiner, name, get_attr(model, name, nb::none()));
}

object helper_init(Call& c) {
    handle self = c.self();
    handle model = c["model"];
    object strength = as_float(c["strength"], "strength");
    object call = get_attr(model, KIT_ID("__call__"), nb::none());
    if (is_none(call) || !PyCallable_Check(call.ptr())) raise(PyExc_TypeError, kNotCallable);
    set_attr(self, KIT_ID("model"), model);
    set_attr(self, KIT_ID("refiner"), c["refiner"]);
    get_attr(c["refiner"], "set_progress_bar_config")("disable"_a = true);
    set_attr(self, KIT_ID("original_pipe_call"), get_attr(model, KIT_ID("__call__")));
    set_attr(self, KIT_ID("_shared_components"), shared_components(model, c["refiner"]));
    set_attr(self, KIT_ID("strength"), strength);
    set_attr(self, KIT_ID("enabled"), Py_False);
    return nb::none();
}

// skip_hook.<name>() when the model has a cache helper with that method.
void cache_helper_call(handle model, handle name) {
    if (!has_attr(model, KIT_ID("skip_hook"))) return;
    object hook = get_attr(model, KIT_ID("skip_hook"));
    if (has_attr(hook, name)) get_attr(hook, name)();
}

// The methods an enabled cache helper took over, as they stand: the backbone's
// call method and the scheduler's `step` (the midpoint helper's). Its `disable`
// and `enable` put its own wrappers straight back on them, dropping a
// resampler's wrappers installed over them, and the next generation would
// start without the resampler's first latent; the refining pass puts them
// back as it found them. They are kept, as (owner, name, method) triples, in
// the helper's `_refining_hold` while the pass runs: a copy of the pipeline
// made then (from a callback of the refining call) carries the cache helper
// switched off, and its next call finishes the pass's restoring first.
nb::list hold_cache_helper_methods(handle model) {
    nb::list held;
    object hook = get_attr(model, KIT_ID("skip_hook"), nb::none());
    if (is_none(hook) || !truthy(get_attr(hook, KIT_ID("enabled"), Py_False))) return held;
    object backbone = get_attr(hook, KIT_ID("backbone"), nb::none());
    object call_method = get_attr(hook, KIT_ID("call_method"), nb::none());
    if (!is_none(backbone) && PyUnicode_Check(call_method.ptr()))
        held.append(nb::make_tuple(backbone, call_method, get_attr(backbone, call_method)));
    object scheduler = get_attr(model, KIT_ID("scheduler"), nb::none());
    if (!is_none(scheduler))
        held.append(nb::make_tuple(scheduler, nb::str("step"), get_attr(scheduler, KIT_ID("step"))));
    return held;
}

// Switches the cache helper on again and puts back what the refining pass
// held, then forgets the hold.
void end_refining_hold(handle self, handle model) {
    object held = get_attr(self, KIT_ID("_refining_hold"), nb::none());
    cache_helper_call(model, KIT_ID("enable"));
    if (!is_none(held))
        for (handle m : held) {
            handle owner = PyTuple_GET_ITEM(m.ptr(), 0), name = PyTuple_GET_ITEM(m.ptr(), 1);
            handle value = PyTuple_GET_ITEM(m.ptr(), 2);
            if (compare(get_attr(owner, name), value, Py_NE)) set_attr(owner, name, value);
        }
    set_attr(self, KIT_ID("_refining_hold"), nb::none());
}

// How many prompts the call carried: from `prompt` (a list gives its length,
// a single text one), else from the first dimension of `prompt_embeds`; 0 when
// neither tells.
Py_ssize_t prompt_count(handle prompt, handle embeds) {
    if (prompt.is_valid() && !is_none(prompt)) {
        if (PyList_Check(prompt.ptr()) || PyTuple_Check(prompt.ptr())) return length(prompt);
        return 1;
    }
    if (embeds.is_valid() && !is_none(embeds) && has_attr(embeds, "shape")) {
        object shape = get_attr(embeds, "shape");
        if (length(shape) > 0) return (Py_ssize_t)to_ll(get_item(shape, nb::int_(0)));
    }
    return 0;
}

// The entry of prompt `j` of a per-prompt value of a batch of `count` prompts;
// anything else (one text for all, a value of another length) as it is.
object prompt_entry(handle value, Py_ssize_t j, Py_ssize_t count, handle tensor_cls) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        if (length(value) == count) return get_item(value, nb::int_(j));
        return nb::borrow(value);
    }
    if (instance_of(value, tensor_cls) && length(get_attr(value, "shape")) > 0 &&
        to_ll(get_item(get_attr(value, "shape"), nb::int_(0))) == count) {
        object row = steal(PySlice_New(nb::int_(j).ptr(), nb::int_(j + 1).ptr(), nullptr));
        return get_item(value, row);
    }
    return nb::borrow(value);
}

// Whether the refiner's call takes the keyword `name`: named in its
// signature, or any name when it takes **kwargs.
bool refiner_takes(handle parameters, bool takes_any, handle name) { return takes_any || contains(parameters, name); }

// The schedule the refining call gets: the caller's timesteps or sigmas
// (`key` names which; they are the schedule whatever num_inference_steps
// says), else `steps`, the caller's num_inference_steps or the refiner's
// default. `steps` is -1 when nothing tells; for a given schedule it is the
// schedule's length until its steps are counted.
struct StepCount {
    long long steps = -1;
    const char* key = nullptr;
    object schedule;
};

StepCount requested_steps(handle refine_kwargs, handle parameters) {
    StepCount count;
    for (const char* key : {"timesteps", "sigmas"}) {
        handle schedule = kwarg(refine_kwargs, nb::str(key));
        if (!schedule.is_valid() || is_none(schedule)) continue;
        Py_ssize_t n = PyObject_Length(schedule.ptr());
        if (n < 0) {
            PyErr_Clear();  // no length: the refiner judges it
            return count;
        }
        count.steps = n;
        count.key = key;
        count.schedule = nb::borrow(schedule);
        return count;
    }
    handle given = kwarg(refine_kwargs, KIT_ID("num_inference_steps"));
    object steps = given.is_valid() ? nb::borrow(given) : nb::object();
    if (!steps.is_valid() && contains(parameters, KIT_ID("num_inference_steps")))
        steps = get_attr(get_item(parameters, KIT_ID("num_inference_steps")), "default");
    if (steps.is_valid() && PyLong_Check(steps.ptr()) && !PyBool_Check(steps.ptr())) count.steps = to_ll(steps);
    return count;
}

// A copy of the scheduler's own state, running its class's methods. The
// wrappers that helpers put over its methods on the instance (a resampler's or
// a cache helper's `step`) stay out of it: they are bound to helpers holding
// the whole pipeline, which a deep copy would follow to every weight.
object own_state_copy(Call& c, handle scheduler) {
    object dict = get_attr(scheduler, KIT_ID("__dict__"), nb::none());
    handle cls((PyObject*)Py_TYPE(scheduler.ptr()));
    nb::dict memo;
    nb::list installed;
    if (PyDict_Check(dict.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key) || !PyCallable_Check(value)) continue;
            object own = get_attr(cls, handle(key), nb::none());
            if (is_none(own) || !PyCallable_Check(own.ptr())) continue;
            // Memoised as itself, so the copy does not go through it.
            memo[steal(PyLong_FromVoidPtr(value))] = handle(value);
            installed.append(handle(key));
        }
    }
    object copy = c.g("deepcopy")(scheduler, memo);
    object copied = get_attr(copy, KIT_ID("__dict__"), nb::none());
    if (PyDict_Check(copied.ptr()))
        for (handle key : installed)
            if (PyDict_Contains(copied.ptr(), key.ptr()) == 1 && PyDict_DelItem(copied.ptr(), key.ptr()) != 0)
                rethrow();
    return copy;
}

// The number of denoising steps the refining pass runs for the call's
// schedule and `strength`. diffusers' image-to-image pipelines count them
// differently: SD's run int(steps × strength) (0.02 × 20 gives none), Flux's
// and SD3's run what is left once the skipped steps are rounded down (any
// positive strength gives one). So the refiner's own `get_timesteps` answers,
// on a copy of the refiner whose scheduler is a copy of its own set as the
// refining call sets it: the real scheduler is shared with the pipeline and
// must not change. A given schedule runs as many steps as the scheduler makes
// of it (Euler's takes the last of the caller's sigmas as the end, not a
// step); `count.steps` becomes that number. A scheduler that shifts its
// timesteps by the image size (Flux's) takes the smallest image's shift; a
// shift moves the timesteps, not their number. Without such a rule, or where
// it fails, int(steps × strength).
long long refining_steps(Call& c, handle refiner, StepCount& count, double strength) {
    auto rounded_down = [&] { return std::min((long long)((double)count.steps * strength), count.steps); };
    if (!count.key && count.steps < 1) return 0;
    if (!has_attr(handle((PyObject*)Py_TYPE(refiner.ptr())), KIT_ID("get_timesteps"))) return rounded_down();
    try {
        object scheduler = own_state_copy(c, get_attr(refiner, KIT_ID("scheduler")));
        object config = get_attr(scheduler, KIT_ID("config"));
        object get = get_attr(config, KIT_ID("get"));
        nb::dict shift;
        if (truthy(get("use_dynamic_shifting", false))) shift["mu"] = get("base_shift", 0.0);
        object set_timesteps = get_attr(scheduler, KIT_ID("set_timesteps"));
        if (count.key) {
            shift[count.key] = count.schedule;
            call_obj(set_timesteps, nb::tuple(), shift);
            count.steps = (long long)length(get_attr(scheduler, KIT_ID("timesteps")));
            if (count.steps < 1) return 0;
        } else {
            call_obj(set_timesteps, nb::make_tuple(count.steps), shift);
        }
        object copy = c.g("shallow_copy")(refiner);
        set_attr(copy, KIT_ID("scheduler"), scheduler);
        object rule = get_attr(copy, KIT_ID("get_timesteps"));
        object parameters = get_attr(get_attr(c.g("inspect"), "signature")(rule), "parameters");
        object result = contains(parameters, nb::str("device"))
                            ? rule(count.steps, strength, "device"_a = nb::none())
                            : rule(count.steps, strength);
        object refining = get_item(result, nb::int_(-1));
        if (PyLong_Check(refining.ptr()) && !PyBool_Check(refining.ptr())) return to_ll(refining);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return rounded_down();
}

object rounded(double value) { return steal(PyFloat_FromDouble(std::round(value * 1e4) / 1e4)); }

// What to raise so that steps × strength reaches one step under every
// family's count: SD's, the strictest, needs the product at one or more.
std::string no_step_warning(const StepCount& count, double strength) {
    long long steps = count.steps;
    std::string counted = count.key ? cat("the steps of the given ", count.key) : std::string("num_inference_steps");
    std::vector<std::string> raise;
    if (strength > 0) {
        long long least = (long long)std::ceil(1.0 / strength);
        while ((long long)((double)least * strength) < 1) ++least;
        raise.push_back(count.key ? cat("give ", count.key, " for at least ", least, " steps")
                                  : cat("raise num_inference_steps to at least ", least));
    }
    if (steps > 0) {
        double least = std::ceil(1e4 / (double)steps) / 1e4;
        while ((long long)((double)steps * least) < 1) least += 1e-4;
        // "Raise n or the strength", "Give timesteps ... or raise the strength"
        bool own_verb = raise.empty() || count.key;
        raise.push_back(cat(own_verb ? "raise " : "", "the strength (img2img_denoise_strength) to at least ",
                            rounded(least)));
    }
    std::string advice = raise.empty() ? "raise " + counted + " and the strength (img2img_denoise_strength)"
                                       : raise[0] + (raise.size() > 1 ? " or " + raise[1] : "");
    advice[0] = (char)std::toupper((unsigned char)advice[0]);
    return cat("img2img_denoise: strength × ", counted, " = ", steal(PyFloat_FromDouble(strength)), " × ", steps,
               " = ", rounded((double)steps * strength),
               " is below one step, so the refining pass would not denoise and the images are given back as the "
               "pipeline made them. ",
               advice, ".");
}

// Whether the refiner takes `latents` as its image: diffusers' image
// processors pass a 4-D tensor with the VAE's latent channels through as
// latents (SD, SDXL, SD3). Flux's latents come packed into tokens, which its
// image-to-image pipeline would take for pixels. Empty text when it takes
// them, else the warning that says why the latents stay unrefined.
std::string latents_refusal(handle refiner, handle latents) {
    object shape = get_attr(latents, KIT_ID("shape"), nb::none());
    if (is_none(shape)) shape = nb::tuple();
    object processor = get_attr(refiner, KIT_ID("image_processor"), nb::none());
    object config = is_none(processor) ? nb::none() : get_attr(processor, KIT_ID("config"), nb::none());
    object channels = is_none(config) ? nb::none() : get_attr(config, KIT_ID("vae_latent_channels"), nb::none());
    if (!is_none(channels) && length(shape) == 4 && compare(get_item(shape, nb::int_(1)), channels, Py_EQ)) return "";
    std::string takes = is_none(channels) ? "takes no latents as its image"
                                          : cat("takes latents as its image only in the shape (batch, ", channels,
                                                ", height, width)");
    return cat("img2img_denoise gives the latents back unrefined: ", class_name(refiner), " ", takes,
               ", and these have the shape ", repr_of(steal(PySequence_Tuple(shape.ptr()))),
               ". Use output_type \"pil\", \"np\" or \"pt\" to have the images refined.");
}

object wrapped_pipe_call(Call& c) {
    handle self = c.self();
    WrapperScope scope(self, "denoise_helper");
    helpers::PipelineCall call(get_attr(self, KIT_ID("model")));
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    nb::dict kwargs_copy;
    for (auto item : kwargs) kwargs_copy[item.first] = item.second;
    bool passing = enhancer::passing_on(self);
    if (!passing) {
        // Re-entry is refused above, so a hold left here is a copy's, made
        // while the original's refining pass ran.
        if (!is_none(get_attr(self, KIT_ID("_refining_hold"), nb::none())))
            end_refining_hold(self, get_attr(self, KIT_ID("model")));
        share_current_components(self);
    }
    object output = call_obj(get_attr(self, KIT_ID("original_pipe_call")), args, kwargs_copy);
    if (passing) return output;
    // With return_dict=False the pipeline gives a tuple whose first element
    // holds the images.
    object images;
    if (PyTuple_Check(output.ptr())) {
        if (length(output) == 0) return output;
        images = get_item(output, nb::int_(0));
    } else {
        if (is_none(output) || !has_attr(output, KIT_ID("images"))) return output;
        images = get_attr(output, KIT_ID("images"));
    }
    // By length: an array or tensor batch has no truth value.
    if (is_none(images) || length(images) == 0) return output;

    handle model_h = get_attr(self, KIT_ID("model"));
    object model = nb::borrow(model_h);
    object refiner = get_attr(self, KIT_ID("refiner"));
    object strength = get_attr(self, KIT_ID("strength"));
    object warn = get_attr(c.g("velta_logger"), "warning");

    // The caller's positional arguments as keywords of the pipeline's own
    // call: the image-to-image call orders its parameters differently (`image`
    // and `strength` follow the prompt), so they reach the refiner by name.
    // Arguments that name no parameter of the pipeline's call stay positional.
    nb::list names = call_positional_names(model);
    kwargs = named_arguments(names, args, kwargs);
    args = unnamed_arguments(names, args);
    // It has reached the pipeline call and reaches no refining call.
    if (PyDict_Contains(kwargs.ptr(), KIT_ID("num_images_per_prompt").ptr()) == 1)
        PyDict_DelItem(kwargs.ptr(), KIT_ID("num_images_per_prompt").ptr());
    // Keywords the refiner does not take: those consumed by a call wrapper
    // inside this one (the worker pool's `rank`) and those of text-to-image
    // calls only (an image-to-image call takes its size from the image).
    // `return_dict` is the caller's choice for this call's output: the
    // refining calls always give their output object. `latents` are the
    // generation's starting point: an image-to-image pipeline that takes them
    // (Flux's) would start from them and never look at the image.
    object parameters = get_attr(get_attr(c.g("inspect"), "signature")(get_attr(refiner, KIT_ID("__call__"))),
                                 "parameters");
    bool takes_any = false;
    object var_keyword = get_attr(get_attr(c.g("inspect"), "Parameter"), "VAR_KEYWORD");
    for (handle p : get_attr(parameters, "values")())
        if (get_attr(p, "kind").is(var_keyword)) takes_any = true;
    nb::dict refine_kwargs;
    for (auto item : kwargs) {
        nb::str key(item.first);
        if (key.equal(nb::str("rank")) || key.equal(nb::str("return_dict")) || key.equal(nb::str("latents"))) continue;
        if (!refiner_takes(parameters, takes_any, item.first)) continue;
        refine_kwargs[item.first] = item.second;
    }

    // A pass without a denoising step would only round-trip the images through
    // the VAE (and SD's crashes on its empty schedule).
    StepCount schedule = requested_steps(refine_kwargs, parameters);
    double strength_value = to_double(strength);
    if ((schedule.key || schedule.steps >= 0) && refining_steps(c, refiner, schedule, strength_value) < 1) {
        warn(nb::str(no_step_warning(schedule, strength_value).c_str()));
        return output;
    }
    handle output_type = kwarg(kwargs, KIT_ID("output_type"));
    if (output_type.is_valid() && nb::str("latent").equal(output_type)) {
        std::string refusal = latents_refusal(refiner, images);
        if (!refusal.empty()) {
            warn(nb::str(refusal.c_str()));
            return output;
        }
    }

    // An array or tensor batch ("np", "pt", "latent") is refined image by
    // image as batches of one, and comes back as one batch of the same type
    // and dtype; any other sequence comes back as a list.
    handle tensor_cls = c.g("Tensor");
    bool is_array = instance_of(images, get_attr(c.g("np"), "ndarray"));
    bool is_tensor = instance_of(images, tensor_cls);
    bool batch = is_array || is_tensor;
    object image_list = batch ? nb::object() : steal(PySequence_List(images.ptr()));
    Py_ssize_t n_images = length(images);

    // Each image is refined with the prompt that produced it: a batch of
    // prompts gives its images prompt after prompt, the same number each.
    handle prompt = PyTuple_GET_SIZE(args.ptr()) > 0 ? handle(PyTuple_GET_ITEM(args.ptr(), 0))
                                                     : kwarg(kwargs, KIT_ID("prompt"));
    Py_ssize_t count = prompt_count(prompt, kwarg(kwargs, KIT_ID("prompt_embeds")));
    bool per_prompt = count > 1 && n_images % count == 0;
    Py_ssize_t per = per_prompt ? n_images / count : n_images;
    handle generator = kwarg(refine_kwargs, KIT_ID("generator"));
    bool per_image_generator = generator.is_valid() && PyList_Check(generator.ptr()) && length(generator) == n_images &&
                               n_images > 1;

    set_attr(self, KIT_ID("_refining_hold"), hold_cache_helper_methods(model));
    cache_helper_call(model, KIT_ID("disable"));
    nb::list refined;
    try {
        for (Py_ssize_t i = 0; i < n_images; ++i) {
            object img = batch ? get_item(images, steal(PySlice_New(nb::int_(i).ptr(), nb::int_(i + 1).ptr(), nullptr)))
                               : nb::borrow(PyList_GET_ITEM(image_list.ptr(), i));
            nb::tuple call_args = args;
            nb::dict call_kwargs;
            call_kwargs["image"] = img;
            call_kwargs["strength"] = strength;
            for (auto item : refine_kwargs) {
                if (PyDict_Contains(call_kwargs.ptr(), item.first.ptr()) == 1)
                    raise(PyExc_TypeError, cat("refiner call got multiple values for keyword argument '",
                                               item.first, "'"));
                call_kwargs[item.first] = item.second;
            }
            if (per_prompt) {
                Py_ssize_t j = i / per;
                for (const char* key : kPerPromptKeywords) {
                    handle value = kwarg(call_kwargs, nb::str(key));
                    if (value.is_valid()) call_kwargs[key] = prompt_entry(value, j, count, tensor_cls);
                }
                if (PyTuple_GET_SIZE(args.ptr()) > 0) {
                    nb::list rebuilt;
                    for (handle a : args) rebuilt.append(a);
                    rebuilt[0] = prompt_entry(args[0], j, count, tensor_cls);
                    call_args = nb::tuple(rebuilt);
                }
            }
            if (per_image_generator) call_kwargs["generator"] = get_item(generator, nb::int_(i));
            object single = call_obj(refiner, call_args, call_kwargs);
            bool has_images = !is_none(single) && has_attr(single, KIT_ID("images"));
            if (batch) {
                refined.append(has_images ? get_attr(single, KIT_ID("images")) : img);
            } else if (has_images) {
                for (handle r : get_attr(single, KIT_ID("images"))) refined.append(r);
            } else {
                refined.append(img);
            }
        }
    } catch (nb::python_error&) {
        // A failed refining call must not leave every later generation uncached.
        end_refining_hold(self, model);
        throw;
    }
    end_refining_hold(self, model);
    object result = refined;
    object dtype = batch ? get_attr(images, "dtype") : nb::none();
    if (is_array)
        result = get_attr(get_attr(c.g("np"), "concatenate")(refined, "axis"_a = 0), "astype")(dtype, "copy"_a = false);
    else if (is_tensor)
        result = get_attr(get_attr(c.g("torch"), "cat")(refined, "dim"_a = 0), "to")("dtype"_a = dtype);
    return enhancer::with_images(output, result);
}

}  // namespace

NB_MODULE(denoise, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.import("inspect")
        .import("torch")
        .import("numpy", "np")
        .from("copy", {"copy as shallow_copy", "deepcopy"})
        .from("typing", {"Any", "Dict"})
        .from("torch", {"Tensor"})
        .from("ConfigSpace", {"UniformFloatHyperparameter"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta.logging.logger", {"velta_logger"});

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "ENHANCER"));
    nb::dict references;
    references["Diffusers"] = nb::str("https://huggingface.co/docs/diffusers/using-diffusers/img2img");
    nb::list before;
    before.append(get_attr(tag, "CACHER"));
    before.append(get_attr(tag, "RESAMPLER"));
    for (const char* name : {"hyper", "torch_compile", "stable_fast", "hqq_diffusers", "diffusers_int8",
                             "diffusers_higgs", "torchao", "fp8", "qkv_diffusers", "ring_attn"})
        before.append(nb::str(name));

    ClassDef cls(mod, "Img2ImgDenoise", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("algorithm_name", nb::str("img2img_denoise"))
        .attr("group_tags", group_tags)
        .attr("references", references)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", str_list({"cpu", "cuda"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", before);
    Names any{{"Any", mod.get("Any")}};
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The strength of the refining pass.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a diffusion pipeline loaded from a checkpoint whose pipeline class has an "
             "image-to-image variant. A refused pipeline is told why in a warning of the framework's logger.", any)
        .def("_apply", "self, model: Any, klast_config: Any", apply,
             "Build the image-to-image refiner from the model's components and wrap the pipeline's call with a "
             "`DenoiseHelper` stored as `denoise_helper`; returns the model.",
             any)
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages the enhancer imports lazily: none.");
    cls.build();

    ClassDef helper(mod, "DenoiseHelper", {},
                    "Wraps a pipeline's `__call__` so that every returned image is refined by an image-to-image pass.");
    helper.def("__init__", "self, model, refiner, strength", helper_init);
    enhancer::def_enable_disable(helper)
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs", wrapped_pipe_call,
             "Call the pipeline, then refine every image of its output with the image-to-image pipeline.");
    helper.build();
}
