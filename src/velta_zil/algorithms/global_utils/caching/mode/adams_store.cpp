// MultistepCache: serves a skipped step by extrapolating the last few backbone
// outputs with the fixed weights of a linear multistep method, Adams-Bashforth
// ("ab") or the backward differentiation formula ("bdf").
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kMethodTypeError = "`method_type` must be either 'ab' or 'bdf'.";
const char* const kOrderError = "`order` must be an integer between 1 and 6.";
// Bounds both tables and the accepted `order`. get_coefficients_for_order reads row k - 1
// directly, so raising this needs a new row in each table.
constexpr int kMaxOrder = 6;

// Row k holds k weights, c0 for the newest entry first. Each is a correctly
// rounded quotient, the same double the interpreter's true division gives.
struct Row {
    // Only the first `size` slots of `w` are read; get_coefficients_for_order copies exactly that
    // many into its list.
    int size;
    double w[kMaxOrder];
};

// The weights in each row sum to one (order 3: 23 - 16 + 5 = 12 over 12), so a store of identical
// entries extrapolates to that same entry. Row 2 gives 1.5 times the newest entry minus 0.5 times
// the one before.
const Row kAdamsBashforth[kMaxOrder] = {
    {1, {1.0}},
    {2, {3.0 / 2, -1.0 / 2}},
    {3, {23.0 / 12, -16.0 / 12, 5.0 / 12}},
    {4, {55.0 / 24, -59.0 / 24, 37.0 / 24, -9.0 / 24}},
    {5, {1901.0 / 720, -2774.0 / 720, 2616.0 / 720, -1274.0 / 720, 251.0 / 720}},
    {6, {4277.0 / 1440, -7923.0 / 1440, 9982.0 / 1440, -7298.0 / 1440, 2877.0 / 1440, -475.0 / 1440}},
};

// These rows also sum to one (order 3: 18 - 9 + 2 = 11 over 11). Row 2 gives 4/3 of the newest
// entry minus 1/3 of the one before, a milder step than Adams-Bashforth row 2.
const Row kBdf[kMaxOrder] = {
    {1, {1.0}},
    {2, {4.0 / 3, -1.0 / 3}},
    {3, {18.0 / 11, -9.0 / 11, 2.0 / 11}},
    {4, {48.0 / 25, -36.0 / 25, 16.0 / 25, -3.0 / 25}},
    {5, {300.0 / 137, -300.0 / 137, 200.0 / 137, -75.0 / 137, 12.0 / 137}},
    {6, {360.0 / 147, -450.0 / 147, 400.0 / 147, -225.0 / 147, 72.0 / 147, -10.0 / 147}},
};

// Every caller passes a value already returned by as_str. The comparison is exact and
// case-sensitive, so 'AB' does not match 'ab'.
bool str_equals(handle s, const char* text) { return PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0; }

// A new deque of `items` (or empty) bounded by `maxlen`.
object new_store(Call& c, handle maxlen, handle items = handle()) {
    // The deque class is looked up in the module globals, where module setup binds it from
    // collections.
    object deque = c.g(KIT_ID("deque"));
    // Given items, a deque keeps only the last `maxlen` of them. Shrinking the bound therefore
    // keeps the newest entries.
    if (items.is_valid()) return deque(items, "maxlen"_a = maxlen);
    return deque("maxlen"_a = maxlen);
}

// kwargs.get(key), None when absent.
handle kw_get(const nb::dict& kw, handle key) {
    // A NULL result is either a missing key or a lookup error; only the error case raises.
    PyObject* v = PyDict_GetItemWithError(kw.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) rethrow();
    return v ? handle(v) : handle(Py_None);
}

object validate_method_type(Call& c) {
    object method_type = as_str(c[1], "method_type");
    if (!str_equals(method_type, "ab") && !str_equals(method_type, "bdf")) raise(PyExc_ValueError, kMethodTypeError);
    return nb::none();
}

// The int value of a checked order; 0 (out of range) when it does not fit.
long long order_value(handle order) {
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(order.ptr(), &overflow);
    // -1 is also a valid conversion result, so only a pending error marks failure.
    if (k == -1 && PyErr_Occurred()) rethrow();
    return overflow ? 0 : k;
}

