// GraphBooster ("graph_booster") and its compile machinery: every torch module
// of a model, or of an object holding torch modules, gets its `forward`
// replaced on the instance by a lazily traced version from stable-fast,
// replayed through dynamic CUDA graphs. stable-fast, xformers and Triton are
// imported only when used.
#include "zilkit.hpp"
#include "hyperparameter_common.hpp"

#include <unordered_set>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kXformersDesc = "Whether to use xformers for faster inference.";
const char* const kNoSfast =
    "You are trying to use GraphBooster compiler, but sfast is not installed. This is likely because you did not "
    "install the GPU version of Velta.";

// stable-fast is no extra of this package: its published build wants CUDA, so
// it is built from source against the installed torch.
const char* const kRequiredInstall =
    "``pip install --no-build-isolation --no-binary stable-fast stable-fast==1.0.5``, which builds stable-fast "
    "from source against the installed torch (with the CUDA toolkit present, for its GPU kernels); velta_zil has no "
    "extra for it";

// `import name`, with ImportError told apart from everything else.
bool try_import(const char* name) {
    // Returns true when the import succeeds and false on ImportError, which includes its subclass
    // ModuleNotFoundError. Any other error raised while importing is passed on.
    PyObject* m = PyImport_ImportModule(name);
    if (m) {
        Py_DECREF(m);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        return false;
    }
    rethrow();
}

bool name_has_causal_lm(handle obj) {
    // The test is on the name of the object's type, not the instance. A class named
    // `FooForCausalLM` matches.
    std::string name = str_of(get_attr(handle((PyObject*)Py_TYPE(obj.ptr())), KIT_ID("__name__")));
    return name.find("CausalLM") != std::string::npos;
}

void log(Call& c, const char* level, const std::string& text) {
    // `level` is the name of the logger method to call, such as "info", "warning" or "error".
    get_attr(c.g("velta_logger"), level)(nb::str(text.c_str()));
}

// The Triton setting: off for causal language models, on for everything else,
// untouched when Triton is missing.
void set_triton(Call& c, handle config, handle subject) {
    if (try_import("triton")) {
        // Triton is enabled unless the subject's type name contains "CausalLM".
        set_attr(config, KIT_ID("enable_triton"), nb::bool_(!name_has_causal_lm(subject)));
    } else {
        log(c, "info", "Triton not installed, skip");
    }
}

// ---------------------------------------------------------------- module functions

// stable-fast's CUDA graphs capture on the CUDA device of the call's tensors and
// fail with a bare assertion when there is none (always, on a machine without
// CUDA). The graphed function is called through this wrapper, which turns that
// assertion into an error that says why; a call with CUDA tensors pays nothing
// on top of stable-fast's own device search. Its globals hold the graphed
// function and `label`, which names the compiled function.
object cuda_graphed_call(Call& call) {
    nb::tuple args = call.varargs();
    nb::dict kwargs = call.varkw();
    try {
        // The positional and keyword arguments are forwarded unchanged to the graphed function
        // held in the closure's globals.
        return call_obj(call.g("graphed"), args, kwargs);
    } catch (nb::python_error& e) {
        // Any other assertion is the model's own: passed on as it is.
        if (!e.matches(PyExc_AssertionError)) throw;
        // The search stable-fast itself is given (installed by this module).
        if (!is_none(call.g("get_cuda_device_from_tensors")(nb::make_tuple(args, kwargs)))) throw;
        // The message depends on whether the machine has CUDA at all or the call simply passed no
        // CUDA tensor.
        bool cuda = truthy(get_attr(get_attr(call.g("torch"), "cuda"), "is_available")());
        // The original AssertionError is chained as the cause of the new RuntimeError.
        nb::raise_from(e, PyExc_RuntimeError, "%s",
                       cat("The model compiled by graph_booster needs a CUDA device: ", call.g("label"),
                           cuda ? " was called with no tensor on a CUDA device, and its CUDA graphs run on "
                                  "the device of the call's tensors."
                                : " runs through CUDA graphs, and this machine has no CUDA device.")
                           .c_str());
    }
}

