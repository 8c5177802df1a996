// What the two resampler algorithms share: their class attributes, the
// sampling-mode hyperparameter, the methods besides get_hyperparameters, the
// model check, and installing a `Resampler` on the pipeline. They differ only
// in their plan factory, other hyperparameters and the name in their messages.
#pragma once

#include "zilkit.hpp"
#include "helpers.hpp"

#include <functional>
#include <string>

namespace resampling {

namespace nb = nanobind;
using kit::handle;
using kit::object;

inline nb::dict desc(const char* text) {
    nb::dict meta;
    meta["desc"] = nb::str(text);
    return meta;
}

inline nb::list sampling_modes() {
    return kit::str_list({"bilinear", "bicubic", "trilinear", "area", "nearest", "default"});
}

inline const char* const kSamplingModeDesc =
    "Sampling mode. Use 'default' for automatic selection based on the pipeline.";

// The `sampling_mode` hyperparameter both resamplers offer.
inline object sampling_mode_hyperparameter(kit::Call& c) {
    return c.g("CategoricalHyperparameter")("sampling_mode", nb::arg("choices") = sampling_modes(),
                                            nb::arg("default_value") = "default",
                                            nb::arg("meta") = desc(kSamplingModeDesc));
}

// The class attributes of both resamplers, in their order.
inline void declare(kit::ClassDef& cls, kit::Module& mod, const char* algorithm_name, const char* reference,
                    const char* link) {
    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(kit::get_attr(tag, "RESAMPLER"));
    nb::dict references;
    references[reference] = nb::str(link);
    nb::list before;
    before.append(kit::get_attr(tag, "CACHER"));
    for (const char* name : {"hyper", "hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4", "qkv_diffusers",
                             "prompt_trim", "flash_attn3"})
        before.append(nb::str(name));
    nb::list after = kit::str_list({"torch_compile", "stable_fast", "ring_attn"});
    after.append(kit::get_attr(tag, "ENHANCER"));
    cls.attr("algorithm_name", nb::str(algorithm_name))
        .attr("group_tags", group_tags)
        .attr("references", references)
        .attr("save_fn", kit::get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("dataset_required", Py_False)
        .attr("runs_on", kit::str_list({"cpu", "cuda"}))
        .attr("compatible_before", before)
        .attr("compatible_after", after);
}

// model_check_fn: a supported pipeline family with a flow-matching Euler
// scheduler. `display` is the algorithm's name in the messages.
inline object model_check(kit::Call& c, const char* display) {
    handle model = c["model"];
    if (!kit::has_attr(model, KIT_ID("scheduler"))) return nb::bool_(false);
    bool euler = kit::instance_of(kit::get_attr(model, KIT_ID("scheduler")), c.g("FlowMatchEulerDiscreteScheduler"));
    object cls = kit::get_attr(model, KIT_ID("__class__"), nb::none());
    object pipe_name = kit::get_attr(cls, KIT_ID("__name__"), nb::none());
    bool supported = kit::contains(c.g("SUPPORTED_PIPELINES"), pipe_name);
    object logger = c.g("velta_logger");
    if (!supported)
        kit::get_attr(logger, KIT_ID("error"))(
            nb::str(kit::cat("Pipeline ", pipe_name, " is not supported by ", display, ".").c_str()));
    if (!euler)
        kit::get_attr(logger, KIT_ID("warning"))(
            nb::str(kit::cat(display, " is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as "
                                      "expected with other schedulers.")
                        .c_str()));
    return nb::bool_(supported && euler);
}

// Builds the resampler from `plan`, stores it on the model as
// `resampling_helper` and enables it. A resampler the model carries from an
// earlier klast gives its place to the new one, beneath the helpers attached
// after it: the new one is built on the calls the pipeline has without it, and
// never resamples what the earlier one resampled already.
inline object install(kit::Call& c, handle plan) {
    handle model = c["model"];
    handle config = c["klast_config"];
    object mode = kit::get_item(config, "sampling_mode");
    object adapter = c.g("get_geometry_base")(model, nb::arg("sampling_mode") = mode);
    kit::helpers::replace(model, "resampling_helper", [&] { return c.g("Resampler")(model, plan, adapter); });
    return nb::borrow(model);
}

// The settings that the configuration's ranges let through but the pipeline
// refuses (a sampling mode its family has not) are refused in the pre-klast
// step, before any algorithm changes the model; the plan is built for the
// same reason.
inline object check(kit::Call& c, const std::function<object(kit::Call&)>& plan) {
    plan(c);
    c.g("get_geometry_base")(c["model"], nb::arg("sampling_mode") = kit::get_item(c["klast_config"], "sampling_mode"));
    return nb::none();
}

inline void imports(kit::Module& mod, const char* plan_factory) {
    mod.from("ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"})
        .from("diffusers", {"FlowMatchEulerDiscreteScheduler"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base", {"SUPPORTED_PIPELINES", "get_geometry_base"})
        .from("velta_zil.algorithms.global_utils.resampling.resampler", {"Resampler"})
        .from("velta_zil.algorithms.global_utils.resampling.schedule", {plan_factory});
}

inline object no_packages(kit::Call&) { return nb::dict(); }

// The methods both resamplers define after `get_hyperparameters`, with the
// signatures and documentation they share.
inline void def_methods(kit::ClassDef& cls, kit::Module& mod, kit::Impl model_check_fn, kit::Impl pre_klast_hook,
                        kit::Impl apply) {
    kit::Names types = {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}};
    cls.def("model_check_fn", "self, model: Any", model_check_fn,
            "Whether the model is a supported pipeline with a flow-matching Euler scheduler.", types)
        .def("pre_klast_hook", "self, model: Any, klast_config: KlastConfigPrefixWrapper", pre_klast_hook,
             "Refuse, before any algorithm changes the model, a stage plan or sampling mode that `_apply` would "
             "refuse.",
             types)
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Build the stage plan and the pipeline's adapter, install an enabled `Resampler` as "
             "`resampling_helper` and return the model.",
             types)
        .def("import_algorithm_packages", "self", no_packages, "No packages to import.");
}

}  // namespace resampling
