// Hyper ("hyper"): step distillation through the published Hyper-SD LoRA
// weights. Loads the weights for the pipeline's family as the adapter "hyper",
// switches the scheduler where the weights need another one, and wraps the
// pipeline's call so that every generation uses the step count and guidance
// the weights were made for unless the caller chooses otherwise. The user's
// own adapters stay as they were set, weights and active set, and off where
// the user disabled the LoRA layers; what hyper changed comes off again when
// the klast it belongs to fails later.
#include "zilkit.hpp"
#include "hyperparameter_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Implement distillation through Hyper LoRA adapters.\n\n"
    "Hyper-SD segments the diffusion process into time-step groups to preserve and reformulate the ODE trajectory. "
    "Combined with human feedback and score distillation, it reaches near-lossless quality with drastically fewer "
    "inference steps.";
const char* const kAgressiveDesc = "When this is set to True, the model is distilled to even fewer steps.";
const char* const kRepo = "ByteDance/Hyper-SD";
const char* const kDiffusersSaving =
    "Diffusers does not save adapters by default, make sure to re-attach existing adapters when saving and loading "
    "the model. Velta will only re-attach the hyper adapters when loading the model.";
const char* const kDisabledLayers =
    "The pipeline's LoRA layers were disabled: those the adapter 'hyper' reaches are enabled with 'hyper' as their "
    "only active adapter, so that your adapters stay off there. pipe.set_adapters([...]) naming them activates them "
    "again.";
const char* const kStepsWarning =
    "'num_inference_steps' is set to %d, but we recommend using num_inference_steps=%d with the Hyper distiller.";
const char* const kGuidanceWarning =
    "'guidance_scale' is set to %.2f, but we recommend using guidance_scale=%.2f with the Hyper distiller.";

// The module's globals: the call wrapper reads the logger there at call time.
PyObject* g_module_dict = nullptr;

object module_global(const char* name) {
    PyObject* v = PyDict_GetItemString(g_module_dict, name);
    if (!v) raise(PyExc_NameError, cat("name '", name, "' is not defined"));
    return nb::borrow(v);
}

// ---------------------------------------------------------------- TqdmPositionContext

object ctx_init(Call&) { return nb::none(); }

object ctx_enter(Call& c) {
    c.g("disable_progress_bars")();
    return nb::borrow(c.self());
}

object ctx_exit(Call& c) {
    // On in every case; an exception of the block goes on unchanged.
    c.g("enable_progress_bars")();
    return nb::none();
}

// ---------------------------------------------------------------- Hyper

object get_hyperparameters(Call& c) {
    nb::list out;
    out.append(c.g("Boolean")("agressive", "default"_a = false, "meta"_a = hyperparameter::desc(kAgressiveDesc)));
    return out;
}

object get_model_type(Call& c) {
    handle model = c["model"];
    if (truthy(c.g("is_sdxl_pipeline")(model))) return nb::str("sdxl");
    if (truthy(c.g("is_sd_pipeline")(model))) return nb::str("sd");
    if (truthy(c.g("is_sd_3_pipeline")(model))) return nb::str("sd3");
    return nb::str("flux");
}

object model_check_fn(Call& c) {
    handle model = c["model"];
    object answer;
    for (const char* check : {"is_flux_pipeline", "is_sdxl_pipeline", "is_sd_pipeline", "is_sd_3_pipeline"}) {
        answer = c.g(check)(model);
        if (truthy(answer)) return answer;
    }
    return answer;
}

object tcd_scheduler(Call& c) {
    object config = get_attr(get_attr(c["pipe"], "scheduler"), "config");
    return get_attr(c.g("TCDScheduler"), "from_config")(config);
}

object ddim_trailing_scheduler(Call& c) {
    object config = get_attr(get_attr(c["pipe"], "scheduler"), "config");
    return get_attr(c.g("DDIMScheduler"), "from_config")(config, "timestep_spacing"_a = "trailing");
}