// The traces and graphs stable-fast made hold the weights of the module they
// were made for: a copy would run the original's. The state of every
// compiled function carries one of these, which refuses to be copied.
const char* const kNotCopied =
    "A model compiled by graph_booster cannot be copied or pickled: its compiled functions (stable-fast traces and "
    "CUDA graphs) run with the weights of the model they were compiled for. Save it with save_pretrained and load "
    "it with VeltaZilModel.from_pretrained, which compiles the loaded model again.";

// Used for both `__reduce_ex__` and `__deepcopy__`, so `copy.deepcopy` and pickling of the state
// object raise TypeError.
object refuse_copy(Call&) { raise(PyExc_TypeError, kNotCopied); }

object cuda_checked(Call& c, object graphed, const std::string& label) {
    // This dictionary becomes the globals of the closure built from `_cuda_graphed_call`, which
    // reads `graphed` and `label` from it.
    nb::dict state;
    // First, so that a copy or pickle meets it before anything it cannot copy.
    state["compiled"] = c.g("CompiledFunctionState")();
    state["graphed"] = graphed;
    state["label"] = nb::str(label.c_str());
    object check = closure(c.g("_cuda_graphed_call"), state);
    // `functools.wraps` gives the checking wrapper the graphed function's name, docstring and
    // `__wrapped__`.
    return get_attr(c.g("functools"), "wraps")(graphed)(check);
}

object get_and_compile_nested_attribute(Call& c) {
    // Follows the dotted path with plain attribute reads and returns the last one. For example,
    // "unet.forward" yields `obj.unet.forward`, and "forward" yields `obj.forward`.
    object path = as_str(c["attr_path"], "attr_path");
    object parts = get_attr(path, KIT_ID("split"))(".");
    Py_ssize_t n = length(parts);
    object obj = nb::borrow(c["obj"]);
    // `str.split` returns a list, which `PyList_GET_ITEM` indexes without checks.
    for (Py_ssize_t i = 0; i + 1 < n; ++i) obj = get_attr(obj, handle(PyList_GET_ITEM(parts.ptr(), i)));
    return get_attr(obj, handle(PyList_GET_ITEM(parts.ptr(), n - 1)));
}

object apply_lazy_tracing_and_dynamic_graphing(Call& c) {
    handle module = c["model"];
    handle config = c["config"];
    handle klast_config = c["klast_config"];
    object imported = as_dict(c["imported_modules"], "imported_modules");
    bool graphs = truthy(c["enable_cuda_graph"]);

    // CNN optimization is always turned off, whatever the default config held.
    set_attr(config, KIT_ID("enable_cnn_optimization"), Py_False);
    // The Triton reshape and layer-norm kernels follow the CUDA-graph flag.
    object tracer = get_item(imported, "_build_lazy_trace")(config, "enable_triton_reshape"_a = nb::bool_(graphs),
                                                            "enable_triton_layer_norm"_a = nb::bool_(graphs));
    object target = c.g("get_and_compile_nested_attribute")(module, get_item(klast_config, "fn_to_compile"));
    object compiled = tracer(target);

    // The path is walked again to find the object that owns the last attribute. For "forward", `n`
    // is 1 and the owner is the module itself.
    object parts = get_attr(get_item(klast_config, "fn_to_compile"), KIT_ID("split"))(".");
    Py_ssize_t n = length(parts);
    object owner = nb::borrow(module);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) owner = get_attr(owner, handle(PyList_GET_ITEM(parts.ptr(), i)));
    if (graphs)
        compiled = cuda_checked(c, get_item(imported, "make_dynamic_graphed_callable")(compiled),
                                cat(class_name(owner), ".", handle(PyList_GET_ITEM(parts.ptr(), n - 1))));
    // The compiled callable is set on the owning instance, where it shadows the class's method for
    // that instance only.
    set_attr(owner, handle(PyList_GET_ITEM(parts.ptr(), n - 1)), compiled);
    return nb::none();
}

// What one compile walk has reached, by identity: a reference cycle ends, and
// a module reachable along two paths is compiled once.
struct Visited {
    // Identities of every object reached in this walk.
    std::unordered_set<PyObject*> seen;
    nb::list keep;  // holds every seen object, so no identity is reused mid-walk

    bool first_time(handle o) {
        if (!seen.insert(o.ptr()).second) return false;
        keep.append(o);
        return true;
    }
};

