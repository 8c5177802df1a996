// PaddingPruner ("prompt_trim") and its PromptTrimHelper: a diffusers pipeline
// whose call takes `max_sequence_length` embeds every prompt with as many
// positions as it needs instead of its full default length. The helper
// replaces the pipeline's own `__call__` attribute with a wrapper that counts
// the longest prompt's tokens and passes the smallest sufficient length:
// `min_tokens` doubled until the prompt fits, never above the caller's (or the
// pipeline's default) length.
#include "zilkit.hpp"
#include "helpers.hpp"
#include "hyperparameter_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kMinLengthDesc = "Minimum sequence length used to embed a prompt.";

// ---------------------------------------------------------------- PromptTrimHelper

object helper_init(Call& c) {
    handle self = c.self();
    object min_tokens = as_int(c["min_tokens"], "min_tokens");
    // Doubling a length below 1 never reaches a positive token count.
    if (!compare(min_tokens, nb::int_(1), Py_GE))
        raise(PyExc_ValueError, cat("min_tokens must be at least 1, got ", min_tokens, "."));
    set_attr(self, KIT_ID("pipe"), c["pipe"]);
    set_attr(self, KIT_ID("min_tokens"), min_tokens);
    set_attr(self, KIT_ID("tokenizer"), c["tokenizer"]);
    // Where the pipeline holds the tokenizer, if it does: one put there since
    // is the one its prompts are embedded with, and the one they are counted with.
    set_attr(self, KIT_ID("_tokenizer_name"), helpers::component_name(c["pipe"], c["tokenizer"]));
    set_attr(self, KIT_ID("pipe_call"), nb::none());
    set_attr(self, KIT_ID("wrapped_call"), nb::none());
    return nb::none();
}

object helper_enable(Call& c) {
    handle self = c.self();
    get_attr(self, KIT_ID("wrap_pipe"))(get_attr(self, KIT_ID("pipe")));
    return nb::none();
}

// The call saved by the last enable goes back where that enable's wrapper is
// still the one installed. Beneath a wrapper installed since, the wrapper
// stays and passes calls on from then on; a later enable installs a new one.
object helper_disable(Call& c) {
    handle self = c.self();
    object saved = get_attr(self, KIT_ID("pipe_call"));
    object mine = get_attr(self, KIT_ID("wrapped_call"));
    if (!truthy(saved) || is_none(mine)) return nb::none();
    if (helpers::give_back(get_attr(self, KIT_ID("pipe")), KIT_ID("__call__"), mine, saved)) return nb::none();
    // Only a wrapper of this helper's own making has that switch.
    object globals = get_attr(mine, KIT_ID("__globals__"), nb::none());
    if (!PyDict_Check(globals.ptr()) || !contains(globals, KIT_ID("helper")) ||
        !get_item(globals, KIT_ID("helper")).is(self))
        return nb::none();
    if (PyDict_SetItem(globals.ptr(), KIT_ID("passing").ptr(), Py_True) < 0) rethrow();
    return nb::none();
}

// Whether `cap` leaves the length unbounded: None (the caller's explicit
// None) or a pipeline parameter without a default.
bool uncapped(Call& c, handle cap) {
    if (is_none(cap)) return true;
    return cap.is(get_attr(get_attr(c.g(KIT_ID("inspect")), KIT_ID("Parameter")), KIT_ID("empty")));
}

bool starts_with(handle name, const char* prefix) {
    if (!PyUnicode_Check(name.ptr())) return false;
    object p = steal(PyUnicode_FromString(prefix));
    Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) rethrow();
    return r == 1;
}

// Whether the call passes precomputed prompt embeddings: a tensor under a
// keyword whose name begins with "prompt" or "negative_prompt".
bool has_prompt_embeddings(handle kwargs) {
    object is_tensor;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (!starts_with(key, "prompt") && !starts_with(key, "negative_prompt")) continue;
        if (value == Py_None || PyUnicode_Check(value) || PyList_Check(value)) continue;
        if (!is_tensor.is_valid()) is_tensor = get_attr(import("torch"), KIT_ID("is_tensor"));
        if (truthy(is_tensor(handle(value)))) return true;
    }
    return false;
}

