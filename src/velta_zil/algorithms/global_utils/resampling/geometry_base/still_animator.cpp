// WanI2VHelper: the resampler's view of the Wan image-to-video pipeline. The
// backbone takes the noise latent with an image condition stacked on the
// channel axis, and the pipeline keeps its latent variable at full size. So
// the adapter keeps its own condition at the size of the stage, crops the
// scheduler's tensors to the stage's region (the low corner of the full grid)
// and pads them back into full-size zeros around every scheduler step.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr long kSpatial = 8;
// Channels of the noise latent; the rest of the backbone input is condition.
constexpr long kNoiseChannels = 16;

object init(Call& c) {
    geo::init_base(c, geo::num(kSpatial));
    geo::keep_shift(c.self());
    return nb::none();
}

object get_latent_shape(Call& c) {
    object s = as_float(c["scale_factor"], "scale_factor");
    // The latent frames of the video the pipeline makes (its frame count
    // rounded as the pipeline rounds it), so the start latent, the condition,
    // the noise and the pipeline's own full-size grid all agree.
    return geo::video_latent_grid(c.self(), s, true);
}

object reset(Call& c) {
    handle self = c.self();
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    call_obj(c.super_attr(KIT_ID("reset")), args, kwargs);
    if (PyTuple_GET_SIZE(args.ptr()) > 0) {
        set_attr(self, "image", handle(PyTuple_GET_ITEM(args.ptr(), 0)));
        return nb::none();
    }
    handle image = kwarg(kwargs, KIT_ID("image"));
    if (!image.is_valid()) raise(PyExc_ValueError, "No image provided");
    set_attr(self, "image", image);
    return nb::none();
}

// The pipeline's preprocessing of the call's image at a stage's pixel size,
// then its latent and condition for that size, `batch` videos of them:
// (latent or noise, condition).
object prepare(handle self, Call& c, handle s, handle batch, handle device, handle generator) {
    auto video = geo::unpack3(call_method(KIT_ID("_get_video_shape"), {self, s}));
    object pipe = geo::attr(self, "pipe");
    object channels = geo::attr(geo::attr(geo::attr(pipe, "vae"), "config"), "z_dim");
    object float32 = geo::attr(c.g("torch"), "float32");
    object image = geo::attr(geo::attr(pipe, "video_processor"), "preprocess")(
        geo::attr(self, "image"), "height"_a = video[1], "width"_a = video[2]);
    image = geo::attr(image, "to")(geo::attr(pipe, "_execution_device"), "dtype"_a = float32);
    return geo::attr(pipe, "prepare_latents")(image, batch, channels, video[1], video[2], video[0], float32, device,
                                              generator, nb::none(), nb::none());
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object device = geo::attr(geo::attr(self, "pipe"), "_execution_device");
    // One video per entry of the batch the pipeline denoises.
    object batch = geo::call_batch(c["kwargs"], false);
    auto [latent, condition] = unpack_pair(prepare(self, c, s, batch, device, c["generator"]));
    set_attr(self, "latent", latent);
    set_attr(self, "condition", condition);
    return nb::none();
}

object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    object s = as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object stage;
    if (to_ll(step) == 0) {
        stage = geo::attr(self, "latent");
    } else {
        auto region = geo::unpack3(call_method(KIT_ID("_get_latent_shape"), {self, s}));
        object noise_channels = geo::num(kNoiseChannels);
        stage = geo::leading(get_item(kwargs, "hidden_states"), {noise_channels, region[0], region[1], region[2]});
    }
    nb::list parts;
    parts.append(stage);
    parts.append(geo::attr(self, "condition"));
    object pipe = geo::attr(self, "pipe");
    object joined = geo::attr(c.g("torch"), "cat")(parts, "dim"_a = 1);
    kwargs[KIT_ID("hidden_states")] = geo::attr(joined, "to")(geo::attr(geo::attr(pipe, "transformer"), "dtype"));
    object n = geo::dim(stage, 0);
    geo::put_timestep(kwargs, self, step, n, stage);
    return kwargs;
}