void walk(Call& c, handle model, handle config, handle klast_config, bool graphs, handle imported,
          Visited& visited) {
    object fn_name = get_item(klast_config, "fn_to_compile");
    // The return value is ignored: the root is always walked, and children already seen are
    // skipped by the check in the loop below.
    visited.first_time(model);
    // Only a torch module that has the attribute to compile is compiled. Its own attributes are
    // then not walked, since the function returns right after.
    if (has_attr(model, fn_name) && instance_of(model, get_attr(get_attr(c.g("torch"), "nn"), "Module"))) {
        if (has_attr(model, KIT_ID("eval"))) get_attr(model, KIT_ID("eval"))();
        // xformers is applied per module only when the config enables it. In `compile` that
        // depends on both installation and the `xformers` hyperparameter.
        if (truthy(get_attr(config, KIT_ID("enable_xformers")))) get_item(imported, "_enable_xformers")(model);
        object memory_format = get_attr(config, KIT_ID("memory_format"));
        if (!is_none(memory_format))
            get_item(imported, "apply_memory_format")(model, "memory_format"_a = memory_format);
        c.g("apply_lazy_tracing_and_dynamic_graphing")(model, config, klast_config, nb::bool_(graphs), imported);
        return;
    }
    // Numbers, texts, containers and the like have no attributes to walk.
    object d = get_attr(model, KIT_ID("__dict__"), nb::none());
    if (is_none(d)) return;
    // A snapshot: compiling may add attributes to the object under walk.
    object items = steal(PySequence_List(get_attr(d, KIT_ID("items"))().ptr()));
    for (handle pair : items) {
        auto [name, value] = unpack_pair(pair);
        // Skipping seen values ends reference cycles. It also means a module shared by two
        // attributes is compiled once.
        if (visited.seen.count(value.ptr())) continue;
        try {
            walk(c, value, config, klast_config, graphs, imported, visited);
        } catch (nb::python_error& e) {
            // Only Exception subclasses are caught, so KeyboardInterrupt and SystemExit still stop
            // the walk.
            if (!e.matches(PyExc_Exception)) throw;
            // One attribute that fails to compile leaves the rest of the model
            // to be compiled; the failure is reported, not hidden.
            log(c, "warning",
                cat("GraphBooster could not compile the attribute '", name, "' of ",
                    handle((PyObject*)Py_TYPE(model.ptr())), ": ", handle(e.type()), ": ", e.value(),
                    "; it is left as it was."));
        }
    }
}

// Each call starts a fresh `Visited` set, so a second call walks and compiles the whole model
// again.
object process_model(Call& c) {
    object imported = as_dict(c["imported_modules"], "imported_modules");
    Visited visited;
    walk(c, c["model"], c["config"], c["klast_config"], truthy(c["enable_cuda_graph"]), imported, visited);
    return nb::none();
}

object get_cuda_device_from_tensors(Call& c) {
    handle x = c["x"];
    object recurse = c.g("get_cuda_device_from_tensors");
    object torch = c.g("torch");
    // A tensor yields its device's `index` when the device type is "cuda", and None otherwise.
    if (instance_of(x, get_attr(torch, "Tensor"))) {
        object device = get_attr(x, KIT_ID("device"));
        if (compare(get_attr(device, KIT_ID("type")), nb::str("cuda"), Py_EQ)) return get_attr(device, KIT_ID("index"));
        return nb::none();
    }
    // Depth-first: returns the first non-None result among the values, in their order.
    auto first_found = [&](handle values) -> object {
        for (handle v : values) {
            object found = recurse(v);
            if (!is_none(found)) return found;
        }
        return nb::none();
    };
    // Only lists and tuples are searched as sequences. Sets and other iterables give None.
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) return first_found(x);
    object dataclasses = c.g("dataclasses");
    // A dataclass type has fields but no values to search.
    if (truthy(get_attr(dataclasses, "is_dataclass")(x)) && !PyType_Check(x.ptr())) {
        for (handle field : get_attr(dataclasses, "fields")(x)) {
            object found = recurse(get_attr(x, get_attr(field, KIT_ID("name"))));
            if (!is_none(found)) return found;
        }
        return nb::none();
    }
    // Only dictionary values are searched, never keys.
    if (PyDict_Check(x.ptr())) return first_found(get_attr(x, KIT_ID("values"))());
    return nb::none();
}

// ---------------------------------------------------------------- GraphBoosterHelper

