// ResamplingSchedule: the scale factor of every denoising step of one pipeline
// call. Up to three consecutive stages: stage 1 and stage 2 at their own
// factors for a share of the steps each, stage 3 at full size for whatever
// the two floors leave over.
#include "zilkit.hpp"

#include <cmath>

using namespace kit;
namespace nb = nanobind;

namespace {

// Converts `scale_factor` to a float and accepts only the range (0.0, 1.0], returning None. For
// example, 0.5 and 1.0 pass, while 0.0 and 1.2 raise ValueError.
object validate_scale_factor(Call& c) {
    double s = to_double(as_float(c["scale_factor"], "scale_factor"));
    if (s <= 0.0) raise(PyExc_ValueError, "Scale factor must be greater than 0.0");
    if (s > 1.0) raise(PyExc_ValueError, "Scale factor must be less than or equal to 1.0");
    return nb::none();
}

// The sum is checked before the signs, so a pair that breaks both rules reports the sum. For
// example, -0.5 and 1.6 sum to 1.1 and get the sum message. The pair -0.2 and 1.1 sums to 0.9 and
// gets the sign message.
object validate_stage_fractions(Call& c) {
    double f1 = to_double(as_float(c["stage_1_fraction"], "stage_1_fraction"));
    double f2 = to_double(as_float(c["stage_2_fraction"], "stage_2_fraction"));
    if (f1 + f2 > 1.0) raise(PyExc_ValueError, "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0");
    if (f1 < 0.0 || f2 < 0.0) raise(PyExc_ValueError, "Stage 1 and stage 2 fractions must be greater than 0.0");
    return nb::none();
}

// Checks the four parameters in their fixed order, through the instance,
// then stores them.
void validate_and_store(handle self, handle s1, handle f1, handle s2, handle f2) {
    // Each check is looked up on the instance, so an override of `_validate_scale_factor` or
    // `_validate_stage_fractions` is used. All three checks run before any attribute is written,
    // so a refused value leaves the stored parameters as they were.
    call_method(KIT_ID("_validate_scale_factor"), {self, s1});
    call_method(KIT_ID("_validate_scale_factor"), {self, s2});
    call_method(KIT_ID("_validate_stage_fractions"), {self, f1, f2});
    set_attr(self, KIT_ID("stage_1_scale_factor"), s1);
    set_attr(self, KIT_ID("stage_2_scale_factor"), s2);
    set_attr(self, KIT_ID("stage_1_fraction"), f1);
    set_attr(self, KIT_ID("stage_2_fraction"), f2);
}

object init(Call& c) {
    handle self = c.self();
    // Converted first, so a non-number fails before any check runs.
    object s1 = as_float(c["stage_1_scale_factor"], "stage_1_scale_factor");
    object f1 = as_float(c["stage_1_fraction"], "stage_1_fraction");
    object s2 = as_float(c["stage_2_scale_factor"], "stage_2_scale_factor");
    object f2 = as_float(c["stage_2_fraction"], "stage_2_fraction");
    // The schedule starts empty. `num_steps` is set only by `reset`, and `__getitem__` and
    // `is_stage_change` both read it.
    set_attr(self, KIT_ID("schedule"), nb::list());
    validate_and_store(self, s1, f1, s2, f2);
    return nb::none();
}

// Rounds down. With n = 10 and a fraction of 0.25, floor(2.5) gives 2 steps.
long long stage_steps(long long n, handle fraction) {
    return (long long)std::floor((double)n * to_double(as_float(fraction, "fraction")));
}

object reset(Call& c) {
    handle self = c.self();
    object num_steps = as_int(c["num_steps"], "num_steps");
    long long n = to_ll(num_steps);
    set_attr(self, KIT_ID("num_steps"), num_steps);
    long long n1 = stage_steps(n, get_attr(self, KIT_ID("stage_1_fraction")));
    long long n2 = stage_steps(n, get_attr(self, KIT_ID("stage_2_fraction")));
    // Stage 3 gets whatever the two floors leave. With n = 10, fractions 0.25 and 0.35 give n1 = 2
    // and n2 = floor(3.5) = 3, so n3 = 10 - 5 = 5 steps at 1.0.
    long long n3 = n - (n1 + n2);
    object s1 = get_attr(self, KIT_ID("stage_1_scale_factor"));
    object s2 = get_attr(self, KIT_ID("stage_2_scale_factor"));
    object full = nb::float_(1.0);
    nb::list schedule;
    // The same scale-factor objects are appended again and again. The list is stage 1's entries,
    // then stage 2's, then the full-size ones.
    for (long long i = 0; i < n1; ++i) schedule.append(s1);
    for (long long i = 0; i < n2; ++i) schedule.append(s2);
    for (long long i = 0; i < n3; ++i) schedule.append(full);
    set_attr(self, KIT_ID("schedule"), schedule);
    return nb::none();
}

// Any of the four parameters missing from the keyword arguments is taken from the current
// attribute. The whole set is validated again, but `schedule` keeps its old contents until the
// next `reset`.
object set_params(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    object s1 = kwarg_or_attr(kwargs, self, "stage_1_scale_factor");
    object f1 = kwarg_or_attr(kwargs, self, "stage_1_fraction");
    object s2 = kwarg_or_attr(kwargs, self, "stage_2_scale_factor");
    object f2 = kwarg_or_attr(kwargs, self, "stage_2_fraction");
    validate_and_store(self, s1, f1, s2, f2);
    return nb::none();
}

object getitem(Call& c) {
    handle self = c.self();
    object idx = as_int(c["idx"], "idx");
    // Negative indices are refused rather than counting from the end as a Python list would.
    if (compare(idx, nb::int_(0), Py_LT)) raise(PyExc_ValueError, "Index cannot be negative");
    // The bound is the step count of the last reset, not the list's length.
    object n = get_attr(self, KIT_ID("num_steps"));
    if (compare(idx, n, Py_GE)) raise(PyExc_IndexError, cat("Index ", idx, " out of bounds for schedule of length ", n));
    return get_item(get_attr(self, KIT_ID("schedule")), idx);
}

object is_stage_change(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    // The final step has no successor, so it reports False without reading past the schedule.
    object last = steal(PyNumber_Subtract(get_attr(self, KIT_ID("num_steps")).ptr(), nb::int_(1).ptr()));
    if (compare(step, last, Py_EQ)) return nb::bool_(false);
    object next = steal(PyNumber_Add(step.ptr(), nb::int_(1).ptr()));
    // Both reads go through `__getitem__`, so its negative and bounds checks apply. A `step` past
    // the last step raises IndexError. Example: with steps 0–1 at 0.5, steps 2–4 at 0.75 and steps
    // 5–9 at 1.0, steps 1 and 4 give True and step 9 gives False.
    object here = steal(PyObject_GetItem(self.ptr(), step.ptr()));
    object there = steal(PyObject_GetItem(self.ptr(), next.ptr()));
    return nb::bool_(to_double(as_float(here, "scale_factor")) != to_double(as_float(there, "scale_factor")));
}

}  // namespace

