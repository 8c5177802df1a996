// HeadAdapter ("head"): makes the model's single linear output head trainable,
// leaving the backbone frozen.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

const char* const kActivateDoc =
    "Activate the model's head for finetuning.\n\n"
    "Returns:\n"
    "    The model with the head activated.\n"
    "    The number of trainable head parameters.\n"
    "    The number of skipped head parameters.";

object get_hyperparameters(Call&) { return nb::list(); }

object activate(Call& c) {
    handle model = c["model"];
    object linear = get_attr(c.g("torch"), "nn").attr("Linear");
    // Direct members only, sorted by name: a head nested in a submodule is not seen.
    object members = get_attr(c.g("inspect"), "getmembers")(model);
    nb::list names;
    object head;
    for (handle pair : members) {
        object name = pair[0], value = pair[1];
        // Only direct members that are torch Linear modules count.
        if (!instance_of(value, linear)) continue;
        object lowered = get_attr(name, "lower")();
        // The lowercased name is matched by substring, so "lm_head", "Head" and "header" all
        // qualify.
        if (!contains(lowered, nb::str("head"))) continue;
        names.append(name);
        // Holds the last match, but it is used only once exactly one name was collected.
        head = value;
    }
    // Zero matches also take this branch, logging the same "multiple heads" warning and returning
    // (model, 0, 0) without unfreezing anything.
    if (length(names) != 1) {
        get_attr(c.g("velta_logger"), "warning")(
            nb::str(cat("Found multiple heads but expected only one: ", repr_of(names), ". Skipping head finetuning.")
                        .c_str()));
        return nb::make_tuple(model, 0, 0);
    }
    long long activated = 0, skipped = 0;
    object is_trainable = get_attr(c.g("utils"), "is_trainable");
    for (handle param : get_attr(head, "parameters")()) {
        long long n = to_ll(get_attr(param, "numel")());
        // Parameters the utils check accepts are unfrozen, and the rest stay as they are and count
        // as skipped. For example, a 10x4 weight accepted and a 10-element bias rejected give
        // (model, 40, 10).
        if (truthy(is_trainable(param))) {
            set_attr(param, "requires_grad", Py_True);
            activated += n;
        } else {
            skipped += n;
        }
    }
    return nb::make_tuple(model, activated, skipped);
}

}  // namespace

NB_MODULE(head, m) {
    Module mod(m);
    mod.import("inspect")
        .import("torch")
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.recovery.adapters", {"VeltaAdapter", "utils"});

    // Subclasses the package's VeltaAdapter, so the prefix and the two classmethods below are all
    // this adapter adds.
    ClassDef cls(mod, "HeadAdapter", {mod.get("VeltaAdapter")},
                 "Adapter for finetuning the model's head while keeping the backbone as is.");
    cls.attr("adapter_prefix", nb::str("head"))
        .def_classmethod("get_hyperparameters", "cls, *args, **kwargs", get_hyperparameters,
                         "The head adapter has no hyperparameters.")
        .def_classmethod("activate", "cls, model, *args, **kwargs", activate, kActivateDoc);
    cls.build();
}
