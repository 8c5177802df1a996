// Finetuning a text-to-image pipeline's denoiser on image-caption pairs with
// the standard denoising objective.
//
// `TextToImageFinetuner` is the recovery finetuner: it checks the run's data
// and the pipeline before anything changes, then fits `DenoiserTL` under a
// Lightning trainer. Each batch's images are encoded to latents with the
// pipeline's VAE and its captions with the pipeline's own `encode_prompt`,
// both without gradients; noise and timesteps come from the training
// scheduler of the pipeline's scheduler, the batch predictor of the
// pipeline's family predicts, and the prediction is regressed on the
// scheduler's target. Only what the recovery adapters made trainable is
// optimised. Modes, the device and the random state of the process are put
// back afterwards, also when training fails.
#include "zilkit.hpp"
#include "../../../hyperparameter_common.hpp"
#include "../recovery_common.hpp"

#include <nanobind/stl/string.h>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Holds the module's namespace once the module initialiser runs; `make_collate` hands it to each
// collate function it builds, so collate functions can only be made after the module is imported.
PyObject* g_module_dict = nullptr;

// Appended to every refusal that `refuse` raises, so each message ends by saying which data shapes
// are accepted.
const char* const kAccepted =
    "Text-to-image recovery takes (image, caption) pairs or mappings with \"image\" and \"text\" columns; an image "
    "is a PIL image or a floating-point tensor of shape (3, height, width) with values in [0, 1] or [-1, 1], a "
    "caption is a text.";

using hyperparameter::desc;
using recovery::try_finally;

// Never returns: it always raises ValueError with the problem between a fixed prefix and
// `kAccepted`.
[[noreturn]] void refuse(const std::string& problem) {
    raise(PyExc_ValueError, cat("Cannot finetune on this data: ", problem, ". ", kAccepted));
}

// ---------------------------------------------------------------- data

// (image, caption) of one example, or invalid handles with `problem` set.
std::pair<object, object> split_example(Call& c, handle example, std::string& problem, const std::string& where) {
    // Mappings are tried first. A missing column sets `problem` and returns empty handles, so
    // callers must test `problem` before touching either handle.
    if (instance_of(example, c.g("Mapping"))) {
        for (const char* column : {"image", "text"})
            if (!contains(example, nb::str(column))) {
                problem = cat(where, " has no \"", column, "\" column");
                return {};
            }
        return {get_item(example, "image"), get_item(example, "text")};
    }
    // Only a tuple or list of exactly two items counts as a pair; a three-item tuple or any other
    // sequence type falls through to the error below.
    if ((PyTuple_Check(example.ptr()) || PyList_Check(example.ptr())) && length(example) == 2)
        return {get_item(example, nb::int_(0)), get_item(example, nb::int_(1))};
    // The message names the example's type so the caller can see what was passed instead.
    problem = cat(where, " is a ", nb::borrow((PyObject*)Py_TYPE(example.ptr())),
                  ", not an (image, caption) pair or a mapping with \"image\" and \"text\" columns");
    return {};
}

// Refuses an image that is neither a PIL image nor a (3, height, width) float
// tensor in [-1, 1]; true for a tensor with a negative value.
bool check_image(Call& c, handle image, const std::string& where) {
    // A PIL image is accepted without looking at its pixels and never counts as negative;
    // `to_pixels` maps its 0–255 values itself.
    if (instance_of(image, get_attr(c.g("Image"), "Image"))) return false;
    object torch = c.g("torch");
    // Anything that is neither a PIL image nor a torch tensor is refused here, before any shape or
    // value test.
    if (!instance_of(image, get_attr(torch, "Tensor")))
        refuse(cat("the image of ", where, " is a ", nb::borrow((PyObject*)Py_TYPE(image.ptr())),
                   ", not a PIL image or a tensor"));
    // Channel-first layout is required. For example, (3, 512, 512) passes, while (512, 512, 3) or
    // a batched (1, 3, 512, 512) is refused.
    object shape = c.g("tuple")(get_attr(image, "shape"));
    if (length(shape) != 3 || to_ll(get_item(shape, nb::int_(0))) != 3)
        refuse(cat("the image tensor of ", where, " has shape ", shape, ", not (3, height, width)"));
    // Integer tensors such as uint8 are refused, even though their values could be in range.
    if (!truthy(get_attr(image, "is_floating_point")()))
        refuse(cat("the image tensor of ", where, " holds ", get_attr(image, "dtype"), ", not floating-point values"));
    // Detached and cast to float so that `min` and `max` are read as plain numbers, whatever the
    // tensor's dtype or graph.
    object values = get_attr(get_attr(image, "detach")(), "float")();
    double low = to_double(get_attr(values, "min")()), high = to_double(get_attr(values, "max")());
    // NaN fails both comparisons: refused too.
    if (!(low >= -1.0 && high <= 1.0)) refuse(cat("the image tensor of ", where, " has values outside [-1, 1]"));
    // Only a value below zero marks the tensor as [-1, 1]. A tensor whose values all lie in [0, 1]
    // reports false, even if it was meant as [-1, 1].
    return low < 0.0;
}

