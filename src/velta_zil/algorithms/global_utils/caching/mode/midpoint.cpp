// MidpointCache: keeps the last two stored outputs with their steps and serves
// any other step from the straight line through them, damping extrapolation
// beyond the newest step.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// get needs the newest pair to serve anything, and the previous pair to do more than return the
// newest output.
object init(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("step"), nb::none());
    set_attr(self, KIT_ID("cache"), nb::none());
    set_attr(self, KIT_ID("step_prev"), nb::none());
    set_attr(self, KIT_ID("cache_prev"), nb::none());
    return nb::none();
}

object put(Call& c) {
    handle self = c.self();
    // Checked before the pairs move, so a refused put leaves the mode as it was.
    handle step = kwarg(c.varkw(), KIT_ID("step"));
    if (!step.is_valid()) raise(PyExc_ValueError, "Step is required to store a noise prediction");
    // The current pair must move to the previous slots before it is overwritten. On the first put,
    // the previous pair becomes None.
    set_attr(self, KIT_ID("step_prev"), get_attr(self, KIT_ID("step")));
    set_attr(self, KIT_ID("cache_prev"), get_attr(self, KIT_ID("cache")));
    set_attr(self, KIT_ID("step"), step);
    // The output is kept by reference, not copied.
    set_attr(self, KIT_ID("cache"), c[1]);
    return nb::none();
}

object get(Call& c) {
    handle self = c.self();
    object cache = get_attr(self, KIT_ID("cache"));
    object step = get_attr(self, KIT_ID("step"));
    // The newest pair is checked before the keywords, so an empty mode reports this error even
    // when `step` or `schedule` is missing.
    if (is_none(cache) || is_none(step)) raise(PyExc_ValueError, "Cache for current noise prediction is empty");
    nb::dict kw = c.varkw();
    handle t = kwarg(kw, KIT_ID("step"));
    if (!t.is_valid()) raise(PyExc_ValueError, "Step is required to retrieve a noise prediction");
    handle schedule = kwarg(kw, KIT_ID("schedule"));
    if (!schedule.is_valid()) raise(PyExc_ValueError, "Schedule is required to retrieve a noise prediction");
    // The schedule length is read before the previous pair is checked, so `schedule` is required
    // even when only one output is stored.
    Py_ssize_t len = PyObject_Length(schedule.ptr());
    if (len < 0) rethrow();

    object cache_prev = get_attr(self, KIT_ID("cache_prev"));
    object step_prev = get_attr(self, KIT_ID("step_prev"));
    // With a single stored output, that output itself is returned, not a copy.
    if (is_none(cache_prev) || is_none(step_prev)) return cache;

    object span = steal(PyNumber_Subtract(step.ptr(), step_prev.ptr()));
    // Two outputs stored at one step give no slope: serve the newest rather
    // than dividing by zero.
    object zero = nb::int_(0);
    if (compare(span, zero, Py_EQ)) return cache;

    object change = steal(PyNumber_Subtract(cache.ptr(), cache_prev.ptr()));
    object gradient = steal(PyNumber_TrueDivide(change.ptr(), span.ptr()));
    // Up to the newest step, the line runs from the previous pair without damping. With step_prev
    // 10, step 20 and t 15, the result is cache_prev + (cache - cache_prev)/10*5, halfway between.
    // A t below step_prev extrapolates backward along the same line.
    if (compare(t, step, Py_LE)) {
        object dt = steal(PyNumber_Subtract(t.ptr(), step_prev.ptr()));
        object delta = steal(PyNumber_Multiply(gradient.ptr(), dt.ptr()));
        return steal(PyNumber_Add(cache_prev.ptr(), delta.ptr()));
    }
    object n = steal(PyLong_FromSsize_t(len));
    object two = nb::int_(2);
    // True division, so a schedule of 49 gives a half of 24.5.
    object half = steal(PyNumber_TrueDivide(n.ptr(), two.ptr()));
    // Damp the extrapolated change: more early in the schedule, less later.
    object factor = steal(PyFloat_FromDouble(compare(t, half, Py_LE) ? 0.5 : 0.75));
    object dt = steal(PyNumber_Subtract(t.ptr(), step.ptr()));
    object delta = steal(PyNumber_Multiply(gradient.ptr(), dt.ptr()));
    object scaled = steal(PyNumber_Multiply(delta.ptr(), factor.ptr()));
    return steal(PyNumber_Add(cache.ptr(), scaled.ptr()));
}

object reset(Call& c) {
    handle self = c.self();
    // Back to the state __init__ sets, so get raises until the next put.
    set_attr(self, KIT_ID("step"), nb::none());
    set_attr(self, KIT_ID("cache"), nb::none());
    set_attr(self, KIT_ID("step_prev"), nb::none());
    set_attr(self, KIT_ID("cache_prev"), nb::none());
    return nb::none();
}

}  // namespace

NB_MODULE(midpoint, m) {
    Module mod(m);
    mod.from("typing", {"Any"})
        .from("torch", {"Tensor"})
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"});

    ClassDef cls(mod, "MidpointCache", {mod.get("Cache")},
                 "Cache mode that serves a step from the line through the last two stored outputs, damping "
                 "extrapolation beyond the newest step.");
    cls.def("__init__", "self", init)
        .def("put", "self, noise_pred: Tensor, **kwargs: Any", put,
             "Store `noise_pred` at the keyword `step`; the stored pair before it becomes the previous pair.",
             {{"Tensor", mod.get("Tensor")}, {"Any", mod.get("Any")}})
        .def("get", "self, **kwargs: Any -> Tensor", get,
             "The output at the keyword `step` for a run of len(`schedule`) steps.",
             {{"Any", mod.get("Any")}, {"Tensor", mod.get("Tensor")}})
        .def("reset", "self", reset, "Forget both stored outputs and their steps.");
    cls.build();
}
