// TaylorAutoCacher ("taylor_auto", deprecated): installs a Taylor cache helper
// on a diffusion pipeline with a speed-target schedule whose cache orders it
// looks up itself in the fidelity tables. Superseded by the auto cacher with
// the "taylor" cache mode; every application warns so.
#include "cacher_common.hpp"

using namespace kit;
using cacher::desc;
using cacher::install_skip_hook;
using cacher::int_range;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Defines and registers, as a Python extension module, a cacher class that warns on each
// application. It then looks up the fidelity cache orders for the pipeline's class and its
// scheduler's class, and installs a Taylor cache helper on the model. The helper gets a
// budget-plan factory built from those orders and the speed_factor setting. The module imports its
// Python dependencies by name at load time, and every hook reads them back through the call's
// globals. apply reaches get_cache_orders through the instance attribute, so an override on a
// subclass replaces the table lookup.
const char* const kDoc =
    "Implement auto caching for Image-Gen and Video-Gen models.\n\n"
    "Deprecated: use the `auto` cacher with cache_mode='taylor'. The backbone runs on the share of steps that "
    "`speed_factor` asks for, chosen from the fidelity cache orders of the pipeline and its scheduler; the other "
    "steps are approximated from the computed outputs. This version uses Taylor expansion for more accurate "
    "approximation.";

const char* const kSpeedFactorDesc =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
const char* const kMaxOrderDesc = "Taylor expansion order; higher is more accurate, slower.";
const char* const kDeprecated =
    "`series_budget` is deprecated and will be removed in future versions.Please use the `auto` cacher with "
    "cache_mode='taylor' instead.";
// Scheduler whose orders serve a pipeline and scheduler the tables do not know.
const char* const kFallbackScheduler = "EulerDiscreteScheduler";

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    nb::list out;
    // speed_factor is a continuous value in [0, 1] with default 0.5; apply reads it back from the
    // config under this same name and binds it into the budget-plan factory.
    out.append(c.g("UniformFloatHyperparameter")("speed_factor", "lower"_a = 0.0, "upper"_a = 1.0,
                                                 "default_value"_a = 0.5, "meta"_a = desc(kSpeedFactorDesc)));
    // max_order is drawn from int_range(1, 4) with default 1, lower than the periodic Taylor
    // cacher's default of 2; apply passes it unchanged to the helper, not into the plan.
    out.append(c.g("OrdinalHyperparameter")("max_order", "sequence"_a = int_range(1, 4), "default_value"_a = 1,
                                            "meta"_a = desc(kMaxOrderDesc)));
    return out;
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    // Node-graph models are not served by these cachers.
    object answer = c.g("is_unet_pipeline")(model);
    // The UNet check's own result is returned when it is truthy, otherwise the transformer check's
    // result, so the answer is whatever object those checks return rather than a forced bool.
    if (truthy(answer)) return answer;
    return c.g("is_transformer_pipeline")(model);
}

object get_cache_orders(Call& c) {
    handle model = c["model"];
    object model_name = class_name(model);
    // Lookups key on class names only, so two pipelines of the same types get the same orders
    // whatever their settings.
    object scheduler_name = class_name(get_attr(model, KIT_ID("scheduler")));
    // The tables are read at call time, so rebinding them takes effect.
    object orders = c.g("FIDELITY_CACHE_ORDERS");
    object default_model_for_scheduler = c.g("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER");

    object found;
    if (contains(orders, model_name)) {
        object entry = get_item(orders, model_name);
        // A known model with an unknown scheduler switches to the model's default scheduler; if
        // that default is also missing from the model's entry, the next get_item fails instead of
        // falling back further.
        if (!contains(entry, scheduler_name))
            scheduler_name = get_item(c.g("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"), model_name);
        found = get_item(entry, scheduler_name);
    } else {
        // An unknown model is served through a model chosen by the scheduler: with a scheduler
        // class absent from the default-model table, the name becomes EulerDiscreteScheduler, its
        // default model is looked up, and the result is orders[that
        // model]["EulerDiscreteScheduler"], so both tables need an entry for the fallback.
        if (!contains(default_model_for_scheduler, scheduler_name)) scheduler_name = nb::str(kFallbackScheduler);
        object default_model = get_item(default_model_for_scheduler, scheduler_name);
        found = get_item(get_item(orders, default_model), scheduler_name);
    }
    // The tables' own object, not a copy; anything but a mapping cannot give
    // the orders of a step count.
    if (!is_none(found) && !instance_of(found, c.g("Mapping")))
        raise(PyExc_TypeError, cat("The cache orders of ", model_name, " with ", scheduler_name,
                                   " must be a mapping from step counts to step lists, got ",
                                   handle((PyObject*)Py_TYPE(found.ptr()))));
    return found;
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    // Before anything else, so the warning is issued even when a later step fails.
    warn(PyExc_DeprecationWarning, kDeprecated, 2);
    object backbone = c.g("get_model_backbone")(model);
    // Called through self so that a subclass's get_cache_orders is used; a None result is bound
    // into the factory unchanged.
    object cache_orders = get_attr(c.self(), KIT_ID("get_cache_orders"))(model);
    object speed_factor = get_item(klast_config, "speed_factor");
    // partial fixes speed_factor and cache_orders by keyword, leaving every other argument of
    // create_budget_plan to whoever calls the factory.
    object factory = c.g("partial")(c.g("create_budget_plan"), "speed_factor"_a = speed_factor,
                                    "cache_orders"_a = cache_orders);
    object max_order = get_item(klast_config, "max_order");
    object helper_cls = c.g("TaylorCacheHelper");
    // The lambda captures helper_cls, model, backbone, factory and max_order by reference, so it
    // is only valid while apply is still running.
    install_skip_hook(model, [&] { return helper_cls(model, backbone, factory, max_order); });
    // The caller gets back the same model object it passed in, not a copy.
    return nb::borrow(model);
}

// Nothing is imported lazily, so the mapping is empty.
object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(series_budget, m) {
    Module mod(m);
    // Every name listed here becomes reachable through c.g inside the hooks, including Mapping for
    // the type check and the three fidelity tables.
    mod.from("functools", {"partial"})
        .from("typing", {"Any"})
        .from("collections.abc", {"Mapping"})
        .from("ConfigSpace", {"OrdinalHyperparameter", "UniformFloatHyperparameter"})
        .from("velta_zil.algorithms.global_utils.caching.utils",
              {"TaylorCacheHelper", "get_model_backbone", "create_budget_plan"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.cache_order",
              {"FIDELITY_CACHE_ORDERS", "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL",
               "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_unet_pipeline", "is_transformer_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"});

    object tag = mod.get("AlgorithmTag");
    // Algorithm names plus two tags, handed to cacher::declare together with the name taylor_auto.
    nb::list after = str_list({"torch_compile", "stable_fast", "ring_attn"});
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));

    ClassDef cls(mod, "TaylorAutoCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cacher::declare(cls, mod, "taylor_auto", after);
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the taylor_auto cacher.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a UNet or transformer diffusion pipeline.", {{"Any", mod.get("Any")}})
        .def("get_cache_orders", "self, model: Any", get_cache_orders,
             "The fidelity cache orders (step count to step list) for the model's class and its scheduler's "
             "class, falling back to the model's default scheduler, the scheduler's default model, then "
             "EulerDiscreteScheduler.",
             {{"Any", mod.get("Any")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Warn that the algorithm is deprecated, then build the Taylor cache helper, store it on the model as "
             "`skip_hook`, enable it and return the model.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages the cacher imports lazily: none.");
    cls.build();
}