// Every example of `dataset` checked before training starts, so bad data
// never leaves a half-trained model. True when its tensor images are in
// [-1, 1] (one of them has a negative value), false when they are in [0, 1].
bool check_dataset(Call& c, handle dataset, const char* split) {
    // `n` stays -1 unless the object has both `__len__` and `__getitem__`, so iterables without
    // indexing are refused.
    Py_ssize_t n = -1;
    if (has_attr(dataset, "__len__") && has_attr(dataset, "__getitem__")) n = length(dataset);
    if (n < 0)
        refuse(cat("the ", split, " data is a ", nb::borrow((PyObject*)Py_TYPE(dataset.ptr())),
                   ", not a dataset with a length and indexing"));
    // An empty split is refused here rather than producing a loader with no batches.
    if (n == 0) refuse(cat("the ", split, " data is empty"));
    bool negative = false;
    // Every example is fetched by index once. For datasets that load images lazily, this reads the
    // whole split before training.
    for (Py_ssize_t i = 0; i < n; ++i) {
        // `where` names the split and index, for example "training example 7", in every message
        // below.
        std::string where = cat(split, " example ", (long long)i), problem;
        auto [image, caption] = split_example(c, get_item(dataset, nb::int_(i)), problem, where);
        if (!problem.empty()) refuse(problem);
        if (!PyUnicode_Check(caption.ptr()))
            refuse(cat("the caption of ", where, " is a ", nb::borrow((PyObject*)Py_TYPE(caption.ptr())),
                       ", not a text"));
        // `check_image` is evaluated before `negative`, so the `||` never skips checking later
        // images once a negative one has been seen.
        negative = check_image(c, image, where) || negative;
    }
    // One flag covers the whole split: if any tensor image has a negative value, every tensor
    // image of that split is treated as [-1, 1] by its collate function.
    return negative;
}

// One checked image as a float tensor in [-1, 1], resized to cover `height` x
// `width` and centre-cropped to it.
object to_pixels(Call& c, handle image, bool negative, long long height, long long width) {
    object torch = c.g("torch");
    object pixels;
    // Tensors are detached and moved to CPU float32, so collating never builds a graph or mixes
    // devices.
    if (instance_of(image, get_attr(torch, "Tensor"))) {
        pixels = get_attr(get_attr(image, "detach")(), "to")("cpu", get_attr(torch, "float32"));
        // When the split is in [0, 1], this maps the values by x·2−1. For example, 0 becomes −1,
        // 0.5 becomes 0 and 1 stays 1.
        if (!negative) pixels = get_attr(get_attr(pixels, "mul")(2.0), "sub")(1.0);
    } else {
        // Converting to RGB expands grayscale and drops alpha, so the array is always height ×
        // width × 3 of uint8.
        object array = get_attr(c.g("numpy"), "array")(get_attr(image, "convert")("RGB"));
        // The array is permuted from HWC to the CHW layout that the tensor path already has.
        pixels = get_attr(get_attr(torch, "from_numpy")(array), "permute")(2, 0, 1);
        // Dividing by 127.5 and subtracting 1 maps 0 to −1 and 255 to 1.
        pixels = get_attr(get_attr(get_attr(pixels, "float")(), "div")(127.5), "sub")(1.0);
    }
    object shape = get_attr(pixels, "shape");
    // Dimensions 1 and 2 are height and width, because channels come first.
    long long h = to_ll(shape[1]), w = to_ll(shape[2]);
    if (h != height || w != width) {
        // The larger of the two ratios makes the resized image cover the target in both
        // directions. For example, a 300×400 image aimed at 512×512 gets the ratios 1.707 and
        // 1.28, so the scale is 1.707.
        double scale = std::max((double)height / (double)h, (double)width / (double)w);
        // Rounding (400·1.707+0.5 → 683) can land a pixel short of the target, so each side is
        // floored at the target size. In the example, the result is 512×683.
        long long nh = std::max(height, (long long)(h * scale + 0.5)), nw = std::max(width, (long long)(w * scale + 0.5));
        object interpolate = get_attr(get_attr(get_attr(torch, "nn"), "functional"), "interpolate");
        // `interpolate` needs a batch dimension, so one is added and then taken off again with
        // index 0.
        pixels = get_item(interpolate(get_attr(pixels, "unsqueeze")(0), "size"_a = nb::make_tuple(nh, nw),
                                      "mode"_a = "bilinear", "align_corners"_a = false, "antialias"_a = true),
                          nb::int_(0));
        // Integer division centres the crop. In the example, left = (683−512)/2 = 85; an odd
        // excess leaves the extra column on the right.
        long long top = (nh - height) / 2, left = (nw - width) / 2;
        pixels = get_item(pixels, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                 nb::slice(nb::int_(top), nb::int_(top + height), nb::none()),
                                                 nb::slice(nb::int_(left), nb::int_(left + width), nb::none())));
        // Clamping keeps resampled values inside the [-1, 1] range that the unresized images were
        // already checked to have.
        pixels = get_attr(pixels, "clamp")(-1.0, 1.0);
    }
    // Every result is 3 × height × width, which is what `torch.stack` in the collate function
    // needs.
    return pixels;
}

