// PipelineHelper: the abstract base of every pipeline adapter, the resampler's
// view of one family of diffusion pipelines. It keeps the per-call bookkeeping
// all families share (target size, frames, steps, the current latent) and
// declares the four operations each family supplies: the start latent, the
// backbone keywords, latent resizing and the scheduler's timestep table.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// ---------------------------------------------------------------- construction

object init(Call& c) {
    handle self = c.self();
    // Every argument is checked before anything is stored.
    object mode = as_str(c["sampling_mode"], "sampling_mode");
    object modes = as_list(c["valid_sampling_modes"], "valid_sampling_modes");
    object spatial = as_float(c["spatial_scaling_factor"], "spatial_scaling_factor");
    object temporal = as_float(c["temporal_scaling_factor"], "temporal_scaling_factor");

    set_attr(self, KIT_ID("pipe"), c["pipe"]);
    set_attr(self, KIT_ID("scheduler"), get_attr(c["pipe"], KIT_ID("scheduler")));
    set_attr(self, KIT_ID("h"), nb::none());
    set_attr(self, KIT_ID("w"), nb::none());
    set_attr(self, KIT_ID("f"), nb::none());
    set_attr(self, KIT_ID("num_steps"), nb::none());
    // Stored before the check, which reads it through the instance.
    set_attr(self, KIT_ID("valid_sampling_modes"), modes);
    call_method(KIT_ID("_validate_sampling_mode"), {self, mode});
    set_attr(self, KIT_ID("sampling_mode"), mode);
    set_attr(self, KIT_ID("spatial_scaling_factor"), spatial);
    set_attr(self, KIT_ID("temporal_scaling_factor"), temporal);
    set_attr(self, KIT_ID("latent"), nb::none());
    set_attr(self, KIT_ID("generator"), nb::none());
    return nb::none();
}

object timesteps(Call& c) { return get_attr(get_attr(c.self(), KIT_ID("scheduler")), KIT_ID("timesteps")); }

// ---------------------------------------------------------------- abstract operations

object generate_first_latent(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    raise(PyExc_NotImplementedError, "");
}

object overwrite_kwargs(Call& c) {
    as_int(c["step"], "step");
    as_float(c["scale_factor"], "scale_factor");
    as_dict(c["kwargs"], "kwargs");
    raise(PyExc_NotImplementedError, "");
}

object scale(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    as_float(c["scale_factor_next"], "scale_factor_next");
    raise(PyExc_NotImplementedError, "");
}

object change_scheduler_timesteps(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    raise(PyExc_NotImplementedError, "");
}

// ---------------------------------------------------------------- concrete operations

object reset(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    auto read = [&](const char* key) -> object {
        handle v = kwarg(kwargs, nb::str(key));
        return v.is_valid() ? nb::borrow(v) : object(nb::none());
    };
    set_attr(self, KIT_ID("h"), read("height"));
    set_attr(self, KIT_ID("w"), read("width"));
    set_attr(self, KIT_ID("f"), read("num_frames"));
    set_attr(self, KIT_ID("num_steps"), read("num_inference_steps"));
    set_attr(self, KIT_ID("latent"), nb::none());
    // The call's own generator (or none: the global one), which the
    // re-noising at a change of stage draws from, as the start latent does.
    set_attr(self, KIT_ID("generator"), read("generator"));
    return nb::none();
}

object validate_sampling_mode(Call& c) {
    object mode = as_str(c["sampling_mode"], "sampling_mode");
    object modes = get_attr(c.self(), KIT_ID("valid_sampling_modes"));
    if (contains(modes, mode)) return nb::none();
    raise(PyExc_ValueError, cat("Invalid sampling mode: ", mode, ". Available modes: ", modes));
}

object set_params(Call& c) {
    handle self = c.self();
    object mode = kwarg_or_attr(c.varkw(), self, "sampling_mode");
    call_method(KIT_ID("_validate_sampling_mode"), {self, mode});
    set_attr(self, KIT_ID("sampling_mode"), mode);
    return nb::none();
}

object extract_noise_pred(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    return nb::borrow(c["backbone_output"]);
}

