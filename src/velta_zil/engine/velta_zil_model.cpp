// VeltaZilModel: the object every klast run and every load hands back. It
// stands in for the optimised model: calls and attribute reads, assignments and
// deletions reach the model; it runs batches through the framework's inference handler, saves,
// uploads, loads and re-applies algorithms, and releases the model.
#include "zilkit.hpp"
#include "helpers.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDestroyed = "No more model available, this model is likely destroyed.";
const char* const kNoSource =
    "You must provide a value for `pretrained_model_name_or_path`. Received None. Please specify a valid model "
    "path or repository ID.";
const char* const kModelPathDeprecated =
    "The `model_path` argument is deprecated and will be removed in a future release. Please use "
    "`pretrained_model_name_or_path` instead.";

// The class-private reference; a missing one (an instance made by copying or
// unpickling without the constructor) reads as an AttributeError.
object ref(handle self) { return get_attr(self, KIT_ID("_VeltaZilModel__internal_model_ref")); }

// What klast leaves on a model it klasted (velta_zil.klast's KlastState): the
// live configuration, None once the newest model of it was destroyed, and the
// count of its klasts.
const char* const kStateAttr = "_velta_klast_state";

object instance_entry(handle o, const char* name) {
    PyObject* dict = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return nb::none();
    }
    object owned = steal(dict);
    PyObject* value = PyDict_GetItemString(owned.ptr(), name);
    return value ? nb::borrow(value) : object(nb::none());
}

// The count of klasts of the model when this wrapper was made (None for a
// model that klast never saw).
object own_generation(handle self) { return instance_entry(self, "_VeltaZilModel__generation"); }

// A wrapper made by an earlier klast of a model klasted again since runs,
// saves and destroys nothing: the newer wrapper does all of that.
void refuse_if_superseded(handle self, handle model) {
    object mine = own_generation(self);
    if (is_none(mine)) return;
    object state = instance_entry(model, kStateAttr);
    if (is_none(state)) return;
    object current = get_attr(state, KIT_ID("generation"));
    // Once the newest model of it is destroyed (also through a shallow copy of
    // this wrapper) every wrapper of the model refuses as destroyed ones do.
    if (is_none(get_attr(state, KIT_ID("config")))) raise(PyExc_ValueError, kDestroyed);
    if (!compare(current, mine, Py_NE)) return;
    raise(PyExc_ValueError,
          cat("This model was klasted again: a later klast of its ", class_name(model), " returned the model that "
              "runs it now, with ", get_attr(state, KIT_ID("description")),
              ". Use that model: this one no longer runs, saves or destroys it."));
}

object live_ref(handle self) {
    object model = ref(self);
    if (is_none(model)) raise(PyExc_ValueError, kDestroyed);
    refuse_if_superseded(self, model);
    return model;
}

// The model a wrapper runs, for klasting it again: refused as the wrapper's
// own calls are when it is destroyed or superseded.
object wrapped_model(Call& c) {
    handle wrapper = c["wrapper"];
    if (!instance_of(wrapper, c.g("VeltaZilModel")))
        raise(PyExc_TypeError, cat("wrapped_model() takes a VeltaZilModel, not ", class_name(wrapper)));
    return live_ref(wrapper);
}

// How the interpreter names a callable in its call errors: "module.qualname()",
// without the module for builtins.
std::string function_str(handle fn) {
    object qualname = get_attr(fn, KIT_ID("__qualname__"), nb::none());
    if (is_none(qualname)) return cat(fn, " object");
    object module = get_attr(fn, KIT_ID("__module__"), nb::none());
    if (PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0)
        return cat(module, ".", qualname, "()");
    return cat(qualname, "()");
}

// fn(**first, **second) with the interpreter's checks: both must be mappings
// and no key may come twice.
object call_with_keywords(handle fn, handle first, handle second) {
    nb::dict merged;
    for (handle part : {first, second}) {
        if (!part.is_valid()) continue;
        if (!PyDict_Check(part.ptr()) && !has_attr(part, KIT_ID("keys"))) {
            raise(PyExc_TypeError, cat(function_str(fn), " argument after ** must be a mapping, not ",
                                       get_attr(handle((PyObject*)Py_TYPE(part.ptr())), "__name__")));
        }
        object keys = get_attr(part, KIT_ID("keys"))();
        for (handle key : keys) {
            if (PyDict_Contains(merged.ptr(), key.ptr()) == 1) {
                raise(PyExc_TypeError, cat(function_str(fn), " got multiple values for keyword argument '", key, "'"));
            }
            merged[key] = part[key];
        }
    }
    return call_obj(fn, nb::tuple(), merged);
}