NB_MODULE(stage_plan, m) {
    Module mod(m);
    mod.import("math");

    ClassDef cls(mod, "ResamplingSchedule", {},
                 "The scale factor of every denoising step of one pipeline call: a share of the steps at "
                 "`stage_1_scale_factor`, then a share at `stage_2_scale_factor`, the rest at full size (1.0).");
    cls.def("__init__",
            "self, stage_1_scale_factor: float, stage_1_fraction: float, stage_2_scale_factor: float, "
            "stage_2_fraction: float",
            init)
        .def("reset", "self, num_steps: int", reset, "Rebuild `schedule` for `num_steps` steps.")
        .def("set_params", "self, **kwargs", set_params,
             "Replace any of the four stage parameters; takes effect at the next `reset`.")
        .def("__getitem__", "self, idx: int", getitem, "The scale factor of step `idx`.")
        .def("is_stage_change", "self, step: int", is_stage_change,
             "Whether step `step` + 1 runs at another scale factor than step `step`.")
        .def("_validate_scale_factor", "self, scale_factor: float", validate_scale_factor,
             "Refuse a scale factor outside (0.0, 1.0].")
        .def("_validate_stage_fractions", "self, stage_1_fraction: float, stage_2_fraction: float",
             validate_stage_fractions, "Refuse negative fractions or fractions summing to more than 1.0.");
    cls.build();
}
