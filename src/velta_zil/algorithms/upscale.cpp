// RealESRGAN ("realesrgan_upscale"): every image a diffusion pipeline returns
// is enlarged four times by the Real-ESRGAN x4 network. `_apply` builds the
// network, fetches its published weights into a fresh temporary directory,
// builds the upsampler and leaves an `UpscaleHelper` on the pipeline as
// `upscale_helper`; the helper wraps the pipeline's `__call__`.
#include "enhancer_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Upscale the images of a diffusion pipeline four times with Real-ESRGAN.\n\n"
    "After every generation each image is enlarged by the Real-ESRGAN x4 super-resolution network; the enlarged "
    "images replace the pipeline's images in its output.";

const char* const kWeightsUrl = "https://github.com/xinntao/Real-ESRGAN/releases/download/v0.1.0/RealESRGAN_x4plus.pth";
const char* const kFunctionalTensor = "torchvision.transforms.functional_tensor";
const char* const kMissingExtra =
    "realesrgan_upscale needs Real-ESRGAN, BasicSR and torchvision; install them with "
    "`pip install velta_zil[upscale]`.";

// ---------------------------------------------------------------- algorithm

object get_hyperparameters(Call& c) {
    object constant = c.g("Constant");
    nb::list out;
    out.append(constant("outscale", "value"_a = 4));
    out.append(constant("tile", "value"_a = 0));
    out.append(constant("tile_pad", "value"_a = 10));
    out.append(constant("pre_pad", "value"_a = 0));
    out.append(constant("face_enhance", "value"_a = false));
    out.append(constant("fp32", "value"_a = false));
    out.append(constant("netscale", "value"_a = 4));
    return out;
}

object model_check_fn(Call& c) { return c.g("is_diffusers_pipeline")(c["model"], "include_video"_a = false); }

object import_from_extra(const char* module, const char* name) {
    try {
        return import_from(module, name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::raise_from(e, PyExc_ImportError, "%s", kMissingExtra);
    }
}

object import_algorithm_packages(Call& c) {
    object rgb_to_grayscale = import_from_extra("torchvision.transforms.functional", "rgb_to_grayscale");
    // BasicSR still imports this module, which torchvision no longer has: a
    // module of our own stands in for it, holding the one function it takes.
    object shim = get_attr(c.g("types"), "ModuleType")(kFunctionalTensor);
    set_attr(shim, "rgb_to_grayscale", rgb_to_grayscale);
    get_attr(c.g("sys"), "modules")[kFunctionalTensor] = shim;
    object rrdb_net = import_from_extra("basicsr.archs.rrdbnet_arch", "RRDBNet");
    object load_file_from_url = import_from_extra("basicsr.utils.download_util", "load_file_from_url");
    object upsampler = import_from_extra("realesrgan", "RealESRGANer");
    nb::dict out;
    out["RealESRGANer"] = upsampler;
    out["RRDBNet"] = rrdb_net;
    out["load_file_from_url"] = load_file_from_url;
    return out;
}

object apply(Call& c) {
    handle self = c.self();
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object imported = get_attr(self, "import_algorithm_packages")();
    object rrdb_net = get_item(imported, "RRDBNet")("num_in_ch"_a = 3, "num_out_ch"_a = 3, "num_feat"_a = 64,
                                                   "num_block"_a = 23, "num_grow_ch"_a = 32, "scale"_a = 4);
    object netscale = get_item(klast_config, "netscale");
    object prefix = nb::str(str_of(get_item(klast_config, "cache_dir")).c_str());
    object tmp = get_attr(c.g("tempfile"), "TemporaryDirectory")("prefix"_a = prefix);
    with(tmp, [&](handle model_dir) -> object {
        object model_path = get_item(imported, "load_file_from_url")(kWeightsUrl, "model_dir"_a = model_dir,
                                                                     "progress"_a = true);
        // The weights file is a pickle. Reading it once with weights_only
        // refuses a file that would run code, whatever torch's default for the
        // upsampler's own load is: only tensors and containers get past here.
        get_attr(c.g("torch"), "load")(model_path, "map_location"_a = "cpu", "weights_only"_a = true);
        object upsampler = get_item(imported, "RealESRGANer")(
            "scale"_a = netscale, "model_path"_a = model_path, "model"_a = rrdb_net,
            "tile"_a = get_item(klast_config, "tile"), "tile_pad"_a = get_item(klast_config, "tile_pad"),
            "pre_pad"_a = get_item(klast_config, "pre_pad"),
            "half"_a = nb::bool_(!truthy(get_item(klast_config, "fp32"))), "gpu_id"_a = 0);
        set_attr(model, KIT_ID("upscale_helper"), c.g("UpscaleHelper")(model, upsampler));
        get_attr(get_attr(model, KIT_ID("upscale_helper")), KIT_ID("enable"))();
        return nb::none();
    });
    return nb::borrow(model);
}

// ---------------------------------------------------------------- helper

object helper_init(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("model"), c["model"]);
    set_attr(self, KIT_ID("upsampler"), c["upsampler"]);
    set_attr(self, KIT_ID("original_pipe_call"), get_attr(c["model"], KIT_ID("__call__")));
    return nb::none();
}

