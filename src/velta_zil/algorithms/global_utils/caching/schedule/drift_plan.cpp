// AdaptiveSchedule: every run starts fully computed; while it runs, the
// schedule watches how much the latent changes from step to step and lets the
// next step be served from the cache while that change evolves smoothly. A
// decision taken at one step governs the next one, and after enough decisions
// no more than `max_skip_steps` steps in a row are skipped.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

const char* const kThresholdError = "The parameter `threshold` must be non-negative.";
const char* const kMaxSkipStepsError = "The parameter `max_skip_steps` must be non-negative.";
const char* const kNoLatent = "Model does not support adaptive caching";

object at(handle seq, long long i) { return steal(PySequence_GetItem(seq.ptr(), (Py_ssize_t)i)); }

object append(handle list, handle value) { return get_attr(list, KIT_ID("append"))(value); }

// A latent of integer token ids (Amused's masked-token generation) has no mean
// of its own: its change is measured on a float copy, which neither wraps
// around (unsigned ids) nor refuses to subtract (bool).
object float_view(handle latent) {
    object is_float = get_attr(latent, KIT_ID("is_floating_point"), nb::none());
    object is_complex = get_attr(latent, KIT_ID("is_complex"), nb::none());
    if (is_none(is_float) || is_none(is_complex) || truthy(is_float()) || truthy(is_complex()))
        return nb::borrow(latent);
    return get_attr(latent, KIT_ID("float"))();
}

// (a - b).abs().mean(): the mean absolute change between two latents. Steps
// whose first call hands the backbone another batch of the same latent
// (guidance switched on or off, which doubles it or stops doing so) are
// compared on the rows both hold.
object mean_abs_diff(handle a, handle b) {
    object left = nb::borrow(a), right = nb::borrow(b);
    object shape_a = get_attr(a, KIT_ID("shape"));
    object shape_b = get_attr(b, KIT_ID("shape"));
    if (length(shape_a) > 0 && length(shape_a) == length(shape_b)) {
        object rows_a = get_item(shape_a, nb::int_(0));
        object rows_b = get_item(shape_b, nb::int_(0));
        object rest = steal(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None));
        if (compare(rows_a, rows_b, Py_NE) && compare(get_item(shape_a, rest), get_item(shape_b, rest), Py_EQ)) {
            object head = steal(PySlice_New(nullptr, (compare(rows_a, rows_b, Py_LT) ? rows_a : rows_b).ptr(), nullptr));
            left = get_item(a, head);
            right = get_item(b, head);
        }
    }
    left = float_view(left);
    right = float_view(right);
    object diff = steal(PyNumber_Subtract(left.ptr(), right.ptr()));
    return get_attr(get_attr(diff, KIT_ID("abs"))(), KIT_ID("mean"))();
}

// Whether two latents have the same shape but for their batch (guidance on or
// off changes only that, and mean_abs_diff compares the rows both hold).
bool same_size(handle a, handle b) {
    object shape_a = get_attr(a, KIT_ID("shape"));
    object shape_b = get_attr(b, KIT_ID("shape"));
    if (length(shape_a) != length(shape_b)) return false;
    if (length(shape_a) == 0) return true;
    object rest = steal(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None));
    return compare(get_item(shape_a, rest), get_item(shape_b, rest), Py_EQ);
}

object min_history(handle self) { return get_attr(self, KIT_ID("MIN_HISTORY_LENGTH")); }

// ---------------------------------------------------------------- methods

object init(Call& c) {
    handle self = c.self();
    object threshold = as_float(c["threshold"], "threshold");
    object max_skip_steps = as_int(c["max_skip_steps"], "max_skip_steps");
    c.super_attr(KIT_ID("__init__"))();
    get_attr(self, KIT_ID("_validate_params"))(threshold, max_skip_steps);
    set_attr(self, KIT_ID("threshold"), threshold);
    set_attr(self, KIT_ID("max_skip_steps"), max_skip_steps);
    set_attr(self, KIT_ID("prev_latents"), nb::list());
    set_attr(self, KIT_ID("diff_list"), nb::list());
    set_attr(self, KIT_ID("mask"), nb::list());
    get_attr(self, KIT_ID("reset_caches"))();
    return nb::none();
}

object adapt_before_step(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    handle latent = c["latent"];
    if (is_none(latent)) raise(PyExc_ValueError, kNoLatent);

    // A latent of another size than the last one's cannot be compared with it
    // (Flux 2 Klein KV's first step holds the reference image's tokens beside
    // the latent's): the history starts again, as at the start of a run.
    {
        object before = get_attr(self, KIT_ID("prev_latents"));
        if (length(before) > 0 && !same_size(latent, at(before, -1))) get_attr(self, KIT_ID("reset_caches"))();
    }
    object history = min_history(self);
    object prev_latents = get_attr(self, KIT_ID("prev_latents"));
    object diff_list = get_attr(self, KIT_ID("diff_list"));
    object mask = get_attr(self, KIT_ID("mask"));
    const Py_ssize_t seen = length(prev_latents);

    if (compare(nb::int_(seen), history, Py_LE)) {
        if (seen < 2)
            append(diff_list, nb::int_(0));
        else
            append(diff_list, mean_abs_diff(at(prev_latents, -1), at(prev_latents, -2)));
    } else if (!truthy(at(mask, -1))) {
        // The previous step decided this one may come from the cache.
        object schedule = get_attr(self, KIT_ID("schedule"));
        if (PyObject_SetItem(schedule.ptr(), step.ptr(), nb::int_(0).ptr()) != 0) rethrow();
    }
    // Decisions start once MIN_HISTORY_LENGTH latents are known (counted
    // before this step's latent joins them).
    if (compare(nb::int_(seen), history, Py_GE)) append(mask, get_attr(self, KIT_ID("estimate_skipping"))(latent));
    append(prev_latents, latent);
    return nb::none();
}