object scale(Call& c) {
    handle self = c.self();
    as_float(c["scale_factor"], "scale_factor");
    object s_next = as_float(c["scale_factor_next"], "scale_factor_next");
    object size = call_method(KIT_ID("_get_latent_shape"), {self, s_next});
    object mode = geo::attr(self, "sampling_mode");
    if (compare(mode, nb::str("area"), Py_EQ))
        return c.g("interpolate")(c["latent"], "size"_a = size, "mode"_a = mode);
    return c.g("interpolate")(c["latent"], "size"_a = size, "mode"_a = mode, "align_corners"_a = false);
}

object generate_noise(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    object s = as_float(c["scale_factor"], "scale_factor");
    object device = geo::attr(latent, "device");
    // From the call's own generator (one per video for a list, the global one
    // for none), so the re-noising follows the seed as the start latent does.
    object generator = geo::attr(self, "generator");
    auto [noise, condition] = unpack_pair(prepare(self, c, s, geo::dim(latent, 0), device, generator));
    set_attr(self, "condition", condition);
    return noise;
}

object unpad_scheduler_args(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    auto args = geo::unpack3(c["args"]);
    auto region = geo::unpack3(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object channels = geo::num(kNoiseChannels);
    return nb::make_tuple(geo::leading(args[0], {channels, region[0], region[1], region[2]}), args[1],
                          geo::leading(args[2], {channels, region[0], region[1], region[2]}));
}

object pad_scheduler_args(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    auto args = geo::unpack3(c["args"]);
    auto full = geo::unpack3(call_method(KIT_ID("_get_latent_shape"), {self, geo::real(1.0)}));
    auto region = geo::unpack3(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object channels = geo::num(kNoiseChannels);
    // Full-size zeros like `t` (one video per batch entry of the tensors the
    // resampler hands over), `value` written at the stage's region.
    auto pad = [&](handle t, auto value) {
        object padded = geo::attr(t, "new_zeros")(geo::dim(t, 0), channels, full[0], full[1], full[2]);
        geo::set_leading(padded, {channels, region[0], region[1], region[2]}, value());
        return padded;
    };
    object noise_pred = args[0];
    object padded_pred = pad(noise_pred, [&] { return noise_pred; });
    object latent = args[2];
    object padded_latent = pad(latent, [&] { return geo::leading(latent, {channels, region[0], region[1], region[2]}); });
    return nb::make_tuple(padded_pred, args[1], padded_latent);
}

}  // namespace

NB_MODULE(still_animator, m) {
    Module mod(m);
    mod.import("torch")
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    ClassDef cls(mod, "WanI2VHelper", {mod.get("PipelineHelper")},
                 "Pipeline adapter for the Wan image-to-video pipeline: a stage-size condition of its own, and the "
                 "scheduler's tensors cropped to the stage's region and padded back to the full grid.");
    cls.def("__init__", "self, pipe, sampling_mode, valid_sampling_modes", init)
        .def("reset", "self, *args, **kwargs", reset,
             "Record the call's size, frame and step counts and its image (first positional argument, else the "
             "keyword `image`).")
        .def("generate_first_latent", "self, scale_factor, generator, kwargs", generate_first_latent,
             "Draw the start latent and build the condition at the size of `scale_factor`.")
        .def("overwrite_kwargs", "self, step, scale_factor, kwargs", overwrite_kwargs,
             "Hand the backbone the stage latent with the adapter's condition, and the scheduler's timestep.")
        .def("scale", "self, latent, scale_factor, scale_factor_next", scale,
             "Resize a video latent to the latent shape of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "self, scale_factor", geo::shifted_timesteps,
             "Set the shift of the stage (configured below full size, plus 2 at full size) and reset the "
             "timesteps.")
        .def("generate_noise", "self, latent, scale_factor", generate_noise,
             "Noise for the next stage from the call's generator, rebuilding the condition at its size.")
        .def("unpad_scheduler_args", "self, scale_factor, args", unpad_scheduler_args,
             "Crop the noise prediction and the latent to the stage's region.")
        .def("pad_scheduler_args", "self, scale_factor, args", pad_scheduler_args,
             "Write the noise prediction and the latent into full-size zeros at the stage's region.")
        .def("_get_video_shape", "self, scale_factor", geo::video_shape,
             "(frames, height, width) of the video a latent of the stage stands for.")
        .def("_get_latent_shape", "self, scale_factor", get_latent_shape,
             "(latent frames, rows, columns) of a latent of the stage.")
        .attr("latent_cells_per_token", geo::num(geo::kPatchCells));
    cls.build();
}