nb::dict entry(const char* lora_path, handle scheduler, double lora_scale, long steps, handle guidance) {
    nb::dict e;
    e["lora_path"] = nb::str(lora_path);
    if (scheduler.is_valid()) e["scheduler"] = scheduler;
    e["lora_scale"] = nb::float_(lora_scale);
    e["num_inference_steps"] = nb::int_(steps);
    e["guidance_scale"] = guidance;
    return e;
}

nb::dict model_configs(bool agressive) {
    // The scheduler factories are module functions: the call wrapper holds
    // them, and a pickle of it names them.
    object tcd = module_global("_tcd_scheduler");
    object ddim = module_global("_ddim_trailing_scheduler");
    nb::dict configs;
    configs["sdxl"] = entry(agressive ? "Hyper-SDXL-4steps-lora.safetensors" : "Hyper-SDXL-8steps-lora.safetensors",
                            tcd, 1.0, agressive ? 4 : 8, nb::int_(0));
    configs["sd"] = entry(agressive ? "Hyper-SD15-4steps-lora.safetensors" : "Hyper-SD15-8steps-lora.safetensors",
                          ddim, 1.0, agressive ? 4 : 8, nb::int_(0));
    configs["sd3"] = entry(agressive ? "Hyper-SD3-4steps-CFG-lora.safetensors" : "Hyper-SD3-8steps-CFG-lora.safetensors",
                           handle(), 0.125, agressive ? 4 : 8, nb::float_(5.0));
    configs["flux"] = entry(agressive ? "Hyper-FLUX.1-dev-8steps-lora.safetensors"
                                      : "Hyper-FLUX.1-dev-16steps-lora.safetensors",
                            handle(), 0.125, agressive ? 8 : 16, nb::float_(3.5));
    return configs;
}

// One recommended argument: the caller's value when given, by keyword or by
// position (warning when it differs from the recommendation), else the
// recommendation, as a keyword. A value given as None counts as not given: the
// pipeline would otherwise receive None. `position` is the argument's place
// among the replaced call's positional parameters, or None.
void recommend(nb::list& args, nb::dict& kwargs, handle position, handle model_config, const char* key,
               const char* warning) {
    object recommended = get_item(model_config, key);
    Py_ssize_t index = is_none(position) ? -1 : PyLong_AsSsize_t(position.ptr());
    bool positional = index >= 0 && index < PyList_GET_SIZE(args.ptr());
    handle given = positional ? handle(PyList_GET_ITEM(args.ptr(), index)) : kwarg(kwargs, nb::str(key));
    if (given.is_valid() && !is_none(given)) {
        if (compare(given, recommended, Py_NE))
            get_attr(module_global("velta_logger"), "warning")(warning, given, recommended);
        return;
    }
    if (positional)
        args[index] = recommended;
    else
        kwargs[key] = recommended;
}

object hyper_call_wrapper(Call& c) {
    handle model_config = c.g("model_config");
    WrapperScope scope(model_config, "hyper");
    nb::list args(c.varargs());
    nb::dict kwargs = nb::steal<nb::dict>(PyDict_Copy(c.varkw().ptr()));  // the caller's mapping stays as it was
    recommend(args, kwargs, c.g("steps_position"), model_config, "num_inference_steps", kStepsWarning);
    recommend(args, kwargs, c.g("guidance_position"), model_config, "guidance_scale", kGuidanceWarning);
    return call_obj(c.g("pipe_call"), nb::tuple(args), kwargs);
}

// The places of `names` among the positional parameters of the pipeline's
// call (None for a name that cannot be given by position, and for all of them
// when the call has no readable signature).
nb::dict positions(handle pipe, std::initializer_list<const char*> names) {
    nb::dict out;
    for (const char* name : names) out[name] = nb::none();
    nb::list order = call_positional_names(pipe);
    for (Py_ssize_t i = 0; i < (Py_ssize_t)length(order); ++i)
        if (contains(out, order[i])) out[order[i]] = nb::int_(i);
    return out;
}

