// TaylorCache: serves a skipped step by a truncated Taylor series over the step
// number, built from finite differences of the computed steps' outputs.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// Raised by put and get when the `step` keyword is missing or None, since both measure distances
// in steps.
const char* const kNoStep = "Taylor cache mode is not available for the given model.";
// Raised by _validate_max_order for any value other than 1, 2, 3 or 4, and so also by __init__ and
// set_params, which call it.
const char* const kMaxOrderError = "`max_order` must be an integer between 1 and 4.";

// 1 / i! for the orders the mode builds, the same doubles as the
// interpreter's `1 / factorial(i)`; larger keys fall back to `factorial`.
const double kInvFactorial[] = {1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24};
// The table holds five entries, for orders 0 to 4. get reads it for those orders and calls
// `factorial` for any other key.
constexpr long long kTabulated = sizeof(kInvFactorial) / sizeof(kInvFactorial[0]);

// Works like dict.get(key): a missing key gives None instead of KeyError. Only a real lookup
// error, such as an unhashable key, is re-raised.
handle kw_get(const nb::dict& kw, handle key) {
    PyObject* v = PyDict_GetItemWithError(kw.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) rethrow();
    return v ? handle(v) : handle(Py_None);
}

object validate_max_order(Call& c) {
    object order = as_int(c[1], "max_order");
    // Equality with each allowed value, so an int too large for C is refused too.
    for (long v = 1; v <= 4; ++v) {
        object allowed = steal(PyLong_FromLong(v));
        if (compare(order, allowed, Py_EQ)) return nb::none();
    }
    raise(PyExc_ValueError, kMaxOrderError);
}

// Validates through the `_validate_max_order` attribute, so a subclass override applies. The
// object starts with no factors and with last_activated_step 0, so the first put measures its step
// distance from step 0.
object init(Call& c) {
    handle self = c.self();
    object max_order = as_int(c[1], "max_order");
    get_attr(self, KIT_ID("_validate_max_order"))(max_order);
    set_attr(self, KIT_ID("max_order"), max_order);
    set_attr(self, KIT_ID("cache"), nb::dict());
    set_attr(self, KIT_ID("last_activated_step"), nb::int_(0));
    return nb::none();
}

// Rebuilds a divided-difference table: key 0 holds the new output, and key i+1 holds (new key i
// minus old key i) / d, where d is the step distance since the last put. Example: max_order 2, old
// {0: a}, put at step 3 after step 1 gives d = 2 and fresh {0: y, 1: (y - a) / 2}. The loop stops
// there because old has no key 1.
object put(Call& c) {
    handle self = c.self();
    handle noise_pred = c[1];
    handle step = kw_get(c.varkw(), KIT_ID("step"));
    if (is_none(step)) raise(PyExc_ValueError, kNoStep);

    object old = get_attr(self, KIT_ID("cache"));
    object d = steal(PyNumber_Subtract(step.ptr(), get_attr(self, KIT_ID("last_activated_step")).ptr()));
    // A detached clone is stored, so the stored factor does not share autograd history or storage
    // with the tensor passed in.
    object entry = get_attr(get_attr(noise_pred, KIT_ID("detach"))(), KIT_ID("clone"))();
    object key = nb::int_(0);
    // A second put at the step the factors were formed at (a step with fewer
    // backbone calls than step 0 stores twice at one position) would divide by
    // a zero step difference: it replaces that step's output and keeps the
    // derivative factors, so the generation goes on.
    if (truthy(old) && compare(d, key, Py_EQ)) {
        // Copies the old dict and replaces only key 0. last_activated_step is unchanged, so get
        // keeps expanding around the same step.
        object replaced = steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, old.ptr()));
        if (PyDict_SetItem(replaced.ptr(), key.ptr(), entry.ptr()) != 0) rethrow();
        set_attr(self, KIT_ID("cache"), replaced);
        return nb::none();
    }

    // At most max_order differences are formed, giving at most max_order + 1 keys. Right after a
    // reset, each put adds one order until max_order is reached.
    long long max_order = to_ll(get_attr(self, KIT_ID("max_order")));
    nb::dict fresh;
    if (PyDict_SetItem(fresh.ptr(), key.ptr(), entry.ptr()) != 0) rethrow();
    for (long long i = 0; i < max_order; ++i) {
        int has = PySequence_Contains(old.ptr(), key.ptr());
        if (has < 0) rethrow();
        if (!has) break;
        // `key` still names order i here and is advanced only after the division, so the old value
        // and the new difference line up by order.
        object previous = steal(PyObject_GetItem(old.ptr(), key.ptr()));
        object diff = steal(PyNumber_Subtract(entry.ptr(), previous.ptr()));
        entry = steal(PyNumber_TrueDivide(diff.ptr(), d.ptr()));
        key = steal(PyLong_FromLongLong(i + 1));
        if (PyDict_SetItem(fresh.ptr(), key.ptr(), entry.ptr()) != 0) rethrow();
    }
    set_attr(self, KIT_ID("cache"), fresh);
    // Stored only after the loop, so the next put and get measure their distance from this step.
    set_attr(self, KIT_ID("last_activated_step"), step);
    return nb::none();
}