// The loader's collate function: (pixels [B, 3, height, width] in [-1, 1], captions).
object make_collate(handle size, bool negative) {
    // `size` is the (height, width) pair from `default_size`, in pixels.
    long long height = to_ll(get_item(size, nb::int_(0))), width = to_ll(get_item(size, nb::int_(1)));
    // The closure captures the split's flag and the size by value, so the training and validation
    // loaders each collate with their own flag.
    return make_function(
        "collate", "TextToImageFinetuner.finetune.<locals>.collate", "examples",
        [negative, height, width](Call& c) -> object {
            nb::list images, captions;
            for (handle example : c["examples"]) {
                std::string problem;
                // The examples were checked up front, but they are split again here because the
                // loader hands the collate function raw dataset items.
                auto [image, caption] = split_example(c, example, problem, "an example");
                if (!problem.empty()) refuse(problem);
                images.append(to_pixels(c, image, negative, height, width));
                captions.append(caption);
            }
            // The captions stay a plain list of strings for `encode_prompt`; only the pixels are
            // stacked.
            return nb::make_tuple(get_attr(c.g("torch"), "stack")(images), captions);
        },
        handle(g_module_dict));
}

// The dataset behind one of the run's loaders; None when the split has none.
object split_dataset(handle config, const char* loader_name, const char* split) {
    object loader;
    try {
        // The run configuration's own loader factory is called only to find the dataset; that
        // loader is discarded.
        loader = get_attr(config, loader_name)();
    } catch (nb::python_error& e) {
        // Only ValueError is rewritten, chained to the original; any other error propagates
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        // torch refuses to shuffle an empty dataset; say what that means here.
        nb::raise_from(e, PyExc_ValueError, "%s",
                       cat("Cannot finetune on this data: the ", split, " loader could not be made (",
                           handle(e.value()), "). ", kAccepted)
                           .c_str());
    }
    // A missing split gives None. `prepare` refuses it for training and keeps it as "no
    // validation".
    if (is_none(loader)) return nb::none();
    return get_attr(loader, "dataset");
}

// ---------------------------------------------------------------- pipeline

// (height, width) of the pipeline's default generation.
object default_size(handle pipeline, handle denoiser) {
    // The sample size is in latent units, so multiplying by the VAE scale factor gives pixels. For
    // example, 128 × 8 gives 1024.
    object sample = get_attr(pipeline, "default_sample_size", nb::none());
    if (is_none(sample)) sample = get_attr(get_attr(denoiser, "config"), "sample_size");
    object scale = get_attr(pipeline, "vae_scale_factor");
    object h = sample, w = sample;
    // The sample size may be one number for a square output or a (height, width) pair.
    if (PyTuple_Check(sample.ptr()) || PyList_Check(sample.ptr())) {
        h = get_item(sample, nb::int_(0));
        w = get_item(sample, nb::int_(1));
    }
    return nb::make_tuple(nb::int_(to_ll(h) * to_ll(scale)), nb::int_(to_ll(w) * to_ll(scale)));
}

// The `training` flags of every module of the pipeline's components, to put back exactly.
std::vector<recovery::ModuleModes> record_modes(Call& c, handle pipeline) {
    std::vector<recovery::ModuleModes> modes;
    object module_cls = get_attr(get_attr(c.g("torch"), "nn"), "Module");
    // Only components that are torch modules have `training` flags. Tokenizers and schedulers are
    // skipped.
    for (auto [name, component] : nb::borrow<nb::dict>(get_attr(pipeline, "components")))
        if (instance_of(component, module_cls)) modes.emplace_back(component);
    return modes;
}

// ================================================================ DenoiserTL

object tl_init(Call& c) {
    handle self = c.self();
    // Hyperparameters are converted and validated before the base initialiser, so a bad value
    // raises before any module state exists.
    object optimizer_name = as_str(c["optimizer_name"], "optimizer_name");
    object learning_rate = as_float(c["learning_rate"], "learning_rate");
    object weight_decay = as_float(c["weight_decay"], "weight_decay");
    object warmup_steps = as_int(c["warmup_steps"], "warmup_steps");
    object recoverer = as_str(c["recoverer"], "recoverer");
    handle pipeline = c["pipeline"];