// The image's array with its red and blue channels exchanged (RGB <-> BGR, and
// RGBA <-> BGRA); a single-channel array as it is.
object swap_red_blue(handle array) {
    object shape = get_attr(array, "shape");
    if (length(shape) != 3) return nb::borrow(array);
    long long channels = to_ll(get_item(shape, nb::int_(2)));
    if (channels != 3 && channels != 4) return nb::borrow(array);
    nb::list order;
    for (long long i : {2, 1, 0}) order.append(nb::int_(i));
    if (channels == 4) order.append(nb::int_(3));
    object all = steal(PySlice_New(nullptr, nullptr, nullptr));
    return get_item(array, nb::make_tuple(all, all, order));
}

object wrapped_pipe_call(Call& c) {
    handle self = c.self();
    PipelineClaim claim(get_attr(self, KIT_ID("model")));
    nb::dict kwargs_copy;
    for (auto item : c.varkw()) kwargs_copy[item.first] = item.second;
    object output = call_obj(get_attr(self, KIT_ID("original_pipe_call")), c.varargs(), kwargs_copy);
    object upsampler = get_attr(self, KIT_ID("upsampler"));
    object np = c.g("np");
    object image_cls = get_attr(c.g("Image"), "Image");
    object from_array = get_attr(c.g("Image"), "fromarray");
    nb::list enhanced;
    for (handle image : get_attr(output, KIT_ID("images"))) {
        if (!instance_of(image, image_cls))
            raise(PyExc_TypeError, cat("realesrgan_upscale enlarges PIL images; the pipeline returned an image of ",
                                       handle((PyObject*)Py_TYPE(image.ptr())), ". Use the default output type."));
        // The upsampler takes and gives arrays in OpenCV's channel order (BGR).
        object array = get_attr(np, "ascontiguousarray")(swap_red_blue(get_attr(np, "asarray")(image)));
        object result = get_item(get_attr(upsampler, KIT_ID("enhance"))(array), nb::int_(0));
        result = get_attr(np, "ascontiguousarray")(swap_red_blue(result));
        enhanced.append(from_array(result));
    }
    set_attr(output, KIT_ID("images"), enhanced);
    return output;
}

}  // namespace

NB_MODULE(upscale, m) {
    Module mod(m);
    mod.import("sys")
        .import("types")
        .import("tempfile")
        .import("torch")
        .import("numpy", "np")
        .from("typing", {"Any", "Dict"})
        .from("PIL", {"Image"})
        .from("ConfigSpace", {"Constant"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.engine.model_checks", {"is_diffusers_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"});

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "ENHANCER"));
    nb::dict references;
    references["Paper"] = nb::str("https://arxiv.org/abs/2107.10833");
    references["GitHub"] = nb::str("https://github.com/xinntao/Real-ESRGAN");
    nb::list before;
    before.append(get_attr(tag, "CACHER"));
    for (const char* name : {"hyper", "torch_compile", "stable_fast", "hqq_diffusers", "diffusers_higgs",
                             "diffusers_int8", "torchao", "fp8", "qkv_diffusers", "ring_attn"})
        before.append(nb::str(name));
    before.append(get_attr(tag, "RESAMPLER"));

    ClassDef cls(mod, "RealESRGAN", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("algorithm_name", nb::str("realesrgan_upscale"))
        .attr("group_tags", group_tags)
        .attr("references", references)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", before);
    Names any{{"Any", mod.get("Any")}};
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The fixed settings of the upsampler.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a diffusion pipeline for images (not video).", any)
        .def("_apply", "self, model: Any, klast_config: Any", apply,
             "Build the Real-ESRGAN upsampler with freshly fetched weights and wrap the pipeline's call with an "
             "`UpscaleHelper` stored as `upscale_helper`; returns the model.",
             any)
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The upsampler, the network and the download function, imported lazily.");
    cls.build();

    ClassDef helper(mod, "UpscaleHelper", {},
                    "Wraps a pipeline's `__call__` so that every returned image is enlarged by the upsampler.");
    helper.def("__init__", "self, model, upsampler", helper_init);
    enhancer::def_enable_disable(helper)
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs", wrapped_pipe_call,
             "Call the pipeline, then enlarge every image of its output.");
    helper.build();
}
