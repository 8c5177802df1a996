// LoraAdapter ("lora"): trains PEFT LoRA layers inserted into the model's
// linear layers. Variant "lora" creates them at activation with PEFT's own
// initialisation; variant "pissa" decomposes the weights before the klast run
// (principal components into the adapter, the residual left in the layer),
// saves the adapter to the cache directory and loads it back at activation, so
// compression in between works on the residual only.
#include "zilkit.hpp"
#include "../../../hyperparameter_common.hpp"
#include "../recovery_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc = "Adapter for LoRA finetuning.";
const char* const kNoDefaultTargets =
    "Could not infer the target modules in the pipeline, falling back to peft-defined defaults if peft recognizes "
    "the model architecture.";

using hyperparameter::desc;

nb::list int_list(std::initializer_list<long> values) {
    nb::list out;
    for (long v : values) out.append(nb::int_(v));
    return out;
}

nb::list float_list(std::initializer_list<double> values) {
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    return out;
}

object pissa_dir(handle klast_config) {
    object cache_dir = get_attr(klast_config, "cache_dir");
    return steal(PyNumber_TrueDivide(cache_dir.ptr(), nb::str("pissa_weights").ptr()));
}

// ---------------------------------------------------------------- hyperparameters

object get_hyperparameters(Call& c) {
    handle task_name = c["task_name"];
    bool text = compare(task_name, nb::str("text_to_text"), Py_EQ);
    bool image = !text && compare(task_name, nb::str("text_to_image"), Py_EQ);
    if (!text && !image)
        raise(PyExc_ValueError, cat("Task '", task_name, "' is not yet supported for LoRA recovery."));

    nb::dict defaults;
    defaults["r"] = nb::int_(text ? 8 : 4);
    defaults["alpha_r_ratio"] = nb::float_(text ? 2.0 : 1.0);
    defaults["target_modules"] = nb::none();
    defaults["dropout"] = nb::float_(text ? 0.05 : 0.0);
    defaults["variant"] = nb::str("lora");
    // Overrides replace the defaults of their names; other names have no effect.
    get_attr(defaults, "update")(c["override_defaults"]);

    object ordinal = c.g("OrdinalHyperparameter");
    object categorical = c.g("CategoricalHyperparameter");
    object constant = c.g("Constant");
    nb::list out;
    out.append(ordinal("r", "sequence"_a = int_list({4, 8, 16, 32, 64, 128}), "default_value"_a = defaults["r"],
                       "meta"_a = desc("Rank of the LoRA layers.")));
    out.append(ordinal("alpha_r_ratio", "sequence"_a = float_list({0.5, 1.0, 2.0}),
                       "default_value"_a = defaults["alpha_r_ratio"],
                       "meta"_a = desc("Alpha/Rank ratio of the LoRA layers.")));
    if (text) {
        nb::list choices;
        choices.append(nb::none());
        choices.append(nb::str("all-linear"));
        out.append(categorical("target_modules", "choices"_a = choices, "default_value"_a = defaults["target_modules"],
                               "meta"_a = desc("Target modules for the LoRA layers.")));
        out.append(constant("dropout", defaults["dropout"],
                            "meta"_a = desc("Dropout rate of the LoRA layers during training.")));
    } else {
        out.append(constant("target_modules", defaults["target_modules"]));
        out.append(constant("dropout", defaults["dropout"]));
    }
    out.append(categorical("variant", "choices"_a = str_list({"lora", "pissa"}), "default_value"_a = defaults["variant"],
                           "meta"_a = desc("Variant of the LoRA adapter.")));
    return out;
}

// ---------------------------------------------------------------- PEFT configuration

object target_modules_for(handle cls, handle model, handle klast_config) {
    object target_modules = get_item(klast_config, "target_modules");
    // Through the class, so a subclass's defaults take effect.
    if (is_none(target_modules)) target_modules = get_attr(cls, "get_default_target_modules")(model);
    return target_modules;
}