    // The base initialiser must run before a module is assigned as an attribute; torch refuses
    // submodule assignment on an uninitialised module.
    c.super_attr(KIT_ID("__init__"))();
    // `get_denoiser_attr` returns a pair whose first item is the denoiser, or None when the
    // pipeline has none.
    object denoiser = get_item(get_attr(c.g("utils"), "get_denoiser_attr")(pipeline), nb::int_(0));
    if (is_none(denoiser)) raise(PyExc_ValueError, "Could not find the denoiser in the pipeline.");
    set_attr(self, "pipeline", pipeline);
    // Registered as the module's only submodule: the trainer places it and
    // switches its mode; the VAE and text encoders stay as they are.
    set_attr(self, "denoiser", denoiser);
    set_attr(self, "predictor", c["predictor"]);
    set_attr(self, "training_scheduler", c["training_scheduler"]);
    // `encode` casts the latents to this dtype, so they match what the denoiser runs in.
    set_attr(self, "latent_dtype", c.g("get_dtype")(pipeline));
    set_attr(self, "optimizer_name", optimizer_name);
    set_attr(self, "learning_rate", learning_rate);
    set_attr(self, "weight_decay", weight_decay);
    set_attr(self, "warmup_steps", warmup_steps);
    set_attr(self, "recoverer", recoverer);
    // `logged_step` appends one detached loss per step to these lists.
    set_attr(self, "train_losses", nb::list());
    set_attr(self, "val_losses", nb::list());
    return nb::none();
}

// `get` yields None for a key the configuration lacks, which `encode` uses to tell the VAE
// variants apart.
object config_value(handle config, const char* key) { return get_attr(config, "get")(key); }

object tl_encode(Call& c) {
    handle self = c.self();
    object torch = c.g("torch");
    object pipeline = get_attr(self, "pipeline");
    object vae = get_attr(pipeline, "vae");
    // This is the module's device, where the trainer placed the denoiser. The VAE is not a
    // submodule and may sit elsewhere.
    object device = get_attr(self, "device");
    // No graph is built through the VAE or the text encoders, so neither receives gradients.
    object scope = get_attr(torch, "no_grad")();
    object latents, encodings;
    with(scope, [&](handle) -> object {
        // The VAE's placement from one of its weights: diffusers' `device` and `dtype` walk every module.
        object weight = steal(PyIter_Next(steal(PyObject_GetIter(get_attr(vae, "parameters")().ptr())).ptr()));
        // Pixels follow the VAE's own device and dtype, because the trainer only moves the
        // denoiser.
        object pixels = get_attr(c["pixels"], "to")("device"_a = get_attr(weight, "device"),
                                                    "dtype"_a = get_attr(weight, "dtype"));
        // `return_dict=False` makes `encode` return a tuple whose first item is either the latents
        // or a distribution.
        object encoded = get_item(get_attr(vae, "encode")(pixels, "return_dict"_a = false), nb::int_(0));
        // A KL autoencoder gives a distribution to sample from; a deterministic one the latents.
        latents = instance_of(encoded, get_attr(torch, "Tensor")) ? encoded : get_attr(encoded, "sample")();
        object config = get_attr(vae, "config");
        object scaling = config_value(config, "scaling_factor");
        object mean = config_value(config, "latents_mean"), std = config_value(config, "latents_std");
        // With per-channel statistics, the latents become (latents − mean) · scaling / std,
        // broadcast over a (1, C, 1, 1) view.
        if (!is_none(mean) && !is_none(std)) {
            auto per_channel = [&](handle values) {
                return get_attr(get_attr(torch, "tensor")(values), "view")(1, -1, 1, 1).attr("to")(
                    get_attr(latents, "device"), get_attr(latents, "dtype"));
            };
            latents = steal(PyNumber_Subtract(latents.ptr(), per_channel(mean).ptr()));
            latents = steal(PyNumber_Multiply(latents.ptr(), scaling.ptr()));
            latents = steal(PyNumber_TrueDivide(latents.ptr(), per_channel(std).ptr()));
        } else {
            // Otherwise they become (latents − shift) · scaling, with the shift optional. For
            // example, 1.0 with shift 0.2 and scaling 0.5 gives 0.4.
            object shift = config_value(config, "shift_factor");
            if (!is_none(shift)) latents = steal(PyNumber_Subtract(latents.ptr(), shift.ptr()));
            latents = steal(PyNumber_Multiply(latents.ptr(), scaling.ptr()));
        }
        // Normalisation runs in the VAE's dtype. Only the result is moved to the module's device
        // and latent dtype.
        latents = get_attr(latents, "to")("device"_a = device, "dtype"_a = get_attr(self, "latent_dtype"));

        nb::dict settings;
        settings["prompt"] = c["captions"];
        settings["device"] = device;
        settings["num_images_per_prompt"] = 1;
        // With guidance off, no negative-prompt encodings are made, and one encoding is produced
        // per caption.
        settings["do_classifier_free_guidance"] = false;
        object encode_prompt = get_attr(pipeline, "encode_prompt");
        // Only the settings that this pipeline's `encode_prompt` accepts are passed; the rejected
        // ones are dropped.
        auto [accepted, rest] = unpack_pair(c.g("filter_kwargs")(encode_prompt, settings));
        // `encode_prompt` is called with keywords only, and its result is passed on as a tuple for
        // the predictor.
        encodings = c.g("tuple")(call_obj(encode_prompt, nb::tuple(), accepted));
        return nb::none();
    });
    return nb::make_tuple(latents, encodings);
}

