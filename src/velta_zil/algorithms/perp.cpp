// The PERP recoverers of text-to-image and text-to-text models: configured
// subclasses of the recovery driver, which does all the work. Each fixes the
// task and whether LoRA adapters and the in-place adapters are trained.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kT2IDoc =
    "PERP recoverer for text-to-image models.\n\n"
    "A general purpose recoverer for text-to-image models that uses norm and bias finetuning as well as LoRA "
    "layers.\n\n"
    "Parameters\n"
    "----------\n"
    "use_lora : bool\n"
    "    Whether to use LoRA adapters.\n"
    "use_in_place : bool\n"
    "    Whether to use norm and bias finetuning which will modify the model in place.";
const char* const kT2IInPlaceDoc =
    "PERP recoverer for text-to-image models without LoRA adapters.\n\n"
    "This is the same as ``text_to_image_perp``, but without LoRA layers which add extra computations and thus slow "
    "down the inference of the final model.";
const char* const kT2ILoraDoc =
    "LoRA recoverer for text-to-image models.\n\n"
    "This recoverer attaches LoRA adapters to the model and uses them for finetuning.";
const char* const kT2TDoc =
    "PERP recoverer for text-to-text models.\n\n"
    "A general purpose recoverer for text-to-text models that uses norm, head and bias finetuning as well as LoRA "
    "layers.\n\n"
    "Parameters\n"
    "----------\n"
    "use_lora : bool\n"
    "    Whether to use LoRA adapters.\n"
    "use_in_place : bool\n"
    "    Whether to use norm, head and bias finetuning which will modify the model in place.";
const char* const kT2TInPlaceDoc =
    "PERP recoverer for text-to-text models without LoRA adapters.\n\n"
    "This is the same as ``text_to_text_perp``, but without LoRA layers which add extra computations and thus slow "
    "down the inference of the final model.";
const char* const kT2TLoraDoc =
    "LoRA recoverer for text-to-text models.\n\n"
    "This recoverer attaches LoRA adapters to the model and uses them for finetuning.";

// The full variants: the driver's constructor with the task and both flags as booleans.
Impl full_init(const char* task_name) {
    // The lambda keeps `task_name` as a pointer, which stays valid because every caller passes a
    // string literal.
    return [task_name](Call& c) -> object {
        handle self = c.self();
        // The recovery driver's `__init__` is called directly, with the task fixed, distillation
        // always off, and the two flags converted to real booleans with `truthy`.
        object init = get_attr(c.g("PERPRecoverer"), "__init__");
        init(self, "task_name"_a = task_name, "use_lora"_a = truthy(c["use_lora"]),
             "use_in_place"_a = truthy(c["use_in_place"]), "is_distillation"_a = false);
        return nb::none();
    };
}

// The parent is the full class, so `use_in_place` keeps its default of True and only LoRA is
// turned off.
object in_place_init(Call& c) {
    c.super_attr(KIT_ID("__init__"))("use_lora"_a = false);
    return nb::none();
}

// `use_lora` keeps the full class's default of True, and only the in-place finetuning is turned
// off.
object lora_init(Call& c) {
    c.super_attr(KIT_ID("__init__"))("use_in_place"_a = false);
    return nb::none();
}

// The class is returned so that the two variants can derive from it. `runs_on` is set only for
// CUDA-only tasks; in every other case it is inherited from `PERPRecoverer`.
object full_class(Module& mod, const char* name, const char* doc, const char* algorithm_name, const char* task_name,
                  bool tokenizer_required, nb::list before, bool cuda_only) {
    ClassDef cls(mod, name, {mod.get("PERPRecoverer")}, doc);
    cls.attr("algorithm_name", nb::str(algorithm_name))
        .attr("tokenizer_required", tokenizer_required ? Py_True : Py_False)
        .attr("compatible_before", before)
        .attr("compatible_after", str_list({"torch_compile", "graph_booster"}));
    if (cuda_only) cls.attr("runs_on", str_list({"cuda"}));
    cls.def("__init__", "self, use_lora: bool = True, use_in_place: bool = True", full_init(task_name));
    return cls.build();
}

// A variant replaces only `algorithm_name` and an `__init__` that takes no arguments, so it
// inherits every other class attribute from its parent.
void variant_class(Module& mod, const char* name, const char* doc, object parent, const char* algorithm_name,
                   Impl init) {
    ClassDef cls(mod, name, {parent}, doc);
    cls.attr("algorithm_name", nb::str(algorithm_name)).def("__init__", "self", std::move(init));
    cls.build();
}

}  // namespace

NB_MODULE(perp, m) {
    Module mod(m);
    mod.from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta_zil.algorithms.global_utils.recovery.perp_recoverer", {"PERPRecoverer"});

    // Text-to-image needs no tokenizer and is CUDA-only.
    object t2i = full_class(mod, "TextToImagePERP", kT2IDoc, "text_to_image_perp", "text_to_image", false,
                            str_list({"quanto", "torch_dynamic", "deepcache", "block_reuse"}), true);
    // Each variant has to be built after its full class, because that class is its base.
    variant_class(mod, "TextToImageInPlacePERP", kT2IInPlaceDoc, t2i, "text_to_image_inplace_perp", in_place_init);
    variant_class(mod, "TextToImageLoRA", kT2ILoraDoc, t2i, "text_to_image_lora", lora_init);
    // Text-to-text needs a tokenizer and is not limited to CUDA.
    object t2t = full_class(mod, "TextToTextPERP", kT2TDoc, "text_to_text_perp", "text_to_text", true,
                            str_list({"half", "quanto", "torch_dynamic"}), false);
    variant_class(mod, "TextToTextInPlacePERP", kT2TInPlaceDoc, t2t, "text_to_text_inplace_perp", in_place_init);
    variant_class(mod, "TextToTextLoRA", kT2TLoraDoc, t2t, "text_to_text_lora", lora_init);
}