object generate_noise(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    handle latent = c["latent"];
    object torch = c.g("torch");
    object randn = get_attr(torch, KIT_ID("randn"));
    object shape = get_attr(latent, KIT_ID("shape"));
    object dtype = get_attr(latent, KIT_ID("dtype"));
    object device = get_attr(latent, KIT_ID("device"));
    // The call's own generator continues its stream here, so equal seeds give
    // equal images and different seeds different ones; with none, the global
    // generator of the latent's device.
    object generator = get_attr(c.self(), KIT_ID("generator"));
    if (is_none(generator)) return randn(shape, nb::arg("dtype") = dtype, nb::arg("device") = device);
    // Drawn on the generator's device, then moved to the latent's.
    auto draw = [&](handle size, handle gen) {
        object noise = randn(size, nb::arg("generator") = gen, nb::arg("dtype") = dtype,
                             nb::arg("device") = get_attr(gen, KIT_ID("device")));
        return get_attr(noise, KIT_ID("to"))(device);
    };
    if (!PyList_Check(generator.ptr())) return draw(shape, generator);
    // One generator per batch entry, as the pipelines draw their own latents:
    // entry i's noise comes from generator i alone.
    object rest = steal(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    object entry_shape = prepend(nb::int_(1), steal(PySequence_Tuple(rest.ptr())));
    nb::list parts;
    long long batch = to_ll(get_item(shape, nb::int_(0)));
    for (long long i = 0; i < batch; ++i)
        parts.append(draw(entry_shape, steal(PySequence_GetItem(generator.ptr(), (Py_ssize_t)i))));
    return get_attr(torch, KIT_ID("cat"))(parts, nb::arg("dim") = 0);
}

// _read_call_size: the call's size as the pipeline settled it, read from the
// keywords of its first backbone call. Here the size the call asked for,
// recorded by `reset`, is the one it makes: nothing to read.
object read_call_size(Call&) { return nb::none(); }

// _stage_tokens: the backbone's token rows and columns of each part of a
// stage, by part name. An adapter that does not describe its latent grid
// (`_get_latent_shape`) has nothing to show.
object stage_tokens(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    nb::dict parts;
    if (!has_attr(self, KIT_ID("_get_latent_shape"))) return std::move(parts);
    object grid = call_method(KIT_ID("_get_latent_shape"), {self, s});
    object per_token = get_attr(self, KIT_ID("latent_cells_per_token"));
    // The last two sizes are the rows and columns (video grids lead with frames).
    auto tokens = [&](Py_ssize_t i) {
        object cells = steal(PySequence_GetItem(grid.ptr(), i));
        return steal(PyNumber_FloorDivide(cells.ptr(), per_token.ptr()));
    };
    parts["output"] = nb::make_tuple(tokens(-2), tokens(-1));
    return std::move(parts);
}

object pad_scheduler_args(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    return nb::borrow(c["args"]);
}

object unpad_scheduler_args(Call& c) {
    as_float(c["scale_factor"], "scale_factor");
    return nb::borrow(c["args"]);
}

}  // namespace

NB_MODULE(geometry_base, m) {
    Module mod(m);
    mod.from("abc", {"ABC", "abstractmethod"})
        .from("typing", {"Any", "Dict", "List", "Optional"})
        .import("torch");

    Names types = {{"Any", mod.get("Any")}, {"Dict", mod.get("Dict")}, {"List", mod.get("List")},
                   {"Optional", mod.get("Optional")}, {"torch", mod.get("torch")}};

    ClassDef cls(mod, "PipelineHelper", {mod.get("ABC")},
                 "The resampler's view of one family of diffusion pipelines.\n\n"
                 "Keeps the target size, frame count and step count of the current call, the interpolation mode, "
                 "the VAE scaling factors and the current latent; subclasses make the start latent, rewrite the "
                 "backbone keywords, resize latents and reset the scheduler's timesteps for a resolution.");
    cls.def("__init__",
            "self, pipe: Any, sampling_mode: str, valid_sampling_modes: List[str], "
            "spatial_scaling_factor: float = 8, temporal_scaling_factor: float = 4",
            init, nullptr, types)
        .def_property("timesteps", timesteps, nullptr, "The captured scheduler's current timesteps.")
        .def("generate_first_latent",
             "self, scale_factor: float, generator: Optional[torch.Generator], kwargs: Any", generate_first_latent,
             "Create the start latent of the current call at `scale_factor` and store it in `latent`.", types)
        .abstract("generate_first_latent")
        .def("overwrite_kwargs", "self, step: int, scale_factor: float, kwargs: Dict[str, Any]", overwrite_kwargs,
             "The backbone keywords for `step`, made to match the resolution of `scale_factor`.", types)
        .abstract("overwrite_kwargs")
        .def("scale", "self, latent: Any, scale_factor: float, scale_factor_next: float", scale,
             "`latent` resized from the resolution of `scale_factor` to that of `scale_factor_next`.", types)
        .abstract("scale")
        .def("change_scheduler_timesteps", "self, scale_factor: float", change_scheduler_timesteps,
             "Re-initialise the scheduler's timesteps for `num_steps` steps at `scale_factor`.", types)
        .abstract("change_scheduler_timesteps")
        .def("reset", "self, *args, **kwargs", reset,
             "Record the size, frame count and step count of a new call and clear `latent`.")
        .def("_validate_sampling_mode", "self, sampling_mode: str", validate_sampling_mode,
             "Refuse a mode that is not in `valid_sampling_modes`.")
        .def("set_params", "self, **kwargs", set_params, "Switch the sampling mode (keyword `sampling_mode`).")
        .def("extract_noise_pred", "self, backbone_output: Any, latent: Any, scale_factor: float",
             extract_noise_pred, "The part of the backbone output that predicts the noise of `latent`.", types)
        .def("generate_noise", "self, latent: torch.Tensor, scale_factor: float", generate_noise,
             "Standard-normal noise shaped like `latent`, from the current call's generator.", types)
        .def("pad_scheduler_args", "self, scale_factor: float, args: Any", pad_scheduler_args,
             "The positional arguments the scheduler's own step expects.", types)
        .def("unpad_scheduler_args", "self, scale_factor: float, args: Any", unpad_scheduler_args,
             "The scheduler step's arguments as noise prediction, timestep and sample.", types)
        .def("_read_call_size", "self, kwargs: Dict[str, Any]", read_call_size,
             "Take the call's size from the keywords of its first backbone call, where the pipeline settles it.",
             types)
        .def("_stage_tokens", "self, scale_factor: float", stage_tokens,
             "The backbone's token rows and columns of each part of a stage, by part name.", types)
        // A latent grid of `_get_latent_shape` counts this many cells per
        // token along each axis (packed latents: one; patched latents: their
        // patch size); every stage needs `least_stage_tokens` of them.
        .attr("latent_cells_per_token", nb::int_(1))
        .attr("least_stage_tokens", nb::int_(1));
    cls.build();
}