// ---------------------------------------------------------------- object

object init(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("_VeltaZilModel__internal_model_ref"), c["model"]);
    // Set on the wrapper itself: an attribute the wrapper does not own yet
    // would be set on the model.
    object state = instance_entry(c["model"], kStateAttr);
    // A model whose klasts were destroyed runs as a plain one: a wrapper made
    // for it then is of none of them.
    bool live = !is_none(state) && !is_none(get_attr(state, KIT_ID("config")));
    object generation = live ? get_attr(state, KIT_ID("generation")) : object(nb::none());
    if (PyObject_GenericSetAttr(self.ptr(), KIT_ID("_VeltaZilModel__generation").ptr(), generation.ptr()) < 0)
        rethrow();
    object config = nb::borrow(c["klast_config"]);
    if (is_none(config)) config = c.g("KlastConfig")();
    set_attr(self, KIT_ID("klast_config"), config);
    object handler = c.g("register_inference_handler")(ref(self), get_attr(self, KIT_ID("klast_config")));
    set_attr(self, KIT_ID("inference_handler"), handler);
    return nb::none();
}

object call_model(Call& c) {
    object model = live_ref(c.self());
    object no_grad = get_attr(c.g("torch"), KIT_ID("no_grad"))();
    return with(no_grad, [&](handle) {
        return call_obj(get_attr(model, KIT_ID("__call__")), c.varargs(), c.varkw());
    });
}

// The signature of the call the wrapper makes: the model's `__call__`, as
// inspect reads it for the model itself. Read on an instance only: on the
// class, inspect reads the constructor's.
object call_signature(Call& c) {
    return get_attr(c.g(KIT_ID("inspect")), KIT_ID("signature"))(get_attr(live_ref(c.self()), KIT_ID("__call__")));
}

// A method of the model called through the wrapper: whatever it returns,
// except the model itself, which comes back as the wrapper.
object call_model_method(Call& c) {
    object method = c.g(KIT_ID("method"));
    object result = call_obj(method, c.varargs(), c.varkw());
    if (result.is(c.g(KIT_ID("model")))) return c.g(KIT_ID("wrapper"));
    return result;
}

// The object a method is bound to, or an invalid handle for anything else.
handle bound_self(handle value) {
    if (PyMethod_Check(value.ptr())) return PyMethod_GET_SELF(value.ptr());
    if (PyCFunction_Check(value.ptr())) return PyCFunction_GET_SELF(value.ptr());
    return handle();
}

bool names(handle attr, const char* name) {
    return PyUnicode_Check(attr.ptr()) && PyUnicode_CompareWithASCIIString(attr.ptr(), name) == 0;
}

object get_attribute(Call& c) {
    handle self = c.self();
    handle attr = c["attr"];
    // The reference itself is never forwarded: on an instance whose constructor
    // did not run this ends the lookup instead of recursing.
    if (names(attr, "_VeltaZilModel__internal_model_ref"))
        raise_with(PyExc_AttributeError, attr);
    object model = live_ref(self);
    object value = get_attr(model, attr);
    // `model = model.to(device)` and the like must keep the wrapper: a method
    // of the model hands the wrapper back where it would hand back the model,
    // which called directly runs past the call wrappers algorithms installed.
    handle owner = bound_self(value);
    if (!owner.is_valid() || !owner.is(model)) return value;
    nb::dict globals;
    globals["__name__"] = c.g(KIT_ID("__name__"));
    globals["method"] = value;
    globals["model"] = model;
    globals["wrapper"] = self;
    object fn = make_function("method", "VeltaZilModel.__getattr__.<locals>.method", "*args, **kwargs",
                              call_model_method, globals);
    return get_attr(c.g(KIT_ID("functools")), KIT_ID("wraps"))(value)(fn);
}

// The wrapper's own attributes: those the constructor sets, and whatever the
// ordinary lookup finds on the instance or its class. Setting one of them
// stays on the wrapper, where reading it looks first.
object instance_dict(handle self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) rethrow();
    return steal(dict);
}

