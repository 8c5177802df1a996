// TaylorCacher ("taylor", deprecated): installs a Taylor cache helper on a
// diffusion pipeline with a periodic schedule. Superseded by the periodic
// cacher with the "taylor" cache mode; every application warns so.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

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

// ---------------------------------------------------------------- hooks

object get_hyperparameters(Call& c) {
    nb::list out;
    out.append(c.g("OrdinalHyperparameter")("max_order", "sequence"_a = int_range(1, 4), "default_value"_a = 2,
                                            "meta"_a = desc(kMaxOrderDesc)));
    out.append(c.g("OrdinalHyperparameter")("cache_interval", "sequence"_a = int_range(1, 7), "default_value"_a = 2,
                                            "meta"_a = desc(kCacheIntervalDesc)));
    out.append(c.g("OrdinalHyperparameter")("start_step", "sequence"_a = int_range(0, 10), "default_value"_a = 2,
                                            "meta"_a = desc(kStartStepDesc)));
    return out;
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    // Node-graph models are not served by these cachers.
    object answer = c.g("is_unet_pipeline")(model);
    if (truthy(answer)) return answer;
    return c.g("is_transformer_pipeline")(model);
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    // Before anything else, so the warning is issued even when a later step fails.
    warn(PyExc_DeprecationWarning, kDeprecated, 2);
    object backbone = c.g("get_model_backbone")(model);
    object cache_interval = setting(klast_config, "cache_interval");
    object start_step = setting(klast_config, "start_step");
    object factory = c.g("partial")(c.g("create_interval_plan"), "cache_interval"_a = cache_interval,
                                    "start_step"_a = start_step);
    object max_order = setting(klast_config, "max_order");
    object helper_cls = c.g("TaylorCacheHelper");
    install_skip_hook(model, [&] { return helper_cls(model, backbone, factory, max_order); });
    return nb::borrow(model);
}

object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(series_skip, m) {
    Module mod(m);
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
    nb::list group_tags;
    group_tags.append(get_attr(tag, "CACHER"));
    nb::list before;
    for (const char* name : kCompatibleBefore) before.append(nb::str(name));
    nb::list after = texts({"torch_compile", "stable_fast"});
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));

    ClassDef cls(mod, "TaylorCacher", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("algorithm_name", nb::str("taylor"))
        .attr("group_tags", group_tags)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("references", nb::dict())
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", texts({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", before)
        .attr("compatible_after", after)
        .def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the taylor cacher.")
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
