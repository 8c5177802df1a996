// FluxHelper: the resampling adapter of the Flux text-to-image pipeline. The
// transformer takes a packed latent (batch, tokens, channels), one token per
// 2 x 2 patch of VAE cells, so one token spans `spatial_scaling_factor`
// pixels along each axis.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

object num_op(binaryfunc op, handle a, handle b) { return steal(op(a.ptr(), b.ptr())); }
object as_py_int(handle v) { return steal(PyNumber_Long(v.ptr())); }

// int(x * s), floor-divided by sf, with the interpreter's number rules.
object cells(handle x, handle s, handle sf) {
    return num_op(PyNumber_FloorDivide, as_py_int(num_op(PyNumber_Multiply, x, s)), sf);
}

object init(Call& c) {
    handle pipe = c["pipe"];
    // Read before anything is stored: a pipeline without it fails here.
    object sf = num_op(PyNumber_Multiply, get_attr(pipe, KIT_ID("vae_scale_factor")), nb::int_(2));
    c.super_attr(KIT_ID("__init__"))(pipe, c["sampling_mode"], c["valid_sampling_modes"],
                                      nb::arg("spatial_scaling_factor") = sf);
    return nb::none();
}

object get_image_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object sf = get_attr(self, KIT_ID("spatial_scaling_factor"));
    object height = as_py_int(num_op(PyNumber_Multiply, sf, cells(get_attr(self, KIT_ID("h")), s, sf)));
    object width = as_py_int(num_op(PyNumber_Multiply, sf, cells(get_attr(self, KIT_ID("w")), s, sf)));
    return nb::make_tuple(height, width);
}

object get_latent_shape(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object sf = get_attr(self, KIT_ID("spatial_scaling_factor"));
    return nb::make_tuple(as_py_int(cells(get_attr(self, KIT_ID("h")), s, sf)),
                          as_py_int(cells(get_attr(self, KIT_ID("w")), s, sf)));
}

object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    handle kwargs = c["kwargs"];
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    object prompt_embeds = get_item(kwargs, "encoder_hidden_states");
    // As many start latents as the pipeline denoises (prompts x images per
    // prompt), so batched calls keep every image.
    object batch = get_item(get_attr(get_item(kwargs, "hidden_states"), KIT_ID("shape")), nb::int_(0));
    object pipe = get_attr(self, KIT_ID("pipe"));
    object in_channels = get_attr(get_attr(get_attr(pipe, KIT_ID("transformer")), KIT_ID("config")), KIT_ID("in_channels"));
    object channels = num_op(PyNumber_FloorDivide, in_channels, nb::int_(4));
    object result = get_attr(pipe, KIT_ID("prepare_latents"))(batch, channels, height, width,
                                                             get_attr(prompt_embeds, KIT_ID("dtype")),
                                                             get_attr(pipe, KIT_ID("_execution_device")),
                                                             c["generator"], nb::none());
    auto [latent, ids] = unpack_pair(result);
    set_attr(self, KIT_ID("latent"), latent);
    return nb::none();
}

object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    object s = as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden_states = get_item(kwargs, "hidden_states");
    if (compare(step, nb::int_(0), Py_EQ)) kwargs[KIT_ID("hidden_states")] = get_attr(self, KIT_ID("latent"));
    auto [latent_h, latent_w] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object device = get_attr(hidden_states, KIT_ID("device"));
    kwargs[KIT_ID("img_ids")] =
        call_method(KIT_ID("_make_image_ids"), {self, latent_h, latent_w, device}, KIT_KWNAMES("device"));
    object shape = get_attr(hidden_states, KIT_ID("shape"));
    object t = steal(PyObject_GetItem(get_attr(self, KIT_ID("timesteps")).ptr(), step.ptr()));
    t = get_attr(t, KIT_ID("expand"))(get_item(shape, nb::int_(0)));
    t = get_attr(t, KIT_ID("to"))(get_attr(hidden_states, KIT_ID("dtype")));
    kwargs[KIT_ID("timestep")] = num_op(PyNumber_TrueDivide, t, nb::int_(1000));
    return kwargs;
}

