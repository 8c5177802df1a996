// What the pipeline adapters share: interpreter arithmetic on the call's sizes,
// the flow-matching shift and sigma table, small tensor idioms, and the
// operations that several adapters perform alike (the packed Flux-family
// shapes and scheduler reset, the video shapes, resize and shifted reset),
// some of them registered as methods as they are.
//
// Sizes, scale factors and step counts are whatever the pipeline call handed
// over (ints, floats, or None before a reset), so the size formulas run on
// interpreter numbers: the results, the rounding and the errors (a TypeError
// for a missing size) are exactly those of the same expression in Python.
#pragma once

#include "zilkit.hpp"

#include <array>
#include <initializer_list>

namespace geo {

namespace nb = nanobind;
using kit::handle;
using kit::object;

inline object add(handle a, handle b) { return kit::steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline object sub(handle a, handle b) { return kit::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline object mul(handle a, handle b) { return kit::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline object tdiv(handle a, handle b) { return kit::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline object fdiv(handle a, handle b) { return kit::steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
// int(v): truncation toward zero.
inline object to_int(handle v) { return kit::steal(PyNumber_Long(v.ptr())); }
inline object num(long long v) { return nb::int_(v); }
inline object real(double v) { return nb::float_(v); }

inline object attr(handle o, const char* name) { return kit::get_attr(o, name); }

// Latent cells per backbone token along each axis where the backbone cuts an
// unpacked latent into 2 x 2 patches (the video families and HiDream).
constexpr long kPatchCells = 2;

// `a, b, c = seq`, with the interpreter's errors for another count.
inline std::array<object, 3> unpack3(handle seq) {
    object items = kit::steal(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n < 3) kit::raise(PyExc_ValueError, kit::cat("not enough values to unpack (expected 3, got ", (long long)n, ")"));
    if (n > 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    return {nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1)),
            nb::borrow(PyTuple_GET_ITEM(items.ptr(), 2))};
}

// ---------------------------------------------------------------- packed (Flux-family) grids

// int(sf * (int(v * s) // sf)): a pixel size scaled and floored to whole tokens.
inline object packed_pixels(handle v, handle s, handle sf) { return to_int(mul(sf, fdiv(to_int(mul(v, s)), sf))); }
// int(int(v * s) // sf): the token count along one axis.
inline object packed_tokens(handle v, handle s, handle sf) { return to_int(fdiv(to_int(mul(v, s)), sf)); }

// The linear map from token count to the flow-matching shift `mu`, with the
// scheduler configuration's values (or the usual defaults), not clamped.
inline object flow_shift(handle scheduler, handle tokens) {
    object get = attr(attr(scheduler, "config"), "get");
    object base_len = get("base_image_seq_len", 256);
    object max_len = get("max_image_seq_len", 4096);
    object base_shift = get("base_shift", 0.5);
    object max_shift = get("max_shift", 1.15);
    object m = tdiv(sub(max_shift, base_shift), sub(max_len, base_len));
    return add(base_shift, mul(m, sub(tokens, base_len)));
}

// np.linspace(1.0, 1 / n, n): the sigma table of an n-step flow-matching run.
inline object flow_sigmas(handle np, handle n) {
    return attr(np, "linspace")(1.0, tdiv(num(1), n), n);
}

// ---------------------------------------------------------------- tensors

// t[i]
inline object item(handle t, handle i) { return kit::steal(PyObject_GetItem(t.ptr(), i.ptr())); }
// t.shape[d]
inline object dim(handle t, long d) { return item(attr(t, "shape"), num(d)); }

// t[:, :a, :b, ...]: the leading slice of each dimension after the batch one.
inline object leading(handle t, std::initializer_list<handle> stops) {
    nb::list index;
    index.append(kit::steal(PySlice_New(nullptr, nullptr, nullptr)));
    for (handle stop : stops) index.append(kit::steal(PySlice_New(nullptr, stop.ptr(), nullptr)));
    object key = kit::steal(PyList_AsTuple(index.ptr()));
    return item(t, key);
}

// t[:, :a, :b, ...] = value
inline void set_leading(handle t, std::initializer_list<handle> stops, handle value) {
    nb::list index;
    index.append(kit::steal(PySlice_New(nullptr, nullptr, nullptr)));
    for (handle stop : stops) index.append(kit::steal(PySlice_New(nullptr, stop.ptr(), nullptr)));
    object key = kit::steal(PyList_AsTuple(index.ptr()));
    if (PyObject_SetItem(t.ptr(), key.ptr(), value.ptr()) != 0) kit::rethrow();
}

// The scheduler's timestep for `step`, once per batch entry, in `like`'s dtype.
inline object step_timestep(handle timesteps, handle step, handle batch, handle dtype) {
    return attr(attr(item(timesteps, step), "expand")(batch), "to")(dtype);
}

// The batch of the start latent: one entry per image or video the pipeline
// denoises, read from the backbone input it is building (which holds every
// entry twice when `doubled`, as under batched guidance).
inline object call_batch(handle kwargs, bool doubled) {
    object batch = dim(kit::get_item(kwargs, "hidden_states"), 0);
    return doubled ? fdiv(batch, num(2)) : batch;
}

// ---------------------------------------------------------------- adapter set-up

// super().__init__(pipe, sampling_mode, valid_sampling_modes, spatial_scaling_factor=sf)
inline void init_base(kit::Call& c, handle sf) {
    c.super_attr(KIT_ID("__init__"))(c["pipe"], c["sampling_mode"], c["valid_sampling_modes"],
                                     nb::arg("spatial_scaling_factor") = sf);
}

// self.shift = self.scheduler.config.get("shift"): the configured shift the
// video adapters start every stage from.
inline void keep_shift(handle self) {
    kit::set_attr(self, "shift", attr(attr(attr(self, "scheduler"), "config"), "get")("shift"));
}

// ---------------------------------------------------------------- packed (Flux-family) operations

// _get_image_shape: pixel height and width of a stage, floored to whole tokens.
inline object packed_image_shape(kit::Call& c) {
    handle self = c.self();
    object s = kit::as_float(c["scale_factor"], "scale_factor");
    object sf = attr(self, "spatial_scaling_factor");
    object height = packed_pixels(attr(self, "h"), s, sf);
    object width = packed_pixels(attr(self, "w"), s, sf);
    return nb::make_tuple(height, width);
}

// The token rows and columns of a stage for the pixel sizes held in the
// attributes `h` and `w` of the adapter.
inline object packed_grid(handle self, handle s, const char* h, const char* w) {
    object sf = attr(self, "spatial_scaling_factor");
    object rows = packed_tokens(attr(self, h), s, sf);
    object cols = packed_tokens(attr(self, w), s, sf);
    return nb::make_tuple(rows, cols);
}

// _get_latent_shape: the token rows and columns of a stage.
inline object packed_latent_shape(kit::Call& c) {
    object s = kit::as_float(c["scale_factor"], "scale_factor");
    return packed_grid(c.self(), s, "h", "w");
}

// _calculate_shift: the flow-matching shift for a token count.
inline object token_shift(kit::Call& c) {
    object seq_len = kit::as_int(c["seq_len"], "seq_len");
    return flow_shift(attr(c.self(), "scheduler"), seq_len);
}

// What a flow-matching scheduler is reset with for a stage: the step count,
// the sigma table and the shift for the stage's token count (rows x columns
// of `_get_latent_shape`).
struct FlowSchedule {
    object n, sigmas, mu;
};
inline FlowSchedule flow_schedule(kit::Call& c, handle self, handle s) {
    auto [rows, cols] = kit::unpack_pair(kit::call_method(KIT_ID("_get_latent_shape"), {self, s}));
    object seq_len = mul(rows, cols);
    object n = attr(self, "num_steps");
    object sigmas = flow_sigmas(c.g("np"), n);
    object mu = kit::call_method(KIT_ID("_calculate_shift"), {self, seq_len});
    return {n, sigmas, mu};
}

// change_scheduler_timesteps: reset a flow-matching scheduler for the token
// count of the stage; any other scheduler is left as it is.
inline object flow_timesteps(kit::Call& c) {
    handle self = c.self();
    object s = kit::as_float(c["scale_factor"], "scale_factor");
    object scheduler = attr(self, "scheduler");
    if (!kit::instance_of(scheduler, c.g("FlowMatchEulerDiscreteScheduler"))) return nb::none();
    FlowSchedule plan = flow_schedule(c, self, s);
    attr(scheduler, "set_timesteps")(plan.n, nb::arg("device") = attr(attr(self, "pipe"), "_execution_device"),
                                     nb::arg("sigmas") = plan.sigmas, nb::arg("mu") = plan.mu);
    return nb::none();
}

// pipe.prepare_latents(batch, in_channels // 4, height, width, dtype, device,
// generator, None) at the pixel size of `_get_image_shape`: one packed start
// latent per image of the call, in the prompt embeddings' dtype.
inline object packed_start_latent(kit::Call& c, handle self, handle s, handle kwargs) {
    auto [height, width] = kit::unpack_pair(kit::call_method(KIT_ID("_get_image_shape"), {self, s}));
    object prompt_embeds = kit::get_item(kwargs, "encoder_hidden_states");
    object pipe = attr(self, "pipe");
    object channels = fdiv(attr(attr(attr(pipe, "transformer"), "config"), "in_channels"), num(4));
    object batch = call_batch(kwargs, false);
    return attr(pipe, "prepare_latents")(batch, channels, height, width, attr(prompt_embeds, "dtype"),
                                         attr(pipe, "_execution_device"), c["generator"], nb::none());
}

// The scheduler's timestep for `step`, once per entry of `hidden_states`, in
// thousandths, as the packed backbones take it.
inline object packed_timestep(handle self, handle step, handle hidden_states) {
    object t = step_timestep(attr(self, "timesteps"), step, dim(hidden_states, 0), attr(hidden_states, "dtype"));
    return tdiv(t, num(1000));
}

// _make_image_ids: position ids (bs, row, column) of an h x w token grid, as bfloat16.
inline object image_ids(kit::Call& c) {
    object h = kit::as_int(c["h"], "h");
    object w = kit::as_int(c["w"], "w");
    object bs = kit::as_int(c["bs"], "bs");
    handle device = c["device"];
    object torch = c.g("torch");
    object bf16 = attr(torch, "bfloat16");
    object arange = attr(torch, "arange");
    object x = arange(h, nb::arg("device") = device, nb::arg("dtype") = bf16);
    object y = arange(w, nb::arg("device") = device, nb::arg("dtype") = bf16);
    auto [gx, gy] = kit::unpack_pair(attr(torch, "meshgrid")(x, y, nb::arg("indexing") = "ij"));
    object batch = attr(torch, "full_like")(gx, kit::steal(PyNumber_Float(bs.ptr())));
    object stacked = attr(torch, "stack")(nb::make_tuple(batch, gx, gy), nb::arg("dim") = -1);
    return attr(stacked, "reshape")(-1, 3);
}

// ---------------------------------------------------------------- video and unpacked-image operations

// The frame count of the video: `f` rounded down to a multiple of the
// temporal factor, plus one (80, 81, 82 and 83 all give 81).
inline object video_frames(handle self) {
    object tsf = attr(self, "temporal_scaling_factor");
    return to_int(add(mul(fdiv(attr(self, "f"), tsf), tsf), num(1)));
}

// _get_video_shape: (frames, height, width) of the video a latent of the
// stage stands for, the pixel sizes floored to whole 2 x 2 latent blocks.
inline object video_shape(kit::Call& c) {
    handle self = c.self();
    object s = kit::as_float(c["scale_factor"], "scale_factor");
    object frames = video_frames(self);
    object unit = mul(num(2), attr(self, "spatial_scaling_factor"));
    object height = to_int(mul(unit, fdiv(mul(attr(self, "h"), s), unit)));
    object width = to_int(mul(unit, fdiv(mul(attr(self, "w"), s), unit)));
    return nb::make_tuple(frames, height, width);
}

// (latent frames, rows, columns) of a video latent of the stage. With
// `rounded`, the latent frames are those of the video the pipeline makes (its
// frame count rounded as `video_frames`), else of the frame count `f` itself.
inline object video_latent_grid(handle self, handle s, bool rounded) {
    object tsf = attr(self, "temporal_scaling_factor");
    object f = rounded ? video_frames(self) : attr(self, "f");
    object frames = to_int(add(fdiv(sub(f, num(1)), tsf), num(1)));
    object unit = mul(num(2), attr(self, "spatial_scaling_factor"));
    object rows = mul(num(2), to_int(fdiv(mul(attr(self, "h"), s), unit)));
    object cols = mul(num(2), to_int(fdiv(mul(attr(self, "w"), s), unit)));
    return nb::make_tuple(frames, rows, cols);
}

// kwargs["timestep"]: the scheduler's timestep for `step`, once per entry of
// the batch `n`, in `like`'s dtype; left out while the scheduler has none.
inline void put_timestep(handle kwargs, handle self, handle step, handle n, handle like) {
    object timesteps = attr(self, "timesteps");
    if (kit::is_none(timesteps)) return;
    object t = step_timestep(timesteps, step, n, attr(like, "dtype"));
    if (PyObject_SetItem(kwargs.ptr(), KIT_ID("timestep").ptr(), t.ptr()) != 0) kit::rethrow();
}

// scale: resize a latent to the latent shape of `scale_factor_next`.
inline object resize_to_stage(kit::Call& c) {
    handle self = c.self();
    kit::as_float(c["scale_factor"], "scale_factor");
    object s_next = kit::as_float(c["scale_factor_next"], "scale_factor_next");
    object size = kit::call_method(KIT_ID("_get_latent_shape"), {self, s_next});
    return c.g("interpolate")(c["latent"], nb::arg("size") = size, nb::arg("mode") = attr(self, "sampling_mode"));
}

// change_scheduler_timesteps of the video adapters: the configured shift below
// full size, that shift plus 2 at full size, then the timesteps reset.
inline object shifted_timesteps(kit::Call& c) {
    handle self = c.self();
    object s = kit::as_float(c["scale_factor"], "scale_factor");
    object scheduler = attr(self, "scheduler");
    object shift = attr(self, "shift");
    if (kit::to_double(s) < 1.0)
        attr(scheduler, "set_shift")(shift);
    else
        attr(scheduler, "set_shift")(add(shift, num(2)));
    attr(scheduler, "set_timesteps")(attr(self, "num_steps"),
                                     nb::arg("device") = attr(attr(self, "pipe"), "_execution_device"));
    return nb::none();
}

}  // namespace geo
