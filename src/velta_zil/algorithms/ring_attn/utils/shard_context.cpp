// The torch-function context inside which a transformer's attention runs as
// ring attention: every scaled dot-product attention call made while a
// `RingDistributedContext` is entered goes to torch's ring flash attention on
// the context's device mesh, which passes the key and value shards round all
// ranks so that each query shard attends to the whole sequence.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kModeDoc =
    "Torch-function mode that runs scaled dot-product attention as ring attention over a device mesh.\n\n"
    "While entered, each `torch.nn.functional.scaled_dot_product_attention` call is handed to torch's ring flash "
    "attention on `pg`; the tensor method `unflatten` runs as torch's `unflatten` function; every other torch "
    "function runs unchanged.";

const char* const kLocalFuncDoc = "Autograd function that hands attention to torch's ring flash attention.";

const char* const kMaskRefused = "Ring attention path does not support `attn_mask`; use causal masking instead.";

// Where torch keeps its ring-attention functions once they left the module
// this one imports (which still holds the options and the rotate methods).
const char* const kMovedRingModule = "torch.distributed.tensor.experimental._context_parallel._attention";

// The parameters of scaled_dot_product_attention, in its positional order.
const char* const kSdpaParams[] = {"query", "key", "value", "attn_mask", "dropout_p", "is_causal", "scale"};
constexpr Py_ssize_t kSdpaParamCount = 7;

// A function of torch's ring-attention module, from the module this one
// imported when it has it, else from the module torch moved it to.
object ring_function(Call& c, const char* name) {
    object ring = c.g("ring_attention");
    object fn = get_attr(ring, name, nb::none());
    if (!is_none(fn)) return fn;
    return get_attr(import(kMovedRingModule), name);
}

object as_tuple(handle seq) { return steal(PySequence_Tuple(seq.ptr())); }

// ---------------------------------------------------------------- LocalFunc

object local_forward(Call& c) {
    object ring = c.g("ring_attention");
    set_attr(get_attr(ring, "_cp_options"), "enable_load_balance", nb::bool_(false));
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // The seventh slot of torch's function is `return_debug_mask`: the scale,
    // which callers hand over seventh, goes by its keyword.
    if (length(args) >= kSdpaParamCount) {
        if (contains(kwargs, KIT_ID("scale")))
            raise(PyExc_TypeError, "ring flash attention got multiple values for argument 'scale'");
        kwargs["scale"] = args[kSdpaParamCount - 1];
        nb::list rest;
        for (Py_ssize_t i = 0; i < length(args); ++i)
            if (i != kSdpaParamCount - 1) rest.append(args[i]);
        args = nb::borrow<nb::tuple>(as_tuple(rest));
    }
    object result = call_obj(ring_function(c, "_scaled_dot_product_ring_flash_attention"), args, kwargs);
    return steal(PySequence_GetSlice(result.ptr(), 0, 2));
}

object local_backward(Call& c) {
    return call_obj(ring_function(c, "_scaled_dot_product_ring_flash_attention_backward"), c.varargs(), c.varkw());
}

// ---------------------------------------------------------------- RingDistributedContext

object init(Call& c) {
    c.super_attr(KIT_ID("__init__"))();
    set_attr(c.self(), "pg", c["device_mesh"]);
    set_attr(c.self(), "klast_config", c["klast_config"]);
    return nb::none();
}

// The attention call, its arguments bound to scaled_dot_product_attention's
// parameters as the function itself would bind them.
object ring_sdpa(Call& c, handle self, handle args, nb::dict kwargs) {
    object values[kSdpaParamCount];
    Py_ssize_t npos = length(args);
    for (Py_ssize_t i = 0; i < kSdpaParamCount; ++i) {
        nb::str key(kSdpaParams[i]);
        // Positional values past `scale` have no parameter of ours: ignored.
        bool positional = i < npos;
        bool by_keyword = contains(kwargs, key);
        if (positional && by_keyword)
            raise(PyExc_TypeError,
                  cat("scaled_dot_product_attention() got multiple values for argument '", kSdpaParams[i], "'"));
        if (positional) values[i] = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
        else if (by_keyword) values[i] = kwargs[key];
    }
    for (Py_ssize_t i = 0; i < 3; ++i)
        if (!values[i].is_valid())
            raise(PyExc_TypeError,
                  cat("scaled_dot_product_attention() missing required argument '", kSdpaParams[i], "'"));
    if (values[3].is_valid() && !is_none(values[3])) raise(PyExc_ValueError, kMaskRefused);
    object dropout_p = values[4].is_valid() ? values[4] : object(nb::float_(0.0));
    object is_causal = values[5].is_valid() ? values[5] : object(nb::bool_(false));
    object scale = values[6].is_valid() ? values[6] : object(nb::none());
    object apply = get_attr(c.g("LocalFunc"), "apply");
    object result = apply(get_attr(self, "pg"), values[0], values[1], values[2], dropout_p, is_causal, scale);
    auto [out, unused] = unpack_pair(result);
    (void)unused;
    return get_attr(out, "to")(get_attr(values[0], "dtype"));
}

object torch_function(Call& c) {
    handle func = c["func"];
    object args = as_tuple(c["args"]);
    nb::dict kwargs = is_none(c["kwargs"]) ? nb::dict() : nb::borrow<nb::dict>(c["kwargs"]);
    object torch = c.g("torch");
    if (func.is(get_attr(get_attr(torch, "Tensor"), "unflatten")))
        return call_obj(get_attr(torch, "unflatten"), args, kwargs);
    if (func.is(c.g("scaled_dot_product_attention"))) return ring_sdpa(c, c.self(), args, kwargs);
    return call_obj(func, args, kwargs);
}

}  // namespace

NB_MODULE(shard_context, m) {
    Module mod(m);
    mod.import("torch")
        .import("torch.distributed", "dist")
        .from("velta.config.klast_config", {"KlastConfig", "KlastConfigPrefixWrapper"})
        .from("torch.nn.functional", {"scaled_dot_product_attention"})
        .from("torch.overrides", {"TorchFunctionMode"});
    mod.attr("ring_attention", nb::none());
    try {
        mod.attr("ring_attention", import("torch.distributed.tensor.experimental._attention"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    ClassDef local(mod, "LocalFunc", {get_attr(get_attr(mod.get("torch"), "autograd"), "Function")}, kLocalFuncDoc);
    local.def_static("forward", "cls, *args, **kwargs", local_forward,
                     "Run torch's ring flash attention; returns the attention output and its log-sum-exp.")
        .def_static("backward", "cls, *args, **kwargs", local_backward,
                    "Hand the incoming gradients to torch's ring flash attention backward.");
    local.build();

    object mesh_type = import_from("torch.distributed.device_mesh", "DeviceMesh");
    ClassDef ctx(mod, "RingDistributedContext", {torch_function_mode_base()}, kModeDoc);
    ctx.def("__init__", "self, device_mesh: DeviceMesh, klast_config: KlastConfig | KlastConfigPrefixWrapper", init,
            "Keep the device mesh as `pg` and the run configuration as `klast_config`.",
            {{"DeviceMesh", mesh_type},
             {"KlastConfig", mod.get("KlastConfig")},
             {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}});
    def_torch_function(ctx, torch_function,
                       "Run attention as ring attention, `Tensor.unflatten` as `torch.unflatten`, and every "
                       "other torch function unchanged.");
    ctx.build();
}
