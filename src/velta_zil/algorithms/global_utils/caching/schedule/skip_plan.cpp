// CacheSchedule: the abstract base of every cache schedule. One entry per
// denoising step, 1 = run the backbone, 0 = serve the step from a cache.
// The cache helpers, the cache modes and the resampler all reach a schedule
// through this interface, so every call between methods goes through the
// instance: a `rescale` assigned to the instance (the resampler's wrapper) or
// an override in a subclass is the one that runs.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

object init(Call& c) {
    set_attr(c.self(), KIT_ID("schedule"), nb::list());
    return nb::none();
}

// A fresh shallow copy on every read: the cache modes keep what they get, and
// later changes to the schedule must not reach them.
object copy(Call& c) {
    object schedule = get_attr(c.self(), KIT_ID("schedule"));
    return get_attr(schedule, KIT_ID("copy"))();
}

object num_steps(Call& c) {
    object schedule = get_attr(c.self(), KIT_ID("schedule"));
    Py_ssize_t n = PyObject_Length(schedule.ptr());
    if (n < 0) rethrow();
    return steal(PyLong_FromSsize_t(n));
}

object adapt_before_step(Call& c) {
    as_int(c["step"], "step");
    return nb::none();
}

object adapt_after_step(Call& c) {
    as_int(c["step"], "step");
    return nb::none();
}

object get_iter(Call& c) {
    handle self = c.self();
    object idx = as_int(c["idx"], "idx");
    // The conversion comes first, so -0.5 reads entry 0; negative indices are
    // never counted from the end.
    if (compare(idx, nb::int_(0), Py_LT)) raise(PyExc_ValueError, "Index cannot be negative");
    object length = get_attr(self, KIT_ID("num_steps"));
    if (compare(idx, length, Py_GE)) raise(PyExc_IndexError, cat("Index ", idx, " out of bounds for schedule of length ", length));
    object entry = get_item(get_attr(self, KIT_ID("schedule")), idx);
    return steal(PyNumber_Long(entry.ptr()));
}

object reset(Call& c) {
    object n = as_int(c["num_steps"], "num_steps");
    get_attr(c.self(), KIT_ID("rescale"))(n);
    return nb::none();
}

object rescale(Call& c) {
    as_int(c["num_steps"], "num_steps");
    return nb::none();
}

object set_params(Call&) { return nb::none(); }

object len(Call& c) { return get_attr(c.self(), KIT_ID("num_steps")); }

object getitem(Call& c) {
    object idx = as_int(c["idx"], "idx");
    return get_attr(c.self(), KIT_ID("get_iter"))(idx);
}

object to_str(Call& c) {
    handle self = c.self();
    return nb::str(cat("CacheSchedule(steps=", get_attr(self, KIT_ID("num_steps")),
                       ", schedule=", get_attr(self, KIT_ID("schedule")), ")")
                       .c_str());
}

}  // namespace

NB_MODULE(skip_plan, m) {
    Module mod(m);
    mod.from("abc", {"ABC", "abstractmethod"}).from("typing", {"List"}).from("torch", {"Tensor"});

    ClassDef cls(mod, "CacheSchedule", {mod.get("ABC")},
                 "Per-step compute-or-reuse plan of one pipeline run: entry 1 runs the backbone, 0 serves the "
                 "step from a cache. Subclasses build the entries in `rescale`.");
    cls.def("__init__", "self", init)
        .def_property("copy", copy, nullptr, "A new list holding the current entries.")
        .def_property("num_steps", num_steps, nullptr, "The number of steps, the length of `schedule`.")
        .def("adapt_before_step", "self, step, latent=None, **kwargs", adapt_before_step,
             "Hook called before each step; does nothing here.")
        .def("adapt_after_step", "self, step, noise_pred, latent=None, **kwargs", adapt_after_step,
             "Hook called after each step; does nothing here.")
        .def("get_iter", "self, idx", get_iter, "The entry of step `idx`, as an int.")
        .def("reset", "self, num_steps", reset, "Rebuild the schedule for a run of `num_steps` steps.")
        .def("rescale", "self, num_steps, **kwargs", rescale, "Rebuild `schedule` for `num_steps` steps.")
        .abstract("rescale")
        .def("set_params", "self, **kwargs", set_params, "Update parameters; unknown keywords are ignored.")
        .def("__len__", "self", len)
        .def("__getitem__", "self, idx", getitem)
        .def("__str__", "self", to_str);
    cls.build();
}
