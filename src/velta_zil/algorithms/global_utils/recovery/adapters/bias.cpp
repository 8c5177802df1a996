// BiasAdapter ("bias"): makes every bias of the model trainable.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kActivateDoc =
    "Activate the model's biases for finetuning.\n\n"
    "Returns:\n"
    "    The model with the biases activated.\n"
    "    The number of trainable bias parameters.\n"
    "    The number of skipped bias parameters.";

// Returns an empty list, so the bias adapter contributes nothing to a hyperparameter search.
object get_hyperparameters(Call&) { return nb::list(); }

object activate(Call& c) {
    handle model = c["model"];
    // The helper from the adapters package's utils does the work, given "bias" as the only target
    // name, and its returned pair is passed on unchanged.
    object result = get_attr(c.g("utils"), "unfreeze_parameters_by_name")(
        model, "target_modules"_a = nb::make_tuple("bias"));
    auto [activated, skipped] = unpack_pair(result);
    // The same model object that came in is returned, followed by the helper's two counts.
    return nb::make_tuple(model, activated, skipped);
}

}  // namespace

NB_MODULE(bias, m) {
    Module mod(m);
    // The base class and utils must be importable from the adapters package when this module
    // loads.
    mod.from("velta_zil.algorithms.global_utils.recovery.adapters", {"VeltaAdapter", "utils"});

    ClassDef cls(mod, "BiasAdapter", {mod.get("VeltaAdapter")}, "Adapter for bias finetuning.");
    cls.attr("adapter_prefix", nb::str("bias"))
        .def_classmethod("get_hyperparameters", "cls, *args, **kwargs", get_hyperparameters,
                         "The bias adapter has no hyperparameters.")
        .def_classmethod("activate", "cls, model, *args, **kwargs", activate, kActivateDoc);
    cls.build();
}