// The installed `__call__`: its globals hold the helper, the pipeline it is
// installed on, the call method it replaced, the default cap read from that
// method's signature, and whether it only passes calls on (`passing`: left
// beneath a later wrapper by `disable`).
object wrapped_call(Call& c) {
    helpers::PipelineCall call(c.g(KIT_ID("pipe")));
    object helper = c.g(KIT_ID("helper"));
    object pipe_call = c.g(KIT_ID("pipe_call"));
    // A helper enabled twice wraps its own first wrapper: the call each
    // wrapper passes on tells them apart.
    WrapperScope scope(pipe_call, "prompt_trim_helper");
    nb::tuple args = c.varargs();
    // A dict of the wrapper's own: the caller's mapping stays as it was.
    nb::dict kwargs = nb::borrow<nb::dict>(steal(PyDict_Copy(c.varkw().ptr())));
    if (truthy(c.g(KIT_ID("passing")))) return call_obj(pipe_call, args, kwargs);
    // The call's arguments by name, whether given by keyword or by position;
    // only positionals the pipeline's call does not name stay positional.
    nb::list names = call_positional_names(c.g(KIT_ID("pipe")));
    nb::dict named = named_arguments(names, args, kwargs);
    nb::tuple unnamed = unnamed_arguments(names, args);

    object seq_len = get_attr(helper, KIT_ID("min_tokens"));
    object length_key = nb::str("max_sequence_length");
    handle given = kwarg(named, length_key);
    object cap = given.is_valid() ? nb::borrow(given) : c.g(KIT_ID("default_cap"));
    object prompts = get_attr(helper, KIT_ID("_extract_prompts"))(unnamed, named);
    if (length(prompts) == 0 || has_prompt_embeddings(named)) {
        // Nothing to measure, or embeddings the caller made at a length of
        // their own, which the texts of the call (the prompt beside precomputed
        // negative embeddings, or the reverse) must match: the call goes
        // through as the caller made it.
        return call_obj(pipe_call, args, kwargs);
    }
    object name = get_attr(helper, KIT_ID("_tokenizer_name"), nb::none());
    if (PyUnicode_Check(name.ptr()) && !helpers::still_held(c.g(KIT_ID("pipe")), name, get_attr(helper, KIT_ID("tokenizer")))) {
        object current = get_attr(c.g(KIT_ID("pipe")), name, nb::none());
        if (is_none(current)) helpers::refuse_replaced(name, "prompt_trim_helper");
        set_attr(helper, KIT_ID("tokenizer"), current);
    }
    object encode = get_attr(get_attr(helper, KIT_ID("tokenizer")), KIT_ID("encode"));
    object longest;
    for (handle prompt : prompts) {
        object count = steal(PyLong_FromSsize_t(length(encode(prompt))));
        if (!longest.is_valid() || compare(count, longest, Py_GT)) longest = count;
    }
    // min_tokens may have been changed on the helper since it was built.
    if (!compare(seq_len, nb::int_(0), Py_GT))
        raise(PyExc_ValueError, cat("min_tokens must be at least 1, got ", seq_len, "."));
    object two = nb::int_(2);
    while (compare(longest, seq_len, Py_GT)) seq_len = steal(PyNumber_Multiply(seq_len.ptr(), two.ptr()));
    if (!uncapped(c, cap) && compare(seq_len, cap, Py_GE)) seq_len = cap;
    auto [call_args, call_kwargs] = with_argument(names, args, kwargs, length_key, seq_len);
    return call_obj(pipe_call, call_args, call_kwargs);
}