object tl_compute_loss(Call& c) {
    handle self = c.self();
    object torch = c.g("torch");
    // The batch is the collate function's (pixels, captions) pair.
    auto [pixels, captions] = unpack_pair(c["batch"]);
    // `encode` is looked up on the instance, so an overriding subclass's encoding is used.
    auto [latents, encodings] = unpack_pair(call_method(KIT_ID("encode"), {self, pixels, captions}));
    object scheduler = get_attr(self, "training_scheduler");
    // The noise takes the latents' shape, dtype and device.
    object noise = get_attr(torch, "randn_like")(latents);
    // One timestep is drawn per example, since the count is the batch dimension of the latents.
    object timesteps = c.g("sample_timesteps")(scheduler, get_attr(latents, "shape")[0], get_attr(latents, "device"));
    object noisy = c.g("add_noise")(scheduler, latents, noise, timesteps);
    object prediction = get_attr(self, "predictor")(get_attr(self, "pipeline"), noisy, encodings, timesteps);
    // The target depends on the scheduler's prediction type, which `_training_scheduler` has
    // already limited to the three known ones.
    object target = c.g("get_target")(scheduler, latents, noise, timesteps);
    // Both sides are cast to float32, so the loss is computed in full precision even when the
    // denoiser runs in half precision.
    return get_attr(get_attr(get_attr(torch, "nn"), "functional"), "mse_loss")(get_attr(prediction, "float")(),
                                                                               get_attr(target, "float")());
}

// Training and validation steps share this; only the metric name and the list that collects the
// losses differ.
object logged_step(Call& c, const char* metric, const char* losses) {
    handle self = c.self();
    object loss = call_method(KIT_ID("compute_loss"), {self, c["batch"]});
    // The batch size is the number of captions. Lightning cannot infer it from a (tensor, list)
    // batch, and it needs it to weight a smaller last batch correctly in epoch means.
    object batch_size = nb::int_(length(get_item(c["batch"], nb::int_(1))));
    get_attr(self, "log")(metric, loss, "prog_bar"_a = true, "batch_size"_a = batch_size);
    // The loss is detached so the list holds no autograd graph across steps.
    get_attr(get_attr(self, losses), "append")(get_attr(loss, "detach")());
    return loss;
}

object tl_training_step(Call& c) { return logged_step(c, "train_loss", "train_losses"); }

object tl_validation_step(Call& c) { return logged_step(c, "validation_loss", "val_losses"); }

object tl_on_train_epoch_end(Call& c) { return recovery::log_train_epoch(c); }

object tl_on_validation_epoch_end(Call& c) { return recovery::log_validation_epoch(c, "before training"); }

// Lightning accepts a ([optimizers], [schedulers]) pair; the scheduler list stays empty without
// warm-up.
object tl_configure_optimizers(Call& c) {
    handle self = c.self();
    object optimizer = recovery::make_optimizer(c, self);
    nb::list optimizers, schedulers;
    optimizers.append(optimizer);
    object warmup = get_attr(self, "warmup_steps");
    if (to_ll(warmup) > 0) schedulers.append(recovery::warmup_scheduler(c, optimizer, warmup));
    return nb::make_tuple(optimizers, schedulers);
}

// ================================================================ TextToImageFinetuner

object get_hyperparameters(Call& c) {
    // CUDA availability only picks the default optimiser; an override can still choose any of the
    // three.
    bool cuda = truthy(get_attr(get_attr(c.g("torch"), "cuda"), "is_available")());
    nb::dict defaults;
    defaults["training_batch_size"] = 1;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1;
    defaults["validate_every_n_epoch"] = 1.0;
    defaults["learning_rate"] = 1e-4;
    defaults["weight_decay"] = 0.01;
    defaults["optimizer"] = cuda ? "AdamW8bit" : "AdamW";
    defaults["warmup_steps"] = 0;
    // Overrides from keyword arguments replace these defaults before they are split into string
    // and numeric defaults.
    get_attr(defaults, "update")(c.varkw());
    auto [strings, numbers] = unpack_pair(c.g("split_defaults")(defaults));