object estimate_skipping(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    object prev_latents = get_attr(self, KIT_ID("prev_latents"));
    object diff_list = get_attr(self, KIT_ID("diff_list"));
    object mask = get_attr(self, KIT_ID("mask"));

    object prev_latent = at(prev_latents, -1);
    object prev_diff = at(diff_list, -1);
    object prev_prev_diff = at(diff_list, -2);
    object cur_diff = mean_abs_diff(latent, prev_latent);
    append(diff_list, cur_diff);

    // Run-length rule: after max_skip_steps skip decisions in a row, compute.
    // The slice mask[-max_skip_steps:] takes the whole list for 0 or a window
    // longer than the list, as the interpreter's slicing does.
    if (compare(nb::int_(length(mask)), min_history(self), Py_GT)) {
        object window_start = steal(PyNumber_Negative(get_attr(self, KIT_ID("max_skip_steps")).ptr()));
        object tail = steal(PySlice_New(window_start.ptr(), Py_None, Py_None));
        object window = steal(PyObject_GetItem(mask.ptr(), tail.ptr()));
        bool any = false;
        for (handle decision : window)
            if (truthy(decision)) {
                any = true;
                break;
            }
        if (!any) return nb::bool_(true);
    }

    // Smoothness test: how far the previous change lies from the mean of its
    // two neighbours, against that change times the threshold.
    object mean = steal(PyNumber_TrueDivide(steal(PyNumber_Add(cur_diff.ptr(), prev_prev_diff.ptr())).ptr(),
                                            nb::int_(2).ptr()));
    object deviation = steal(PyNumber_Absolute(steal(PyNumber_Subtract(mean.ptr(), prev_diff.ptr())).ptr()));
    object tolerance = steal(PyNumber_Multiply(prev_diff.ptr(), get_attr(self, KIT_ID("threshold")).ptr()));
    return steal(PyObject_RichCompare(deviation.ptr(), tolerance.ptr(), Py_GT));
}

object reset(Call& c) {
    handle self = c.self();
    object num_steps = as_int(c["num_steps"], "num_steps");
    c.super_attr(KIT_ID("reset"))(num_steps);
    get_attr(self, KIT_ID("reset_caches"))();
    return nb::none();
}

object reset_caches(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("prev_latents"), nb::list());
    set_attr(self, KIT_ID("diff_list"), nb::list());
    set_attr(self, KIT_ID("mask"), nb::list());
    return nb::none();
}

object rescale(Call& c) {
    long long num_steps = to_ll(as_int(c["num_steps"], "num_steps"));
    nb::list schedule;
    object one = nb::int_(1);
    for (long long i = 0; i < num_steps; ++i) schedule.append(one);
    set_attr(c.self(), KIT_ID("schedule"), schedule);
    return nb::none();
}

object validate_params(Call& c) {
    double threshold = to_double(as_float(c["threshold"], "threshold"));
    long long max_skip_steps = to_ll(as_int(c["max_skip_steps"], "max_skip_steps"));
    if (threshold < 0) raise(PyExc_ValueError, kThresholdError);
    if (max_skip_steps < 0) raise(PyExc_ValueError, kMaxSkipStepsError);
    return nb::none();
}

// Stored converted (a float threshold, an int window), as the constructor
// stores them: the decision window slices with it.
object set_params(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    object threshold = kwarg_or_attr(kwargs, self, "threshold");
    object max_skip_steps = kwarg_or_attr(kwargs, self, "max_skip_steps");
    get_attr(self, KIT_ID("_validate_params"))(threshold, max_skip_steps);
    set_attr(self, KIT_ID("threshold"), as_float(threshold, "threshold"));
    set_attr(self, KIT_ID("max_skip_steps"), as_int(max_skip_steps, "max_skip_steps"));
    return nb::none();
}

}  // namespace

NB_MODULE(drift_plan, m) {
    Module mod(m);
    mod.from("typing", {"Any", "List"})
        .from("torch", {"Tensor"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"});

    ClassDef cls(mod, "AdaptiveSchedule", {mod.get("CacheSchedule")},
                 "Cache schedule decided during the run: a step is served from the cache when the latent's "
                 "change evolves smoothly, with at most `max_skip_steps` cached steps in a row.");
    cls.attr("MIN_HISTORY_LENGTH", nb::int_(4))
        .def("__init__", "self, threshold=0.01, max_skip_steps=4", init)
        .def("adapt_before_step", "self, step, latent=None, **kwargs", adapt_before_step,
             "Record the step's latent and, when the previous decision allows it, serve this step from the "
             "cache.")
        .def("estimate_skipping", "self, latent", estimate_skipping,
             "Record the latest latent change and decide whether the next step must be computed.")
        .def("reset", "self, num_steps", reset, "Rebuild the schedule (all computed) and clear the histories.")
        .def("reset_caches", "self", reset_caches, "Clear the latent, change and decision histories.")
        .def("rescale", "self, num_steps, **kwargs", rescale, "Mark all `num_steps` steps as computed.")
        .def("_validate_params", "self, threshold, max_skip_steps", validate_params,
             "Refuse a negative `threshold` or `max_skip_steps`.")
        .def("set_params", "self, **kwargs", set_params,
             "Update threshold and max_skip_steps for the decisions still to come.");
    object built = cls.build();
}
