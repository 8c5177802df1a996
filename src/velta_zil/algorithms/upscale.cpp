// RealESRGAN ("realesrgan_upscale"): every image a diffusion pipeline returns
// is enlarged four times by the Real-ESRGAN x4 network. `_apply` builds the
// network, takes its published weights from the run's cache directory
// (downloading them there once), builds the upsampler and leaves an
// `UpscaleHelper` on the pipeline as `upscale_helper`; the helper wraps the
// pipeline's `__call__`. BasicSR still imports `rgb_to_grayscale` from
// torchvision's old module `functional_tensor`, which torchvision folded into
// `functional`; the module's initialisation puts a finder on the meta path
// that gives that old name as an alias of the real function, so that an
// upsampler unpickled in a new interpreter finds its classes.
#include "enhancer_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Upscale the images of a diffusion pipeline four times with Real-ESRGAN.\n\n"
    "After every generation each image is enlarged by the Real-ESRGAN x4 super-resolution network; the enlarged "
    "images replace the pipeline's images in its output.";

const char* const kWeightsName = "RealESRGAN_x4plus.pth";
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

// BasicSR still imports torchvision.transforms.functional_tensor, which
// torchvision folded into torchvision.transforms.functional: the old module
// name, holding the real `rgb_to_grayscale`, the one function BasicSR takes
// from it.
object functional_tensor_alias(Call& c, handle rgb_to_grayscale) {
    object module = get_attr(c.g("types"), "ModuleType")(kFunctionalTensor);
    set_attr(module, "rgb_to_grayscale", rgb_to_grayscale);
    return module;
}

object import_algorithm_packages(Call& c) {
    object rgb_to_grayscale = import_from_extra("torchvision.transforms.functional", "rgb_to_grayscale");
    get_attr(c.g("sys"), "modules")[kFunctionalTensor] = functional_tensor_alias(c, rgb_to_grayscale);
    object rrdb_net = import_from_extra("basicsr.archs.rrdbnet_arch", "RRDBNet");
    object load_file_from_url = import_from_extra("basicsr.utils.download_util", "load_file_from_url");
    object upsampler = import_from_extra("realesrgan", "RealESRGANer");
    nb::dict out;
    out["RealESRGANer"] = upsampler;
    out["RRDBNet"] = rrdb_net;
    out["load_file_from_url"] = load_file_from_url;
    return out;
}

// The weights file is a pickle. Reading it once with weights_only refuses a
// file that would run code, whatever torch's default for the upsampler's own
// load is: only tensors and containers get past here.
void refuse_code(Call& c, handle path) {
    get_attr(c.g("torch"), "load")(path, "map_location"_a = "cpu", "weights_only"_a = true);
}

// The path of the weights file in `cache_dir`: the file found there, else
// downloaded there. The download lands in a temporary folder inside
// `cache_dir` and is renamed into place only once complete and checked, so an
// interrupted or refused download leaves no file that a later run would take.
object weights_in(Call& c, handle load_file_from_url, handle cache_dir) {
    object os = c.g("os");
    object path = get_attr(get_attr(os, "path"), "join")(cache_dir, kWeightsName);
    if (truthy(get_attr(get_attr(os, "path"), "isfile")(path))) {
        refuse_code(c, path);
        return path;
    }
    get_attr(os, "makedirs")(cache_dir, "exist_ok"_a = true);
    object tmp = get_attr(c.g("tempfile"), "TemporaryDirectory")("prefix"_a = nb::str(cat(".", kWeightsName, ".").c_str()),
                                                                "dir"_a = cache_dir);
    with(tmp, [&](handle model_dir) -> object {
        object downloaded;
        try {
            downloaded = load_file_from_url(kWeightsUrl, "model_dir"_a = model_dir, "progress"_a = true);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            nb::raise_from(e, PyExc_OSError, "%s",
                           cat("realesrgan_upscale could not download its weights \"", kWeightsName, "\" from ",
                               kWeightsUrl, " (", e.value(), "). Without network access, download that file "
                               "elsewhere and put it in ", cache_dir,
                               " (the configuration's cache_dir): it is used from there without a download.")
                               .c_str());
        }
        refuse_code(c, downloaded);
        get_attr(os, "replace")(downloaded, path);
        return nb::none();
    });
    return path;
}

// The weights are in `cache_dir` (downloaded there when absent) before any
// algorithm changes the model: a klast that cannot have them fails having
// changed nothing. `_apply` then finds them there.
object pre_klast_hook(Call& c) {
    object imported = get_attr(c.self(), "import_algorithm_packages")();
    object cache_dir = nb::str(str_of(get_item(c["klast_config"], "cache_dir")).c_str());
    weights_in(c, get_item(imported, "load_file_from_url"), cache_dir);
    return nb::none();
}

