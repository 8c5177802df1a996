// FluxHelper: the resampling adapter of the Flux text-to-image pipeline. The
// transformer takes a packed latent (batch, tokens, channels), one token per
// 2 x 2 patch of VAE cells, so one token spans `spatial_scaling_factor`
// pixels along each axis.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// Pixels per token are two VAE cells per axis, e.g. a vae_scale_factor of 8 gives 16;
// _get_image_shape, _get_latent_shape and the channel count in scale all derive from this value.
object init(Call& c) {
    // Read before anything is stored: a pipeline without it fails here.
    object sf = geo::mul(get_attr(c["pipe"], KIT_ID("vae_scale_factor")), geo::num(2));
    geo::init_base(c, sf);
    return nb::none();
}

// Draws the stage-s start latent and stores it in latent; overwrite_kwargs hands it to the
// backbone at step 0.
object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    // As many start latents as the pipeline denoises (prompts x images per
    // prompt), so batched calls keep every image.
    auto [latent, ids] = unpack_pair(geo::packed_start_latent(c, self, s, c["kwargs"]));
    // The ids from packed_start_latent are not kept, because overwrite_kwargs rebuilds img_ids at
    // every step.
    set_attr(self, KIT_ID("latent"), latent);
    return nb::none();
}

// Adapts each backbone call to the current stage: the start latent at step 0, and fresh ids and
// timestep at every step.
object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    object s = as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden_states = get_item(kwargs, "hidden_states");
    // At step 0 the pipeline's full-resolution start latent is swapped for the stage-sized one;
    // later steps keep the hidden_states the pipeline passes.
    if (compare(step, nb::int_(0), Py_EQ)) kwargs[KIT_ID("hidden_states")] = get_attr(self, KIT_ID("latent"));
    auto [latent_h, latent_w] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object device = get_attr(hidden_states, KIT_ID("device"));
    // img_ids is rebuilt at every step from the stage grid, so its row count follows the token
    // count after each scale.
    kwargs[KIT_ID("img_ids")] =
        call_method(KIT_ID("_make_image_ids"), {self, latent_h, latent_w, device}, KIT_KWNAMES("device"));
    kwargs[KIT_ID("timestep")] = geo::packed_timestep(self, step, hidden_states);
    return kwargs;
}

// Unpacks a packed latent at stage s, interpolates its VAE-cell grid to the s_next size and packs
// it again; the batch size is carried through unchanged.
object scale(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    object s = as_float(c["scale_factor"], "scale_factor");
    object s_next = as_float(c["scale_factor_next"], "scale_factor_next");
    // Unpacking uses stage s's pixel size, since latent still holds stage-s tokens.
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    auto [h_next, w_next] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s_next}));
    object bs = geo::dim(latent, 0);
    object pipe = get_attr(self, KIT_ID("pipe"));
    // The Flux VAE's factor, as the transformer's 2 x 2 packing assumes.
    object unpacked = get_attr(pipe, KIT_ID("_unpack_latents"))(latent, height, width, 8);
    // Two VAE cells per token along each axis: a next grid of 48 x 64 tokens is interpolated to 96
    // x 128 cells and packs back to 3072 tokens.
    object rows = geo::mul(h_next, geo::num(2));
    object cols = geo::mul(w_next, geo::num(2));
    object resized = c.g("interpolate")(unpacked, nb::arg("size") = nb::make_tuple(rows, cols),
                                        nb::arg("mode") = get_attr(self, KIT_ID("sampling_mode")));
    object channels = geo::to_int(get_attr(self, KIT_ID("spatial_scaling_factor")));
    return get_attr(pipe, KIT_ID("_pack_latents"))(resized, bs, channels, rows, cols);
}

}  // namespace

NB_MODULE(flux, m) {
    Module mod(m);
    mod.import("numpy", "np")
        .import("torch")
        .from("typing", {"Any", "Dict", "List", "Optional", "Tuple"})
        .from("diffusers", {"FlowMatchEulerDiscreteScheduler"})
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    Names types = {{"Any", mod.get("Any")}, {"Dict", mod.get("Dict")}, {"List", mod.get("List")},
                   {"Optional", mod.get("Optional")}, {"Tuple", mod.get("Tuple")}, {"torch", mod.get("torch")}};

    ClassDef cls(mod, "FluxHelper", {mod.get("PipelineHelper")},
                 "Resampling adapter of the Flux text-to-image pipeline: packed latents, one token per 2 x 2 "
                 "patch of VAE cells.");
    cls.def("__init__", "self, pipe: Any, sampling_mode: str, valid_sampling_modes: List[str]", init, nullptr, types)
        .def("generate_first_latent",
             "self, scale_factor: float, generator: Optional[torch.Generator], kwargs: Any", generate_first_latent,
             "Draw the packed start latent at the size of `scale_factor` and store it in `latent`.", types)
        .def("overwrite_kwargs", "self, step: int, scale_factor: float, kwargs: Dict[str, Any]", overwrite_kwargs,
             "Set the start latent (step 0), the image ids and the timestep for the current size and step.", types)
        .def("scale", "self, latent: Any, scale_factor: float, scale_factor_next: float", scale,
             "Unpack, resize to the next stage's size and pack again.", types)
        .def("change_scheduler_timesteps", "self, scale_factor: float", geo::flow_timesteps,
             "Reset a flow-matching scheduler's timesteps for the token count at `scale_factor`.", types)
        .def("_get_image_shape", "self, scale_factor: float", geo::packed_image_shape,
             "(height, width) in pixels at `scale_factor`, floored to whole tokens.", types)
        .def("_get_latent_shape", "self, scale_factor: float", geo::packed_latent_shape,
             "The token grid (rows, columns) at `scale_factor`.", types)
        .def("_calculate_shift", "self, seq_len: int", geo::token_shift,
             "The timestep shift `mu` for a token count, from the scheduler's configuration.", types)
        .def_static("_make_image_ids", "h: int, w: int, bs: int = 1, device='cuda:0'", geo::image_ids,
                    "Position ids (h*w, 3) in bfloat16: (bs, row, column) per token.", types);
    cls.build();
}