    object integer = c.g("UniformIntegerHyperparameter");
    object real = c.g("UniformFloatHyperparameter");
    auto number = [&](const char* name) { return get_item(numbers, name); };
    nb::list out;
    out.append(integer("training_batch_size", "lower"_a = 1, "upper"_a = 4096,
                       "default_value"_a = number("training_batch_size"),
                       "meta"_a = desc("Number of image-caption pairs in each training batch.")));
    out.append(integer("gradient_accumulation_steps", "lower"_a = 1, "upper"_a = 1024,
                       "default_value"_a = number("gradient_accumulation_steps"),
                       "meta"_a = desc("Number of batches processed to estimate each gradient step.")));
    // A lower bound of zero allows a run with no training epochs.
    out.append(integer("num_epochs", "lower"_a = 0, "upper"_a = 4096, "default_value"_a = number("num_epochs"),
                       "meta"_a = desc("Number of epochs for finetuning.")));
    out.append(real("validate_every_n_epoch", "lower"_a = 0.0, "upper"_a = 4096.0,
                    "default_value"_a = number("validate_every_n_epoch"),
                    "meta"_a = desc("Number of epochs between each round of validation. If the value is between 0 "
                                    "and 1, validation will be performed multiple times per epoch, e.g. 1/8 will "
                                    "result in 8 validations per epoch.")));
    out.append(real("learning_rate", "lower"_a = 0.0, "upper"_a = 1.0, "default_value"_a = number("learning_rate"),
                    "meta"_a = desc("Learning rate for finetuning.")));
    out.append(real("weight_decay", "lower"_a = 0.0, "upper"_a = 1.0, "default_value"_a = number("weight_decay"),
                    "meta"_a = desc("Weight decay of the optimizer.")));
    out.append(c.g("CategoricalHyperparameter")("optimizer", "choices"_a = str_list({"AdamW8bit", "AdamW", "Adam"}),
                                                "default_value"_a = get_item(strings, "optimizer"),
                                                "meta"_a = desc("Which optimizer to use for finetuning.")));
    out.append(integer("warmup_steps", "lower"_a = 0, "upper"_a = 16384, "default_value"_a = number("warmup_steps"),
                       "meta"_a = desc("Number of warmup steps for the learning rate scheduler.")));
    return out;
}

object training_scheduler(Call& c) {
    // The scheduler is borrowed into an owned object because it may be replaced by a rebuilt copy
    // below.
    object scheduler = nb::borrow(c["scheduler"]);
    object config = get_attr(scheduler, "config");
    // A scheduler built in code has no "_class_name" in its configuration
    // (loading puts it there); its class name stands in for it.
    if (!contains(config, nb::str("_class_name"))) {
        // The configuration is copied into a fresh dict, so the pipeline's scheduler configuration
        // is not mutated.
        nb::dict named = nb::borrow<nb::dict>(c.g("dict")(config));
        named["_class_name"] = class_name(scheduler);
        // Every value as it stands: none falls back to a default in the copy.
        if (contains(named, nb::str("_use_default_values"))) PyDict_DelItemString(named.ptr(), "_use_default_values");
        // Rebuilt from the same class as the given scheduler, from the completed configuration.
        scheduler = get_attr(nb::borrow((PyObject*)Py_TYPE(scheduler.ptr())), "from_config")(named);
    }
    object kind = c.g("get_prediction_type")(scheduler);
    bool known = false;
    // Any other prediction type, for example "sample", is refused with the original scheduler's
    // class name.
    for (const char* k : {"epsilon", "v_prediction", "flow_prediction"}) known = known || compare(kind, nb::str(k), Py_EQ);
    if (!known)
        raise(PyExc_ValueError, cat("Cannot finetune with the scheduler ", class_name(c["scheduler"]),
                                    ": its prediction type '", kind, "' has no training target."));
    return c.g("get_training_scheduler")(scheduler);
}

// What training needs from the pipeline and the data, all checked before
// anything changes.
struct Prepared {
    // `size` is the pixel (height, width), and the datasets are the run's own; the validation
    // dataset may be None.
    object denoiser, predictor, scheduler, size, train_ds, val_ds;
    // Per-split flags tell each collate function whether tensor images are already in [-1, 1].
    bool train_negative = false, val_negative = false;
};

// The pipeline checks come before the data checks, and the scheduler is looked up through `cls`,
// so a subclass's `_training_scheduler` applies.
Prepared prepare(Call& c, handle cls, handle pipeline, handle config) {
    Prepared p;
    p.denoiser = get_item(get_attr(c.g("utils"), "get_denoiser_attr")(pipeline), nb::int_(0));
    if (is_none(p.denoiser)) raise(PyExc_ValueError, "Could not find the denoiser in the pipeline.");
    p.predictor = c.g("get_batch_predictors_fn")(pipeline);
    p.scheduler = get_attr(cls, "_training_scheduler")(get_attr(pipeline, "scheduler"));
    p.size = default_size(pipeline, p.denoiser);
    p.train_ds = split_dataset(config, "train_dataloader", "training");
    if (is_none(p.train_ds)) refuse("the run has no training data");
    p.val_ds = split_dataset(config, "val_dataloader", "validation");
    // Every example is read to check it: once per view of the run's
    // configuration (the driver checks, then finetunes, through one view), as
    // long as the view hands out the same datasets.
    object checked = get_attr(config, "_checked_data", nb::none());
    // The cache is reused only when both datasets are the same objects; a view whose loaders
    // return new datasets is checked again.
    if (!is_none(checked) && get_item(checked, nb::int_(0)).is(p.train_ds) &&
        get_item(checked, nb::int_(1)).is(p.val_ds)) {
        p.train_negative = truthy(get_item(checked, nb::int_(2)));
        p.val_negative = truthy(get_item(checked, nb::int_(3)));
        return p;
    }
    p.train_negative = check_dataset(c, p.train_ds, "training");
    // Without a validation split, the flag stays false and nothing is checked.
    p.val_negative = !is_none(p.val_ds) && check_dataset(c, p.val_ds, "validation");
    // The datasets and flags are cached on the configuration view for the next call through it.
    set_attr(config, "_checked_data",
             nb::make_tuple(p.train_ds, p.val_ds, nb::bool_(p.train_negative), nb::bool_(p.val_negative)));
    return p;
}

