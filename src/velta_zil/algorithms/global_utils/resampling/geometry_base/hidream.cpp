// HiDreamHelper: the resampler's view of the HiDream text-to-image pipeline.
// Latents are plain 4-D images (not packed); the backbone takes the timestep
// as "timesteps" and, under guidance, the latent twice along the batch. The
// scheduler is reset per stage the way its class wants: UniPC by step count
// alone, flow-matching Euler with sigmas and a shift by token count.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr long kSpatial = 8;

object init(Call& c) {
    handle self = c.self();
    geo::init_base(c, geo::num(kSpatial));
    set_attr(self, "latent_model_input", nb::none());
    return nb::none();
}

object reset(Call& c) {
    call_obj(c.super_attr(KIT_ID("reset")), c.varargs(), c.varkw());
    set_attr(c.self(), "latent_model_input", nb::none());
    return nb::none();
}

// floor(v * s) as an integer: the scaled pixel size, not rounded to a multiple.
object floor_pixels(Call& c, handle v, handle s) {
    return geo::to_int(geo::attr(c.g("math"), "floor")(geo::mul(v, s)));
}

object get_image_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    return nb::make_tuple(floor_pixels(c, geo::attr(self, "h"), s), floor_pixels(c, geo::attr(self, "w"), s));
}

object get_latent_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object unit = geo::mul(geo::num(2), geo::attr(self, "spatial_scaling_factor"));
    auto axis = [&](handle v) {
        return geo::to_int(geo::mul(geo::num(2), geo::fdiv(geo::to_int(geo::mul(v, s)), unit)));
    };
    return nb::make_tuple(axis(geo::attr(self, "h")), axis(geo::attr(self, "w")));
}

object calculate_shift(Call& c) {
    object seq_len = as_int(c["seq_len"], "seq_len");
    // Cells come in 2x2 blocks, one token each.
    object tokens = geo::fdiv(seq_len, geo::num(4));
    return geo::flow_shift(geo::attr(c.self(), "scheduler"), tokens);
}

object change_scheduler_timesteps(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    geo::FlowSchedule plan = geo::flow_schedule(c, self, s);
    object scheduler = geo::attr(self, "scheduler");
    object device = geo::attr(geo::attr(self, "pipe"), "_execution_device");
    if (instance_of(scheduler, c.g("UniPCMultistepScheduler")))
        geo::attr(scheduler, "set_timesteps")(plan.n, "device"_a = device);
    else if (instance_of(scheduler, c.g("FlowMatchEulerDiscreteScheduler")))
        geo::attr(scheduler, "set_timesteps")(plan.n, "device"_a = device, "sigmas"_a = plan.sigmas,
                                              "mu"_a = plan.mu);
    return nb::none();
}

// The pipeline fits every call into its own pixel area (and to whole 2x2
// blocks), so the size it really generates is that of its latent, not the
// call's keywords: the stages are scaled from that.
object read_call_size(Call& c) {
    handle self = c.self();
    object hidden = get_item(c["kwargs"], "hidden_states");
    object sf = geo::attr(self, "spatial_scaling_factor");
    set_attr(self, "h", geo::to_int(geo::mul(geo::dim(hidden, 2), sf)));
    set_attr(self, "w", geo::to_int(geo::mul(geo::dim(hidden, 3), sf)));
    return nb::none();
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    handle kwargs = c["kwargs"];
    object pooled = get_item(kwargs, "pooled_embeds");
    call_method(KIT_ID("_read_call_size"), {self, kwargs});
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    object pipe = geo::attr(self, "pipe");
    object channels = geo::attr(geo::attr(geo::attr(pipe, "transformer"), "config"), "in_channels");
    bool guidance = truthy(geo::attr(pipe, "do_classifier_free_guidance"));
    // One image per entry of the batch the pipeline denoises; under guidance
    // its backbone input holds every entry twice.
    object batch = geo::call_batch(kwargs, guidance);
    object latent = geo::attr(pipe, "prepare_latents")(batch, channels, height, width, geo::attr(pooled, "dtype"),
                                                       geo::attr(pipe, "_execution_device"), c["generator"], nb::none());
    set_attr(self, "latent", latent);
    if (guidance) {
        nb::list twice;
        twice.append(latent);
        twice.append(latent);
        set_attr(self, "latent_model_input", geo::attr(c.g("torch"), "cat")(twice));
    } else {
        set_attr(self, "latent_model_input", latent);
    }
    return nb::none();
}

object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden = get_item(kwargs, "hidden_states");
    if (to_ll(step) == 0) {
        hidden = geo::attr(self, "latent_model_input");
        kwargs[KIT_ID("hidden_states")] = hidden;
    }
    kwargs[KIT_ID("timesteps")] =
        geo::step_timestep(geo::attr(self, "timesteps"), step, geo::dim(hidden, 0), geo::attr(hidden, "dtype"));
    return kwargs;
}

}  // namespace

NB_MODULE(hidream, m) {
    Module mod(m);
    mod.import("math")
        .import("numpy", "np")
        .import("torch")
        .from("diffusers", {"FlowMatchEulerDiscreteScheduler", "UniPCMultistepScheduler"})
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    ClassDef cls(mod, "HiDreamHelper", {mod.get("PipelineHelper")},
                 "Pipeline adapter for the HiDream text-to-image pipeline: 4-D latents, a doubled batch under "
                 "guidance, and a per-class scheduler reset (UniPC or flow-matching Euler).");
    cls.def("__init__", "self, pipe, sampling_mode, valid_sampling_modes", init)
        .def("reset", "self, *args, **kwargs", reset,
             "Record the call's size and step count and drop the previous call's start latent and its batch.")
        .def("_read_call_size", "self, kwargs", read_call_size,
             "Take the size the pipeline generates from the latent of its first backbone call.")
        .def("generate_first_latent", "self, scale_factor, generator, kwargs", generate_first_latent,
             "Draw the start latent of the call at the size of `scale_factor`, and its backbone batch.")
        .def("overwrite_kwargs", "self, step, scale_factor, kwargs", overwrite_kwargs,
             "Hand the backbone the start batch at step 0 and the scheduler's timestep as `timesteps`.")
        .def("scale", "self, latent, scale_factor, scale_factor_next", geo::resize_to_stage,
             "Resize a latent to the latent shape of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "self, scale_factor", change_scheduler_timesteps,
             "Reset the scheduler's timesteps for the stage, as its class requires.")
        .def("_get_image_shape", "self, scale_factor", get_image_shape,
             "Pixel height and width of a stage, floored to whole pixels.")
        .def("_get_latent_shape", "self, scale_factor", get_latent_shape,
             "Latent rows and columns of a stage, always even.")
        .def("_calculate_shift", "self, seq_len", calculate_shift,
             "The flow-matching shift for a count of latent cells (a quarter of them are tokens).")
        .attr("latent_cells_per_token", geo::num(geo::kPatchCells));
    cls.build();
}