object lora_config(Call& c, handle klast_config, handle target_modules, const char* init_lora_weights) {
    object r = get_item(klast_config, "r");
    object ratio = get_item(klast_config, "alpha_r_ratio");
    object alpha = steal(PyNumber_Multiply(ratio.ptr(), r.ptr()));
    alpha = steal(PyNumber_Long(alpha.ptr()));  // truncation toward zero
    object dropout = steal(PyNumber_Float(get_item(klast_config, "dropout").ptr()));
    nb::dict kw;
    kw["r"] = r;
    kw["lora_alpha"] = alpha;
    kw["lora_dropout"] = dropout;
    kw["target_modules"] = target_modules;
    kw["bias"] = nb::str("none");
    if (init_lora_weights) kw["init_lora_weights"] = nb::str(init_lora_weights);
    return call_obj(c.g("LoraConfig"), nb::tuple(), kw);
}

// ---------------------------------------------------------------- operations

object activate(Call& c) {
    handle cls = c.self();
    object model = nb::borrow(c["model"]);
    handle klast_config = c["klast_config"];
    nb::list active_parameters;
    for (handle param : get_attr(model, "parameters")())
        if (truthy(get_attr(param, "requires_grad"))) active_parameters.append(param);
    object device = c.g("get_device")(model);

    // The adapter layers take the dtype of the layers they adapt, which the
    // finetuners give back after training in their own precision; PEFT would
    // leave them float32 in a half model.
    object variant = get_item(klast_config, "variant");
    if (compare(variant, nb::str("lora"), Py_EQ)) {
        object target_modules = target_modules_for(cls, model, klast_config);
        object config = lora_config(c, klast_config, target_modules, nullptr);
        model = c.g("_get_peft_model_with_seed")(model, config, "seed"_a = c["seed"], "autocast_adapter_dtype"_a = false);
    } else if (compare(variant, nb::str("pissa"), Py_EQ)) {
        // Shape and weights come from what pre_klast_hook saved.
        model = get_attr(c.g("PeftModel"), "from_pretrained")(model, pissa_dir(klast_config), "is_trainable"_a = true,
                                                             "torch_device"_a = device,
                                                             "autocast_adapter_dtype"_a = false);
    } else {
        raise(PyExc_ValueError, cat("Invalid LoRA variant: ", variant));
    }
    get_attr(model, "to")("device"_a = device);

    object num_lora_params = nb::int_(0);
    for (handle pair : get_attr(model, "named_parameters")()) {
        object name = pair[0], param = pair[1];
        if (!contains(name, nb::str("lora"))) continue;
        if (!truthy(get_attr(param, "requires_grad"))) continue;
        num_lora_params = steal(PyNumber_Add(num_lora_params.ptr(), get_attr(param, "numel")().ptr()));
    }
    // PEFT froze everything outside its layers: what was trainable before stays so.
    for (handle param : active_parameters) set_attr(param, "requires_grad", Py_True);
    return nb::make_tuple(model, num_lora_params, 0);
}

object pre_klast_hook(Call& c) {
    handle cls = c.self();
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    if (!compare(get_item(klast_config, "variant"), nb::str("pissa"), Py_EQ)) return nb::none();
    object logger = c.g("velta_logger");
    get_attr(logger, "info")("Performing pre-klast setup for PiSSA adapter.");
    object target_modules = target_modules_for(cls, model, klast_config);
    // The fast, four-iteration SVD: a full decomposition of every targeted layer is far slower.
    object config = lora_config(c, klast_config, target_modules, "pissa_niter_4");
    object peft_model = c.g("_get_peft_model_with_seed")(model, config, "seed"_a = c["seed"]);
    // Loading the saved adapter back must not decompose again.
    set_attr(get_item(get_attr(peft_model, "peft_config"), "default"), "init_lora_weights", Py_True);
    object directory = pissa_dir(klast_config);
    get_attr(logger, "info")(nb::str(cat("Saving PiSSA weights to ", directory).c_str()));
    get_attr(peft_model, "save_pretrained")(directory);
    // Out again without merging: the module keeps the residual weights.
    get_attr(peft_model, "unload")();
    return nb::none();
}