object check_data(Call& c) {
    // This runs the same checks as `finetune`, so a later `finetune` through the same view skips
    // re-reading the data.
    prepare(c, c.self(), c["pipeline"], c["klast_config"]);
    return nb::none();
}

object finetune(Call& c) {
    object seed = as_int(c["seed"], "seed");
    object recoverer = as_str(c["recoverer"], "recoverer");
    handle pipeline = c["pipeline"];
    handle config = c["klast_config"];

    // Whatever can refuse runs first: the pipeline is untouched until the trainer fits.
    Prepared p = prepare(c, c.self(), pipeline, config);
    object denoiser = p.denoiser;

    object dtype = c.g("get_dtype")(pipeline);
    object device = c.g("get_device")(pipeline);
    // The generator drives the training loader's shuffling, and `fit_seed` is drawn from it. For a
    // given seed, the batch order and the global seeding are repeatable.
    object generator = recovery::new_generator(c, seed);
    object fit_seed = recovery::draw_seed(c, generator);
    object batch_size = get_item(config, "training_batch_size");
    object loader_cls = c.g("DataLoader");
    object train_loader = loader_cls(p.train_ds, "batch_size"_a = batch_size, "shuffle"_a = true,
                                     "generator"_a = generator, "collate_fn"_a = make_collate(p.size, p.train_negative));
    // Validation batches are not shuffled and need no generator.
    object val_loader = is_none(p.val_ds) ? nb::none()
                                          : loader_cls(p.val_ds, "batch_size"_a = batch_size, "shuffle"_a = false,
                                                       "collate_fn"_a = make_collate(p.size, p.val_negative));

    object module = c.g("DenoiserTL")(pipeline, p.predictor, p.scheduler, get_item(config, "optimizer"),
                                      get_item(config, "learning_rate"), get_item(config, "weight_decay"),
                                      get_item(config, "warmup_steps"), recoverer);
    nb::list callbacks;
    // tqdm's bar: Lightning's default (rich, where installed) renders from a
    // thread of its own that competes with every training step.
    callbacks.append(c.g("TQDMProgressBar")());
    // Early stopping is added only when there are validation losses to watch.
    if (!is_none(val_loader)) callbacks.append(recovery::early_stopping(c));
    // A fractional `validate_every_n_epoch` becomes an in-epoch interval. For example, 1/8 means
    // eight validations per epoch.
    auto [check_every, interval] = recovery::validation_cadence(c, get_item(config, "validate_every_n_epoch"));
    // With inference mode off, Lightning validates under `no_grad`. No logger and no checkpointing
    // means nothing is written to disk, and the sanity check is skipped, so validation starts only
    // after training does. Gradients are clipped to a total norm of 1.0.
    object trainer = get_attr(c.g("pl"), "Trainer")(
        "callbacks"_a = callbacks, "max_epochs"_a = get_item(config, "num_epochs"), "inference_mode"_a = false,
        "precision"_a = recovery::precision_for(c, dtype),
        "accumulate_grad_batches"_a = get_item(config, "gradient_accumulation_steps"), "gradient_clip_val"_a = 1.0,
        "gradient_clip_algorithm"_a = "norm", "check_val_every_n_epoch"_a = check_every,
        "val_check_interval"_a = interval, "logger"_a = false, "enable_checkpointing"_a = false,
        "num_sanity_val_steps"_a = 0, "accelerator"_a = recovery::accelerator_for(c, pipeline));

    // Modes and random states are captured before `fit` changes them, and `restore` puts back
    // exactly these.
    auto modes = record_modes(c, pipeline);
    object rng_states = c.g("_collect_rng_states")();
    auto restore = [&]() {
        for (const auto& m : modes) m.restore();
        // The whole pipeline goes back to its recorded device, since the trainer may have moved
        // the denoiser.
        get_attr(pipeline, "to")(device);
        c.g("_set_rng_states")(rng_states);
    };
    auto fit = [&]() -> object {
        // The denoiser trains in training mode; the encoders stay out of
        // training: no dropout, no statistics updates.
        object module_cls = get_attr(get_attr(c.g("torch"), "nn"), "Module");
        for (auto [name, component] : nb::borrow<nb::dict>(get_attr(pipeline, "components")))
            if (instance_of(component, module_cls)) get_attr(component, component.is(denoiser) ? "train" : "eval")();
        // `seed_everything` changes the global random state, which is why `restore` resets it.
        c.g("seed_everything")(fit_seed);
        get_attr(trainer, "fit")(module, "train_dataloaders"_a = train_loader, "val_dataloaders"_a = val_loader);
        return nb::none();
    };
    // Modes, device and random state come back on every exit, Ctrl-C included.
    recovery::keep_keyboard_interrupt(trainer, [&]() { return try_finally(fit, restore); }, [] {});
    // The same pipeline object is returned, with its trainable parameters updated in place.
    return nb::borrow(pipeline);
}

}  // namespace

