// AutoCacher ("auto"): wires a speed-target cache schedule, a cache mode and a
// cache helper onto a diffusion pipeline, so that the helper serves the
// backbone's output from the cache on the steps the schedule gives up. The
// cacher itself holds nothing; every generation goes through the helper it
// stores on the model as `skip_hook`.
#include "cacher_common.hpp"

using namespace kit;
using cacher::desc;
using cacher::install_skip_hook;
using cacher::int_range;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The docstring states the call path of apply: a cache mode, a schedule and a helper are built,
// and the helper is stored as `skip_hook` and enabled.
const char* const kDoc =
    "Implement auto caching for Image-Gen and Video-Gen models.\n\n"
    "Builds a speed-target cache schedule for the pipeline's model and noise scheduler, a cache mode and a cache "
    "helper, stores the helper on the model as `skip_hook` and enables it: the backbone then runs only on the "
    "steps the schedule keeps, and the other steps are served from the cache.";

const char* const kSpeedFactorDesc =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
// The mode names here must match the choices listed for cache_mode in get_hyperparameters. The
// chosen name reaches both create_cache and create_schedule.
const char* const kCacheModeDesc =
    "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
const char* const kObjectiveDesc =
    "Controls the objective of the caching schedule. Fidelity yields high similarity to the outputs of the base "
    "model, while quality objective prioritizes quality.";
const char* const kCustomModelDesc =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    // Four entries in fixed order: speed_factor in [0.0, 1.0] with default 0.5, then cache_mode,
    // objective and custom_model.
    nb::list out;
    out.append(c.g("UniformFloatHyperparameter")("speed_factor", "lower"_a = 0.0, "upper"_a = 1.0,
                                                 "default_value"_a = 0.5, "meta"_a = desc(kSpeedFactorDesc)));
    // The chosen string is passed unchanged to create_cache in apply and, as cache_mode, to
    // create_schedule in make_schedule.
    out.append(c.g("CategoricalHyperparameter")("cache_mode",
                                                "choices"_a = str_list({"default", "taylor", "ab", "bdf", "midpoint"}),
                                                "default_value"_a = "default", "meta"_a = desc(kCacheModeDesc)));
    out.append(c.g("CategoricalHyperparameter")("objective", "choices"_a = str_list({"fidelity", "quality"}),
                                                "default_value"_a = "fidelity", "meta"_a = desc(kObjectiveDesc)));
    // custom_model is read only in apply, where it goes to create_skip_hook. It has no effect on
    // the schedule.
    out.append(c.g("Boolean")("custom_model", "default"_a = false, "meta"_a = desc(kCustomModelDesc)));
    return out;
}

// The speed-target schedule for the model. A speed_factor the configuration's
// range lets through can still be outside the schedule's (0.0).
object make_schedule(Call& c, handle model, handle klast_config) {
    // Only diffusers models pass model and scheduler class names. Any other model, including one
    // that is_comfy_model accepts, takes the call without them.
    if (truthy(c.g("is_diffusers_model")(model))) {
        // Keyword values are evaluated in this order, the scheduler read before
        // any hyperparameter.
        object model_name = class_name(model);
        // get_attr is called here without a default. A diffusers model that has no `scheduler`
        // therefore raises before any configuration value is read.
        object scheduler_name = class_name(get_attr(model, KIT_ID("scheduler")));
        object speed_factor = get_item(klast_config, "speed_factor");
        object objective = get_item(klast_config, "objective");
        object cache_mode = get_item(klast_config, "cache_mode");
        // schedule_name is fixed at "auto", the same string the class declares as algorithm_name.
        return c.g("create_schedule")("schedule_name"_a = "auto", "model_name"_a = model_name,
                                      "scheduler_name"_a = scheduler_name, "speed_factor"_a = speed_factor,
                                      "objective"_a = objective, "cache_mode"_a = cache_mode);
    }
    // A node-graph model: the schedule's default model and scheduler names.
    object speed_factor = get_item(klast_config, "speed_factor");
    object objective = get_item(klast_config, "objective");
    object cache_mode = get_item(klast_config, "cache_mode");
    return c.g("create_schedule")("schedule_name"_a = "auto", "speed_factor"_a = speed_factor,
                                  "objective"_a = objective, "cache_mode"_a = cache_mode);
}