bool owns(handle self, handle attr) {
    if (!PyUnicode_Check(attr.ptr())) return true;  // the generic setter gives the interpreter's error
    for (const char* own : {"_VeltaZilModel__internal_model_ref", "_VeltaZilModel__generation", "klast_config",
                            "inference_handler"})
        if (PyUnicode_CompareWithASCIIString(attr.ptr(), own) == 0) return true;
    if (PyDict_Contains(instance_dict(self).ptr(), attr.ptr()) == 1) return true;
    for (handle cls : get_attr(handle((PyObject*)Py_TYPE(self.ptr())), KIT_ID("__mro__")))
        if (contains(get_attr(cls, KIT_ID("__dict__")), attr)) return true;
    return false;
}

// The ring distributer's server. Only a process that imported its module can
// hold one, so the check does not import its module.
bool is_distributed_server(handle model) {
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "velta_zil.algorithms.ring_attn.utils.worker_pool");
    if (!module) return false;
    object cls = get_attr(handle(module), KIT_ID("DistributedServer"), nb::none());
    return !is_none(cls) && instance_of(model, cls);
}

// The configuration a klasted or loaded model runs is the one it saves: another
// one in its place, or none, would be saved and loaded instead of what runs.
// The same object again changes nothing. A destroyed or superseded model
// refuses as its other changes do.
void refuse_config_change(handle self, handle value, bool removed) {
    object current = instance_entry(self, "klast_config");
    if (!removed && current.is(value)) return;
    if (!truthy(get_attr(current, "_runs_model", nb::bool_(false)))) return;
    live_ref(self);
    raise(PyExc_ValueError,
          cat("This model runs and saves the configuration klast gave it, so its klast_config cannot be ",
              removed ? "removed" : "replaced", ". To change what the model runs, klast it with a changed "
              "configuration: model = klast(model, changed)."));
}

object set_attribute(Call& c) {
    handle self = c.self();
    handle attr = c["attr"];
    handle value = c["value"];
    if (names(attr, "klast_config")) refuse_config_change(self, value, false);
    if (owns(self, attr)) {
        if (PyObject_GenericSetAttr(self.ptr(), attr.ptr(), value.ptr()) < 0) rethrow();
        return nb::none();
    }
    object model = live_ref(self);
    // The workers copied the pipeline when they started: a value set here
    // would only shadow the main process's copy, which no call runs.
    if (is_distributed_server(model))
        raise(PyExc_AttributeError,
              cat("Cannot set '", attr, "' on a distributed model: its worker processes run their own copies of the "
                  "pipeline, which would not see it. Set '", attr, "' on the pipeline before klast."));
    // As set on the pipeline itself: its helpers follow a replaced component
    // at the next call, or refuse that call, each for its own reason.
    set_attr(model, attr, value);
    return nb::none();
}

object del_attribute(Call& c) {
    if (names(c["attr"], "klast_config")) refuse_config_change(c.self(), nb::none(), true);
    del_attr(live_ref(c.self()), c["attr"]);
    return nb::none();
}

object is_instance(Call& c) { return nb::bool_(instance_of(ref(c.self()), c["instance_type"])); }

object run_inference(Call& c) {
    handle self = c.self();
    object model = live_ref(self);
    auto handler = [&] { return get_attr(self, KIT_ID("inference_handler")); };
    object device = c.g("get_device")(model);
    object batch = get_attr(handler(), "move_inputs_to_device")(c["batch"], device);
    if (!PyTuple_Check(batch.ptr())) batch = nb::make_tuple(batch, nb::dict());
    object prepared = get_attr(handler(), "prepare_inputs")(batch);
    object name = get_attr(handler(), "inference_function_name");
    if (is_none(name) || !has_attr(self, name)) {
        object model_type = nb::borrow((PyObject*)Py_TYPE(ref(self).ptr()));
        raise(PyExc_ValueError, cat("Unrecognized inference function name for model ", model_type, ": ", name));
    }
    object fn = get_attr(self, name);
    object model_args = get_attr(handler(), "model_args");
    object result;
    if (is_none(prepared))
        result = call_with_keywords(fn, model_args, handle());
    else if (PyDict_Check(prepared.ptr()))
        result = call_with_keywords(fn, prepared, model_args);
    else {
        if (!PyDict_Check(model_args.ptr()) && !has_attr(model_args, KIT_ID("keys")))
            return call_with_keywords(fn, model_args, handle());  // raises the mapping error
        nb::dict kw;
        for (handle key : get_attr(model_args, KIT_ID("keys"))()) kw[key] = model_args[key];
        result = call_obj(fn, nb::make_tuple(prepared), kw);
    }
    return get_attr(handler(), "process_output")(result);
}

