// PeriodicSchedule: a warm-up of `start_step` computed steps, then one computed
// step every `cache_interval` steps, and a computed last step for runs of more
// than six steps. The pattern depends only on the step count and the two
// parameters.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

const char* const kStartStepError = "The parameter `start_step` must be non-negative.";
const char* const kCacheIntervalError = "The parameter `cache_interval` must be at least 1.";


object init(Call& c) {
    handle self = c.self();
    object start_step = as_int(c["start_step"], "start_step");
    object cache_interval = as_int(c["cache_interval"], "cache_interval");
    c.super_attr(KIT_ID("__init__"))();
    get_attr(self, KIT_ID("_validate_params"))(start_step, cache_interval);
    set_attr(self, KIT_ID("start_step"), start_step);
    set_attr(self, KIT_ID("cache_interval"), cache_interval);
    return nb::none();
}

object validate_params(Call& c) {
    long long start_step = to_ll(as_int(c["start_step"], "start_step"));
    long long cache_interval = to_ll(as_int(c["cache_interval"], "cache_interval"));
    if (start_step < 0) raise(PyExc_ValueError, kStartStepError);
    if (cache_interval < 1) raise(PyExc_ValueError, kCacheIntervalError);
    return nb::none();
}

// Values are stored as ints: the rebuild counts steps with them.
object set_params(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    object start_step = kwarg_or_attr(kwargs, self, "start_step");
    object cache_interval = kwarg_or_attr(kwargs, self, "cache_interval");
    get_attr(self, KIT_ID("_validate_params"))(start_step, cache_interval);
    set_attr(self, KIT_ID("start_step"), as_int(start_step, "start_step"));
    set_attr(self, KIT_ID("cache_interval"), as_int(cache_interval, "cache_interval"));
    return nb::none();
}

object rescale(Call& c) {
    handle self = c.self();
    long long num_steps = to_ll(as_int(c["num_steps"], "num_steps"));
    nb::dict kwargs = c.varkw();
    const bool overridden = PyDict_GetItemString(kwargs.ptr(), "start_step") ||
                            PyDict_GetItemString(kwargs.ptr(), "cache_interval");
    object start_obj = as_int(kwarg_or_attr(kwargs, self, "start_step"), "start_step");
    object interval_obj = as_int(kwarg_or_attr(kwargs, self, "cache_interval"), "cache_interval");
    // One-off overrides are not stored, but a negative start or an interval
    // below 1 has no pattern (an interval of 0 would never advance): refuse
    // them with the constructor's messages.
    if (overridden) get_attr(self, KIT_ID("_validate_params"))(start_obj, interval_obj);
    const long long start = to_ll(start_obj), interval = to_ll(interval_obj);

    // Always exactly num_steps entries, also when the warm-up outlasts the run.
    nb::list schedule;
    object one = nb::int_(1), zero = nb::int_(0);
    for (long long i = 0; i < num_steps; ++i) schedule.append(i < start ? one : zero);
    for (long long i = start; i < num_steps; i += interval) schedule[(size_t)i] = one;
    if (num_steps > 6) schedule[(size_t)(num_steps - 1)] = one;
    set_attr(self, KIT_ID("schedule"), schedule);
    return nb::none();
}

}  // namespace

NB_MODULE(interval_plan, m) {
    Module mod(m);
    mod.from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"});

    ClassDef cls(mod, "PeriodicSchedule", {mod.get("CacheSchedule")},
                 "Cache schedule with a warm-up of `start_step` computed steps, then one computed step every "
                 "`cache_interval` steps, and a computed last step for runs of more than six steps.");
    cls.def("__init__", "self, start_step=2, cache_interval=2", init)
        .def("_validate_params", "self, start_step, cache_interval", validate_params,
             "Refuse a negative `start_step` or a `cache_interval` below 1.")
        .def("set_params", "self, **kwargs", set_params,
             "Update start_step and cache_interval; the schedule is rebuilt at the next reset.")
        .def("rescale", "self, num_steps, **kwargs", rescale,
             "Rebuild the schedule for `num_steps` steps; `start_step` and `cache_interval` keywords apply to "
             "this call only.");
    object built = cls.build();
}