// The settings are refused before any algorithm changes the model.
object pre_klast_hook(Call& c) {
    // The schedule is built only so that a refusal raises now. The result is dropped, and apply
    // builds the schedule again.
    make_schedule(c, c["model"], c["klast_config"]);
    return nb::none();
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];

    // The cache is built before the schedule. A cache_mode that create_cache refuses therefore
    // raises before create_schedule is called.
    object cache = c.g("create_cache")(get_item(klast_config, "cache_mode"));
    object schedule = make_schedule(c, model, klast_config);
    object custom_model = get_item(klast_config, "custom_model");
    // The lambda below captures model, schedule, cache and custom_model by reference. These locals
    // live only until apply returns, so the build must run inside install_skip_hook.
    object create_skip_hook = c.g("create_skip_hook");
    // install_skip_hook lifts any resampling helper off the model and retires an existing
    // `skip_hook`. It then attaches the new helper beneath the lifted ones, and re-enables the
    // retired helper if the build fails. Finally it warns when only `transformer` of a
    // two-denoiser pipeline is taken over.
    install_skip_hook(model, [&] { return create_skip_hook(model, schedule, cache, custom_model); });
    // The model is changed in place. The result is a new reference to the same object.
    return nb::borrow(model);
}

// Returns an empty dict because this cacher has no packages to import lazily.
object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

// Every name that the functions above fetch with c.g is imported here. The predicates used by
// model_check_fn and the tag and save tables read by cacher::declare must be present before
// mod.get runs.
NB_MODULE(budget_skip, m) {
    Module mod(m);
    mod.from("typing", {"Any"})
        .from("ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.hyperparameters", {"Boolean"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_unet_pipeline", "is_transformer_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta_zil.algorithms.global_utils.caching.helper.factory", {"create_skip_hook"})
        .from("velta_zil.algorithms.global_utils.caching.mode.factory", {"create_cache"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.factory", {"create_schedule"})
        .from("velta_zil.algorithms.global_utils.caching.utils", {"is_comfy_model", "is_diffusers_model"});

    object tag = mod.get("AlgorithmTag");
    // compatible_after holds three algorithm names followed by the RESAMPLER and ENHANCER tag
    // values. It is passed to cacher::declare as is.
    nb::list after = str_list({"torch_compile", "stable_fast", "ring_attn"});
    after.append(get_attr(tag, "RESAMPLER"));
    after.append(get_attr(tag, "ENHANCER"));

    ClassDef cls(mod, "AutoCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cacher::declare(cls, mod, "auto", after);
    // model_check_fn is cacher::pipeline_or_node_graph. It asks is_unet_pipeline, then
    // is_transformer_pipeline, then is_comfy_model, and returns the first truthy answer.
    cls.def("get_hyperparameters", "self", get_hyperparameters,
             "The hyperparameters of the auto cacher: speed_factor, cache_mode, objective, custom_model.")
        .def("model_check_fn", "self, model: Any", cacher::pipeline_or_node_graph,
             "Whether the model is a UNet or transformer diffusion pipeline, or a node-graph model.",
             {{"Any", mod.get("Any")}})
        .def("pre_klast_hook", "self, model: Any, klast_config: KlastConfigPrefixWrapper", pre_klast_hook,
             "Refuse, before any algorithm changes the model, settings the speed-target schedule refuses.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Build the cache mode, the speed-target schedule and the cache helper, store the helper on the "
             "model as `skip_hook`, enable it and return the model.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages the cacher imports lazily: none.");
    // Builds the class only after every attribute and method has been declared on it.
    cls.build();
}