object validate_order(Call& c) {
    long long order = order_value(as_int(c[1], "order"));
    // An overflowing int comes back as 0 from order_value, so it gets this ValueError like 0 or 7
    // do, not an OverflowError.
    if (order < 1 || order > kMaxOrder) raise(PyExc_ValueError, kOrderError);
    return nb::none();
}

object get_coefficients_for_order(Call& c) {
    object method_type = as_str(c[1], "method_type");
    object order = as_int(c[2], "order");
    const Row* table;
    const char* label;
    if (str_equals(method_type, "ab")) {
        table = kAdamsBashforth;
        // The label is used only in the out-of-range message below.
        label = "Adams-Bashforth";
    } else if (str_equals(method_type, "bdf")) {
        table = kBdf;
        label = "BDF";
    } else {
        raise(PyExc_ValueError, cat("Unknown method type: ", method_type));
    }
    long long k = order_value(order);
    if (k < 1 || k > kMaxOrder)
        raise(PyExc_ValueError, cat(label, " coefficients not available for order ", order, "."));
    // The tables are zero-based: order 3 reads kAdamsBashforth[2] or kBdf[2].
    const Row& row = table[k - 1];
    // Each call builds a new list, so callers may change it without touching the tables.
    // PyList_SET_ITEM takes over each new float's reference.
    object weights = steal(PyList_New(row.size));
    for (int i = 0; i < row.size; ++i) PyList_SET_ITEM(weights.ptr(), i, PyFloat_FromDouble(row.w[i]));
    return weights;
}

object init(Call& c) {
    handle self = c.self();
    object method_type = as_str(c[1], "method_type");
    object order = as_int(c[2], "order");
    // Both validators are reached through attribute lookup on self and run before anything is set.
    // A refused argument leaves no method_type, order or cache behind.
    get_attr(self, KIT_ID("_validate_method_type"))(method_type);
    get_attr(self, KIT_ID("_validate_order"))(order);
    set_attr(self, KIT_ID("method_type"), method_type);
    set_attr(self, KIT_ID("order"), order);
    // The store is bounded by `order`, the most entries any weight row uses.
    set_attr(self, KIT_ID("cache"), new_store(c, order));
    return nb::none();
}

// Stores a detached copy: the caller may change its tensor afterwards.
object put(Call& c) {
    object entry = get_attr(get_attr(c[1], KIT_ID("detach"))(), KIT_ID("clone"))();
    object store = get_attr(c.self(), KIT_ID("cache"));
    // Once the deque holds `order` entries, each append drops the oldest.
    steal(PyObject_CallMethodOneArg(store.ptr(), KIT_ID("append").ptr(), entry.ptr()));
    return nb::none();
}

object get(Call& c) {
    handle self = c.self();
    object store = get_attr(self, KIT_ID("cache"));
    Py_ssize_t n = PyObject_Length(store.ptr());
    if (n < 0) rethrow();
    if (n == 0) raise(PyExc_ValueError, "Multistep cache is empty");
    // A single entry is served as a copy with no weights. With order 1 this is the only path,
    // since the store never holds more than one entry.
    if (n == 1) return get_attr(steal(PySequence_GetItem(store.ptr(), 0)), KIT_ID("clone"))();

    // The row of the current count: a mode of order 4 holding 3 entries uses row 3.
    object order = get_attr(self, KIT_ID("order"));
    object count = steal(PyLong_FromSsize_t(n));
    object k = compare(order, count, Py_LT) ? order : count;
    // The weights are fetched through self on every get, so an overriding
    // _get_coefficients_for_order takes effect.
    object weights = get_attr(self, KIT_ID("_get_coefficients_for_order"))(get_attr(self, KIT_ID("method_type")), k);
    long long kk = to_ll(k);

    object newest = steal(PySequence_GetItem(store.ptr(), n - 1));
    // The sum starts from a new zero tensor, so the in-place adds change only `result` and never a
    // stored entry.
    object result = get_attr(c.g(KIT_ID("torch")), KIT_ID("zeros_like"))(newest);
    for (long long i = 0; i < kk; ++i) {
        object w = steal(PySequence_GetItem(weights.ptr(), (Py_ssize_t)i));
        // Index n - 1 - i pairs weight i with the i-th newest entry. For an 'ab' store [a, b] of
        // order 2, result = 1.5*b - 0.5*a.
        object entry = steal(PySequence_GetItem(store.ptr(), n - 1 - (Py_ssize_t)i));
        object term = steal(PyNumber_Multiply(w.ptr(), entry.ptr()));
        result = steal(PyNumber_InPlaceAdd(result.ptr(), term.ptr()));
    }
    return result;
}