NB_MODULE(denoiser_trainer, m) {
    Module mod(m);
    // The namespace is stored before any class is built, so collate functions made later can
    // resolve `torch` and `Mapping`.
    g_module_dict = mod.dict().ptr();
    // Every imported name goes into the module namespace, where the `c.g` lookups find them.
    mod.from("collections.abc", {"Mapping"})
        .import("numpy")
        .from("PIL", {"Image"})
        .from("typing", {"Any", "Callable"})
        .import("torch")
        .from("torch.utils.data", {"DataLoader"})
        .import("pytorch_lightning", "pl")
        .from("pytorch_lightning.callbacks", {"EarlyStopping", "TQDMProgressBar"})
        .from("pytorch_lightning", {"seed_everything"})
        .from("pytorch_lightning.utilities.seed", {"_collect_rng_states", "_set_rng_states"})
        .from("diffusers.optimization", {"get_scheduler"})
        .from("ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter", "UniformIntegerHyperparameter"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.utils", {"get_device", "get_device_type"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners", {"VeltaFinetuner"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers", {"utils"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.batch_predictors",
              {"get_batch_predictors_fn"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.noise_table_access",
              {"add_noise", "get_prediction_type", "get_target", "get_training_scheduler", "sample_timesteps"})
        .from("velta_zil.algorithms.global_utils.recovery.utils",
              {"filter_kwargs", "get_dtype", "get_trainable_parameters", "split_defaults"});
    // bitsandbytes is optional: without it "AdamW8bit" falls back to torch's AdamW.
    try {
        mod.from("bitsandbytes.optim", {"AdamW8bit"});
    } catch (nb::python_error& e) {
        // Only a failed import is tolerated; any other error from importing bitsandbytes
        // propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        mod.attr("AdamW8bit", nb::none());
    }

    {
        // The finetuner's methods are classmethods and one static method; the class itself is
        // never instantiated here.
        ClassDef cls(mod, "TextToImageFinetuner", {mod.get("VeltaFinetuner")}, "Finetuner for text-to-image models.");
        cls.def_classmethod("get_hyperparameters", "cls, **override_defaults", get_hyperparameters,
                            "The finetuner's eight hyperparameters, defaults updated with the overrides.")
            .def_classmethod("finetune",
                             "cls, pipeline: Any, klast_config: KlastConfigPrefixWrapper, seed: int, recoverer: str",
                             finetune,
                             "Train the pipeline's trainable parameters with the denoising objective on the run's "
                             "image-caption data; returns the pipeline on the device, and in the modes, it started "
                             "with.",
                             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
            .def_classmethod("check_data", "cls, pipeline: Any, klast_config: KlastConfigPrefixWrapper", check_data,
                             "Refuse, before anything changes, a pipeline or data the finetuner cannot train on.",
                             {{"Any", mod.get("Any")},
                              {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
            .def_static("_training_scheduler", "scheduler", training_scheduler,
                        "The scheduler to train with for the pipeline's scheduler; refuses one without a training "
                        "target.");
        cls.build();
    }
    {
        // Lightning drives these methods. `training_step` and `validation_step` go through
        // `compute_loss`, which calls `encode`.
        ClassDef cls(mod, "DenoiserTL", {get_attr(mod.get("pl"), "LightningModule")},
                     "A text-to-image pipeline's denoiser in LightningModule format, trained with the denoising "
                     "objective.");
        cls.def("__init__",
                "self, pipeline: Any, predictor: Callable, training_scheduler: Any, optimizer_name: str, "
                "learning_rate: float, weight_decay: float, warmup_steps: int, recoverer: str",
                tl_init, nullptr, {{"Any", mod.get("Any")}, {"Callable", mod.get("Callable")}})
            .def("encode", "self, pixels, captions", tl_encode,
                 "Latents of the images and the pipeline's prompt encodings of the captions, without gradients.")
            .def("compute_loss", "self, batch", tl_compute_loss,
                 "Mean squared error of the denoiser's prediction on the noised latents against the scheduler's "
                 "target.")
            .def("training_step", "self, batch, batch_idx", tl_training_step, "The loss of one training batch.")
            .def("validation_step", "self, batch, batch_idx", tl_validation_step, "The loss of one validation batch.")
            .def("on_train_epoch_end", "self", tl_on_train_epoch_end, "Log the epoch's mean training loss.")
            .def("on_validation_epoch_end", "self", tl_on_validation_epoch_end,
                 "Log the mean validation loss, outside sanity checking.")
            .def("configure_optimizers", "self", tl_configure_optimizers,
                 "The optimiser and, with warm-up steps, its warm-up scheduler.");
        cls.build();
    }
}