// With no layers named, PEFT picks the default layers of the model's type and
// fails, after the driver froze the model, for a type it has none for (CTRL,
// OpenAI-GPT, ...). Only a causal LM is checked: the setting that picks layers
// is the text task's, and other models' defaults warn at every lookup.
object check_model(Call& c) {
    handle cls = c.self();
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    if (!is_none(get_item(klast_config, "target_modules"))) return nb::none();
    if (!truthy(c.g("is_causal_lm")(model))) return nb::none();
    if (!is_none(get_attr(cls, "get_default_target_modules")(model))) return nb::none();
    object lora_model = c.g("LoraModel");
    object model_type = get_attr(get_attr(lora_model, "get_model_config")(model), "get")("model_type");
    if (contains(get_attr(lora_model, "target_module_mapping"), model_type)) return nb::none();
    raise(PyExc_ValueError,
          cat("LoRA recovery cannot choose the layers of a ", class_name(model),
              ": PEFT has no default LoRA layers for the model type ", repr_of(model_type), ". Set \"",
              recovery::setting_name(klast_config, "target_modules"), "\" to \"all-linear\" to train LoRA layers on every linear layer."));
}

object get_default_target_modules(Call& c) {
    handle model = c["model"];
    if (truthy(c.g("is_causal_lm")(model))) return nb::none();
    object diffusers = c.g("import_module")("diffusers");
    if (instance_of(model, get_attr(diffusers, "UNet2DConditionModel")))
        return str_list({"to_k", "to_q", "to_v", "to_out.0"});
    if (instance_of(model, get_attr(diffusers, "SanaTransformer2DModel"))) return str_list({"to_k", "to_q", "to_v"});
    if (instance_of(model, get_attr(diffusers, "FluxTransformer2DModel")))
        return str_list({"attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj", "attn.add_q_proj",
                         "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj",
                         "ff_context.net.2"});
    get_attr(c.g("velta_logger"), "warning")(kNoDefaultTargets);
    return nb::none();
}

object get_peft_model_with_seed(Call& c) {
    handle seed = c["seed"];
    object get_peft_model = c.g("get_peft_model");
    if (is_none(seed)) return call_obj(get_peft_model, c.varargs(), c.varkw());
    // Seeded inside an isolated random state: the caller's streams go on as if untouched.
    return with(c.g("isolate_rng")(), [&](handle) {
        c.g("seed_everything")(seed, "verbose"_a = false);
        return call_obj(get_peft_model, c.varargs(), c.varkw());
    });
}

}  // namespace

NB_MODULE(lora, m) {
    Module mod(m);
    mod.from("importlib", {"import_module"})
        .from("typing", {"Any"})
        .from("ConfigSpace", {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter"})
        .from("peft", {"LoraConfig", "LoraModel", "PeftModel", "get_peft_model"})
        .from("pytorch_lightning", {"seed_everything"})
        .from("pytorch_lightning.utilities.seed", {"isolate_rng"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_causal_lm"})
        .from("velta.engine.utils", {"get_device"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.recovery.adapters", {"VeltaAdapter"});

    mod.def("_get_peft_model_with_seed", "*args, seed=None, **kwargs", get_peft_model_with_seed,
            "PEFT's get_peft_model; with a seed, inside an isolated random state seeded with it.");

    Names types = {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}};
    ClassDef cls(mod, "LoraAdapter", {mod.get("VeltaAdapter")}, kDoc);
    cls.attr("adapter_prefix", nb::str("lora"))
        .def_classmethod("get_hyperparameters", "cls, task_name: str, **override_defaults: Any", get_hyperparameters,
                         "The five LoRA hyperparameters of the task, with `override_defaults` replacing defaults.",
                         types)
        .def_classmethod("activate", "cls, model: Any, klast_config: KlastConfigPrefixWrapper, seed=None", activate,
                         "Insert the LoRA (or saved PiSSA) adapter into the model; returns the PEFT model, the number "
                         "of trainable LoRA parameters and 0.",
                         types)
        .def_classmethod("check_model", "cls, model: Any, klast_config: KlastConfigPrefixWrapper", check_model,
                         "Refuse, before anything changes, a causal language model that PEFT has no default LoRA "
                         "layers for while the configuration names none.",
                         types)
        .def_classmethod("pre_klast_hook", "cls, model: Any, klast_config: KlastConfigPrefixWrapper, seed=None",
                         pre_klast_hook,
                         "For the PiSSA variant: decompose the targeted weights, save the adapter to the cache "
                         "directory and leave the residual weights in the model.",
                         types)
        .def_static("get_default_target_modules", "model", get_default_target_modules,
                    "The LoRA target modules for the kind of model, or None for PEFT's own defaults.");
    cls.build();
}
