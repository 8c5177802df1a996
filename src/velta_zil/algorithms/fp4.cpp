// Fp4 ("fp4"): exchanges a model's targeted torch Linear layers for FP-Quant
// FP4 layers (E2M1-based weights and activations, Hadamard-rotated, BF16
// backward). Real FP4 kernels need a GPU of compute capability 12 or more;
// everywhere else the layers run FP-Quant's pseudo-quantization.
#include "zilkit.hpp"
#include "hyperparameter_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The module's dictionary: the globals of the callback made inside `_apply`.
PyObject* g_globals = nullptr;

// Class docstring; it states the compute-capability threshold that import_algorithm_packages
// checks, so the two must agree.
const char* const kClassDoc =
    "Quantize the linear layers of a model to 4-bit floating point with FP-Quant.\n\n"
    "Every targeted `torch.nn.Linear` becomes an `FPQuantLinear` carrying the same weight and bias.\n"
    "Weights and activations are compressed to FP4 for the forward pass, gradients flow in BF16, and\n"
    "a Hadamard transform tempers outliers. Speed-ups need a GPU of compute capability 12 or more;\n"
    "elsewhere the layers run in pseudo-quantization mode.";

// Stored on the class under references["Github"].
const char* const kFpQuantRepository = "https://github.com/IST-DASLab/FP-Quant";

const char* const kForwardDtypeDesc = "The float4 dtype to use for weight quantization.";
const char* const kHadamardDesc = "The size for computing the Hadamard transform.";
// Head and tail are joined around TargetModules.documentation_name_with_link in
// get_hyperparameters to form the target_modules description.
const char* const kTargetDescHead =
    "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize only the "
    "transformer in a diffusion pipeline. See the ";
const char* const kTargetDescTail = " documentation for more details.";

// Patterns that no default selection quantizes: embeddings, normalisations,
// output projections and language-model heads are sensitive to 4-bit weights.
const char* const kDefaultExcludes[] = {"*embed*", "*norm*", "*.proj_out", "*lm_head"};

using hyperparameter::desc;

// Builds a fresh selection dict on each call, so callers may change it freely. For example,
// target_selection("unet.*") gives include ["unet.*"] and exclude ["*embed*", "*norm*",
// "*.proj_out", "*lm_head"].
nb::dict target_selection(const char* include) {
    nb::dict selection;
    selection["include"] = str_list({include});
    nb::list exclude;
    for (const char* pattern : kDefaultExcludes) exclude.append(nb::str(pattern));
    selection["exclude"] = exclude;
    return selection;
}

// ---------------------------------------------------------------- layer replacement

bool any_on_meta(handle tensors) {
    // Stops at the first tensor without storage, as `any` over a generator would.
    object it = steal(PyObject_GetIter(tensors.ptr()));
    // PyIter_Next returns null both at exhaustion and on error, so PyErr_Occurred tells them
    // apart: errors are rethrown, and plain exhaustion means no tensor was on meta.
    for (;;) {
        object t = nb::steal(PyIter_Next(it.ptr()));
        if (!t.is_valid()) {
            if (PyErr_Occurred()) rethrow();
            return false;
        }
        // Goes through device.type, so the match is by device kind only.
        object type = get_attr(get_attr(t, "device"), "type");
        if (compare(type, nb::str("meta"), Py_EQ)) return true;
    }
}

// The child must expose weight, bias, in_features and out_features, as a torch Linear does. The
// weight's device decides where the new layer's storage lands.
object quantize_linear_layer_fp4(Call& c) {
    handle parent = c["parent"];
    handle child_name = c["child_name"];
    handle layer_class = c["fp_quant_linear_class"];
    handle layer_config = c["fp_quant_linear_config"];

    object child = get_attr(parent, child_name);
    object param_value = get_attr(child, "weight");
    object param_device = get_attr(param_value, "device");

    // Built on the meta device: the new layer allocates nothing until its
    // storage is made once, directly on the old weight's device.
    object layer;
    // Everything built inside this context starts on the meta device; the callback's return value
    // is ignored.
    with(c.g("init_empty_weights")(), [&](handle) -> object {
        object in_features = get_attr(child, "in_features");
        object out_features = get_attr(child, "out_features");
        bool has_bias = !is_none(get_attr(child, "bias"));
        layer = nb::borrow(layer_class)(in_features, out_features, "config"_a = layer_config,
                                        "bias"_a = nb::bool_(has_bias));
        // The parent points at the new layer before that layer has any real storage; if a later
        // step raises, the parent is left holding it.
        set_attr(parent, child_name, layer);
        // Gradients are switched off on every parameter of the new layer before any weights are
        // attached.
        get_attr(layer, "requires_grad_")(false);
        return nb::none();
    });

