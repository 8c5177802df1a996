// NormAdapter ("norm"): makes every normalisation layer of the model trainable.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kActivateDoc =
    "Activate the model's normalisation layers for finetuning.\n\n"
    "Returns:\n"
    "    The model with the normalisation layers activated.\n"
    "    The number of trainable normalisation parameters.\n"
    "    The number of skipped normalisation parameters.";

// Normalisation finetuning has nothing to tune, so the search space is an empty list.
object get_hyperparameters(Call&) { return nb::list(); }

object activate(Call& c) {
    handle model = c["model"];
    // The utility reads the class names from the module global NORM_CLASS_NAMES at call time, so a
    // norm layer class missing from that tuple is not a target.
    object result = get_attr(c.g("utils"), "unfreeze_submodules_by_class_name")(
        model, "target_classes"_a = c.g("NORM_CLASS_NAMES"));
    // The utility's result must be exactly a pair: the activated and the skipped parameter counts.
    auto [activated, skipped] = unpack_pair(result);
    // The same model object that was passed in is returned beside the two counts.
    return nb::make_tuple(model, activated, skipped);
}

}  // namespace

NB_MODULE(norm, m) {
    Module mod(m);
    // activate looks up utils as a module global, so this import must happen before it is called.
    mod.from("velta_zil.algorithms.global_utils.recovery.adapters", {"VeltaAdapter", "utils"});
    mod.attr("NORM_CLASS_NAMES",
             nb::tuple(str_list({"BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm",
                                 "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm"})));

    ClassDef cls(mod, "NormAdapter", {mod.get("VeltaAdapter")}, "Adapter for norm finetuning.");
    cls.attr("adapter_prefix", nb::str("norm"))
        .def_classmethod("get_hyperparameters", "cls, *args, **kwargs", get_hyperparameters,
                         "The norm adapter has no hyperparameters.")
        .def_classmethod("activate", "cls, model, *args, **kwargs", activate, kActivateDoc);
    // build comes last, after the attribute and both classmethods are registered.
    cls.build();
}
