// The denoiser prediction on a training batch, per pipeline family: each
// predictor calls the pipeline's `unet` or `transformer` the way that family
// expects (packing and unpacking the latents where it needs it) and returns
// the prediction laid out like the noisy latents. The denoiser is called
// through its call operator, so hooks and wrappers on it take effect.
#include "zilkit.hpp"

#include <nanobind/stl/string.h>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// `a, b, ... = seq` with the interpreter's errors for another count.
std::vector<object> unpack(handle seq, Py_ssize_t n) {
    // Iterates the way Python's tuple unpacking does: it pulls at most n + 1 items, since only the
    // extra one shows there are too many; with n = 2 and three items, the third arrives while out
    // already holds two, and the call raises.
    object it = steal(PyObject_GetIter(seq.ptr()));
    std::vector<object> out;
    for (;;) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on error; only a pending error is
            // re-raised, and a plain end leaves the loop.
            if (PyErr_Occurred()) rethrow();
            break;
        }
        if ((Py_ssize_t)out.size() == n) {
            // The surplus item is a new reference that no object owns yet, so it is released
            // before raising.
            Py_DECREF(item);
            raise(PyExc_ValueError, cat("too many values to unpack (expected ", (long long)n, ")"));
        }
        out.push_back(steal(item));
    }
    // A short sequence gets the interpreter's message with both counts: one item for n = 2 gives
    // "expected 2, got 1".
    if ((Py_ssize_t)out.size() < n)
        raise(PyExc_ValueError,
              cat("not enough values to unpack (expected ", (long long)n, ", got ", (long long)out.size(), ")"));
    return out;
}

// Takes index 0 of the denoiser's output, which is the tuple's first element where
// return_dict=False is passed; predict_sd and predict_sana index whatever the denoiser returns by
// default.
object first(handle output) { return steal(PySequence_GetItem(output.ptr(), 0)); }

object size_of(handle tensor, int dim) { return get_attr(tensor, "shape")[dim]; }

object mul(handle a, handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Looks each predicate and predictor up by name in the module's globals at call time and returns
// the predictor of the first predicate that holds. The table's order therefore decides a pipeline
// that more than one predicate accepts.
object get_batch_predictors_fn(Call& c) {
    handle pipeline = c["pipeline"];
    static const char* const checks[][2] = {
        {"is_sd_pipeline", "_batch_predictors_stable_diffusion"},
        {"is_sdxl_pipeline", "_batch_predictors_stable_diffusion_xl"},
        {"is_sana_pipeline", "_batch_predictors_sana"},
        {"is_flux_pipeline", "_batch_predictors_flux"},
    };
    for (auto& check : checks)
        if (truthy(c.g(check[0])(pipeline))) return c.g(check[1]);
    raise(PyExc_ValueError, cat("Unknown pipeline: ", get_attr(get_attr(pipeline, "__class__"), "__name__")));
}

// encoder_hidden_states must hold exactly two items, and only the first reaches the UNet; any
// other count raises ValueError.
object predict_sd(Call& c) {
    handle pipeline = c["pipeline"];
    auto items = unpack(c["encoder_hidden_states"], 2);
    object output = get_attr(pipeline, "unet")(c["noisy_latents"], "encoder_hidden_states"_a = items[0],
                                               "timestep"_a = c["timesteps"]);
    return first(output);
}

object predict_sdxl(Call& c) {
    handle pipeline = c["pipeline"];
    handle latents = c["noisy_latents"];
    auto items = unpack(c["encoder_hidden_states"], 4);
    // Of the four items only the first and third are used.
    object prompt_embeds = items[0], pooled = items[2];
    object scale = get_attr(pipeline, "vae_scale_factor");
    // Latent height and width times the VAE scale factor give the image size: a 128 x 128 latent
    // with factor 8 gives (1024, 1024), used as both original and target size with a (0, 0) crop.
    object height = mul(size_of(latents, 2), scale);
    object width = mul(size_of(latents, 3), scale);
    object projection_dim = get_attr(get_attr(get_attr(pipeline, "text_encoder_2"), "config"), "projection_dim");
    object size = nb::make_tuple(height, width);
    object time_ids = get_attr(pipeline, "_get_add_time_ids")(
        "original_size"_a = size, "crops_coords_top_left"_a = nb::make_tuple(0, 0), "target_size"_a = size,
        "dtype"_a = get_attr(prompt_embeds, "dtype"), "text_encoder_projection_dim"_a = projection_dim);
    // The time ids are built for one sample, then moved to the latents' device and repeated along
    // the batch dimension, so a batch of 4 gets four identical rows.
    time_ids = get_attr(time_ids, "to")("device"_a = get_attr(latents, "device"));
    time_ids = get_attr(time_ids, "repeat")(size_of(latents, 0), 1);
    nb::dict added;
    added["text_embeds"] = pooled;
    added["time_ids"] = time_ids;
    object output = get_attr(pipeline, "unet")(latents, c["timesteps"], "encoder_hidden_states"_a = prompt_embeds,
                                               "added_cond_kwargs"_a = added, "return_dict"_a = false);
    return first(output);
}

object predict_sana(Call& c) {
    handle pipeline = c["pipeline"];
    // Items 0 and 1 go in as encoder_hidden_states and encoder_attention_mask; items 2 and 3 are
    // not used.
    auto items = unpack(c["encoder_hidden_states"], 4);
    object output = get_attr(pipeline, "transformer")(c["noisy_latents"], "encoder_hidden_states"_a = items[0],
                                                      "encoder_attention_mask"_a = items[1],
                                                      "timestep"_a = c["timesteps"]);
    return first(output);
}

object predict_flux(Call& c) {
    handle pipeline = c["pipeline"];
    handle latents = c["noisy_latents"];
    // The three items are, in order, the encoder_hidden_states, pooled_projections and txt_ids of
    // the transformer call below.
    auto items = unpack(c["encoder_hidden_states"], 3);
    object shape = get_attr(latents, "shape");
    object b = shape[0], ch = shape[1], h = shape[2], w = shape[3];
    object two = nb::int_(2);
    object device = get_attr(latents, "device");
    // Image ids are made for an h//2 by w//2 grid, for example 64 x 64 for a 128 x 128 latent, to
    // go with the latents that _pack_latents packs from the full (b, ch, h, w) shape.
    object img_ids = get_attr(pipeline, "_prepare_latent_image_ids")(
        b, steal(PyNumber_FloorDivide(h.ptr(), two.ptr())), steal(PyNumber_FloorDivide(w.ptr(), two.ptr())), device,
        get_attr(latents, "dtype"));
    object packed = get_attr(pipeline, "_pack_latents")(latents, "batch_size"_a = b, "num_channels_latents"_a = ch,
                                                        "height"_a = h, "width"_a = w);
    object transformer = get_attr(pipeline, "transformer");
    object guidance = nb::none();
    // The guidance tensor is built only when the transformer's config enables guidance embeddings,
    // and None is passed otherwise; the one-element tensor is expanded to b entries.
    if (truthy(get_attr(get_attr(transformer, "config"), "guidance_embeds"))) {
        object torch = c.g("torch");
        object one = get_attr(torch, "tensor")(nb::make_tuple(3.5), "device"_a = device);
        guidance = get_attr(one, "expand")(b);
    }
    // True division, so integer timesteps become floats: 250 becomes 0.25.
    object timestep = steal(PyNumber_TrueDivide(c["timesteps"].ptr(), nb::int_(1000).ptr()));
    object prediction = first(transformer("hidden_states"_a = packed, "timestep"_a = timestep, "guidance"_a = guidance,
                                          "pooled_projections"_a = items[1], "encoder_hidden_states"_a = items[0],
                                          "txt_ids"_a = items[2], "img_ids"_a = img_ids, "return_dict"_a = false));
    // The factor is 2 to the power of the VAE's block count minus one, so 4 entries in
    // block_out_channels give 8. The height and width passed on are the latent sizes times that
    // factor, so h = 128 becomes 1024, with the same factor given as vae_scale_factor.
    Py_ssize_t blocks = length(get_attr(get_attr(get_attr(pipeline, "vae"), "config"), "block_out_channels"));
    long long factor = 1LL << (blocks - 1);
    object scale = nb::int_(factor);
    object height = nb::int_(to_ll(h) * factor);
    object width = nb::int_(to_ll(w) * factor);
    return get_attr(pipeline, "_unpack_latents")(prediction, "height"_a = height, "width"_a = width,
                                                 "vae_scale_factor"_a = scale);
}

}  // namespace

