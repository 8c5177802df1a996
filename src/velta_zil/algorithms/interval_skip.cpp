// PeriodicCacher ("periodic"): wires a periodic cache schedule, a cache mode
// and a cache helper onto a diffusion pipeline. After a warm-up the backbone
// runs once every `cache_interval` steps and the helper stored on the model as
// `skip_hook` serves the others from the cache.
#include "cacher_common.hpp"

using namespace kit;
using cacher::desc;
using cacher::install_skip_hook;
using cacher::int_range;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Implement periodic caching for Image-Gen and Video-Gen models.\n\n"
    "After `start_step` computed steps the backbone runs once every `cache_interval` steps; the steps in between "
    "are served from the cache by the helper stored on the model as `skip_hook`.";

// `kCacheIntervalDesc` and the other three descriptions below become the `meta` of the matching
// hyperparameter in `get_hyperparameters`, through `cacher::desc`.
const char* const kCacheIntervalDesc =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
const char* const kStartStepDesc = "How many steps to wait before starting to cache.";
const char* const kCacheModeDesc =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
const char* const kCustomModelDesc =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    // Each hyperparameter comes from a class looked up by name with `c.g`, so the names listed in
    // the module's `from` imports must include it.
    nb::list out;
    // The names given here ("cache_interval", "start_step", "cache_mode", "custom_model") are the
    // keys `apply` reads back from `klast_config`, so renaming one means changing both places.
    out.append(c.g("OrdinalHyperparameter")("cache_interval", "sequence"_a = int_range(1, 7), "default_value"_a = 2,
                                            "meta"_a = desc(kCacheIntervalDesc)));
    out.append(c.g("OrdinalHyperparameter")("start_step", "sequence"_a = int_range(0, 10), "default_value"_a = 2,
                                            "meta"_a = desc(kStartStepDesc)));
    // ConfigSpace requires a categorical default to be one of its choices, so "default" must stay
    // in this list.
    out.append(c.g("CategoricalHyperparameter")("cache_mode",
                                                "choices"_a = str_list({"default", "taylor", "ab", "bdf", "midpoint"}),
                                                "default_value"_a = "default", "meta"_a = desc(kCacheModeDesc)));
    // `Boolean` is the project's own class and takes its default under "default", not
    // "default_value" as the ConfigSpace classes do.
    out.append(c.g("Boolean")("custom_model", "default"_a = false, "meta"_a = desc(kCustomModelDesc)));
    return out;
}

// The backbone is changed in place: the schedule and the cache mode are built first, then the
// helper that uses both is stored on the model by `install_skip_hook`.
object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object cache_interval = get_item(klast_config, "cache_interval");
    object start_step = get_item(klast_config, "start_step");
    // The schedule is picked by name, "periodic", and receives the interval and warm-up values
    // unchanged from the config.
    object schedule = c.g("create_schedule")("schedule_name"_a = "periodic", "cache_interval"_a = cache_interval,
                                             "start_step"_a = start_step);
    object cache = c.g("create_cache")(get_item(klast_config, "cache_mode"));
    object custom_model = get_item(klast_config, "custom_model");
    object create_skip_hook = c.g("create_skip_hook");
    // The lambda captures locals by reference, so it is only valid while `apply` is running;
    // `create_skip_hook` is called only when `install_skip_hook` runs it.
    install_skip_hook(model, [&] { return create_skip_hook(model, schedule, cache, custom_model); });
    // The same model object comes back, with a new reference, now carrying the hook.
    return nb::borrow(model);
}

// Returns an empty dict, meaning no packages are imported lazily.
object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(interval_skip, m) {
    Module mod(m);
    // These imports run when the module is imported, and they supply the names that the hooks and
    // the `cacher` helpers look up later.
    mod.from("typing", {"Any"})
        .from("ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"})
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

    // Compatible-after entries mix plain algorithm names with `AlgorithmTag` members.
    object tag = mod.get("AlgorithmTag");
    nb::list after = str_list({"torch_compile", "stable_fast"});
    after.append(get_attr(tag, "RESAMPLER"));
    after.append(get_attr(tag, "ENHANCER"));

    ClassDef cls(mod, "PeriodicCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    // `cacher::declare` sets the shared cacher declarations, using "periodic" as the algorithm
    // name and `after` as the compatible-after list.
    cacher::declare(cls, mod, "periodic", after);
    // The string after each method name is its Python signature, and the dict maps each annotation
    // name in it to the object it stands for.
    cls.def("get_hyperparameters", "self", get_hyperparameters,
             "The hyperparameters of the periodic cacher.")
        .def("model_check_fn", "self, model: Any", cacher::pipeline_or_node_graph,
             "Whether the model is a UNet or transformer diffusion pipeline, or a node-graph model.",
             {{"Any", mod.get("Any")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Build the periodic schedule, the cache mode and the cache helper, store the helper on the "
             "model as `skip_hook`, enable it and return the model.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages the cacher imports lazily: none.");
    // `build` comes last, so every attribute and method has to be declared on `cls` before this
    // line.
    cls.build();
}
