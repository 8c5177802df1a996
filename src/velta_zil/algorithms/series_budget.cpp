// TaylorAutoCacher ("taylor_auto", deprecated): installs a Taylor cache helper
// on a diffusion pipeline with a speed-target schedule whose cache orders it
// looks up itself in the fidelity tables. Superseded by the auto cacher with
// the "taylor" cache mode; every application warns so.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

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

const char* const kCompatibleBefore[] = {"qkv_diffusers", "hqq_diffusers", "diffusers_int8", "diffusers_higgs",
                                         "torchao",       "fp8",           "fp4",            "hyper",
                                         "flash_attn3",   "prompt_trim"};

nb::dict desc(const char* text) {
    nb::dict meta;
    meta["desc"] = nb::str(text);
    return meta;
}

nb::list texts(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* t : items) out.append(nb::str(t));
    return out;
}

// klast_config[name], with the view's own lookup error for a missing name.
object setting(handle klast_config, const char* name) {
    object key = nb::str(name);
    return steal(PyObject_GetItem(klast_config.ptr(), key.ptr()));
}

// A helper already on the model still owns the backbone's call method, and a
// new helper built on top of it would keep calling it (caching twice, and
// `destroy` could only unwind the newest). Take it off before the new helper
// is built; returns it when it was enabled, so a failed build can put it back.
object retire_skip_hook(handle model) {
    object old = get_attr(model, KIT_ID("skip_hook"), nb::none());
    if (is_none(old)) return object();
    bool was_enabled = truthy(get_attr(old, KIT_ID("enabled"), Py_False));
    get_attr(old, KIT_ID("disable"))();
    return was_enabled ? old : object();
}

// The helper from `build`, stored on the model as `skip_hook` and enabled.
void install_skip_hook(handle model, const std::function<object()>& build) {
    object previous = retire_skip_hook(model);
    object helper;
    try {
        helper = build();
    } catch (nb::python_error&) {
        // The model keeps caching as before the failed application.
        if (previous.is_valid()) get_attr(previous, KIT_ID("enable"))();
        throw;
    }
    set_attr(model, KIT_ID("skip_hook"), helper);
    get_attr(get_attr(model, KIT_ID("skip_hook")), KIT_ID("enable"))();
}

// [first, first + 1, ..., last] as Python ints.
nb::list int_range(long first, long last) {
    nb::list out;
    for (long v = first; v <= last; ++v) out.append(nb::int_(v));
    return out;
}

object class_name_of(handle o) { return get_attr(handle((PyObject*)Py_TYPE(o.ptr())), KIT_ID("__name__")); }

bool has_key(handle mapping, handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

object item(handle mapping, handle key) { return steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    nb::list out;
    out.append(c.g("UniformFloatHyperparameter")("speed_factor", "lower"_a = 0.0, "upper"_a = 1.0,
                                                 "default_value"_a = 0.5, "meta"_a = desc(kSpeedFactorDesc)));
    out.append(c.g("OrdinalHyperparameter")("max_order", "sequence"_a = int_range(1, 4), "default_value"_a = 1,
                                            "meta"_a = desc(kMaxOrderDesc)));
    return out;
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    // Node-graph models are not served by these cachers.
    object answer = c.g("is_unet_pipeline")(model);
    if (truthy(answer)) return answer;
    return c.g("is_transformer_pipeline")(model);
}

object get_cache_orders(Call& c) {
    handle model = c["model"];
    object model_name = class_name_of(model);
    object scheduler_name = class_name_of(get_attr(model, KIT_ID("scheduler")));
    // The tables are read at call time, so rebinding them takes effect.
    object orders = c.g("FIDELITY_CACHE_ORDERS");
    object default_model_for_scheduler = c.g("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER");

    object found;
    if (has_key(orders, model_name)) {
        object entry = item(orders, model_name);
        if (!has_key(entry, scheduler_name))
            scheduler_name = item(c.g("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"), model_name);
        found = item(entry, scheduler_name);
    } else {
        if (!has_key(default_model_for_scheduler, scheduler_name)) scheduler_name = nb::str(kFallbackScheduler);
        object default_model = item(default_model_for_scheduler, scheduler_name);
        found = item(item(orders, default_model), scheduler_name);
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
    object cache_orders = get_attr(c.self(), KIT_ID("get_cache_orders"))(model);
    object speed_factor = setting(klast_config, "speed_factor");
    object factory = c.g("partial")(c.g("create_budget_plan"), "speed_factor"_a = speed_factor,
                                    "cache_orders"_a = cache_orders);
    object max_order = setting(klast_config, "max_order");
    object helper_cls = c.g("TaylorCacheHelper");
    install_skip_hook(model, [&] { return helper_cls(model, backbone, factory, max_order); });
    return nb::borrow(model);
}

object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(series_budget, m) {
    Module mod(m);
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
    nb::list group_tags;
    group_tags.append(get_attr(tag, "CACHER"));
    nb::list before;
    for (const char* name : kCompatibleBefore) before.append(nb::str(name));
    nb::list after = texts({"torch_compile", "stable_fast", "ring_attn"});
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));

    ClassDef cls(mod, "TaylorAutoCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("algorithm_name", nb::str("taylor_auto"))
        .attr("group_tags", group_tags)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("references", nb::dict())
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", texts({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", before)
        .attr("compatible_after", after)
        .def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the taylor_auto cacher.")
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