object helper_init(Call& c) {
    set_attr(c.self(), KIT_ID("imported_modules"), as_dict(c["imported_modules"], "imported_modules"));
    return nb::none();
}

object helper_compile(Call& c) {
    handle self = c.self();
    handle klast_config = c["klast_config"];
    object model = nb::borrow(c["model"]);
    object imported = get_attr(self, KIT_ID("imported_modules"));
    // A fresh default stable-fast config is built for every `compile` call.
    object config = get_attr(get_item(imported, "CompilationConfig"), KIT_ID("Default"))();

    if (try_import("xformers")) {
        // xformers is turned on only when it imports and the `xformers` hyperparameter is true.
        if (truthy(get_item(klast_config, "xformers"))) set_attr(config, KIT_ID("enable_xformers"), Py_True);
    } else {
        log(c, "info", "xformers not installed, skip");
    }
    set_triton(c, config, model);
    // CUDA graphs are always requested, so the `graphs` flag passed to `process_model` below is
    // true.
    set_attr(config, KIT_ID("enable_cuda_graph"), Py_True);

    object device;
    // The device is the model's own `device` attribute when it has one. Otherwise it is "cuda" if
    // available, else "cpu".
    if (has_attr(model, KIT_ID("device"))) {
        device = get_attr(model, KIT_ID("device"));
    } else {
        object torch = c.g("torch");
        bool cuda = truthy(get_attr(get_attr(torch, "cuda"), "is_available")());
        device = get_attr(torch, "device")(cuda ? "cuda" : "cpu");
    }
    // The result of `.to` replaces the model, and that result is what gets walked and returned.
    if (has_attr(model, KIT_ID("to"))) model = get_attr(model, KIT_ID("to"))(device);

    object graphs = get_attr(config, KIT_ID("enable_cuda_graph"));
    c.g("process_model")(model, config, klast_config, graphs, imported);
    return model;
}

