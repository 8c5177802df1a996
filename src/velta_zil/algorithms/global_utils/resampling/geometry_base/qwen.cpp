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
    geo::init_base(c, geo::num(kSpatial));
    return nb::none();
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    handle kwargs = c["kwargs"];
    // One start latent per image of the call (the Qwen pipeline runs guidance
    // as a second backbone call, never as a doubled batch).
    set_attr(self, "latent", geo::packed_start_latent(c, self, s, kwargs));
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
    kwargs[KIT_ID("timestep")] = geo::packed_timestep(self, step, hidden_states);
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
        .def("change_scheduler_timesteps", "self, scale_factor", geo::flow_timesteps,
             "Reset a flow-matching scheduler's timesteps for the token count of the stage.")
        .def("_get_image_shape", "self, scale_factor", geo::packed_image_shape,
             "Pixel height and width of a stage, floored to whole tokens.")
        .def("_get_latent_shape", "self, scale_factor", geo::packed_latent_shape, "Token rows and columns of a stage.")
        .def("_calculate_shift", "self, seq_len", geo::token_shift,
             "The flow-matching shift for a token count, linear between the configured ends.");
    cls.build();
}
