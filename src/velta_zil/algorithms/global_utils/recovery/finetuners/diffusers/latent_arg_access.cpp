// Where the latent sits in one call of a pipeline's denoiser, and two small
// functions built on that: an extractor that reads it out of a call's
// arguments and a replacer that puts another latent in.
//
// The extractor and replacer run on every denoiser call while a teacher is
// recorded or a student trained, so the per-call work is one dict lookup and,
// on the positional path of the replacer, one new tuple. The signature is read
// once, when the function is built.
#include "zilkit.hpp"

#include <nanobind/stl/string.h>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// An exact tuple (no subclass), as the typed-parameter rules ask.
object as_tuple_exact(handle v, const char* param) {
    if (PyTuple_CheckExact(v.ptr())) return nb::borrow(v);
    raise(PyExc_TypeError, cat("Argument '", param, "' must be of type tuple, got ",
                               nb::borrow((PyObject*)Py_TYPE(v.ptr()))));
}

// The return annotation a `def ... -> T` would record.
void returns(Module& mod, const char* fn, handle annotation) {
    object annotations = get_attr(mod.get(fn), "__annotations__");
    if (PyDict_SetItemString(annotations.ptr(), "return", annotation.ptr()) != 0) rethrow();
}

// "Argument mismatch when <verb>ing denoiser arguments: ..." for both directions.
[[noreturn]] void mismatch(const char* gerund, const char* verb, handle arg_name, long long arg_idx, handle args,
                           handle kwargs) {
    nb::list names;
    for (handle key : nb::borrow<nb::dict>(kwargs).keys()) names.append(key);
    raise(PyExc_ValueError, cat("Argument mismatch when ", gerund, " denoiser arguments: attempted to ", verb, " ",
                                arg_name, " at position ", arg_idx, ", but found ", length(args),
                                " positional arguments, and keyword arguments ", names));
}

object get_expected_arg_name_and_idx(Call& c) {
    auto [denoiser, attr_name] = unpack_pair(c.g("get_denoiser_attr")(c["pipeline"]));
    if (is_none(denoiser)) raise(PyExc_ValueError, "No denoiser attribute found in pipeline");
    const char* arg_name;
    if (compare(attr_name, nb::str("unet"), Py_EQ))
        arg_name = "sample";
    else if (compare(attr_name, nb::str("transformer"), Py_EQ))
        arg_name = "hidden_states";
    else
        raise(PyExc_ValueError, cat("Unknown denoiser attribute: ", attr_name));

    // A PEFT wrapper's own forward takes *args/**kwargs: read the wrapped model's.
    object forward = instance_of(denoiser, c.g("PeftModel")) ? get_attr(get_attr(denoiser, "model"), "forward")
                                                              : get_attr(denoiser, "forward");
    object parameters = get_attr(get_attr(c.g("inspect"), "signature")(forward), "parameters");
    object wanted = nb::str(arg_name);
    long long index = 0;
    bool found = false;
    for (handle name : parameters) {
        if (compare(name, wanted, Py_EQ)) {
            found = true;
            break;
        }
        ++index;
    }
    if (!found) {
        get_attr(c.g("velta_logger"), "error")(cat("Argument '", arg_name, "' not found in the denoiser's signature."));
        raise(PyExc_ValueError, cat("Argument '", arg_name, "' not found in the denoiser's signature"));
    }
    // A plain function stored as `forward` lists "self"; the call never passes it.
    if (contains(parameters, nb::str("self"))) --index;
    return nb::make_tuple(wanted, nb::int_(index));
}

// The extractor and replacer run on every denoiser call: parameters are read
// by position and globals through interned names.
object replace_latent(Call& c) {
    object arg_idx = as_int(c[size_t(0)], "arg_idx");
    handle latent = c[size_t(1)];
    object args = as_tuple_exact(c[size_t(2)], "args");
    object kwargs = as_dict(c[size_t(3)], "kwargs");
    object arg_name = as_str(c[size_t(4)], "arg_name", true);
    if (!is_none(arg_name)) {
        int found = PyDict_Contains(kwargs.ptr(), arg_name.ptr());
        if (found < 0) rethrow();
        if (found) {
            if (PyDict_SetItem(kwargs.ptr(), arg_name.ptr(), latent.ptr()) != 0) rethrow();
            return steal(PyTuple_Pack(2, args.ptr(), kwargs.ptr()));
        }
    }
    long long idx = to_ll(arg_idx);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (idx < 0 || n <= idx) mismatch("replacing", "replace", arg_name, idx, args, kwargs);
    object out = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(i == idx ? latent.ptr() : PyTuple_GET_ITEM(args.ptr(), i)));
    return steal(PyTuple_Pack(2, out.ptr(), kwargs.ptr()));
}