// Returns the sum over keys i of factor_i * x**i / i!, where x = step - last_activated_step.
// Example: factors {0: y, 1: g}, step 5, last put at step 3 gives y + 2 * g.
object get(Call& c) {
    handle self = c.self();
    handle step = kw_get(c.varkw(), KIT_ID("step"));
    if (is_none(step)) raise(PyExc_ValueError, kNoStep);
    object factors = get_attr(self, KIT_ID("cache"));
    // After init or reset there are no factors to expand, so get raises instead of returning
    // zeros.
    if (!truthy(factors)) raise(PyExc_ValueError, "Taylor cache is empty.");

    object x = steal(PyNumber_Subtract(step.ptr(), get_attr(self, KIT_ID("last_activated_step")).ptr()));
    // PyDict_Next walks only real dicts, so a mapping of another type set on `cache` is first
    // copied into a plain dict.
    if (!PyDict_CheckExact(factors.ptr()))
        factors = steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, factors.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyDict_Next(factors.ptr(), &pos, &key, &value);
    // The first factor only supplies the shape, dtype and device. Starting from a new zero tensor
    // means the in-place adds below never write into a stored factor.
    object result = get_attr(c.g(KIT_ID("torch")), KIT_ID("zeros_like"))(handle(value));
    pos = 0;
    while (PyDict_Next(factors.ptr(), &pos, &key, &value)) {
        object i = nb::borrow(key), factor = nb::borrow(value);
        long long order = to_ll(i);
        object coeff;
        // Keys built by put are 0 to max_order (at most 4), so they always hit the table.
        if (order >= 0 && order < kTabulated)
            coeff = steal(PyFloat_FromDouble(kInvFactorial[order]));
        else
            coeff = steal(PyNumber_TrueDivide(nb::int_(1).ptr(), c.g(KIT_ID("factorial"))(i).ptr()));
        // ((1 / i!) * factor) * x ** i, in this order.
        object scaled = steal(PyNumber_Multiply(coeff.ptr(), factor.ptr()));
        object power = steal(PyNumber_Power(x.ptr(), i.ptr(), Py_None));
        object term = steal(PyNumber_Multiply(scaled.ptr(), power.ptr()));
        result = steal(PyNumber_InPlaceAdd(result.ptr(), term.ptr()));
    }
    return result;
}

object reset(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("cache"), nb::dict());
    set_attr(self, KIT_ID("last_activated_step"), nb::int_(0));
    return nb::none();
}

// A missing max_order re-validates the current value. The check runs before the store, so a
// refused value leaves `max_order` as it was.
object set_params(Call& c) {
    handle self = c.self();
    PyObject* given = PyDict_GetItemWithError(c.varkw().ptr(), KIT_ID("max_order").ptr());
    if (!given && PyErr_Occurred()) rethrow();
    object value = given ? nb::borrow(given) : get_attr(self, KIT_ID("max_order"));
    get_attr(self, KIT_ID("_validate_max_order"))(value);
    // The factor loop needs an int: keep the converted value.
    set_attr(self, KIT_ID("max_order"), as_int(value, "max_order"));
    return nb::none();
}

}  // namespace

// Methods reach `factorial` and `torch` as module globals through c.g, so both must be imported
// here.
NB_MODULE(series_store, m) {
    Module mod(m);
    mod.from("math", {"factorial"})
        .from("typing", {"Any", "Dict"})
        .import("torch")
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"});

    ClassDef cls(mod, "TaylorCache", {mod.get("Cache")},
                 "Cache mode that evaluates a truncated Taylor series over the step, from finite differences of "
                 "the stored outputs.");
    cls.def("__init__", "self, max_order: int = 1", init,
            "Check `max_order` (1 to 4), then start without factors.")
        .def("put", "self, noise_pred: torch.Tensor, **kwargs: Any", put,
             "Rebuild the factors from `noise_pred` at the keyword `step`; other keywords are ignored.",
             {{"torch", mod.get("torch")}, {"Any", mod.get("Any")}})
        .def("get", "self, **kwargs: Any", get,
             "Evaluate the series at the keyword `step`, as a new tensor; other keywords are ignored.",
             {{"Any", mod.get("Any")}})
        .def("reset", "self", reset, "Drop the factors; `max_order` stays.")
        .def("set_params", "self, **kwargs: Any", set_params,
             "Read 'max_order' (the current value when missing); other keys are ignored.",
             {{"Any", mod.get("Any")}})
        .def("_validate_max_order", "self, max_order: int", validate_max_order,
             "Raise ValueError unless `max_order` is 1, 2, 3 or 4.");
    cls.build();
}
