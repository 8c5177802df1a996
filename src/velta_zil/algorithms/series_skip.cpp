// TaylorCacher ("taylor", deprecated): installs a Taylor cache helper on a
// diffusion pipeline with a periodic schedule. Superseded by the periodic
// cacher with the "taylor" cache mode; every application warns so.
#include "cacher_common.hpp"

using namespace kit;
using cacher::desc;
using cacher::install_skip_hook;
using cacher::int_range;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Defines and registers a cacher class that, on each application, warns and then installs a Taylor
// cache helper on the pipeline. The helper's skip plan comes from create_interval_plan with the
// configured cache_interval and start_step. Unlike the budget variant it reads no fidelity tables,
// so the schedule depends only on those two settings and not on the pipeline or scheduler class.
// The three hyperparameters carry exactly the names apply reads from the config. max_order goes to
// the helper itself rather than into the plan.
const char* const kDoc =
    "Implement Taylor expansion-based caching for Image-Gen and Video-Gen models.\n\n"
    "Deprecated: use the `periodic` cacher with cache_mode='taylor'. The backbone runs on a periodic schedule "
    "and the steps in between are approximated by a Taylor-series expansion of the computed outputs.";

const char* const kMaxOrderDesc = "Taylor expansion order; higher is more accurate, slower.";
const char* const kCacheIntervalDesc =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
const char* const kStartStepDesc = "How many steps to wait before starting to cache.";
const char* const kDeprecated =
    "`series_skip` is deprecated and will be removed in future versions.Please use the `periodic` cacher with "
    "cache_mode='taylor' instead.";

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    nb::list out;
    // max_order is drawn from int_range(1, 4) with default 2 and reaches the helper unchanged.
    out.append(c.g("OrdinalHyperparameter")("max_order", "sequence"_a = int_range(1, 4), "default_value"_a = 2,
                                            "meta"_a = desc(kMaxOrderDesc)));
    // cache_interval is drawn from int_range(1, 7) with default 2 and is bound into the interval
    // plan by keyword.
    out.append(c.g("OrdinalHyperparameter")("cache_interval", "sequence"_a = int_range(1, 7), "default_value"_a = 2,
                                            "meta"_a = desc(kCacheIntervalDesc)));
    // start_step is drawn from int_range(0, 10) with default 2 and is bound into the interval plan
    // next to cache_interval.
    out.append(c.g("OrdinalHyperparameter")("start_step", "sequence"_a = int_range(0, 10), "default_value"_a = 2,
                                            "meta"_a = desc(kStartStepDesc)));
    return out;
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    // Node-graph models are not served by these cachers.
    object answer = c.g("is_unet_pipeline")(model);
    // The UNet check's result is returned when truthy, otherwise the transformer check's result,
    // so the answer is whatever object those checks give rather than a forced bool.
    if (truthy(answer)) return answer;
    return c.g("is_transformer_pipeline")(model);
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    // Before anything else, so the warning is issued even when a later step fails.
    warn(PyExc_DeprecationWarning, kDeprecated, 2);
    object backbone = c.g("get_model_backbone")(model);
    object cache_interval = get_item(klast_config, "cache_interval");
    object start_step = get_item(klast_config, "start_step");
    // partial fixes cache_interval and start_step by keyword, leaving the other arguments of
    // create_interval_plan to whoever calls the factory.
    object factory = c.g("partial")(c.g("create_interval_plan"), "cache_interval"_a = cache_interval,
                                    "start_step"_a = start_step);
    // The order is kept out of the plan: the plan only decides which steps are skipped, the helper
    // receives max_order directly.
    object max_order = get_item(klast_config, "max_order");
    object helper_cls = c.g("TaylorCacheHelper");
    // The lambda captures its locals by reference, so it is only valid while apply is still
    // running.
    install_skip_hook(model, [&] { return helper_cls(model, backbone, factory, max_order); });
    // The caller gets back the same model object it passed in.
    return nb::borrow(model);
}

// Nothing is imported lazily, so the mapping is empty.
object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(series_skip, m) {
    Module mod(m);
    // No Mapping or fidelity tables are imported here because no cache-order lookup is done.
    mod.from("functools", {"partial"})
        .from("typing", {"Any"})
        .from("ConfigSpace", {"OrdinalHyperparameter"})
        .from("velta_zil.algorithms.global_utils.caching.utils",
              {"TaylorCacheHelper", "get_model_backbone", "create_interval_plan"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_unet_pipeline", "is_transformer_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"});

    object tag = mod.get("AlgorithmTag");
    // Same shape as the budget cacher's list but without ring_attn, handed to cacher::declare with
    // the name taylor.
    nb::list after = str_list({"torch_compile", "stable_fast"});
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));

    ClassDef cls(mod, "TaylorCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cacher::declare(cls, mod, "taylor", after);
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the taylor cacher.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a UNet or transformer diffusion pipeline.", {{"Any", mod.get("Any")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Warn that the algorithm is deprecated, then build the Taylor cache helper, store it on the model as "
             "`skip_hook`, enable it and return the model.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages the cacher imports lazily: none.");
    cls.build();
}
