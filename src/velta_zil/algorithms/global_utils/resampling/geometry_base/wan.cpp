// WanHelper: the resampler's view of the Wan text-to-video pipeline. Video
// latents are (batch, channels, frames, rows, columns); a stage changes only
// rows and columns. The scheduler's table is rebuilt for every stage with the
// configured shift, plus 2 once the stage runs at full size.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

object init(Call& c) {
    geo::init_base(c, get_attr(c["pipe"], "vae_scale_factor_spatial"));
    geo::keep_shift(c.self());
    return nb::none();
}

object get_latent_shape(Call& c) {
    object s = as_float(c["scale_factor"], "scale_factor");
    // The latent frames of the video the pipeline actually makes, so that the
    // start latent and every resized latent agree also when the frame count
    // asked for is a multiple of the temporal factor.
    return geo::video_latent_grid(c.self(), s, true);
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    auto video = geo::unpack3(call_method(KIT_ID("_get_video_shape"), {self, s}));
    object pipe = geo::attr(self, "pipe");
    object channels = geo::attr(geo::attr(geo::attr(pipe, "transformer"), "config"), "in_channels");
    // One video per entry of the batch the pipeline denoises.
    object batch = geo::call_batch(c["kwargs"], false);
    object latent = geo::attr(pipe, "prepare_latents")(batch, channels, video[1], video[2], video[0],
                                                       geo::attr(c.g("torch"), "float32"),
                                                       geo::attr(pipe, "_execution_device"), c["generator"], nb::none());
    set_attr(self, "latent", latent);
    return nb::none();
}

object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden;
    if (to_ll(step) == 0) {
        object pipe = geo::attr(self, "pipe");
        hidden = geo::attr(geo::attr(self, "latent"), "to")(geo::attr(geo::attr(pipe, "transformer"), "dtype"));
    } else {
        hidden = get_item(kwargs, "hidden_states");
    }
    object n = geo::dim(hidden, 0);
    kwargs[KIT_ID("hidden_states")] = hidden;
    geo::put_timestep(kwargs, self, step, n, hidden);
    return kwargs;
}

}  // namespace

NB_MODULE(wan, m) {
    Module mod(m);
    mod.import("torch")
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    ClassDef cls(mod, "WanHelper", {mod.get("PipelineHelper")},
                 "Pipeline adapter for the Wan text-to-video pipeline: 5-D video latents resized over rows and "
                 "columns, and a scheduler shift raised by 2 at full size.");
    cls.def("__init__", "self, pipe, sampling_mode, valid_sampling_modes", init)
        .def("generate_first_latent", "self, scale_factor, generator, kwargs", generate_first_latent,
             "Draw the float32 start latent of the call at the size of `scale_factor`.")
        .def("overwrite_kwargs", "self, step, scale_factor, kwargs", overwrite_kwargs,
             "Hand the backbone the start latent at step 0 and the scheduler's timestep of the step.")
        .def("scale", "self, latent, scale_factor, scale_factor_next", geo::resize_to_stage,
             "Resize a video latent to the latent shape of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "self, scale_factor", geo::shifted_timesteps,
             "Set the shift of the stage (configured below full size, plus 2 at full size) and reset the "
             "timesteps.")
        .def("_get_video_shape", "self, scale_factor", geo::video_shape,
             "(frames, height, width) of the video a latent of the stage stands for.")
        .def("_get_latent_shape", "self, scale_factor", get_latent_shape,
             "(latent frames, rows, columns) of a latent of the stage.")
        .attr("latent_cells_per_token", geo::num(geo::kPatchCells));
    cls.build();
}
