// AdaptiveCacher ("adaptive"): wires a change-driven cache schedule, a cache
// mode and a cache helper onto a diffusion pipeline. The schedule decides
// during each run which steps the helper stored on the model as `skip_hook`
// serves from the cache.
#include "cacher_common.hpp"

using namespace kit;
using cacher::desc;
using cacher::install_skip_hook;
using cacher::int_range;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Class docstring handed to ClassDef as the third argument below; it names the `max_skip_steps`
// hyperparameter and the `skip_hook` attribute, so it has to change when they do.
const char* const kDoc =
    "Implement adaptive caching for Image-Gen models.\n\n"
    "The schedule is decided while the pipeline runs: a step is served from the cache while the latent changes "
    "smoothly, with at most `max_skip_steps` cached steps in a row, through the helper stored on the model as "
    "`skip_hook`.";

const char* const kThresholdDesc =
    "How much the difference between the current and previous latent can be before caching. Higher is faster, but "
    "reduces quality.";
const char* const kMaxSkipStepsDesc =
    "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality.";
const char* const kCacheModeDesc =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode.";
const char* const kCustomModelDesc =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    nb::list out;
    // Threshold is a float drawn from 0.001 to 0.2 with default 0.01; apply reads it back by the
    // same name from klast_config and passes it untouched to the schedule factory.
    out.append(c.g("UniformFloatHyperparameter")("threshold", "lower"_a = 0.001, "upper"_a = 0.2,
                                                 "default_value"_a = 0.01, "meta"_a = desc(kThresholdDesc)));
    // The ordinal values come from int_range(1, 5), and the default 4 has to be one of them, since
    // ConfigSpace rejects an ordinal default outside its sequence.
    out.append(c.g("OrdinalHyperparameter")("max_skip_steps", "sequence"_a = int_range(1, 5), "default_value"_a = 4,
                                            "meta"_a = desc(kMaxSkipStepsDesc)));
    // The chosen string goes unchanged to create_cache in apply, so each name listed here has to
    // be one the cache-mode factory accepts.
    out.append(c.g("CategoricalHyperparameter")("cache_mode", "choices"_a = str_list({"default", "taylor", "ab", "bdf"}),
                                                "default_value"_a = "default", "meta"_a = desc(kCacheModeDesc)));
    // Plain flag, forwarded as-is to create_skip_hook as its fourth argument.
    out.append(c.g("Boolean")("custom_model", "default"_a = false, "meta"_a = desc(kCustomModelDesc)));
    return out;
}

// Reads the four hyperparameters, builds an "adaptive" schedule and a cache of the chosen mode,
// then has the helper factory combine them with the model. The lambda captures these locals by
// reference, so install_skip_hook must call it before apply returns.
object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object threshold = get_item(klast_config, "threshold");
    object max_skip_steps = get_item(klast_config, "max_skip_steps");
    object schedule = c.g("create_schedule")("schedule_name"_a = "adaptive", "threshold"_a = threshold,
                                             "max_skip_steps"_a = max_skip_steps);
    object cache = c.g("create_cache")(get_item(klast_config, "cache_mode"));
    object custom_model = get_item(klast_config, "custom_model");
    object create_skip_hook = c.g("create_skip_hook");
    install_skip_hook(model, [&] { return create_skip_hook(model, schedule, cache, custom_model); });
    // The model object itself comes back, changed in place by the installed helper, not a copy.
    return nb::borrow(model);
}

// An empty dict: the cacher has nothing to import lazily.
object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

// Each name imported here becomes a module global, and the hooks look it up at call time through
// c.g.
NB_MODULE(drift_skip, m) {
    Module mod(m);
    mod.from("typing", {"Any"})
        .from("ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter", "UniformFloatHyperparameter"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.hyperparameters", {"Boolean"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_unet_pipeline", "is_transformer_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta_zil.algorithms.global_utils.caching.helper.factory", {"create_skip_hook"})
        .from("velta_zil.algorithms.global_utils.caching.mode.factory", {"create_cache"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.factory", {"create_schedule"})
        .from("velta_zil.algorithms.global_utils.caching.utils", {"is_comfy_model"});

    object tag = mod.get("AlgorithmTag");
    // The compatibility list mixes plain algorithm names with AlgorithmTag members;
    // cacher::declare receives it as the "after" argument.
    nb::list after = str_list({"torch_compile", "stable_fast"});
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));

    ClassDef cls(mod, "AdaptiveCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    // Shared cacher setup under the algorithm name "adaptive"; the methods defined next are added
    // on top of it.
    cacher::declare(cls, mod, "adaptive", after);
    cls.def("get_hyperparameters", "self", get_hyperparameters,
             "The hyperparameters of the adaptive cacher.")
        .def("model_check_fn", "self, model: Any", cacher::pipeline_or_node_graph,
             "Whether the model is a UNet or transformer diffusion pipeline, or a node-graph model.",
             {{"Any", mod.get("Any")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Build the change-driven schedule, the cache mode and the cache helper, store the helper on the "
             "model as `skip_hook`, enable it and return the model.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages the cacher imports lazily: none.");
    // Nothing defined on cls takes effect until build runs.
    cls.build();
}