// The parameters of the pipeline's call. A call wrapper that an algorithm
// installed on the instance (a resampler's, an enhancer's) takes *args and
// **kwargs and passes them on: the pipeline's own call, on its class, names
// what the call takes.
object call_parameters(Call& c, handle pipe, handle call) {
    object parameters = get_attr(c.g(KIT_ID("signature"))(call), KIT_ID("parameters"));
    if (contains(parameters, nb::str("max_sequence_length"))) return parameters;
    object own = get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), KIT_ID("__call__"), nb::none());
    if (is_none(own)) return parameters;
    return get_attr(c.g(KIT_ID("signature"))(own), KIT_ID("parameters"));
}

object helper_wrap_pipe(Call& c) {
    handle self = c.self();
    handle pipe = c["pipe"];
    object saved = get_attr(pipe, KIT_ID("__call__"));
    set_attr(self, KIT_ID("pipe_call"), saved);
    object parameters = call_parameters(c, pipe, saved);
    object default_cap = get_attr(get_item(parameters, "max_sequence_length"), KIT_ID("default"));

    // A closure of the module's template: a deep copy of the pipeline gets
    // one of its own, pointing into the copy.
    nb::dict globals;
    globals["helper"] = self;
    globals["pipe"] = pipe;
    globals["pipe_call"] = saved;
    globals["default_cap"] = default_cap;
    globals["passing"] = nb::bool_(false);
    object fn = closure(c.g(KIT_ID("_wrapped_call")), globals);
    object wrapper = c.g(KIT_ID("wraps"))(saved)(fn);
    set_attr(self, KIT_ID("wrapped_call"), wrapper);
    set_attr(pipe, KIT_ID("__call__"), wrapper);
    return nb::none();
}

// A keyword's contribution: a text, or every element of a list.
void add_keyword_value(nb::list& out, handle value) {
    if (PyUnicode_Check(value.ptr())) {
        out.append(value);
    } else if (PyList_Check(value.ptr())) {
        for (handle item : value) out.append(item);
    }
}

object helper_extract_prompts(Call& c) {
    nb::list out;
    for (handle value : c["args"]) {
        if (PyUnicode_Check(value.ptr())) {
            out.append(value);
        } else if (PyList_Check(value.ptr())) {
            if (PyList_GET_SIZE(value.ptr()) > 0 && PyUnicode_Check(PyList_GET_ITEM(value.ptr(), 0)))
                for (handle item : value) out.append(item);
        } else {
            break;  // the prompts come first; whatever follows is not one
        }
    }
    handle kwargs = c["kwargs"];
    object items = get_attr(kwargs, KIT_ID("items"))();
    for (handle pair : items) {
        auto [name, value] = unpack_pair(pair);
        if (starts_with(name, "prompt") || starts_with(name, "negative_prompt")) add_keyword_value(out, value);
    }
    return out;
}

// ---------------------------------------------------------------- PaddingPruner

object get_hyperparameters(Call& c) {
    nb::list sequence;
    for (int v : {32, 64, 128, 256}) sequence.append(nb::int_(v));
    nb::list out;
    out.append(c.g("OrdinalHyperparameter")("min_sequence_length", "sequence"_a = sequence, "default_value"_a = 64,
                                            "meta"_a = hyperparameter::desc(kMinLengthDesc)));
    return out;
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    if (!truthy(c.g("is_diffusers_model")(model))) return nb::bool_(false);
    object parameters = call_parameters(c, model, get_attr(model, KIT_ID("__call__")));
    return nb::bool_(contains(parameters, nb::str("max_sequence_length")));
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object min_tokens = get_item(klast_config, "min_sequence_length");
    object tokenizer = get_attr(klast_config, KIT_ID("tokenizer"));
    // An earlier klast's helper gives its place to the new one, which wraps
    // the call the pipeline has without it.
    helpers::replace(model, "prompt_trim_helper",
                     [&] { return c.g("PromptTrimHelper")(model, min_tokens, tokenizer); });
    return nb::borrow(model);
}

object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(prompt_trim, m) {
    Module mod(m);
    mod.import("inspect")
        .import("functools")
        .from("inspect", {"signature"})
        .from("functools", {"wraps"})
        .from("typing", {"Any", "Iterable", "Union"})
        .from("ConfigSpace", {"OrdinalHyperparameter"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_diffusers_model"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"});
    // The template of the `__call__` PromptTrimHelper installs.
    mod.def("_wrapped_call", "*args, **kwargs", wrapped_call);