    // The buffers are checked only when no parameter is on meta. to_empty allocates uninitialised
    // storage on the device, while to moves a layer that already has storage.
    bool empty = any_on_meta(get_attr(layer, "parameters")()) || any_on_meta(get_attr(layer, "buffers")());
    if (empty)
        layer = get_attr(layer, "to_empty")("device"_a = param_device);
    else
        layer = get_attr(layer, "to")(param_device);

    // Looked up on each call from the module's torch global.
    object parameter_cls = get_attr(get_attr(c.g("torch"), "nn"), "Parameter");
    // The old weight is already on param_device, so `to` hands back the same
    // tensor and the new Parameter wraps its storage: nothing is copied.
    set_attr(layer, "weight", parameter_cls(get_attr(param_value, "to")(param_device)));
    // The new layer was built with bias only when the old one had a bias, so it receives a bias
    // exactly in that case.
    object bias = get_attr(child, "bias");
    if (!is_none(bias)) set_attr(layer, "bias", parameter_cls(get_attr(bias, "to")(param_device)));
    // pre_forward must run while the full-precision weight is still attached, because the next
    // line removes it.
    get_attr(layer, "pre_forward")();
    // Only what pre_forward derived stays on the layer.
    set_attr(layer, "weight", nb::none());
    return nb::none();
}

// ---------------------------------------------------------------- algorithm hooks

object get_hyperparameters(Call& c) {
    // Three hyperparameters: the forward dtype, the Hadamard group size and the target modules.
    nb::list out;
    out.append(c.g("CategoricalHyperparameter")("forward_dtype", "choices"_a = str_list({"mxfp4", "nvfp4"}),
                                                "default_value"_a = "mxfp4", "meta"_a = desc(kForwardDtypeDesc)));
    // Ordinal order is 32 then 16, and the default 32 is the first entry.
    nb::list sequence;
    sequence.append(nb::int_(32));
    sequence.append(nb::int_(16));
    out.append(c.g("OrdinalHyperparameter")("hadamard_group_size", "sequence"_a = sequence, "default_value"_a = 32,
                                            "meta"_a = desc(kHadamardDesc)));
    // Default None means "no explicit choice"; apply then swaps in
    // get_model_dependent_hyperparameter_defaults.
    object target_modules = c.g("TargetModules");
    std::string target_desc =
        cat(kTargetDescHead, get_attr(target_modules, "documentation_name_with_link"), kTargetDescTail);
    out.append(target_modules("target_modules", "default_value"_a = nb::none(), "meta"_a = desc(target_desc.c_str())));
    return out;
}

// Any torch module is accepted at once. Otherwise the truthy answer of is_unet_pipeline is
// returned as it stands, else whatever is_transformer_pipeline returns, not coerced to bool.
object model_check_fn(Call& c) {
    handle model = c["model"];
    if (instance_of(model, get_attr(get_attr(c.g("torch"), "nn"), "Module"))) return nb::bool_(true);
    object answer = c.g("is_unet_pipeline")(model);
    if (truthy(answer)) return answer;
    return c.g("is_transformer_pipeline")(model);
}

// The UNet test comes first, so a model passing both checks gets "unet.*". Anything that is
// neither pipeline is targeted whole with "*", still minus the default excludes.
object get_model_dependent_hyperparameter_defaults(Call& c) {
    handle model = c["model"];
    if (truthy(c.g("is_unet_pipeline")(model))) return target_selection("unet.*");
    if (truthy(c.g("is_transformer_pipeline")(model))) return target_selection("transformer.*");
    return target_selection("*");
}

// Imports the four FP-Quant names on every call; pseudoquant stays true when CUDA is unavailable.
object import_algorithm_packages(Call& c) {
    object config = import_from("fp_quant", "FPQuantConfig");
    object dtype = import_from("fp_quant", "FPQuantDtype");
    object linear = import_from("fp_quant", "FPQuantLinear");
    object replace = import_from("fp_quant", "replace_with_fp_quant_linear");

    bool pseudoquant = true;
    object cuda = get_attr(c.g("torch"), "cuda");
    // For example, a device capability of (12, 0) gives major 12, which is not below 12, so real
    // kernels are used; (9, 0) gives pseudoquantization.
    if (truthy(get_attr(cuda, "is_available")())) {
        object device = get_attr(cuda, "current_device")();
        object capability = get_attr(cuda, "get_device_capability")(device);
        object major = get_item(capability, nb::int_(0));
        // Real FP4 kernels start with compute capability 12; the minor version plays no part.
        pseudoquant = compare(major, nb::int_(12), Py_LT);
    }

