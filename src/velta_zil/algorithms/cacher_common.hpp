// What the step cachers share: installing their cache helper on a model, and
// the small pieces their declarations are made of.
#pragma once

#include "zilkit.hpp"
#include "helpers.hpp"

#include <functional>

namespace cacher {

namespace nb = nanobind;
using kit::handle;
using kit::object;

// Base-framework algorithms every cacher may follow.
inline const char* const kCompatibleBefore[] = {
    "qkv_diffusers", "hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao",
    "fp8",           "fp4",           "hyper",          "flash_attn3",     "prompt_trim"};

inline nb::list compatible_before() {
    nb::list out;
    for (const char* name : kCompatibleBefore) out.append(nb::str(name));
    return out;
}

// The class attributes every cacher declares, in their order: grouped as a
// cacher, re-applied after loading, running anywhere, needing no tokenizer,
// processor or data.
inline void declare(kit::ClassDef& cls, kit::Module& mod, const char* algorithm_name, nb::list compatible_after) {
    nb::list group_tags;
    group_tags.append(kit::get_attr(mod.get("AlgorithmTag"), "CACHER"));
    cls.attr("algorithm_name", nb::str(algorithm_name))
        .attr("group_tags", group_tags)
        .attr("save_fn", kit::get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("references", nb::dict())
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", kit::str_list({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", compatible_before())
        .attr("compatible_after", compatible_after);
}

// model_check_fn of the cachers that serve any diffusion pipeline or node-graph
// model. The predicates are the calling module's globals, asked in this order;
// the first true answer ends the questions.
inline object pipeline_or_node_graph(kit::Call& c) {
    handle model = c["model"];
    object answer = c.g("is_unet_pipeline")(model);
    if (kit::truthy(answer)) return answer;
    answer = c.g("is_transformer_pipeline")(model);
    if (kit::truthy(answer)) return answer;
    return c.g("is_comfy_model")(model);
}

// A hyperparameter's `meta`: its help text under "desc".
inline nb::dict desc(const char* text) {
    nb::dict meta;
    meta["desc"] = nb::str(text);
    return meta;
}

// [first, first + 1, ..., last] as Python ints.
inline nb::list int_range(long first, long last) {
    nb::list out;
    for (long v = first; v <= last; ++v) out.append(nb::int_(v));
    return out;
}

// A helper already on the model (as `skip_hook` or `flux_skip_hook`) still owns
// the methods it took over, and a new helper built on top of it would keep
// calling them (caching twice, and `destroy` could only unwind the newest).
// Take it off before the new helper is built; returns it when it was enabled,
// so a failed build can put it back.
inline object retire_helper(handle model, handle attribute) {
    object old = kit::get_attr(model, attribute, nb::none());
    if (kit::is_none(old)) return object();
    bool was_enabled = kit::truthy(kit::get_attr(old, KIT_ID("enabled"), Py_False));
    kit::get_attr(old, KIT_ID("disable"))();
    return was_enabled ? old : object();
}

inline const char* const kSecondDenoiserWarning =
    "This pipeline has a second denoiser ('transformer_2'); the cacher accelerates only 'transformer': the steps "
    "'transformer_2' runs are computed in full.";

// A pipeline with a second denoiser (Wan 2.2's `transformer_2`, which runs the
// steps below its `boundary_ratio`) keeps that one's calls plain: the helper
// takes over `transformer` alone, and sees only the steps it runs. The user is
// told at klast, in the caller's frame, rather than finding a smaller speed-up.
// A helper the user configures by hand (`custom_model`) may take either
// denoiser: it is not warned about.
inline void warn_second_denoiser(handle model, handle helper) {
    if (kit::is_none(kit::get_attr(model, KIT_ID("transformer_2"), nb::none()))) return;
    object first = kit::get_attr(model, KIT_ID("transformer"), nb::none());
    if (kit::is_none(first) || !kit::get_attr(helper, KIT_ID("backbone"), nb::none()).is(first)) return;
    // klast calls `_apply`, which installs the helper: the user's frame is two above.
    kit::warn(PyExc_UserWarning, kSecondDenoiserWarning, 3);
}

// The helper from `build`, stored on the model under `attribute` and enabled.
// A resampler from an earlier klast keeps the backbone and scheduler calls it
// found when it was built: the cache helper goes in beneath it, as when both
// are klasted together, so the resampler and every helper attached after it
// come off first and go back on over the new cache helper.
inline void install_helper(handle model, handle attribute, const std::function<object()>& build) {
    std::vector<kit::helpers::Entry> lifted = kit::helpers::lift_from(model, "resampling_helper");
    object previous = retire_helper(model, attribute);
    // A failed build leaves the model caching as before the application.
    kit::helpers::attach_beneath(model, attribute, lifted, build, [&] {
        if (previous.is_valid()) kit::get_attr(previous, KIT_ID("enable"))();
    });
    warn_second_denoiser(model, kit::get_attr(model, attribute));
}

inline void install_skip_hook(handle model, const std::function<object()>& build) {
    install_helper(model, KIT_ID("skip_hook"), build);
}

}  // namespace cacher