// The network runs on the GPU where there is one (RealESRGANer's own
// choice), else on the CPU, whose half-precision convolutions are some forty
// times slower than single precision: half precision is for the GPU only.
bool cuda_available() { return truthy(get_attr(get_attr(import("torch"), "cuda"), "is_available")()); }

object apply(Call& c) {
    handle self = c.self();
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object imported = get_attr(self, "import_algorithm_packages")();
    object rrdb_net = get_item(imported, "RRDBNet")("num_in_ch"_a = 3, "num_out_ch"_a = 3, "num_feat"_a = 64,
                                                   "num_block"_a = 23, "num_grow_ch"_a = 32, "scale"_a = 4);
    object netscale = get_item(klast_config, "netscale");
    object cache_dir = nb::str(str_of(get_item(klast_config, "cache_dir")).c_str());
    object model_path = weights_in(c, get_item(imported, "load_file_from_url"), cache_dir);
    object upsampler = get_item(imported, "RealESRGANer")(
        "scale"_a = netscale, "model_path"_a = model_path, "model"_a = rrdb_net,
        "tile"_a = get_item(klast_config, "tile"), "tile_pad"_a = get_item(klast_config, "tile_pad"),
        "pre_pad"_a = get_item(klast_config, "pre_pad"),
        "half"_a = nb::bool_(!truthy(get_item(klast_config, "fp32")) && cuda_available()), "gpu_id"_a = 0);
    helpers::replace(model, "upscale_helper", [&] { return c.g("UpscaleHelper")(model, upsampler); });
    return nb::borrow(model);
}

// ---------------------------------------------------------------- helper

object helper_init(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("model"), c["model"]);
    set_attr(self, KIT_ID("upsampler"), c["upsampler"]);
    set_attr(self, KIT_ID("original_pipe_call"), get_attr(c["model"], KIT_ID("__call__")));
    set_attr(self, KIT_ID("enabled"), Py_False);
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

// One RGB(A) image array of 8-bit values enlarged; the upsampler takes and
// gives arrays in OpenCV's channel order (BGR).
object enlarge(Call& c, handle upsampler, handle array) {
    object contiguous = get_attr(c.g("np"), "ascontiguousarray");
    object result = get_item(get_attr(upsampler, KIT_ID("enhance"))(contiguous(swap_red_blue(array))), nb::int_(0));
    return contiguous(swap_red_blue(result));
}

// A batch of images as float arrays in [0, 1], height by width by channels,
// enlarged. Each goes through the network as the 8-bit image that diffusers
// would make of it for a PIL image, so both output types give the same pixels.
object enlarge_batch(Call& c, handle upsampler, handle batch) {
    object np = c.g("np");
    nb::list enlarged;
    for (handle image : batch) {
        object scaled = get_attr(get_attr(np, "clip")(image, 0, 1) * nb::int_(255), "round")();
        enlarged.append(enlarge(c, upsampler, get_attr(scaled, "astype")(get_attr(np, "uint8"))));
    }
    return get_attr(get_attr(np, "stack")(enlarged), "astype")(get_attr(np, "float32")) / nb::int_(255);
}

[[noreturn]] void refuse_image(handle image) {
    raise(PyExc_TypeError, cat("realesrgan_upscale enlarges PIL images and image batches of output_type \"np\" or "
                               "\"pt\"; the pipeline returned an image of ", handle((PyObject*)Py_TYPE(image.ptr())),
                               "."));
}

object wrapped_pipe_call(Call& c) {
    handle self = c.self();
    WrapperScope scope(self, "upscale_helper");
    helpers::PipelineCall call(get_attr(self, KIT_ID("model")));
    nb::dict kwargs_copy;
    for (auto item : c.varkw()) kwargs_copy[item.first] = item.second;
    bool passing = enhancer::passing_on(self);
    object output = call_obj(get_attr(self, KIT_ID("original_pipe_call")), c.varargs(), kwargs_copy);
    if (passing) return output;
    // With return_dict=False the pipeline gives a tuple whose first element
    // holds the images.
    bool in_tuple = PyTuple_Check(output.ptr()) && length(output) > 0;
    object images = in_tuple ? get_item(output, nb::int_(0)) : get_attr(output, KIT_ID("images"));
    // By keyword or by position, as the pipeline reads it.
    nb::list names = call_positional_names(get_attr(self, KIT_ID("model")));
    handle output_type = call_argument(names, c.varargs(), c.varkw(), KIT_ID("output_type"));
    if (output_type.is_valid() && nb::str("latent").equal(output_type)) {
        get_attr(c.g("velta_logger"), "warning")(
            "realesrgan_upscale gives the latents back as they are: output_type \"latent\" holds no images to "
            "enlarge. Use output_type \"pil\", \"np\" or \"pt\" to have them enlarged.");
        return output;
    }
    object upsampler = get_attr(self, KIT_ID("upsampler"));
    object np = c.g("np");
    object enhanced;
    if (instance_of(images, get_attr(np, "ndarray"))) {
        // "np": a batch by height by width by channels, values in [0, 1].
        if (length(get_attr(images, "shape")) != 4) refuse_image(images);
        enhanced = get_attr(enlarge_batch(c, upsampler, images), "astype")(get_attr(images, "dtype"));
    } else if (instance_of(images, get_attr(c.g("torch"), "Tensor"))) {
        // "pt": a batch by channels by height by width, values in [0, 1].
        if (length(get_attr(images, "shape")) != 4) refuse_image(images);
        object as_array =
            get_attr(get_attr(get_attr(get_attr(images, "detach")(), "permute")(0, 2, 3, 1), "float")(), "cpu")();
        object result = get_attr(c.g("torch"), "from_numpy")(enlarge_batch(c, upsampler, get_attr(as_array, "numpy")()));
        enhanced = get_attr(get_attr(get_attr(result, "permute")(0, 3, 1, 2), "contiguous")(), "to")(
            "device"_a = get_attr(images, "device"), "dtype"_a = get_attr(images, "dtype"));
    } else {
        object image_cls = get_attr(c.g("Image"), "Image");
        object from_array = get_attr(c.g("Image"), "fromarray");
        nb::list enlarged;
        for (handle image : images) {
            if (!instance_of(image, image_cls)) refuse_image(image);
            enlarged.append(from_array(enlarge(c, upsampler, get_attr(np, "asarray")(image))));
        }
        enhanced = enlarged;
    }
    return enhancer::with_images(output, enhanced);
}