    // The keys here are exactly the ones apply reads back; replace_with_fp_quant_linear is
    // collected but apply does not read it.
    nb::dict packages;
    packages["FPQuantLinear"] = linear;
    packages["FPQuantConfig"] = config;
    packages["FPQuantDtype"] = dtype;
    packages["pseudoquant"] = nb::bool_(pseudoquant);
    packages["replace_with_fp_quant_linear"] = replace;
    return packages;
}

object apply(Call& c) {
    handle self = c.self();
    handle model = c["model"];
    handle klast_config = c["klast_config"];

    // Called through self, so a subclass override takes effect, and the CUDA check is repeated on
    // each application.
    object packages = get_attr(self, "import_algorithm_packages")();
    object dtypes = get_item(packages, "FPQuantDtype");

    object forward_dtype_name = get_item(klast_config, "forward_dtype");
    object forward_dtype;
    // Only "mxfp4" and "nvfp4" map to an FP-Quant dtype; any other value raises ValueError naming
    // it.
    if (compare(forward_dtype_name, nb::str("mxfp4"), Py_EQ))
        forward_dtype = get_attr(dtypes, "MXFP4");
    else if (compare(forward_dtype_name, nb::str("nvfp4"), Py_EQ))
        forward_dtype = get_attr(dtypes, "NVFP4");
    else
        raise(PyExc_ValueError, cat("Unsupported forward_dtype: ", forward_dtype_name));

    object pseudoquant = get_item(packages, "pseudoquant");
    object hadamard_group_size = get_item(klast_config, "hadamard_group_size");
    // The backward dtype is always BF16, whatever the configuration says.
    object backward_dtype = get_attr(dtypes, "BF16");
    // One configuration object serves every layer of this application.
    object config = get_item(packages, "FPQuantConfig")(
        "pseudoquantization"_a = pseudoquant, "forward_dtype"_a = forward_dtype, "forward_method"_a = "abs_max",
        "hadamard_group_size"_a = hadamard_group_size, "backward_dtype"_a = backward_dtype);

    // An explicit selection is used as given; None takes the model-dependent default, for instance
    // "transformer.*" for a transformer pipeline.
    object target_modules = get_item(klast_config, "target_modules");
    if (is_none(target_modules))
        target_modules = get_attr(self, "get_model_dependent_hyperparameter_defaults")(model, klast_config);

    object layer_class = get_item(packages, "FPQuantLinear");
    // Wraps the lambda as a Python function with the given name, qualname and signature.
    // layer_class and config are captured by value as owning objects, so they outlive apply.
    // g_globals supplies the globals through which inner.g resolves layer_exchange and
    // quantize_linear_layer_fp4.
    object quantize_nn_module = make_function(
        "quantize_nn_module", "Fp4._apply.<locals>.quantize_nn_module",
        "attr_name: Optional[str], module: torch.nn.Module, subpaths: List[str]",
        [layer_class, config](Call& inner) -> object {
            // attr_name is only checked to be a string or None.
            as_str(inner["attr_name"], "attr_name", true);
            object subpaths = as_list(inner["subpaths"], "subpaths");
            handle module = inner["module"];
            object exchange = inner.g("layer_exchange");
            object replacement = inner.g("quantize_linear_layer_fp4");
            // Each subpath gets its own kwargs dict, and layer_exchange applies
            // quantize_linear_layer_fp4 at that path under the root module.
            for (handle path : nb::borrow<nb::list>(subpaths)) {
                nb::dict kwargs;
                kwargs["fp_quant_linear_class"] = layer_class;
                kwargs["fp_quant_linear_config"] = config;
                exchange(module, "quantize_linear_layer_fn"_a = replacement, "path"_a = path, "kwargs"_a = kwargs);
            }
            return nb::borrow(module);
        },
        handle(g_globals), "Exchange the targeted Linear layers below one root module; returns the root.",
        {{"Optional", c.g("Optional")}, {"List", c.g("List")}, {"torch", c.g("torch")}});

    // Calls quantize_nn_module once per targeted root of the model, and its result is what _apply
    // returns.
    object result = c.g("map_targeted_nn_roots")(quantize_nn_module, model, target_modules);
    // The exchanged full-precision layers are unreferenced now: hand their memory back.
    c.g("safe_memory_cleanup")();
    return result;
}

}  // namespace