object scale(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    object s = as_float(c["scale_factor"], "scale_factor");
    object s_next = as_float(c["scale_factor_next"], "scale_factor_next");
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    auto [h_next, w_next] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s_next}));
    object bs = get_item(get_attr(latent, KIT_ID("shape")), nb::int_(0));
    object pipe = get_attr(self, KIT_ID("pipe"));
    // The Flux VAE's factor, as the transformer's 2 x 2 packing assumes.
    object unpacked = get_attr(pipe, KIT_ID("_unpack_latents"))(latent, height, width, 8);
    object rows = num_op(PyNumber_Multiply, h_next, nb::int_(2));
    object cols = num_op(PyNumber_Multiply, w_next, nb::int_(2));
    object resized = c.g("interpolate")(unpacked, nb::arg("size") = nb::make_tuple(rows, cols),
                                        nb::arg("mode") = get_attr(self, KIT_ID("sampling_mode")));
    object channels = as_py_int(get_attr(self, KIT_ID("spatial_scaling_factor")));
    return get_attr(pipe, KIT_ID("_pack_latents"))(resized, bs, channels, rows, cols);
}

object change_scheduler_timesteps(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object scheduler = get_attr(self, KIT_ID("scheduler"));
    if (!instance_of(scheduler, c.g("FlowMatchEulerDiscreteScheduler"))) return nb::none();
    auto [latent_h, latent_w] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object seq_len = num_op(PyNumber_Multiply, latent_h, latent_w);
    object n = get_attr(self, KIT_ID("num_steps"));
    object sigmas = get_attr(c.g("np"), KIT_ID("linspace"))(1.0, num_op(PyNumber_TrueDivide, nb::int_(1), n), n);
    object mu = call_method(KIT_ID("_calculate_shift"), {self, seq_len});
    get_attr(scheduler, KIT_ID("set_timesteps"))(n, nb::arg("device") = get_attr(get_attr(self, KIT_ID("pipe")), KIT_ID("_execution_device")),
                                                 nb::arg("sigmas") = sigmas, nb::arg("mu") = mu);
    return nb::none();
}

object calculate_shift(Call& c) {
    object seq_len = as_int(c["seq_len"], "seq_len");
    object config = get_attr(get_attr(c.self(), KIT_ID("scheduler")), KIT_ID("config"));
    object get = get_attr(config, KIT_ID("get"));
    object base_len = get("base_image_seq_len", 256);
    object max_len = get("max_image_seq_len", 4096);
    object base_shift = get("base_shift", 0.5);
    object max_shift = get("max_shift", 1.15);
    object m = num_op(PyNumber_TrueDivide, num_op(PyNumber_Subtract, max_shift, base_shift),
                      num_op(PyNumber_Subtract, max_len, base_len));
    return num_op(PyNumber_Add, base_shift, num_op(PyNumber_Multiply, m, num_op(PyNumber_Subtract, seq_len, base_len)));
}

object make_image_ids(Call& c) {
    object h = as_int(c["h"], "h");
    object w = as_int(c["w"], "w");
    object bs = as_int(c["bs"], "bs");
    object torch = c.g("torch");
    object bf16 = get_attr(torch, KIT_ID("bfloat16"));
    object arange = get_attr(torch, KIT_ID("arange"));
    handle device = c["device"];
    object x = arange(h, nb::arg("device") = device, nb::arg("dtype") = bf16);
    object y = arange(w, nb::arg("device") = device, nb::arg("dtype") = bf16);
    auto [gx, gy] = unpack_pair(get_attr(torch, KIT_ID("meshgrid"))(x, y, nb::arg("indexing") = "ij"));
    object batch = get_attr(torch, KIT_ID("full_like"))(gx, steal(PyNumber_Float(bs.ptr())));
    object stacked = get_attr(torch, KIT_ID("stack"))(nb::make_tuple(batch, gx, gy), nb::arg("dim") = -1);
    return get_attr(stacked, KIT_ID("reshape"))(-1, 3);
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
        .def("change_scheduler_timesteps", "self, scale_factor: float", change_scheduler_timesteps,
             "Reset a flow-matching scheduler's timesteps for the token count at `scale_factor`.", types)
        .def("_get_image_shape", "self, scale_factor: float", get_image_shape,
             "(height, width) in pixels at `scale_factor`, floored to whole tokens.", types)
        .def("_get_latent_shape", "self, scale_factor: float", get_latent_shape,
             "The token grid (rows, columns) at `scale_factor`.", types)
        .def("_calculate_shift", "self, seq_len: int", calculate_shift,
             "The timestep shift `mu` for a token count, from the scheduler's configuration.", types)
        .def_static("_make_image_ids", "h: int, w: int, bs: int = 1, device='cuda:0'", make_image_ids,
                    "Position ids (h*w, 3) in bfloat16: (bs, row, column) per token.", types);
    cls.build();
}
