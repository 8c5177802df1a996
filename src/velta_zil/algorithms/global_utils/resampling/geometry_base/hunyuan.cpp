// HunyuanHelper: the resampler's view of the HunyuanVideo text-to-video
// pipeline. The twin of the Wan text-to-video adapter: 5-D video latents
// resized over rows and columns and a scheduler shift raised by 2 at full
// size; the start latent takes the dtype of the latent the pipeline hands its
// backbone, and the video shape is derived back from the latent shape.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr long kSpatial = 8;

// The configured shift is stored once, so each stage's `set_shift` starts from it and the +2 at
// full size never builds up across stages.
object init(Call& c) {
    geo::init_base(c, geo::num(kSpatial));
    geo::keep_shift(c.self());
    return nb::none();
}

// The latent is built from the raw frame count `f`, not a rounded one. Rows and columns are always
// even.
object get_latent_shape(Call& c) {
    object s = as_float(c["scale_factor"], "scale_factor");
    return geo::video_latent_grid(c.self(), s, false);
}

object get_video_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    // `_get_latent_shape` is called as a method, so a subclass's override feeds this derivation
    // too; a result of any length other than three raises the interpreter's unpacking ValueError.
    auto latent = geo::unpack3(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object tsf = geo::attr(self, "temporal_scaling_factor");
    object sf = geo::attr(self, "spatial_scaling_factor");
    // Latent frames map back to 4k+1 video frames. For example, with f = 83 and a temporal factor
    // of 4, the latent has (83 - 1) // 4 + 1 = 21 frames, which gives (21 - 1) * 4 + 1 = 81 video
    // frames.
    object frames = geo::to_int(geo::add(geo::mul(geo::sub(latent[0], geo::num(1)), tsf), geo::num(1)));
    // Pixel sizes are latent rows and columns times 8. At h = 720 and scale 1.0 the latent has 2 *
    // int(720.0 // 16) = 90 rows, which gives a height of 720.
    return nb::make_tuple(frames, geo::to_int(geo::mul(latent[1], sf)), geo::to_int(geo::mul(latent[2], sf)));
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    handle kwargs = c["kwargs"];
    object hidden_states = get_item(kwargs, "hidden_states");
    // The video shape comes back as (frames, height, width). Below, height and width are passed
    // first and the frame count fifth.
    auto video = geo::unpack3(call_method(KIT_ID("_get_video_shape"), {self, s}));
    object pipe = geo::attr(self, "pipe");
    object channels = geo::attr(geo::attr(geo::attr(pipe, "transformer"), "config"), "in_channels");
    // One video per entry of the batch the pipeline denoises (guidance runs
    // as a second backbone call, never as a doubled batch).
    object batch = geo::dim(hidden_states, 0);
    // The start latent takes the dtype of the backbone's `hidden_states`, not that of the prompt
    // embeddings.
    object latent = geo::attr(pipe, "prepare_latents")(batch, channels, video[1], video[2], video[0],
                                                       geo::attr(hidden_states, "dtype"),
                                                       geo::attr(pipe, "_execution_device"), c["generator"], nb::none());
    set_attr(self, "latent", latent);
    return nb::none();
}

// Step 0 needs `generate_first_latent` to have stored `self.latent` first. At later steps the
// pipeline's own latent is written back unchanged.
object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden = to_ll(step) == 0 ? geo::attr(self, "latent") : get_item(kwargs, "hidden_states");
    // The timestep is expanded to the batch of the latent actually handed over.
    object bs = geo::dim(hidden, 0);
    kwargs[KIT_ID("hidden_states")] = hidden;
    // When `self.timesteps` is None, the `timestep` key is left as the pipeline set it.
    geo::put_timestep(kwargs, self, step, bs, hidden);
    return kwargs;
}

}  // namespace

NB_MODULE(hunyuan, m) {
    Module mod(m);
    mod.import("torch")
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    ClassDef cls(mod, "HunyuanHelper", {mod.get("PipelineHelper")},
                 "Pipeline adapter for the HunyuanVideo text-to-video pipeline: 5-D video latents resized over rows "
                 "and columns, and a scheduler shift raised by 2 at full size.");
    cls.def("__init__", "self, pipe, sampling_mode, valid_sampling_modes", init)
        .def("generate_first_latent", "self, scale_factor, generator, kwargs", generate_first_latent,
             "Draw the start latent of the call at the size of `scale_factor`, in the backbone input's dtype.")
        .def("overwrite_kwargs", "self, step, scale_factor, kwargs", overwrite_kwargs,
             "Hand the backbone the start latent at step 0 and the scheduler's timestep of the step.")
        .def("scale", "self, latent, scale_factor, scale_factor_next", geo::resize_to_stage,
             "Resize a video latent to the latent shape of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "self, scale_factor", geo::shifted_timesteps,
             "Set the shift of the stage (configured below full size, plus 2 at full size) and reset the "
             "timesteps.")
        .def("_get_latent_shape", "self, scale_factor", get_latent_shape,
             "(latent frames, rows, columns) of a latent of the stage.")
        .def("_get_video_shape", "self, scale_factor", get_video_shape,
             "(frames, height, width) of the video a latent of the stage stands for.")
        .attr("latent_cells_per_token", geo::num(geo::kPatchCells));
    cls.build();
}