NB_MODULE(fp4, m) {
    Module mod(m);
    mod.import("torch")
        .from("typing", {"Any", "Dict", "Iterable", "List", "Optional", "Union"})
        .from("accelerate", {"init_empty_weights"})
        .from("ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.klast_config", {"KlastConfig", "KlastConfigPrefixWrapper"})
        .from("velta.config.target_modules", {"TARGET_MODULES_TYPE", "TargetModules", "map_targeted_nn_roots"})
        .from("velta.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta.engine.utils", {"safe_memory_cleanup"})
        .from("velta_zil.algorithms.global_utils.quantization.utils.layer_exchange", {"layer_exchange"});
    // A borrowed pointer to the module dict, set before any _apply can run; it stays valid while
    // the module object exists.
    g_globals = mod.dict().ptr();

    object torch = mod.get("torch");
    mod.def("quantize_linear_layer_fp4",
            "parent: torch.nn.Module, child_name: str, fp_quant_linear_class: type, fp_quant_linear_config: Any",
            quantize_linear_layer_fp4,
            "Exchange `parent.<child_name>`, a torch Linear, for an FP-Quant layer carrying its weight and bias.\n\n"
            "The new layer is built on the meta device, installed on `parent`, given storage on the old weight's\n"
            "device, handed the old weight (without a copy) and bias, prepared by its `pre_forward`, and then\n"
            "stripped of the full-precision weight.",
            {{"torch", torch}, {"Any", mod.get("Any")}});

    object tag = mod.get("AlgorithmTag");
    object union_t = mod.get("Union");
    // Union[str, AlgorithmTag]: compatibility entries may be plain algorithm names or tags.
    object name_or_tag = get_item(union_t, nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), tag));
    // Type annotations for the class attributes set further down.
    nb::dict annotations;
    annotations["group_tags"] = get_item(mod.get("List"), tag);
    annotations["references"] =
        get_item(mod.get("Dict"), nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type),
                                                 nb::borrow((PyObject*)&PyUnicode_Type)));
    annotations["runs_on"] = get_item(mod.get("List"), nb::borrow((PyObject*)&PyUnicode_Type));
    annotations["compatible_before"] = get_item(mod.get("Iterable"), name_or_tag);
    annotations["compatible_after"] = get_item(mod.get("Iterable"), name_or_tag);

    nb::list group_tags;
    // Files the algorithm under the QUANTIZER group.
    group_tags.append(get_attr(tag, "QUANTIZER"));
    nb::dict references;
    references["Github"] = nb::str(kFpQuantRepository);
    // Tags and the name "ring_attn" that this quantizer is compatible after.
    nb::list after;
    after.append(get_attr(tag, "CACHER"));
    after.append(get_attr(tag, "RESAMPLER"));
    after.append(nb::str("ring_attn"));

    // Resolves the type names used in the signature strings of the hooks below.
    Names hook_names = {{"Any", mod.get("Any")},
                        {"KlastConfig", mod.get("KlastConfig")},
                        {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")},
                        {"TARGET_MODULES_TYPE", mod.get("TARGET_MODULES_TYPE")},
                        {"Union", union_t}};

    // Class built on VeltaAlgorithmBase, with kClassDoc as its docstring.
    ClassDef cls(mod, "Fp4", {mod.get("VeltaAlgorithmBase")}, kClassDoc);
    cls.attr("__annotations__", annotations)
        .attr("algorithm_name", nb::str("fp4"))
        .attr("group_tags", group_tags)
        .attr("references", references)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "save_before_apply"))
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", str_list({"cuda", "accelerate"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", str_list({"qkv_diffusers"}))
        .attr("compatible_after", after)
        // Named by klast when FP-Quant cannot be imported.
        .attr("required_install", nb::str("``pip install 'velta_zil[fp4]'``"))
        .def("get_hyperparameters", "self", get_hyperparameters,
             "The hyperparameters of the FP4 quantizer: forward dtype, Hadamard group size and target modules.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a torch module, or a UNet or transformer diffusion pipeline.", hook_names)
        .def("get_model_dependent_hyperparameter_defaults",
             "self, model: Any, klast_config: Union[KlastConfig, KlastConfigPrefixWrapper]",
             get_model_dependent_hyperparameter_defaults,
             "The default target selection: the UNet or the transformer of a pipeline, anything else whole; "
             "embeddings, normalisations, output projections and language-model heads excluded.",
             hook_names)
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "Import FP-Quant and decide whether its layers run in pseudo-quantization mode.")
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Exchange the targeted Linear layers of `model` for FP-Quant FP4 layers, in place, and return the "
             "model.",
             hook_names);
    // The attributes and methods declared on cls take effect only here.
    cls.build();
}