// ---------------------------------------------------------------- finder

// An unpickled upsampler imports realesrgan (and through it BasicSR) before
// anything has called import_algorithm_packages, so the old name is also made
// wherever an import asks for it: the finder sits last on the meta path, so a
// real module of that name, where torchvision still has one, is found first.
object finder_find_spec(Call& c) {
    if (!nb::str(kFunctionalTensor).equal(c["fullname"])) return nb::none();
    object rgb_to_grayscale;
    try {
        rgb_to_grayscale = import_from("torchvision.transforms.functional", "rgb_to_grayscale");
    } catch (nb::python_error& e) {
        // Without it there is nothing to alias: the import fails as it would without us.
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
    return c.g("ModuleSpec")(c["fullname"], c.self(), "loader_state"_a = rgb_to_grayscale);
}

object finder_create_module(Call& c) {
    return functional_tensor_alias(c, get_attr(c["spec"], "loader_state"));
}

object finder_exec_module(Call&) { return nb::none(); }

// The finder goes on the meta path once per interpreter: a module initialised
// again (taken out of sys.modules and imported anew) has a class of its own,
// so an earlier finder is recognised by its class's name.
void install_finder(Module& mod, handle finder_cls) {
    object meta_path = get_attr(mod.get("sys"), "meta_path");
    object module_name = get_attr(finder_cls, "__module__");
    object qualname = get_attr(finder_cls, "__qualname__");
    for (handle finder : meta_path) {
        handle type = (PyObject*)Py_TYPE(finder.ptr());
        if (module_name.equal(get_attr(type, "__module__", nb::none())) &&
            qualname.equal(get_attr(type, "__qualname__", nb::none())))
            return;
    }
    get_attr(meta_path, "append")(finder_cls());
}

}  // namespace

NB_MODULE(upscale, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.import("os")
        .import("sys")
        .import("types")
        .import("tempfile")
        .import("torch")
        .import("numpy", "np")
        .from("typing", {"Any", "Dict"})
        .from("importlib.machinery", {"ModuleSpec"})
        .from("PIL", {"Image"})
        .from("ConfigSpace", {"Constant"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.engine.model_checks", {"is_diffusers_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta.logging.logger", {"velta_logger"});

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
             "Build the Real-ESRGAN upsampler with the weights in the run's cache directory (downloaded there when "
             "absent) and wrap the pipeline's call with an `UpscaleHelper` stored as `upscale_helper`; returns the "
             "model.",
             any)
        .def("pre_klast_hook", "self, model: Any, klast_config: Any", pre_klast_hook,
             "Put the weights in the run's cache directory (downloaded there when absent) before any algorithm "
             "changes the model.",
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

    ClassDef finder(mod, "FunctionalTensorFinder", {},
                    "Finds and loads `torchvision.transforms.functional_tensor`, the module name BasicSR imports and "
                    "torchvision folded into `torchvision.transforms.functional`, as an alias holding the real "
                    "`rgb_to_grayscale`, where no module of that name is found first.");
    finder.def("find_spec", "self, fullname, path, target=None", finder_find_spec,
               "A spec of the alias for that one module name when `torchvision.transforms.functional` imports; "
               "None for any other.")
        .def("create_module", "self, spec", finder_create_module, "The alias module, holding `torchvision.transforms.functional.rgb_to_grayscale`.")
        .def("exec_module", "self, module", finder_exec_module, "Nothing to run: the alias holds the real function already.");
    install_finder(mod, finder.build());
}
