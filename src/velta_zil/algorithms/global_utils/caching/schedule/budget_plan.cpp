// AutoSchedule: the speed-target schedule. For the pipeline's model and noise
// scheduler it picks a precomputed cache order (the steps in the order in which
// they are given up to the cache), caches from its front until only the
// requested share of steps is computed, and stretches or shrinks that base
// pattern to the step count of the actual run.
#include "zilkit.hpp"

#include <cmath>

using namespace kit;
namespace nb = nanobind;

namespace {

const char* const kSpeedFactorError = "The parameter `speed_factor` must be between 0.0 and 1.0.";
const char* const kObjectiveError = "The parameter `objective` must be either 'fidelity' or 'quality'.";

// True only for a str equal to the ASCII text. Any other object gives false instead of raising.
bool text_is(handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// A default read from the tables names a key of another table: only plain text
// is a usable name.
object table_name(handle v, const char* role) {
    // A str subclass is refused too, because only plain text is accepted as a key into the next
    // table.
    if (!PyUnicode_CheckExact(v.ptr()))
        raise(PyExc_TypeError, cat("The ", role, " in the cache-order tables must be a str, got ",
                                   handle((PyObject*)Py_TYPE(v.ptr()))));
    return nb::borrow(v);
}

// ---------------------------------------------------------------- methods

object init(Call& c) {
    handle self = c.self();
    object model_name = as_str(c["model_name"], "model_name");
    object scheduler_name = as_str(c["scheduler_name"], "scheduler_name");
    object speed_factor = as_float(c["speed_factor"], "speed_factor");
    object objective = as_str(c["objective"], "objective");
    object cache_mode = as_str(c["cache_mode"], "cache_mode");

    // The base constructor runs before any of this class's attributes are set.
    c.super_attr(KIT_ID("__init__"))();
    get_attr(self, KIT_ID("_validate_speed_factor"))(speed_factor);
    set_attr(self, KIT_ID("speed_factor"), speed_factor);
    set_attr(self, KIT_ID("model_name"), model_name);
    set_attr(self, KIT_ID("scheduler_name"), scheduler_name);
    set_attr(self, KIT_ID("objective"), objective);
    set_attr(self, KIT_ID("cache_mode"), cache_mode);
    // The tables are resolved here and again in set_params. rescale reads only the stored
    // `cache_orders`.
    object orders = get_attr(self, KIT_ID("_get_cache_orders"))(model_name, scheduler_name, objective, cache_mode);
    set_attr(self, KIT_ID("cache_orders"), orders);
    return nb::none();
}

object validate_speed_factor(Call& c) {
    double v = to_double(as_float(c["speed_factor"], "speed_factor"));
    // The range is (0.0, 1.0]: 0.0 would compute no step at all and is refused, while 1.0 computes
    // every step.
    if (!(v > 0.0 && v <= 1.0)) raise(PyExc_ValueError, kSpeedFactorError);  // NaN fails too
    return nb::none();
}

object validate_objective(Call& c) {
    object objective = as_str(c["objective"], "objective");
    if (!text_is(objective, "fidelity") && !text_is(objective, "quality")) raise(PyExc_ValueError, kObjectiveError);
    return nb::none();
}

object get_cache_orders(Call& c) {
    object model_name = as_str(c["model_name"], "model_name");
    object scheduler_name = as_str(c["scheduler_name"], "scheduler_name");
    object objective = as_str(c["objective"], "objective");
    object cache_mode = as_str(c["cache_mode"], "cache_mode");

    // The tables are read at call time, so a rebound module global is honoured.
    const char* prefix = text_is(cache_mode, "midpoint")
                             ? (text_is(objective, "fidelity") ? "MIDPOINT_FIDELITY_" : "MIDPOINT_QUALITY_")
                             : (text_is(objective, "fidelity") ? "FIDELITY_" : "QUALITY_");
    // Any cache_mode other than 'midpoint' selects the plain tables, and any objective other than
    // 'fidelity' selects the QUALITY ones. For example, 'midpoint' with 'quality' reads
    // MIDPOINT_QUALITY_CACHE_ORDERS and its three default tables.
    std::string p(prefix);
    object orders = c.g((p + "CACHE_ORDERS").c_str());
    object default_model_for_scheduler = c.g((p + "DEFAULT_MODEL_FOR_SCHEDULER").c_str());
    object default_scheduler_for_model = c.g((p + "DEFAULT_SCHEDULER_FOR_MODEL").c_str());
    object default_scheduler = c.g((p + "DEFAULT_SCHEDULER").c_str());

    object found;
    // A known model uses its entry for this scheduler, or else the model's default scheduler. An
    // unknown model uses the default model of this scheduler. If neither name is known, the set's
    // default scheduler and that scheduler's default model are used. A name missing from a default
    // table raises from get_item.
    if (contains(orders, model_name)) {
        object entry = get_item(orders, model_name);
        if (contains(entry, scheduler_name)) {
            found = get_item(entry, scheduler_name);
        } else {
            object scheduler = table_name(get_item(default_scheduler_for_model, model_name), "default scheduler");
            found = get_item(entry, scheduler);
        }
    } else if (contains(default_model_for_scheduler, scheduler_name)) {
        object model = table_name(get_item(default_model_for_scheduler, scheduler_name), "default model");
        found = get_item(get_item(orders, model), scheduler_name);
    } else {
        object scheduler = table_name(default_scheduler, "default scheduler");
        object model = table_name(get_item(default_model_for_scheduler, scheduler), "default model");
        found = get_item(get_item(orders, model), scheduler);
    }
    // rescale calls contains and max on the result, so it must be a plain dict keyed by step
    // count.
    if (!PyDict_CheckExact(found.ptr()))
        raise(PyExc_TypeError, cat("The cache orders of a model and scheduler must be a dict, got ",
                                   handle((PyObject*)Py_TYPE(found.ptr()))));
    return found;
}

// Each parameter takes the keyword when given and the current attribute otherwise, so a call with
// no keywords only re-resolves the tables.
object set_params(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    // Each value is stored as soon as it passed its check, so a later failure
    // keeps the earlier updates.
    object speed_factor = kwarg_or_attr(kwargs, self, "speed_factor");
    get_attr(self, KIT_ID("_validate_speed_factor"))(speed_factor);
    set_attr(self, KIT_ID("speed_factor"), as_float(speed_factor, "speed_factor"));

    object objective = kwarg_or_attr(kwargs, self, "objective");
    // Objective is validated here but not in __init__.
    get_attr(self, KIT_ID("_validate_objective"))(objective);
    set_attr(self, KIT_ID("objective"), objective);

    object model_name = kwarg_or_attr(kwargs, self, "model_name");
    object scheduler_name = kwarg_or_attr(kwargs, self, "scheduler_name");
    object cache_mode = kwarg_or_attr(kwargs, self, "cache_mode");
    // These three are stored unchecked. An unknown combination fails only in _get_cache_orders,
    // after they are already stored.
    set_attr(self, KIT_ID("model_name"), model_name);
    set_attr(self, KIT_ID("scheduler_name"), scheduler_name);
    set_attr(self, KIT_ID("cache_mode"), cache_mode);

    object orders = get_attr(self, KIT_ID("_get_cache_orders"))(model_name, scheduler_name, objective, cache_mode);
    set_attr(self, KIT_ID("cache_orders"), orders);
    return nb::none();
}

object rescale(Call& c) {
    handle self = c.self();
    object num_steps = as_int(c["num_steps"], "num_steps");
    // A `speed_factor` keyword is used for this call only and is not stored.
    object speed_factor = kwarg_or_attr(c.varkw(), self, "speed_factor");
    get_attr(self, KIT_ID("_validate_speed_factor"))(speed_factor);
    double factor = to_double(as_float(speed_factor, "speed_factor"));

    object cache_orders = get_attr(self, KIT_ID("cache_orders"));
    object cache_order;
    // A step count missing from the table falls back to the largest one; max over a dict takes its
    // keys. Example: keys 20, 25 and 50 with num_steps 30 use the order for 50, which
    // _scale_schedule then shrinks.
    if (contains(cache_orders, num_steps))
        cache_order = get_item(cache_orders, num_steps);
    else
        cache_order = get_item(cache_orders, c.g("max")(cache_orders));  // the largest step count

    Py_ssize_t order_len = PyObject_Length(cache_order.ptr());
    if (order_len < 0) rethrow();
    // The base schedule has one entry more than the cache order's length. trunc rounds the
    // computed count down. Example: an order of 49 entries gives 50 steps; at factor 0.5 that is
    // 25 computed and 25 cached.
    long long num_schedule_steps = (long long)order_len + 1;
    long long num_compute_steps = (long long)std::trunc((double)num_schedule_steps * factor);
    long long num_cache_steps = num_schedule_steps - num_compute_steps;

    // Built aside and assigned whole, so a table with a bad step index leaves
    // the current schedule as it was.
    nb::list base;
    for (long long i = 0; i < num_schedule_steps; ++i) base.append(1);
    // Slices order[:num_cache_steps], so the first entries of the order are cached first. At
    // factor 1.0 the slice is empty and nothing is cached.
    object head = steal(PySlice_New(Py_None, nb::int_(num_cache_steps).ptr(), Py_None));
    object zero = nb::int_(0);
    for (handle step : get_item(cache_order, head))
        if (PyObject_SetItem(base.ptr(), step.ptr(), zero.ptr()) != 0) rethrow();
    set_attr(self, KIT_ID("schedule"), base);
    // Up to here the schedule has the base length. It is stretched or shrunk to `num_steps` only
    // now.
    get_attr(self, KIT_ID("_scale_schedule"))(num_steps);
    return nb::none();
}

// Stretches or shrinks the base schedule to `num_steps` entries. Compute runs
// and cache runs each carry their own fractional remainder, so both keep their
// share of the run.
object scale_schedule(Call& c) {
    handle self = c.self();
    long long num_steps = to_ll(as_int(c["num_steps"], "num_steps"));
    object schedule = get_attr(self, KIT_ID("schedule"));
    Py_ssize_t length = PyObject_Length(schedule.ptr());
    if (length < 0) rethrow();
    // An empty schedule raises ZeroDivisionError, as num_steps / 0 would.
    if (length == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    // Example: [1, 0, 1, 0] scaled to 6 gives factor 1.5. The compute accumulator reaches 1.5 and
    // then 2.0, adding 1 and then 1, 1. The cache accumulator does the same with 0s. The result is
    // [1, 0, 1, 1, 0, 0].
    const double factor = (double)num_steps / (double)length;

    object one = nb::int_(1), zero = nb::int_(0);
    nb::list result;
    double compute_accumulator = 0.0, cache_accumulator = 0.0;
    for (handle entry : schedule) {
        const bool compute = truthy(entry);
        double& acc = compute ? compute_accumulator : cache_accumulator;
        acc += factor;
        const double whole = std::trunc(acc);
        for (double k = 0; k < whole; ++k) result.append(compute ? one : zero);
        acc -= whole;
    }
    // Fractional remainders left in the two accumulators can leave the list short. Two missing
    // entries get a cache step then a computed step, one missing entry gets a computed step, and
    // any other difference is left as it is.
    const long long remaining = num_steps - (long long)nb::len(result);
    if (remaining == 2) {
        result.append(zero);
        result.append(one);
    } else if (remaining == 1) {
        result.append(one);
    }
    // Step 0 always runs the backbone; an empty result raises the list's own
    // IndexError (step counts start at 1).
    if (PyObject_SetItem(result.ptr(), zero.ptr(), one.ptr()) != 0) rethrow();
    set_attr(self, KIT_ID("schedule"), result);
    return nb::none();
}

}  // namespace

// All sixteen tables are imported as module globals because get_cache_orders builds their names
// from a prefix and looks them up through c.g.
NB_MODULE(budget_plan, m) {
    Module mod(m);
    const char* const cache_order = "velta_zil.algorithms.global_utils.caching.schedule.cache_order";
    mod.from("typing", {"Dict", "List"})
        .from(cache_order, {"FIDELITY_CACHE_ORDERS", "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
                            "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL", "FIDELITY_DEFAULT_SCHEDULER",
                            "QUALITY_CACHE_ORDERS", "QUALITY_DEFAULT_MODEL_FOR_SCHEDULER",
                            "QUALITY_DEFAULT_SCHEDULER_FOR_MODEL", "QUALITY_DEFAULT_SCHEDULER",
                            "MIDPOINT_FIDELITY_CACHE_ORDERS", "MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
                            "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL", "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER",
                            "MIDPOINT_QUALITY_CACHE_ORDERS", "MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER",
                            "MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL", "MIDPOINT_QUALITY_DEFAULT_SCHEDULER"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"});

    // The class inherits from CacheSchedule and stores its plan in `schedule` as a list of 1
    // (computed) and 0 (cached) per step.
    ClassDef cls(mod, "AutoSchedule", {mod.get("CacheSchedule")},
                 "Cache schedule that computes a share `speed_factor` of the steps, caching them in the "
                 "precomputed order for the pipeline's model and noise scheduler.");
    cls.def("__init__",
            "self, model_name='', scheduler_name='', speed_factor=0.5, objective='fidelity', cache_mode='default'",
            init)
        .def("_validate_speed_factor", "self, speed_factor", validate_speed_factor,
             "Refuse a speed factor outside (0.0, 1.0].")
        .def("_validate_objective", "self, objective", validate_objective,
             "Refuse an objective other than 'fidelity' and 'quality'.")
        .def("_get_cache_orders", "self, model_name, scheduler_name, objective, cache_mode='default'",
             get_cache_orders,
             "The cache orders (step count to step list) for a model and scheduler, falling back to the "
             "table set's defaults.")
        .def("set_params", "self, **kwargs", set_params,
             "Update speed_factor, objective, model_name, scheduler_name and cache_mode; takes effect at the "
             "next rescale.")
        .def("rescale", "self, num_steps, **kwargs", rescale,
             "Rebuild the schedule for `num_steps` steps; a `speed_factor` keyword applies to this call only.")
        .def("_scale_schedule", "self, num_steps", scale_schedule,
             "Stretch or shrink the current schedule to `num_steps` entries.");
    object built = cls.build();
}
