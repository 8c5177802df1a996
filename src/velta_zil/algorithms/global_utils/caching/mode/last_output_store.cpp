// ReuseCache: serves a skipped step with the last computed output at the same
// call position, unchanged.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

object init(Call& c) {
    // None marks the empty state that get refuses. A put of None therefore also reads as empty.
    set_attr(c.self(), KIT_ID("cache"), nb::none());
    return nb::none();
}

// Kept by reference: the caller's later in-place changes show through `get`.
object put(Call& c) {
    set_attr(c.self(), KIT_ID("cache"), c[1]);
    return nb::none();
}

object get(Call& c) {
    object cache = get_attr(c.self(), KIT_ID("cache"));
    if (is_none(cache)) raise(PyExc_ValueError, "Cache is empty");
    // The stored object itself is returned, not a copy, so repeated gets hand out the same tensor.
    return cache;
}

object reset(Call& c) {
    // After reset, get raises until the next put.
    set_attr(c.self(), KIT_ID("cache"), nb::none());
    return nb::none();
}

}  // namespace

NB_MODULE(last_output_store, m) {
    Module mod(m);
    mod.from("typing", {"Any"})
        .from("torch", {"Tensor"})
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"});

    ClassDef cls(mod, "ReuseCache", {mod.get("Cache")},
                 "Simple cache implementation that stores and reuses the last noise prediction.");
    cls.def("__init__", "self", init)
        .def("put", "self, noise_pred: Tensor, **kwargs: Any", put,
             "Store `noise_pred` as the output to reuse; further keywords are ignored.",
             {{"Any", mod.get("Any")}, {"Tensor", mod.get("Tensor")}})
        .def("get", "self, **kwargs: Any", get,
             "Return the stored output itself; keywords are ignored.",
             {{"Any", mod.get("Any")}, {"Tensor", mod.get("Tensor")}})
        .def("reset", "self", reset, "Forget the stored output.");
    cls.build();
}