    ClassDef helper(mod, "PromptTrimHelper", {},
                    "Wraps a pipeline's call so that prompts are embedded with the smallest sufficient "
                    "`max_sequence_length`: `min_tokens` doubled until the longest prompt fits, capped by the "
                    "length the caller asked for or the pipeline's default.");
    helper.def("__init__", "self, pipe, min_tokens, tokenizer", helper_init)
        .def("enable", "self", helper_enable, "Wrap the pipeline's call method.")
        .def("disable", "self", helper_disable,
             "Put back the call method saved by the last enable, if any, where that enable's wrapper is still the "
             "one installed; otherwise that wrapper passes calls on from then on.")
        .def("wrap_pipe", "self, pipe", helper_wrap_pipe,
             "Save `pipe.__call__` in `pipe_call` and install the length-trimming wrapper over it, kept as "
             "`wrapped_call`.")
        .def("_extract_prompts", "self, args, kwargs", helper_extract_prompts,
             "The prompt texts of a call: leading positional texts and lists of texts, then the values of "
             "keywords whose names begin with 'prompt' or 'negative_prompt'.");
    helper.build();

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "PRUNER"));
    nb::list after = str_list({"hyper"});
    after.append(get_attr(tag, "CACHER"));
    for (const char* n : {"torch_compile", "stable_fast", "hqq_diffusers", "diffusers_int8", "diffusers_higgs",
                          "torchao", "fp8", "flash_attn3"})
        after.append(nb::str(n));
    after.append(get_attr(tag, "RESAMPLER"));
    after.append(nb::str("ring_attn"));

    // The declared types of the class attributes.
    object builtins = import("builtins");
    object list_t = get_attr(builtins, "list");
    object dict_t = get_attr(builtins, "dict");
    object str_t = get_attr(builtins, "str");
    object bool_t = get_attr(builtins, "bool");
    object entry_t = steal(PyObject_GetItem(mod.get("Union").ptr(), nb::make_tuple(str_t, tag).ptr()));
    object iterable_t = steal(PyObject_GetItem(mod.get("Iterable").ptr(), entry_t.ptr()));
    nb::dict annotations;
    annotations["algorithm_name"] = str_t;
    annotations["group_tags"] = steal(PyObject_GetItem(list_t.ptr(), tag.ptr()));
    annotations["references"] = steal(PyObject_GetItem(dict_t.ptr(), nb::make_tuple(str_t, str_t).ptr()));
    annotations["tokenizer_required"] = bool_t;
    annotations["processor_required"] = bool_t;
    annotations["runs_on"] = steal(PyObject_GetItem(list_t.ptr(), str_t.ptr()));
    annotations["dataset_required"] = bool_t;
    annotations["compatible_before"] = iterable_t;
    annotations["compatible_after"] = iterable_t;

    ClassDef cls(mod, "PaddingPruner", {mod.get("VeltaAlgorithmBase")},
                 "Remove unused padding tokens from the prompt embeddings of diffusers pipelines.\n\n"
                 "Every call embeds its prompts with the smallest `max_sequence_length` that holds the longest "
                 "one, starting from `min_sequence_length` and doubling.");
    cls.attr("__annotations__", annotations)
        .attr("algorithm_name", nb::str("prompt_trim"))
        .attr("group_tags", group_tags)
        .attr("references", nb::dict())
        .attr("tokenizer_required", nb::bool_(true))
        .attr("processor_required", nb::bool_(false))
        .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", nb::bool_(false))
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("compatible_before", str_list({"qkv_diffusers"}))
        .attr("compatible_after", after);
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The minimum sequence length hyperparameter.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a diffusers pipeline whose call takes `max_sequence_length`.",
             {{"Any", mod.get("Any")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Attach an enabled PromptTrimHelper to the pipeline as `prompt_trim_helper` and return the pipeline.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages, "No packages to import.");
    cls.build();
}
