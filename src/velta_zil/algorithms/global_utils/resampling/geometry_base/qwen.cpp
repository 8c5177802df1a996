// QwenHelper: the resampler's view of the Qwen-Image text-to-image pipeline.
// Like Flux, the transformer takes packed latents (one token per 2x2 patch of
// VAE cells, 16 pixels a side) on a flow-matching scheduler whose shift
// follows the token count; unlike Flux it learns the token grid from
// "img_shapes", and the unpacked VAE latent carries a frame axis of length 1.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Pixels per token along each axis: fixed, the pipeline's own factor is not read.
constexpr long kSpatial = 16;
// The VAE factor the pipeline's unpacking is told; the channel count of a packed token / 4.
constexpr long kVaeFactor = 8;
constexpr long kLatentChannels = 16;

object init(Call& c) {
    c.super_attr(KIT_ID("__init__"))(c["pipe"], c["sampling_mode"], c["valid_sampling_modes"],
                                     "spatial_scaling_factor"_a = kSpatial);
    return nb::none();
}

object get_image_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object sf = geo::attr(self, "spatial_scaling_factor");
    return nb::make_tuple(geo::packed_pixels(geo::attr(self, "h"), s, sf),
                          geo::packed_pixels(geo::attr(self, "w"), s, sf));
}

object get_latent_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object sf = geo::attr(self, "spatial_scaling_factor");
    return nb::make_tuple(geo::packed_tokens(geo::attr(self, "h"), s, sf),
                          geo::packed_tokens(geo::attr(self, "w"), s, sf));
}

object calculate_shift(Call& c) {
    object seq_len = as_int(c["seq_len"], "seq_len");
    return geo::flow_shift(geo::attr(c.self(), "scheduler"), seq_len);
}

object change_scheduler_timesteps(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object scheduler = geo::attr(self, "scheduler");
    if (!instance_of(scheduler, c.g("FlowMatchEulerDiscreteScheduler"))) return nb::none();
    auto [rows, cols] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object seq_len = geo::mul(rows, cols);
    object n = geo::attr(self, "num_steps");
    object sigmas = geo::flow_sigmas(c.g("np"), n);
    object mu = call_method(KIT_ID("_calculate_shift"), {self, seq_len});
    geo::attr(scheduler, "set_timesteps")(n, "device"_a = geo::attr(geo::attr(self, "pipe"), "_execution_device"),
                                          "sigmas"_a = sigmas, "mu"_a = mu);
    return nb::none();
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    handle kwargs = c["kwargs"];
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    object prompt_embeds = get_item(kwargs, "encoder_hidden_states");
    object pipe = geo::attr(self, "pipe");
    object channels = geo::fdiv(geo::attr(geo::attr(geo::attr(pipe, "transformer"), "config"), "in_channels"), geo::num(4));
    // One start latent per image of the call (the Qwen pipeline runs guidance
    // as a second backbone call, never as a doubled batch).
    object batch = geo::call_batch(kwargs, false);
    object latent = geo::attr(pipe, "prepare_latents")(batch, channels, height, width, geo::attr(prompt_embeds, "dtype"),
                                                       geo::attr(pipe, "_execution_device"), c["generator"], nb::none());
    set_attr(self, "latent", latent);
    return nb::none();
}

object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    object s = as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden_states = get_item(kwargs, "hidden_states");
    if (to_ll(step) == 0) kwargs[KIT_ID("hidden_states")] = geo::attr(self, "latent");
    auto [rows, cols] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    nb::list shapes;
    shapes.append(nb::make_tuple(1, rows, cols));
    kwargs[KIT_ID("img_shapes")] = shapes;
    object t = geo::step_timestep(geo::attr(self, "timesteps"), step, geo::dim(hidden_states, 0),
                                  geo::attr(hidden_states, "dtype"));
    kwargs[KIT_ID("timestep")] = geo::tdiv(t, geo::num(1000));
    return kwargs;
}

object scale(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    object s = as_float(c["scale_factor"], "scale_factor");
    object s_next = as_float(c["scale_factor_next"], "scale_factor_next");
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    auto [rows_next, cols_next] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s_next}));
    object bs = geo::dim(latent, 0);
    object pipe = geo::attr(self, "pipe");
    object rows2 = geo::mul(rows_next, geo::num(2));
    object cols2 = geo::mul(cols_next, geo::num(2));
    object grid = geo::attr(pipe, "_unpack_latents")(latent, height, width, kVaeFactor);
    // The frame axis (length 1) is out of the way while the image is resized.
    grid = geo::attr(grid, "squeeze")(2);
    grid = c.g("interpolate")(grid, "size"_a = nb::make_tuple(rows2, cols2),
                              "mode"_a = geo::attr(self, "sampling_mode"));
    grid = geo::attr(grid, "unsqueeze")(2);
    return geo::attr(pipe, "_pack_latents")(grid, bs, kLatentChannels, rows2, cols2);
}

}  // namespace

NB_MODULE(qwen, m) {
    Module mod(m);
    mod.import("numpy", "np")
        .import("torch")
        .from("diffusers", {"FlowMatchEulerDiscreteScheduler"})
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    ClassDef cls(mod, "QwenHelper", {mod.get("PipelineHelper")},
                 "Pipeline adapter for the Qwen-Image text-to-image pipeline: packed latents, the token grid "
                 "handed to the transformer as `img_shapes`, and a flow-matching shift by token count.");
    cls.def("__init__", "self, pipe, sampling_mode, valid_sampling_modes", init)
        .def("generate_first_latent", "self, scale_factor, generator, kwargs", generate_first_latent,
             "Draw the packed start latent of the call at the size of `scale_factor`.")
        .def("overwrite_kwargs", "self, step, scale_factor, kwargs", overwrite_kwargs,
             "Hand the backbone the start latent at step 0, the token grid of the stage and the scheduler's "
             "timestep (in thousandths).")
        .def("scale", "self, latent, scale_factor, scale_factor_next", scale,
             "Resize a packed latent from the grid of `scale_factor` to that of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "self, scale_factor", change_scheduler_timesteps,
             "Reset a flow-matching scheduler's timesteps for the token count of the stage.")
        .def("_get_image_shape", "self, scale_factor", get_image_shape,
             "Pixel height and width of a stage, floored to whole tokens.")
        .def("_get_latent_shape", "self, scale_factor", get_latent_shape, "Token rows and columns of a stage.")
        .def("_calculate_shift", "self, seq_len", calculate_shift,
             "The flow-matching shift for a token count, linear between the configured ends.");
    cls.build();
}
