// ZipAR ("zipar"): switches an autoregressive image model of the Janus /
// LlamaGen kind to parallel decoding, several image rows at once. The decoding
// belongs to the generator of `velta_zil.algorithms.zipar.utils`; this
// algorithm builds one for the model, stores it as `zipar_helper` and enables it.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Implement ZipAR parallel decoding for autoregressive image models.\n\n"
    "Several rows of the image are decoded at the same time, `window_size` token columns apart, instead of "
    "one visual token after another.";

const char* const kWindowSizeDesc =
    "Number of token columns between two decoding heads. Lower is faster but may affect quality.";

// Returns a one-element list: an integer `window_size` search space from 1 to 24, with 8 as the
// default, and its description carried in `meta["desc"]`.
object get_hyperparameters(Call& c) {
    nb::dict meta;
    meta["desc"] = nb::str(kWindowSizeDesc);
    nb::list out;
    out.append(c.g("UniformIntegerHyperparameter")("window_size", "lower"_a = 1, "upper"_a = 24,
                                                   "default_value"_a = 8, "meta"_a = meta));
    return out;
}

// Delegates entirely to `is_janus_llamagen_ar`, returning whatever that check returns for the
// given model.
object model_check_fn(Call& c) { return c.g("is_janus_llamagen_ar")(c["model"]); }

object apply(Call& c) {
    handle model = c["model"];
    // `window_size` is read by item lookup, so `klast_config` must support indexing by that key; a
    // missing key raises from here before any generator is built.
    object window_size = get_item(c["klast_config"], "window_size");
    object generator = c.g("JanusZipARGenerator")(model, "window_size"_a = window_size);
    // The generator is stored on the model before `enable` is called, and is then read back from
    // that attribute, so the model always holds the generator that was enabled.
    set_attr(model, KIT_ID("zipar_helper"), generator);
    get_attr(get_attr(model, KIT_ID("zipar_helper")), KIT_ID("enable"))();
    // The model is modified in place; the returned object is that same model, with a new
    // reference.
    return nb::borrow(model);
}

// An empty dict means ZipAR has no packages to import lazily.
object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(zipar, m) {
    Module mod(m);
    // Every name imported here is later looked up by these exact strings, through `mod.get` or
    // `c.g`.
    mod.from("typing", {"Any", "Dict"})
        .from("ConfigSpace", {"UniformIntegerHyperparameter"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.engine.model_checks", {"is_janus_llamagen_ar"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta_zil.algorithms.zipar.utils", {"JanusZipARGenerator"});

    nb::list group_tags;
    group_tags.append(get_attr(mod.get("AlgorithmTag"), "DECODER"));
    nb::dict references;
    references["GitHub"] = nb::str("https://github.com/ThisisBillhe/ZipAR");
    references["Paper"] = nb::str("https://arxiv.org/abs/2412.04062");

    ClassDef cls(mod, "ZipAR", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("algorithm_name", nb::str("zipar"))
        .attr("group_tags", group_tags)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("references", references)
        .attr("runs_on", str_list({"cpu", "cuda"}))
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("dataset_required", Py_False);
    // Maps the name `Any` to the imported object so the `Any` annotations in the signatures below
    // resolve.
    Names any{{"Any", mod.get("Any")}};
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The decoding window of ZipAR.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a Janus or LlamaGen autoregressive image model.", any)
        .def("_apply", "self, model: Any, klast_config: Any", apply,
             "Attach a parallel-decoding generator to the model as `zipar_helper`, enable it and return the model.",
             any)
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The packages ZipAR imports lazily: none.");
    // Builds the class only after every attribute and method above has been registered.
    cls.build();
}