// The errors of fetching the LoRA file, with the file and the repository named.
[[noreturn]] void raise_unreachable(handle lora_path, nb::python_error& error) {
    object cache = get_attr(import("huggingface_hub.constants"), "HF_HUB_CACHE");
    std::string message = cat(
        "The Hyper-SD LoRA file '", lora_path, "' of the Hugging Face Hub repository '", kRepo,
        "' could not be downloaded, and it is not in the local Hugging Face cache ('", cache,
        "'). Without access to the Hub the file must be in the local Hugging Face cache: fetch it there beforehand, "
        "for instance with huggingface_hub.hf_hub_download('", kRepo, "', '", lora_path, "').");
    // raise FileNotFoundError(message) from error
    object cause = nb::borrow(error.value());
    object raised = steal(PyObject_CallOneArg(PyExc_FileNotFoundError, nb::str(message.c_str()).ptr()));
    PyException_SetCause(raised.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(raised.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_FileNotFoundError, raised.ptr());
    rethrow();
}

// The local path of the LoRA file, downloaded into the Hugging Face cache when
// it is not there yet.
object fetch(Call& c, handle lora_path) {
    try {
        return c.g("hf_hub_download")(kRepo, lora_path);
    } catch (nb::python_error& e) {
        // Offline, huggingface_hub says only that "the file" is not cached.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        raise_unreachable(lora_path, e);
    }
}

object selected_config(Call& c, handle model, handle klast_config) {
    nb::dict configs = model_configs(truthy(get_item(klast_config, "agressive")));
    return get_item(configs, get_attr(c.self(), "get_model_type")(model));
}

// The instance's own value of `name` as take_over_attr holds it: a 1-tuple, or
// None when the instance has none.
object own_attr(handle o, const char* name) {
    PyObject** dict = _PyObject_GetDictPtr(o.ptr());
    if (!dict || !*dict) return nb::none();
    PyObject* v = PyDict_GetItemString(*dict, name);
    return v ? object(nb::make_tuple(handle(v))) : object(nb::none());
}

// The call wrapper of an earlier hyper on `model`, where it is the call
// installed on the instance: the wrapper keeps what it replaced, and is a
// closure of the module's template, which a copy of its attributes
// (functools.wraps over it) is not; a deep copy or an unpickled one is.
object earlier_wrapper(handle model) {
    PyObject** dict = _PyObject_GetDictPtr(model.ptr());
    if (!dict || !*dict) return nb::none();
    PyObject* current = PyDict_GetItemString(*dict, "__call__");
    if (!current) return nb::none();
    handle tmpl = closure_template(handle(current));
    if (!tmpl.is_valid() || !tmpl.is(module_global("_hyper_call_wrapper"))) return nb::none();
    return nb::borrow(current);
}

bool has_hyper_adapter(handle model) {
    if (!has_attr(model, "get_list_adapters")) return false;
    for (handle names : get_attr(get_attr(model, "get_list_adapters")(), "values")())
        if (contains(names, nb::str("hyper"))) return true;
    return false;
}

// ---------------------------------------------------------------- what hyper changes, and taking it back

// The pipeline's torch modules (its LoRA-carrying models among them).
nb::list torch_components(handle model) {
    nb::list out;
    object components = get_attr(model, "components", nb::none());
    if (!PyDict_Check(components.ptr())) return out;
    object module_cls = get_attr(import("torch.nn"), "Module");
    for (auto item : nb::borrow<nb::dict>(components))
        if (instance_of(item.second, module_cls)) out.append(item.second);
    return out;
}

// (qualified name, layer) of every PEFT tuner layer (a LoRA layer) of `component`.
nb::list tuner_layers(handle component) {
    nb::list out;
    object tuner = import_from("peft.tuners.tuners_utils", "BaseTunerLayer");
    for (handle pair : get_attr(component, "named_modules")()) {
        auto [name, module] = unpack_pair(pair);
        if (instance_of(module, tuner)) out.append(nb::make_tuple(name, module));
    }
    return out;
}

object shallow_copy(handle o) { return get_attr(import("copy"), "copy")(o); }

// The entries under the name "hyper" of a LoRA layer's per-adapter tables (its
// weights, rank, scale, dropout ...), as (table name, entry): deleting the
// adapter drops them, and putting them back restores it without its file.
nb::list hyper_entries(handle layer) {
    nb::list out;
    nb::str key("hyper");
    object module_dict = import_from("torch.nn", "ModuleDict");
    object parameter_dict = import_from("torch.nn", "ParameterDict");
    auto keep = [&](handle name, handle table) {
        bool table_like = PyDict_Check(table.ptr()) || instance_of(table, module_dict) ||
                          instance_of(table, parameter_dict);
        if (table_like && contains(table, key)) out.append(nb::make_tuple(name, get_item(table, key)));
    };
    for (auto item : nb::borrow<nb::dict>(get_attr(layer, "__dict__"))) keep(item.first, item.second);
    for (auto item : nb::borrow<nb::dict>(get_attr(layer, "_modules"))) keep(item.first, item.second);
    return out;
}

// Whether two tensors are of one kind, place and dtype, bit for bit equal.
bool same_tensor(handle x, handle y) {
    if (Py_TYPE(x.ptr()) != Py_TYPE(y.ptr())) return false;
    for (const char* name : {"dtype", "device", "requires_grad"})
        if (!get_attr(x, name).equal(get_attr(y, name))) return false;
    return truthy(get_attr(import("torch"), "equal")(x, y));
}

// Whether `held`, an entry of a LoRA layer's table kept for taking back, and
// `live`, the entry standing there now, hold the same tensors bit for bit: two
// tensors, or two modules of one kind and settings.
bool same_entry(handle held, handle live) {
    if (held.is(live)) return true;
    if (instance_of(held, import_from("torch", "Tensor"))) return same_tensor(held, live);
    if (Py_TYPE(held.ptr()) != Py_TYPE(live.ptr()) || !instance_of(held, import_from("torch.nn", "Module")))
        return false;
    if (repr_of(held) != repr_of(live) || !get_attr(held, "training").equal(get_attr(live, "training"))) return false;
    object a = get_attr(held, "state_dict")("keep_vars"_a = true);
    object b = get_attr(live, "state_dict")("keep_vars"_a = true);
    if (length(a) != length(b)) return false;
    for (handle key : a)
        if (!contains(b, key) || !same_tensor(get_item(a, key), get_item(b, key))) return false;
    return true;
}

// The earlier adapter's entries kept for taking back give way to those loaded
// in their place where these hold the same weights (hyper klasted again with
// the same file): putting those back restores the earlier adapter bit for bit,
// and the pipeline holds one copy of the weights, not two.
void share_live_entries(handle before) {
    nb::str key("hyper");
    for (handle entry : get_item(before, "models"))
        for (handle layer_entry : get_item(entry, "layers")) {
            handle layer = get_item(layer_entry, nb::int_(0));
            nb::list held = nb::borrow<nb::list>(get_item(layer_entry, nb::int_(4)));
            for (size_t i = 0; i < (size_t)length(held); ++i) {
                auto [table, value] = unpack_pair(held[i]);
                object tables = get_attr(layer, table, nb::none());
                if (is_none(tables) || !contains(tables, key)) continue;
                object live = get_item(tables, key);
                if (!live.is(value) && same_entry(value, live)) held[i] = nb::make_tuple(table, live);
            }
        }
}

// What _apply may change, as it is before: the instance's `__call__`, the
// scheduler, an earlier hyper's wrapper, and per model its LoRA layers (active
// adapters, scales, whether they are disabled, an earlier "hyper" adapter's
// entries) and PEFT's records of its adapters.
nb::dict record(handle model) {
    nb::dict before;
    before["call"] = own_attr(model, "__call__");
    before["scheduler"] = get_attr(model, "scheduler", nb::none());
    before["earlier"] = earlier_wrapper(model);
    nb::list models;
    for (handle component : torch_components(model)) {
        nb::dict entry;
        entry["model"] = component;
        nb::list layers;
        for (handle pair : tuner_layers(component)) {
            handle layer = get_item(pair, nb::int_(1));
            layers.append(nb::make_tuple(layer, shallow_copy(get_attr(layer, "_active_adapter")),
                                         shallow_copy(get_attr(layer, "scaling")),
                                         get_attr(layer, "disable_adapters"), hyper_entries(layer)));
        }
        entry["layers"] = layers;
        object config = own_attr(component, "peft_config");
        entry["peft_config"] = config;
        entry["peft_config_items"] = is_none(config) ? object(nb::none()) : shallow_copy(get_item(config, nb::int_(0)));
        entry["peft_config_loaded"] = own_attr(component, "_hf_peft_config_loaded");
        models.append(entry);
    }
    before["models"] = models;
    return before;
}

bool recorded(handle layers, handle layer) {
    for (handle entry : layers)
        if (get_item(entry, nb::int_(0)).is(layer)) return true;
    return false;
}

// Puts every LoRA layer of `component` that is not in `layers` back to the
// plain module it wraps.
void unwrap_new_layers(handle component, handle layers) {
    for (handle pair : tuner_layers(component)) {
        auto [name, layer] = unpack_pair(pair);
        if (recorded(layers, layer)) continue;
        std::string path = str_of(name);
        size_t dot = path.rfind('.');
        object parent = dot == std::string::npos
                            ? nb::borrow(component)
                            : get_attr(component, "get_submodule")(nb::str(path.substr(0, dot).c_str()));
        set_attr(parent, nb::str(path.substr(dot == std::string::npos ? 0 : dot + 1).c_str()),
                 get_attr(layer, "get_base_layer")());
    }
}

// The model as `before` describes it: the adapter "hyper" loaded since is
// deleted, the layers it alone needed unwrapped, an earlier hyper's adapter
// put back from the entries held in memory (its file may be gone from the
// cache since), and every earlier layer's active adapters, scales and
// disabled state, PEFT's records, the scheduler and the instance's `__call__`
// put back.
void restore(handle model, handle before) {
    if (has_hyper_adapter(model)) get_attr(model, "delete_adapters")("hyper");
    for (handle entry : get_item(before, "models")) unwrap_new_layers(get_item(entry, "model"), get_item(entry, "layers"));
    for (handle entry : get_item(before, "models")) {
        for (handle layer_entry : get_item(entry, "layers")) {
            handle layer = get_item(layer_entry, nb::int_(0));
            for (handle held : get_item(layer_entry, nb::int_(4))) {
                auto [table, value] = unpack_pair(held);
                get_attr(layer, table)[nb::str("hyper")] = value;
            }
            set_attr(layer, "_active_adapter", get_item(layer_entry, nb::int_(1)));
            object scaling = get_attr(layer, "scaling");
            get_attr(scaling, "clear")();
            get_attr(scaling, "update")(get_item(layer_entry, nb::int_(2)));
            set_attr(layer, "_disable_adapters", get_item(layer_entry, nb::int_(3)));
        }
        handle component = get_item(entry, "model");
        object config = get_item(entry, "peft_config");
        if (!is_none(config)) {
            object records = get_item(config, nb::int_(0));
            get_attr(records, "clear")();
            get_attr(records, "update")(get_item(entry, "peft_config_items"));
        }
        give_back_attr(component, KIT_ID("peft_config"), config);
        give_back_attr(component, KIT_ID("_hf_peft_config_loaded"), get_item(entry, "peft_config_loaded"));
    }
    object scheduler = get_item(before, "scheduler");
    if (!is_none(scheduler) && !get_attr(model, "scheduler", nb::none()).is(scheduler))
        set_attr(model, "scheduler", scheduler);
    give_back_attr(model, KIT_ID("__call__"), get_item(before, "call"));
}

// The user's adapters at the scales they had before `set_adapters` gave each
// the weight 1.0 beside "hyper".
void keep_user_scales(handle before, handle user_adapters) {
    for (handle entry : get_item(before, "models"))
        for (handle layer_entry : get_item(entry, "layers")) {
            object scaling = get_attr(get_item(layer_entry, nb::int_(0)), "scaling");
            handle earlier = get_item(layer_entry, nb::int_(2));
            for (handle name : user_adapters)
                if (contains(earlier, name) && contains(scaling, name)) scaling[name] = get_item(earlier, name);
        }
}

// hyper klasted again: the earlier adapter and call wrapper give way, so the
// new settings take their place rather than stacking beneath them.
void remove_earlier(handle model, handle earlier) {
    if (!is_none(earlier)) give_back_attr(model, KIT_ID("__call__"), get_attr(earlier, "_hyper_held"));
    if (has_hyper_adapter(model)) get_attr(model, "delete_adapters")("hyper");
}

bool holds_hyper(handle layer) {
    for (handle table : get_attr(layer, "adapter_layer_names"))
        if (contains(get_attr(layer, table), nb::str("hyper"))) return true;
    return false;
}

// The LoRA layers that were disabled (the user's `disable_lora()`) and now
// hold hyper's weights. PEFT switches a layer's adapters on and off together,
// not one by one: such a layer is enabled with "hyper" its only active
// adapter, so that hyper acts and the user's adapters stay off. Returns
// whether there was one.
bool enable_disabled_layers(handle before) {
    bool any = false;
    nb::list only_hyper;
    only_hyper.append(nb::str("hyper"));
    for (handle entry : get_item(before, "models"))
        for (handle layer_entry : get_item(entry, "layers")) {
            handle layer = get_item(layer_entry, nb::int_(0));
            if (!truthy(get_item(layer_entry, nb::int_(3))) || !holds_hyper(layer)) continue;
            get_attr(layer, "set_adapter")(only_hyper);
            get_attr(layer, "enable_adapters")(true);
            any = true;
        }
    return any;
}

// ---------------------------------------------------------------- the application of a running klast
// Only the newest application can be taken off. The one it replaced can come
// back while the klast that made the newest may still fail; once that klast
// has succeeded, what taking the replaced one off would need (its own record,
// with the adapter entries of the hyper before it) goes. The running klast's
// application is found here, by model, since helpers of that klast may sit
// over its call wrapper by then; weakly, so that this keeps nothing alive.

// The running klast's application on `model` from now on, where the model can
// be weakly referenced (else it is not tracked, and the records stay).
void track_running(handle model, handle wrapper) {
    try {
        object ref = get_attr(import("weakref"), "ref")(wrapper);
        if (PyObject_SetItem(module_global("_running").ptr(), model.ptr(), ref.ptr()) < 0) rethrow();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
}

// The running klast's application on `model`, no longer tracked; None when
// there is none, or it is gone.
object untrack_running(handle model) {
    object ref;
    try {
        ref = get_attr(module_global("_running"), "pop")(model, nb::none());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return nb::none();
    }
    return is_none(ref) ? ref : ref();
}

object pre_klast_hook(Call& c) {
    // The file is fetched before any algorithm changes the model: a klast
    // without it fails having changed nothing.
    object lora_path = get_item(selected_config(c, c["model"], c["klast_config"]), "lora_path");
    return with(c.g("TqdmPositionContext")(), [&](handle) {
        fetch(c, lora_path);
        return nb::none();
    });
}

void apply_steps(Call& c, handle model, handle model_config, handle before) {
    object lora_path = get_item(model_config, "lora_path");
    object lora_scale = get_item(model_config, "lora_scale");
    // The adapters active before, an earlier hyper's aside.
    nb::list existing_adapters;
    if (has_attr(model, "get_active_adapters"))
        for (handle name : get_attr(model, "get_active_adapters")())
            if (!nb::str("hyper").equal(name)) existing_adapters.append(name);
    object path;
    with(c.g("TqdmPositionContext")(), [&](handle) {
        path = fetch(c, lora_path);
        remove_earlier(model, get_item(before, "earlier"));
        get_attr(model, "load_lora_weights")(path, "adapter_name"_a = "hyper", "lora_scale"_a = lora_scale);
        return nb::none();
    });

    // diffusers loads nothing, with a warning, from a LoRA whose weights name
    // none of the pipeline's modules; activating it would then fail in PEFT
    // with a list of absent adapters.
    if (has_attr(model, "get_list_adapters") && !has_hyper_adapter(model))
        raise(PyExc_ValueError, cat("The Hyper-SD LoRA file '", lora_path, "' of '", kRepo,
                                    "' does not fit this pipeline (", class_name(model),
                                    "): none of its weights belong to the pipeline's models."));

    share_live_entries(before);

    nb::list adapter_weights;
    adapter_weights.append(lora_scale);
    for (size_t i = 0; i < (size_t)length(existing_adapters); ++i) adapter_weights.append(nb::float_(1.0));

    object logger = c.g("velta_logger");
    if (length(existing_adapters) > 0) {
        get_attr(logger, "info")(nb::str(cat("Found existing adapters: ", repr_of(existing_adapters),
                                             ". They stay active with the weights they were set to, and the "
                                             "adapter 'hyper' joins them with the weight ", repr_of(lora_scale), ".")
                                             .c_str()));
        nb::list names;
        names.append(nb::str("hyper"));
        for (handle name : existing_adapters) names.append(name);
        get_attr(model, "set_adapters")(names, "adapter_weights"_a = adapter_weights);
        keep_user_scales(before, existing_adapters);
        get_attr(logger, "info")(kDiffusersSaving);
    } else {
        get_attr(model, "set_adapters")("hyper", "adapter_weights"_a = adapter_weights);
    }
    if (enable_disabled_layers(before))
        get_attr(logger, "info")(kDisabledLayers);

    if (contains(model_config, nb::str("scheduler")))
        set_attr(model, "scheduler", get_item(model_config, "scheduler")(model));

    // On the object, over whatever call method it has now (possibly another
    // algorithm's wrapper, which stays underneath and passes the positional
    // arguments on: the pipeline's own call says what they are).
    object pipe_call = get_attr(model, "__call__");
    nb::dict places = positions(model, {"num_inference_steps", "guidance_scale"});
    nb::dict g;
    g["__name__"] = c.g("__name__");
    g["model_config"] = model_config;
    g["pipe_call"] = pipe_call;
    g["steps_position"] = places["num_inference_steps"];
    g["guidance_position"] = places["guidance_scale"];
    object wrapper = closure(c.g("_hyper_call_wrapper"), g);
    wrapper = get_attr(c.g("functools"), "wraps")(pipe_call)(wrapper);
    // What `take_off` needs: the model as it was.
    set_attr(wrapper, "_hyper_before", before);
    set_attr(wrapper, "_hyper_held", take_over_attr(model, KIT_ID("__call__"), wrapper));
    track_running(model, wrapper);
}

object apply(Call& c) {
    handle model = c["model"];
    object model_config = selected_config(c, model, c["klast_config"]);
    nb::dict before = record(model);
    try {
        apply_steps(c, model, model_config, before);
    } catch (nb::python_error&) {
        // Half an application is no application: the model goes back to how it was.
        try {
            restore(model, before);
        } catch (nb::python_error&) {
            // The first error says what went wrong; it is the one raised.
        }
        throw;
    }
    return nb::borrow(model);
}

// hyper's undo for a klast that fails after it: takes the newest application
// off the model, as far as it is still the pipeline's call on top.
object take_off(Call& c) {
    handle model = c["model"];
    untrack_running(model);
    object wrapper = earlier_wrapper(model);
    if (is_none(wrapper)) return nb::bool_(false);
    object before = get_attr(wrapper, "_hyper_before", nb::none());
    if (is_none(before)) return nb::bool_(false);
    restore(model, before);
    return nb::bool_(true);
}

// The klast that applied hyper succeeded: the application it replaced can no
// longer be taken off, and its record (the adapter before it among them) goes.
object settle(Call& c) {
    object wrapper = untrack_running(c["model"]);
    if (is_none(wrapper)) return nb::bool_(false);
    object before = get_attr(wrapper, "_hyper_before", nb::none());
    if (is_none(before)) return nb::bool_(false);
    object earlier = get_item(before, "earlier");
    if (is_none(earlier) || !has_attr(earlier, "_hyper_before")) return nb::bool_(false);
    del_attr(earlier, "_hyper_before");
    return nb::bool_(true);
}

object import_algorithm_packages(Call&) { return nb::dict(); }

}  // namespace

NB_MODULE(hyper, m) {
    Module mod(m);
    mod.import("functools")
        .from("typing", {"Any"})
        .from("collections.abc", {"Iterable"})
        .from("diffusers", {"DDIMScheduler", "TCDScheduler"})
        .from("huggingface_hub", {"hf_hub_download"})
        .from("huggingface_hub.utils.tqdm", {"disable_progress_bars", "enable_progress_bars"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.hyperparameters", {"Boolean"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks",
              {"is_flux_pipeline", "is_sd_3_pipeline", "is_sd_pipeline", "is_sdxl_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta.logging.logger", {"velta_logger"});
    g_module_dict = mod.dict().ptr();
    mod.attr("_running", get_attr(import("weakref"), "WeakKeyDictionary")());
    // The template of the call wrapper, and the scheduler factories.
    mod.def("_hyper_call_wrapper", "*args, **kwargs", hyper_call_wrapper)
        .def("_tcd_scheduler", "pipe", tcd_scheduler)
        .def("_ddim_trailing_scheduler", "pipe", ddim_trailing_scheduler);

    ClassDef ctx(mod, "TqdmPositionContext", {},
                 "Switch the Hugging Face Hub progress bars off for the block, and on again after it.");
    ctx.def("__init__", "self", ctx_init)
        .def("__enter__", "self", ctx_enter)
        .def("__exit__", "self, exc_type, exc_value, traceback", ctx_exit);
    ctx.build();

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "DISTILLER"));
    nb::dict references;
    references["Paper"] = nb::str("https://arxiv.org/abs/2404.13686");
    nb::list after;
    after.append(get_attr(tag, "CACHER"));
    after.append(nb::str("torch_compile"));
    after.append(nb::str("stable_fast"));
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));

    Names types = {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}};
    ClassDef cls(mod, "Hyper", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("algorithm_name", nb::str("hyper"))
        .attr("group_tags", group_tags)
        .attr("references", references)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "save_before_apply"))
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", str_list({"half", "diffusers_int8", "prompt_trim"}))
        .attr("compatible_after", after)
        .def("get_hyperparameters", "self", get_hyperparameters, "The one hyperparameter: `agressive`.")
        .def("get_model_type", "self, model: Any", get_model_type,
             "The pipeline family: 'sdxl', 'sd', 'sd3', else 'flux'.", types)
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the model is a FLUX, SDXL, SD 1.5 or SD3 pipeline.", types)
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Load the Hyper-SD LoRA as the adapter 'hyper', set the scheduler it needs and make its step count "
             "and guidance the defaults of every call.",
             types)
        .def("pre_klast_hook", "self, model: Any, klast_config: KlastConfigPrefixWrapper", pre_klast_hook,
             "Fetch the Hyper-SD LoRA file into the Hugging Face cache before any algorithm changes the model.",
             types)
        .def("take_off", "self, model: Any", take_off,
             "Take the newest application of hyper off the model (a klast failed after it): the adapter, "
             "scheduler, call defaults and the adapters' weights go back to how they were. Returns whether it did.",
             types)
        .def("settle", "self, model: Any", settle,
             "The klast that applied hyper to the model succeeded: the application it replaced can no longer be "
             "taken off, and what taking it off needed is dropped. Returns whether there was such an application.",
             types)
        .def("import_algorithm_packages", "self", import_algorithm_packages, "No packages imported lazily.");
    cls.build();
}
