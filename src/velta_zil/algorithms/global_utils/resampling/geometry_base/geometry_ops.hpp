// What the pipeline adapters share: interpreter arithmetic on the call's sizes,
// the flow-matching shift and sigma table, and small tensor idioms.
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

}  // namespace geo