object extract_latent(Call& c) {
    object arg_idx = as_int(c[size_t(0)], "arg_idx");
    object args = as_tuple_exact(c[size_t(1)], "args");
    object kwargs = as_dict(c[size_t(2)], "kwargs");
    object arg_name = as_str(c[size_t(3)], "arg_name", true);
    object candidate;
    PyObject* found = is_none(arg_name) ? nullptr : PyDict_GetItemWithError(kwargs.ptr(), arg_name.ptr());
    if (found) {
        candidate = nb::borrow(found);
    } else {
        if (PyErr_Occurred()) rethrow();
        long long idx = to_ll(arg_idx);
        Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        if (idx < 0 || n <= idx) mismatch("extracting", "extract", arg_name, idx, args, kwargs);
        candidate = nb::borrow(PyTuple_GET_ITEM(args.ptr(), (Py_ssize_t)idx));
    }
    if (!instance_of(candidate, c.g(KIT_ID("Tensor"))))
        raise(PyExc_ValueError, cat("Expected a tensor, got ", nb::borrow((PyObject*)Py_TYPE(candidate.ptr()))));
    return candidate;
}

object build(Call& c, const char* target) {
    object pair = c.g("_get_expected_arg_name_and_idx")(c["pipeline"]);
    auto [name, index] = unpack_pair(pair);
    return c.g("partial")(c.g(target), index, "arg_name"_a = name);
}

object get_latent_replacement_fn(Call& c) { return build(c, "_replace_latent"); }
object get_latent_extractor_fn(Call& c) { return build(c, "_extract_latent"); }

}  // namespace

NB_MODULE(latent_arg_access, m) {
    Module mod(m);
    mod.import("inspect")
        .from("functools", {"partial"})
        .from("typing", {"Any", "Dict", "Optional", "Tuple"})
        .import("torch")
        .from("torch", {"Tensor"})
        .from("peft", {"PeftModel"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.utils", {"get_denoiser_attr"});

    Names types = {{"Any", mod.get("Any")},     {"Dict", mod.get("Dict")},   {"Optional", mod.get("Optional")},
                   {"Tuple", mod.get("Tuple")}, {"torch", mod.get("torch")}};
    mod.def("get_latent_replacement_fn", "pipeline: Any", get_latent_replacement_fn,
            "The replacer of the pipeline's denoiser: replacer(latent, args, kwargs) -> (args, kwargs).", types)
        .def("get_latent_extractor_fn", "pipeline: Any", get_latent_extractor_fn,
             "The extractor of the pipeline's denoiser: extractor(args, kwargs) -> latent.", types)
        .def("_get_expected_arg_name_and_idx", "pipeline: Any",
             get_expected_arg_name_and_idx,
             "The name and positional index of the latent argument of the pipeline's denoiser.", types)
        .def("_replace_latent",
             "arg_idx: int, latent: torch.Tensor, args: Tuple[Any, ...], kwargs: Dict[str, Any], "
             "arg_name: Optional[str] = None",
             replace_latent,
             "Put `latent` into a denoiser call's arguments: by keyword when the call passed it so, else by "
             "position.",
             types)
        .def("_extract_latent",
             "arg_idx: int, args: Tuple[Any, ...], kwargs: Dict[str, Any], arg_name: Optional[str] = None",
             extract_latent, "The latent of a denoiser call: by keyword when the call passed it so, else by position.",
             types);
    object eval_ = nb::borrow(PyEval_GetBuiltins())["eval"];
    nb::dict ns;
    for (auto& kv : types) ns[kv.first] = kv.second;
    returns(mod, "_get_expected_arg_name_and_idx", eval_("Tuple[str, int]", ns));
    returns(mod, "_replace_latent", eval_("Tuple[Tuple[Any, ...], Dict[str, Any]]", ns));
    returns(mod, "_extract_latent", eval_("torch.Tensor", ns));
}