object helper_process_function(Call& c) {
    object function = nb::borrow(c["function"]);
    object build_lazy_trace, make_graphed, config_cls;
    // sfast is imported on every call. A missing package is logged as an error and the ImportError
    // is then raised again.
    try {
        import("sfast");
        config_cls = import_from("sfast.compilers.diffusion_pipeline_compiler", "CompilationConfig");
        build_lazy_trace = import_from("sfast.compilers.diffusion_pipeline_compiler", "_build_lazy_trace");
        make_graphed = import_from("sfast.cuda.graphs", "make_dynamic_graphed_callable");
        // Replaces stable-fast's own device search with this module's, so graphed calls search
        // lists, tuples, dataclasses and dictionaries.
        set_attr(import("sfast.cuda.graphs"), "get_cuda_device_from_tensors", c.g("get_cuda_device_from_tensors"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        log(c, "error", kNoSfast);
        throw;
    }
    object config = get_attr(config_cls, KIT_ID("Default"))();
    if (try_import("xformers")) {
        set_attr(config, KIT_ID("enable_xformers"), Py_True);
    } else {
        log(c, "info", "xformers not installed, skip");
    }
    set_triton(c, config, function);
    set_attr(config, KIT_ID("enable_cuda_graph"), Py_True);

    // The imports and config are done before this check, so a missing sfast raises even for a
    // non-callable argument.
    if (!PyCallable_Check(function.ptr()) ||
        instance_of(function, get_attr(get_attr(c.g("torch"), "nn"), "Module")))
        return nb::none();
    object graphs = get_attr(config, KIT_ID("enable_cuda_graph"));
    object tracer = build_lazy_trace(config, "enable_triton_reshape"_a = graphs, "enable_triton_layer_norm"_a = graphs);
    function = tracer(function);
    // This is always true here, since the flag was set just above.
    if (truthy(get_attr(config, KIT_ID("enable_cuda_graph")))) {
        // The label is the callable's `__qualname__` when it has one, else its class name.
        object name = get_attr(c["function"], KIT_ID("__qualname__"), nb::none());
        function = cuda_checked(c, make_graphed(function), is_none(name) ? str_of(class_name(c["function"]))
                                                                          : str_of(name));
    }
    return function;
}

// ---------------------------------------------------------------- GraphBooster

object get_hyperparameters(Call& c) {
    nb::list out;
    // `fn_to_compile` is fixed to "forward". `xformers` is a boolean hyperparameter that defaults
    // to true.
    out.append(c.g("Constant")("fn_to_compile", "value"_a = "forward"));
    out.append(c.g("Boolean")("xformers", "default"_a = true, "meta"_a = hyperparameter::desc(kXformersDesc)));
    return out;
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    object module_cls = get_attr(get_attr(c.g("torch"), "nn"), "Module");
    if (instance_of(model, module_cls)) return nb::bool_(true);
    // `inspect.getmembers` reads every attribute of the model, including properties, to look for a
    // torch module.
    for (handle pair : get_attr(c.g("inspect"), "getmembers")(model)) {
        auto [name, value] = unpack_pair(pair);
        if (instance_of(value, module_cls)) return nb::bool_(true);
    }
    return nb::bool_(false);
}

object import_algorithm_packages(Call& c) {
    import("sfast");
    const char* const compiler = "sfast.compilers.diffusion_pipeline_compiler";
    object config_cls = import_from(compiler, "CompilationConfig");
    object build_lazy_trace = import_from(compiler, "_build_lazy_trace");
    object enable_xformers = import_from(compiler, "_enable_xformers");
    object make_graphed = import_from("sfast.cuda.graphs", "make_dynamic_graphed_callable");
    object memory_format = import_from("sfast.utils.memory_format", "apply_memory_format");
    // Installs this module's device search into stable-fast, as `process_function` also does.
    set_attr(import("sfast.cuda.graphs"), "get_cuda_device_from_tensors", c.g("get_cuda_device_from_tensors"));
    nb::dict out;
    out["CompilationConfig"] = config_cls;
    out["_build_lazy_trace"] = build_lazy_trace;
    out["_enable_xformers"] = enable_xformers;
    out["make_dynamic_graphed_callable"] = make_graphed;
    out["apply_memory_format"] = memory_format;
    return out;
}

// Dynamic int8 quantization of the Linear layers: of the model itself when it
// is a torch module, else of each torch module it holds (a pipeline has no
// modules of its own to convert).
object quantize_linear_layers(Call& c, handle model) {
    object torch = c.g("torch");
    // Both lookups default to None, so a PyTorch without `torch.quantization.quantize_dynamic`
    // gets the ImportError below instead of an AttributeError.
    object quantization = get_attr(torch, "quantization", nb::none());
    object quantize_dynamic =
        is_none(quantization) ? object(nb::none()) : get_attr(quantization, "quantize_dynamic", nb::none());
    if (is_none(quantize_dynamic))
        raise(PyExc_ImportError,
              "torch_dynamic needs torch.quantization.quantize_dynamic, which this PyTorch does not provide.");
    object nn = get_attr(torch, "nn");
    object module_cls = get_attr(nn, "Module");
    nb::set layers;
    layers.add(get_attr(nn, "Linear"));
    auto quantize = [&](handle m) {
        // Only `torch.nn.Linear` layers are quantized, to qint8 and in place.
        return quantize_dynamic(m, layers, "dtype"_a = get_attr(torch, "qint8"), "inplace"_a = true);
    };
    if (instance_of(model, module_cls)) return quantize(model);
    object d = get_attr(model, KIT_ID("__dict__"));
    object items = steal(PySequence_List(get_attr(d, KIT_ID("items"))().ptr()));
    for (handle pair : items) {
        auto [name, value] = unpack_pair(pair);
        if (!instance_of(value, module_cls)) continue;
        object converted = quantize(value);
        // An attribute is reassigned only when quantization returned a different object than the
        // one it held.
        if (!converted.is(value)) set_attr(model, name, converted);
    }
    return nb::borrow(model);
}

object apply(Call& c) {
    handle self = c.self();
    handle klast_config = c["klast_config"];
    object model = nb::borrow(c["model"]);
    // The packages are imported first, so a missing stable-fast fails before the model is touched.
    object packages = get_attr(self, KIT_ID("import_algorithm_packages"))();
    // The helper is attached to the model before any quantization. `compile` is then fetched back
    // from the model.
    set_attr(model, KIT_ID("graph_booster_compiler"), c.g("GraphBoosterHelper")(packages));
    if (truthy(get_item(klast_config, "torch_dynamic"))) model = quantize_linear_layers(c, model);
    return get_attr(get_attr(model, KIT_ID("graph_booster_compiler")), KIT_ID("compile"))(model, klast_config);
}

}  // namespace

NB_MODULE(graph_booster, m) {
    Module mod(m);
    mod.import("torch")
        .import("functools")
        .import("inspect")
        .import("dataclasses")
        .from("typing", {"Any"})
        .from("ConfigSpace", {"Constant"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.config.hyperparameters", {"Boolean"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta.logging.logger", {"velta_logger"});
    Names any = {{"Any", mod.get("Any")}};

    // The template of the wrapper of every compiled function, and what its state refuses.
    mod.def("_cuda_graphed_call", "*args, **kwargs", cuda_graphed_call);
    ClassDef compiled(mod, "CompiledFunctionState", {},
                      "Part of the state of a function graph_booster compiled, which refuses to be copied or pickled.");
    compiled.def("__reduce_ex__", "self, protocol", refuse_copy, "Refuses: the compiled function is not pickled.")
        .def("__deepcopy__", "self, memo", refuse_copy, "Refuses: the compiled function is not copied.");
    compiled.build();

    mod.def("process_model", "model, config, klast_config, enable_cuda_graph, imported_modules", process_model,
            "Compile `model` when it is a torch module with the function to compile; otherwise walk its instance "
            "attributes and compile every torch module reached.")
        .def("apply_lazy_tracing_and_dynamic_graphing",
             "model, config, klast_config, enable_cuda_graph, imported_modules",
             apply_lazy_tracing_and_dynamic_graphing,
             "Replace the module's function to compile by its lazily traced version, wrapped in dynamic CUDA "
             "graphs when `enable_cuda_graph` is true.")
        .def("get_and_compile_nested_attribute", "obj, attr_path", get_and_compile_nested_attribute,
             "The attribute of `obj` that the dotted `attr_path` reaches.")
        .def("get_cuda_device_from_tensors", "x", get_cuda_device_from_tensors,
             "The CUDA device index of the first CUDA tensor found depth-first in tensors, lists, tuples, "
             "dataclasses and dictionaries, or None.");

    ClassDef helper(mod, "GraphBoosterHelper", {},
                    "Compiles the torch modules of a model with stable-fast, from the stable-fast objects in "
                    "`imported_modules`.");
    helper.def("__init__", "self, imported_modules", helper_init)
        .def("compile", "self, model, klast_config", helper_compile,
             "Compile every torch module of `model` and return the model (moved to its device when it can be).")
        .def_static("process_function", "function", helper_process_function,
                    "The lazily traced, CUDA-graphed version of a lone callable, or None for a non-callable or a "
                    "torch module.");
    helper.build();

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "COMPILER"));

