// The distillation recoverers of text-to-image pipelines: configured subclasses
// of the recovery driver that train the student against a recorded teacher.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Registers three text-to-image distillation recoverer classes built on PERPRecoverer. The first
// fixes the task name and distillation mode and takes the two adapter flags as arguments. The
// other two subclass it and inherit its tags, compatibility lists and device list. They differ
// only in algorithm_name and in fixing both flags in their no-argument constructors.
const char* const kDoc =
    "PERP distillation recoverer for text-to-image models.\n\n"
    "A general purpose recoverer for text-to-image models that uses norm and bias finetuning as well as LoRA "
    "layers, trained by distillation from the recorded outputs of a teacher.\n\n"
    "Parameters\n"
    "----------\n"
    "use_lora : bool\n"
    "    Whether to use LoRA adapters.\n"
    "use_in_place : bool\n"
    "    Whether to use norm and bias finetuning which will modify the model in place.";
const char* const kInPlaceDoc =
    "PERP distillation recoverer for text-to-image models without LoRA adapters.\n\n"
    "This is the same as ``text_to_image_teacher_recovery``, but without LoRA layers which add extra computations "
    "and thus slow down the inference of the final model.";
const char* const kLoraDoc =
    "LoRA distillation recoverer for text-to-image models.\n\n"
    "This recoverer attaches LoRA adapters to the model and uses them for distillation.";

object full_init(Call& c) {
    object init = get_attr(c.g("PERPRecoverer"), "__init__");
    // Calls PERPRecoverer's __init__ directly, fixing task_name to text_to_image and
    // is_distillation to true; truthy turns any flag value into a bool, so 0 becomes false.
    init(c.self(), "task_name"_a = "text_to_image", "use_lora"_a = truthy(c["use_lora"]),
         "use_in_place"_a = truthy(c["use_in_place"]), "is_distillation"_a = true);
    return nb::none();
}

object in_place_init(Call& c) {
    // super() resolves to TextToImagePERPDistillation's __init__, so this only fixes the flags:
    // LoRA off, in-place norm and bias finetuning on.
    c.super_attr(KIT_ID("__init__"))("use_lora"_a = false, "use_in_place"_a = true);
    return nb::none();
}

object lora_init(Call& c) {
    // The opposite setting: LoRA adapters on, in-place finetuning off.
    c.super_attr(KIT_ID("__init__"))("use_lora"_a = true, "use_in_place"_a = false);
    return nb::none();
}

}  // namespace

NB_MODULE(teacher_recovery, m) {
    Module mod(m);
    mod.from("velta.algorithms.base.tags", {"AlgorithmTag"}).from("velta_zil.algorithms.perp", {"PERPRecoverer"});

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "DISTILLER"));
    group_tags.append(get_attr(tag, "RECOVERER"));

    ClassDef full(mod, "TextToImagePERPDistillation", {mod.get("PERPRecoverer")}, kDoc);
    // Only CUDA, and no tokenizer; both subclasses inherit these settings and both compatibility
    // lists.
    full.attr("algorithm_name", nb::str("text_to_image_teacher_recovery"))
        .attr("group_tags", group_tags)
        .attr("tokenizer_required", Py_False)
        .attr("compatible_before", str_list({"quanto", "torch_dynamic", "deepcache", "block_reuse"}))
        .attr("compatible_after", str_list({"torch_compile", "graph_booster"}))
        .attr("runs_on", str_list({"cuda"}))
        .def("__init__", "self, use_lora: bool = True, use_in_place: bool = True", full_init);
    // The built class object is kept because it is the base of both subclasses, so it has to be
    // built before them.
    object parent = full.build();

    ClassDef in_place(mod, "TextToImageInPlacePERPDistillation", {parent}, kInPlaceDoc);
    in_place.attr("algorithm_name", nb::str("text_to_image_distillation_inplace_perp"))
        .def("__init__", "self", in_place_init);
    in_place.build();

    ClassDef lora(mod, "TextToImageLoraDistillation", {parent}, kLoraDoc);
    lora.attr("algorithm_name", nb::str("text_to_image_distillation_lora")).def("__init__", "self", lora_init);
    lora.build();
}