object get_nn_modules(Call& c) { return c.g("get_nn_modules")(ref(c.self())); }

object set_to_eval(Call& c) {
    c.g("set_to_eval")(ref(c.self()));
    return nb::none();
}

object destroy(Call& c) {
    handle self = c.self();
    if (is_none(ref(self))) return nb::none();
    object state = instance_entry(ref(self), kStateAttr);
    if (!is_none(own_generation(self)) && !is_none(state) && is_none(get_attr(state, KIT_ID("config")))) {
        // Another wrapper of the model destroyed it: nothing is left to release.
        set_attr(self, KIT_ID("_VeltaZilModel__internal_model_ref"), nb::none());
        return nb::none();
    }
    refuse_if_superseded(self, ref(self));
    // Every helper the algorithms left that can put back what it took over,
    // newest first, so each finds on top what it installed and puts back what
    // it found: the pipeline then runs, and takes another klast, as a fresh one.
    std::vector<helpers::Entry> attached = helpers::on_model(ref(self));
    for (auto it = attached.rbegin(); it != attached.rend(); ++it) {
        object disable = get_attr(it->helper, KIT_ID("disable"), nb::none());
        if (is_none(disable)) continue;
        disable();
        // An object that forwards attribute reads but not deletions (the
        // distributed server) has nothing of its own to delete: go on, so its
        // workers are still shut down below.
        try {
            del_attr(ref(self), it->name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
    }
    // The model takes the next klast as a fresh one, and the wrappers of
    // earlier klasts of it stay refused.
    if (!is_none(state)) {
        set_attr(state, KIT_ID("config"), nb::none());
        set_attr(state, KIT_ID("choosers"), nb::dict());
    }
    if (has_attr(ref(self), KIT_ID("destroy"))) get_attr(ref(self), KIT_ID("destroy"))();
    // The copy klast kept of the model before a "save before apply" algorithm
    // goes with the model.
    c.g("remove_snapshot")(get_attr(self, KIT_ID("klast_config")));
    set_attr(self, KIT_ID("_VeltaZilModel__internal_model_ref"), nb::none());
    return nb::none();
}

// ---------------------------------------------------------------- copies

// A copy of a configuration is the caller's own and takes changes; a copied
// or unpickled model's configuration is the one that copy runs and saves, so
// the state says whether it refuses them.
const char* const kConfigRunsKey = "_VeltaZilModel__config_runs_model";

object get_state(Call& c) {
    object dict = instance_dict(c.self());
    object state = steal(PyDict_Copy(state_for_pickle(dict).ptr()));
    PyObject* config = PyDict_GetItemString(dict.ptr(), "klast_config");
    if (config && truthy(get_attr(handle(config), "_runs_model", nb::bool_(false))))
        PyDict_SetItemString(state.ptr(), kConfigRunsKey, Py_True);
    return state;
}

object set_state(Call& c) {
    object state = steal(PyDict_Copy(c["state"].ptr()));
    if (!state.is_valid()) rethrow();
    PyObject* runs = PyDict_GetItemString(state.ptr(), kConfigRunsKey);
    bool config_runs = runs && PyObject_IsTrue(runs) == 1;
    if (runs && PyDict_DelItemString(state.ptr(), kConfigRunsKey) < 0) rethrow();
    object dict = instance_dict(c.self());
    if (PyDict_Update(dict.ptr(), state.ptr()) < 0) rethrow();
    PyObject* config = PyDict_GetItemString(dict.ptr(), "klast_config");
    if (config_runs && config) set_attr(handle(config), "_runs_model", nb::bool_(true));
    return nb::none();
}

// A shallow copy shares the model, its state and its configuration: it is one
// more wrapper of the same klast.
object shallow_copy(Call& c) {
    handle self = c.self();
    handle cls = (PyObject*)Py_TYPE(self.ptr());
    object copy = get_attr(cls, KIT_ID("__new__"))(cls);
    if (PyDict_Update(instance_dict(copy).ptr(), instance_dict(self).ptr()) < 0) rethrow();
    return copy;
}

// ---------------------------------------------------------------- persistence

object save_pretrained(Call& c) {
    handle self = c.self();
    c.g("save_velta_model")(live_ref(self), c["model_path"], get_attr(self, KIT_ID("klast_config")));
    object config_text = nb::str(repr_of(get_attr(self, KIT_ID("klast_config"))).c_str());
    c.g("increment_counter")("velto_save_pretrained", "success"_a = true, "klast_config"_a = config_text);
    return nb::none();
}

object push_to_hub(Call& c) {
    handle self = c.self();
    object repo_id = as_str(c["repo_id"], "repo_id");
    object revision = as_str(c["revision"], "revision", true);
    bool is_private = truthy(c["private"]);
    object num_workers = as_int(c["num_workers"], "num_workers", true);
    bool print_report = truthy(c["print_report"]);
    object print_report_every = as_int(c["print_report_every"], "print_report_every");
    object hf_token = as_str(c["hf_token"], "hf_token", true);
    object model = live_ref(self);
    c.g("save_velta_model_to_hub")(
        "instance"_a = self, "model"_a = model, "klast_config"_a = get_attr(self, KIT_ID("klast_config")),
        "repo_id"_a = repo_id, "model_path"_a = c["model_path"], "revision"_a = revision,
        "private"_a = is_private, "allow_patterns"_a = c["allow_patterns"],
        "ignore_patterns"_a = c["ignore_patterns"], "num_workers"_a = num_workers,
        "print_report"_a = print_report, "print_report_every"_a = print_report_every, "hf_token"_a = hf_token);
    object config_text = nb::str(repr_of(get_attr(self, KIT_ID("klast_config"))).c_str());
    c.g("increment_counter")("velto_push_to_hub", "success"_a = true, "klast_config"_a = config_text);
    return nb::none();
}

object reklast(Call& c) {
    handle config = c["klast_config"];
    object copy = c.g("deepcopy")(config);
    // The tokenizer and the data are the caller's objects, not settings: a
    // copy of the pipeline's own tokenizer component would no longer be
    // found among its components, and saving would leave it out.
    for (const char* shared : {"tokenizer", "data"})
        if (has_attr(config, shared)) set_attr(copy, shared, get_attr(config, shared));
    // The copy is klasted with: a loaded model's configuration refuses changes, the copy takes the groups below.
    if (has_attr(copy, "_runs_model")) set_attr(copy, "_runs_model", nb::bool_(false));
    object items = get_attr(get_attr(config, "reapply_after_load"), "items")();
    for (handle pair : items) {
        object group = pair[0], algorithm = pair[1];
        copy[group] = algorithm;
    }
    object modules = get_attr(c.g("sys"), "modules");
    object klast;
    if (PySequence_Contains(modules.ptr(), KIT_ID("velta_zil.klast").ptr()) == 1)
        klast = get_attr(modules["velta_zil.klast"], "klast");
    else
        klast = import_from("velta_zil.klast", "klast");
    return klast("model"_a = c["model"], "klast_config"_a = copy);
}

// A path-like object (bytes, or an object with `__fspath__` such as a
// pathlib.Path) as the text of its path; an invalid handle for anything else.
object path_text(handle value) {
    bool path_like = PyBytes_Check(value.ptr()) ||
                     (!PyUnicode_Check(value.ptr()) && has_attr(handle((PyObject*)Py_TYPE(value.ptr())), "__fspath__"));
    if (!path_like) return object();
    object path = steal(PyOS_FSPath(value.ptr()));
    if (PyBytes_Check(path.ptr()))
        path = steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
    return path;
}

// A source parameter: a text, None, or a path-like object, which names a local
// path whether or not it exists.
object source_arg(handle value, const char* param, bool& is_path) {
    object path = path_text(value);
    if (path.is_valid()) {
        is_path = true;
        return path;
    }
    return as_str(value, param, true);
}

object from_pretrained(Call& c) {
    // Every argument is checked before anything happens.
    bool name_is_path = false, model_path_is_path = false;
    object name_or_path =
        source_arg(c["pretrained_model_name_or_path"], "pretrained_model_name_or_path", name_is_path);
    object model_path = source_arg(c["model_path"], "model_path", model_path_is_path);
    bool verbose = truthy(c["verbose"]);
    object revision = as_str(c["revision"], "revision", true);
    object library_name = as_str(c["library_name"], "library_name", true);
    object library_version = as_str(c["library_version"], "library_version", true);
    object proxies = as_dict(c["proxies"], "proxies", true);
    object etag_timeout = as_float(c["etag_timeout"], "etag_timeout");
    bool force_download = truthy(c["force_download"]);
    bool local_files_only = truthy(c["local_files_only"]);
    object max_workers = as_int(c["max_workers"], "max_workers");
    object headers = as_dict(c["headers"], "headers", true);
    object endpoint = as_str(c["endpoint"], "endpoint", true);
    object resume_download = as_bool(c["resume_download"], "resume_download", true);
    nb::dict extra = c.varkw();

    object source;
    bool source_is_path;
    if (!is_none(model_path)) {
        get_attr(c.g("warnings"), "warn")(kModelPathDeprecated, nb::borrow(PyExc_DeprecationWarning),
                                         "stacklevel"_a = 1);
        source = model_path;
        source_is_path = model_path_is_path;
    } else if (is_none(name_or_path)) {
        raise(PyExc_ValueError, kNoSource);
    } else {
        source = name_or_path;
        source_is_path = name_is_path;
    }
    if (!verbose) c.g("apply_warning_filter")();

    bool local = source_is_path || truthy(get_attr(c.g("Path")(source), "exists")()) ||
                 truthy(get_attr(source, "startswith")("."));
    object reklast_fn = get_attr(c.g("VeltaZilModel"), "reklast");
    object result;
    if (local) {
        nb::dict kw;
        for (auto item : extra) kw[item.first] = item.second;
        if (PyDict_Contains(kw.ptr(), KIT_ID("reklast_fn").ptr()) == 1)
            raise(PyExc_TypeError, "load_velta_model() got multiple values for keyword argument 'reklast_fn'");
        kw["reklast_fn"] = reklast_fn;
        result = call_obj(c.g("load_velta_model"), nb::make_tuple(source), kw);
    } else {
        nb::dict kw;
        kw["repo_id"] = source;
        kw["revision"] = revision;
        kw["cache_dir"] = c["cache_dir"];
        kw["local_dir"] = c["local_dir"];
        kw["library_name"] = library_name;
        kw["library_version"] = library_version;
        kw["user_agent"] = c["user_agent"];
        kw["proxies"] = proxies;
        kw["etag_timeout"] = etag_timeout;
        kw["force_download"] = nb::bool_(force_download);
        kw["token"] = c["hf_token"];
        kw["local_files_only"] = nb::bool_(local_files_only);
        kw["allow_patterns"] = c["allow_patterns"];
        kw["ignore_patterns"] = c["ignore_patterns"];
        kw["max_workers"] = max_workers;
        kw["tqdm_class"] = c["tqdm_class"];
        kw["headers"] = headers;
        kw["endpoint"] = endpoint;
        kw["local_dir_use_symlinks"] = c["local_dir_use_symlinks"];
        kw["resume_download"] = resume_download;
        kw["reklast_fn"] = reklast_fn;
        for (auto item : extra) {
            if (PyDict_Contains(kw.ptr(), item.first.ptr()) == 1)
                raise(PyExc_TypeError, cat("load_velta_model_from_pretrained() got multiple values for keyword argument '",
                                           item.first, "'"));
            kw[item.first] = item.second;
        }
        result = call_obj(c.g("load_velta_model_from_pretrained"), nb::tuple(), kw);
    }
    auto [model, config] = unpack_pair(result);
    object cls = c.g("VeltaZilModel");
    if (instance_of(model, cls)) {
        // The loaded configuration, which the wrapper's own refusal of another one is not for.
        if (PyObject_GenericSetAttr(model.ptr(), KIT_ID("klast_config").ptr(), config.ptr()) < 0) rethrow();
        return model;
    }
    return cls("model"_a = model, "klast_config"_a = config);
}

}  // namespace

NB_MODULE(velta_zil_model, m) {
    Module mod(m);
    mod.import("torch")
        .import("functools")
        .from("velta.config.klast_config", {"KlastConfig"})
        .from("velta.engine.handler.handler_utils", {"register_inference_handler"})
        .from("velta.engine.utils", {"get_device", "get_nn_modules", "set_to_eval"})
        .from("velta.telemetry", {"track_usage", "increment_counter"})
        .from("velta.engine.load", {"load_velta_model", "load_velta_model_from_pretrained"})
        .from("velta.engine.save", {"save_velta_model", "save_velta_model_to_hub", "remove_snapshot"})
        .from("velta.logging.filter", {"apply_warning_filter"})
        .from("huggingface_hub", {"constants"})
        .from("tqdm.auto", {"tqdm as base_tqdm"})
        .from("copy", {"deepcopy"})
        .from("pathlib", {"Path"})
        .import("sys")
        .import("warnings")
        .import("inspect")
        .from("types", {"DynamicClassAttribute"});

    object etag_default = steal(PyNumber_Float(get_attr(mod.get("constants"), "DEFAULT_ETAG_TIMEOUT").ptr()));
    object track_usage = mod.get("track_usage");

    ClassDef cls(mod, "VeltaZilModel", {},
                 "A klasted model: calls and attribute reads, assignments and deletions reach the wrapped model; "
                 "inference, saving, loading and release are the wrapper's own.");
    cls.def("__init__", "self, model, klast_config=None", init)
        .def_decorated("__call__", "self, *input_data, **kwargs", call_model, track_usage, false,
                       "Call the wrapped model with gradient recording switched off.")
        .attr("__signature__",
              mod.get("DynamicClassAttribute")(cls.function(
                  "__signature__", "self", call_signature,
                  "The signature of the wrapped model's call; the class itself has none of its own.", {})))
        .def("__getattr__", "self, attr", get_attribute)
        .def("__setattr__", "self, attr, value", set_attribute)
        .def("__delattr__", "self, attr", del_attribute)
        .def("is_instance", "self, instance_type", is_instance,
             "Whether the wrapped model is an instance of `instance_type` (a type or a tuple of types).")
        .def("run_inference", "self, batch", run_inference,
             "Run one batch through the inference handler and return its processed output.")
        .def("get_nn_modules", "self -> dict[str | None, torch.nn.Module]", get_nn_modules,
             "The torch modules of the wrapped model, by name.", {{"torch", mod.get("torch")}})
        .def("set_to_eval", "self", set_to_eval, "Put every torch module of the wrapped model in eval mode.")
        .def("save_pretrained", "self, model_path", save_pretrained,
             "Save the model and its configuration to a local directory.")
        .def("push_to_hub",
             "self, repo_id, *, model_path=None, revision=None, private=False, allow_patterns=None, "
             "ignore_patterns=None, num_workers=None, print_report=False, print_report_every=0, hf_token=None",
             push_to_hub, "Save the model and upload it to a Hugging Face Hub repository.")
        .def_static("reklast", "model, klast_config", reklast,
                    "Apply again, to a loaded model, the algorithms its configuration marks for re-application.")
        .def_decorated("from_pretrained",
                       "pretrained_model_name_or_path=None, *, model_path=None, verbose=False, revision=None, "
                       "cache_dir=None, local_dir=None, library_name=None, library_version=None, "
                       "user_agent=None, proxies=None, etag_timeout=ETAG_TIMEOUT, force_download=False, "
                       "hf_token=None, local_files_only=False, allow_patterns=None, ignore_patterns=None, "
                       "max_workers=8, tqdm_class=None, headers=None, endpoint=None, "
                       "local_dir_use_symlinks='auto', resume_download=None, **kwargs",
                       from_pretrained, track_usage, true,
                       "Load a saved model from a local directory or the Hub and return it wrapped.",
                       {{"ETAG_TIMEOUT", etag_default}})
        .def("__getstate__", "self", get_state)
        .def("__setstate__", "self, state", set_state)
        .def("__copy__", "self", shallow_copy)
        .def("destroy", "self", destroy,
             "Release the model: disable and remove the algorithms' helpers, newest first, call its own destroy, "
             "remove the configuration's snapshot, drop the reference.");
    cls.build();
    mod.def("wrapped_model", "wrapper", wrapped_model,
            "The model that `wrapper`, a VeltaZilModel, runs; a destroyed wrapper, or one that a later klast of its "
            "model superseded, raises the ValueError its calls raise.");
}