    ClassDef cls(mod, "GraphBooster", {mod.get("VeltaAlgorithmBase")},
                 "Compile a model with stable-fast: lazy tracing with Triton kernels and xformers attention, "
                 "replayed through dynamic CUDA graphs.");
    // Class attributes read by the algorithm base: the algorithm runs only on "cuda" and needs no
    // tokenizer, processor or dataset. `compatible_before` lists the algorithms it is compatible
    // with.
    cls.attr("algorithm_name", nb::str("graph_booster"))
        .attr("group_tags", group_tags)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "save_before_apply"))
        .attr("references", nb::dict())
        .attr("tokenizer_required", nb::bool_(false))
        .attr("processor_required", nb::bool_(false))
        .attr("runs_on", str_list({"cuda"}))
        .attr("dataset_required", nb::bool_(false))
        .attr("compatible_before",
              str_list({"quanto", "half", "text_to_text_lora", "text_to_image_lora", "text_to_image_perp",
                        "text_to_image_inplace_perp", "text_to_text_perp", "text_to_text_inplace_perp",
                        "text_to_image_distillation_inplace_perp", "text_to_image_distillation_lora",
                        "text_to_image_teacher_recovery"}))
        .attr("required_install", nb::str(kRequiredInstall));
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The fn_to_compile and xformers hyperparameters.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a torch module or has one among its members.", any)
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Attach a GraphBoosterHelper as `graph_booster_compiler`, optionally quantize the Linear layers "
             "dynamically to int8, and return the compiled model.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "The five stable-fast objects the compiler uses; installs this module's CUDA device search into "
             "stable-fast.");
    cls.build();
}