NB_MODULE(batch_predictors, m) {
    Module mod(m);
    mod.from("typing", {"Any", "Callable"})
        .import("torch")
        .from("velta.engine.model_checks", {"is_flux_pipeline", "is_sana_pipeline", "is_sd_pipeline", "is_sdxl_pipeline"});
    Names types = {{"Any", mod.get("Any")}, {"Callable", mod.get("Callable")}, {"torch", mod.get("torch")}};
    const char* sig =
        "pipeline: Any, noisy_latents: torch.Tensor, encoder_hidden_states: torch.Tensor, timesteps: torch.Tensor";
    mod.def("get_batch_predictors_fn", "pipeline: Any", get_batch_predictors_fn,
            "The batch predictor of the pipeline's family (Stable Diffusion, SDXL, Sana or Flux).", types)
        .def("_batch_predictors_stable_diffusion", sig, predict_sd, "The Stable Diffusion UNet's prediction.", types)
        .def("_batch_predictors_stable_diffusion_xl", sig, predict_sdxl, "The SDXL UNet's prediction.", types)
        .def("_batch_predictors_sana", sig, predict_sana, "The Sana transformer's prediction.", types)
        .def("_batch_predictors_flux", sig, predict_flux,
             "The Flux transformer's prediction, unpacked to the layout of the noisy latents.", types);
    // Signatures are given as text without return types, so each return annotation is written into
    // __annotations__ after def: Callable for the selector and torch.Tensor for the four
    // predictors.
    object tensor = get_attr(mod.get("torch"), "Tensor");
    auto returns = [&](const char* fn, handle annotation) {
        object annotations = get_attr(mod.get(fn), "__annotations__");
        if (PyDict_SetItemString(annotations.ptr(), "return", annotation.ptr()) != 0) rethrow();
    };
    returns("get_batch_predictors_fn", mod.get("Callable"));
    for (const char* fn : {"_batch_predictors_stable_diffusion", "_batch_predictors_stable_diffusion_xl",
                           "_batch_predictors_sana", "_batch_predictors_flux"})
        returns(fn, tensor);
}