object reset(Call& c) {
    handle self = c.self();
    // method_type and order are kept; only the entries go.
    set_attr(self, KIT_ID("cache"), new_store(c, get_attr(self, KIT_ID("order"))));
    return nb::none();
}

// Key by key: a valid method type is already assigned when a bad order raises.
object set_params(Call& c) {
    handle self = c.self();
    nb::dict kw = c.varkw();
    handle method_type = kw_get(kw, KIT_ID("method_type"));
    handle order = kw_get(kw, KIT_ID("order"));
    // A missing key or an explicit None both leave the current value.
    if (!is_none(method_type)) {
        get_attr(self, KIT_ID("_validate_method_type"))(method_type);
        set_attr(self, KIT_ID("method_type"), method_type);
    }
    if (!is_none(order)) {
        // The raw value is validated before conversion, so a bad order raises before anything
        // about order or the store changes.
        get_attr(self, KIT_ID("_validate_order"))(order);
        // The store's bound needs an int: keep the converted value.
        object converted = as_int(order, "order");
        // The rebuilt store is built before either attribute is set. Lowering order from 3 to 2
        // turns [a, b, c] into [b, c]; raising it keeps every entry.
        object rebuilt = new_store(c, converted, get_attr(self, KIT_ID("cache")));
        set_attr(self, KIT_ID("order"), converted);
        set_attr(self, KIT_ID("cache"), rebuilt);
    }
    return nb::none();
}

object len_(Call& c) {
    Py_ssize_t n = PyObject_Length(get_attr(c.self(), KIT_ID("cache")).ptr());
    if (n < 0) rethrow();
    return steal(PyLong_FromSsize_t(n));
}

object is_ready(Call& c) {
    Py_ssize_t n = PyObject_Length(get_attr(c.self(), KIT_ID("cache")).ptr());
    if (n < 0) rethrow();
    // Below two entries, get either raises or returns a plain copy of the single entry.
    return nb::bool_(n >= 2);
}

}  // namespace

NB_MODULE(adams_store, m) {
    Module mod(m);
    // These imports bind the names the methods look up: deque for the store, and torch for
    // zeros_like.
    mod.from("collections", {"deque"})
        .from("typing", {"Any", "Deque"})
        .import("torch")
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"});

    ClassDef cls(mod, "MultistepCache", {mod.get("Cache")},
                 "Cache mode that extrapolates the last stored outputs with Adams-Bashforth ('ab') or "
                 "backward differentiation formula ('bdf') weights.");
    cls.def("__init__", "self, method_type: str, order: int = 2", init,
            "Check both arguments, then start with an empty store of at most `order` entries.")
        .def("put", "self, noise_pred: torch.Tensor, **kwargs: Any", put,
             "Append a detached copy of `noise_pred`; the oldest entry goes when the store is full. Further "
             "keywords are ignored.",
             {{"torch", mod.get("torch")}, {"Any", mod.get("Any")}})
        .def("get", "self, **kwargs: Any", get,
             "The weighted combination of the stored entries, as a new tensor; keywords are ignored.",
             {{"Any", mod.get("Any")}})
        .def("reset", "self", reset, "Empty the store; method type and order stay.")
        .def("set_params", "self, **kwargs: Any", set_params,
             "Read 'method_type' and 'order'; a missing key or None keeps the value, other keys are ignored.",
             {{"Any", mod.get("Any")}})
        .def("__len__", "self", len_, "The number of stored entries.")
        .def("is_ready", "self", is_ready, "Whether at least two entries are stored.")
        .def("_validate_method_type", "self, method_type: str", validate_method_type,
             "Raise ValueError unless `method_type` is 'ab' or 'bdf'.")
        .def("_validate_order", "self, order: int", validate_order,
             "Raise ValueError unless `order` lies between 1 and 6.")
        .def("_get_coefficients_for_order", "self, method_type: str, order: int", get_coefficients_for_order,
             "A new list of the weights for `order` stored entries, newest first.");
    cls.build();
}
