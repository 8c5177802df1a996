// The text-to-text finetuner: one supervised finetuning run of a causal
// language model with TRL's SFTTrainer over the dataset of the run's training
// loader. The model comes back unwrapped from the trainer, in evaluation mode
// and in the floating dtype it had before training.
#include "zilkit.hpp"
#include "../../../hyperparameter_common.hpp"

#include <nanobind/stl/string.h>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

PyObject* g_module_dict = nullptr;

const char* const kIncompatible =
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction.";

using hyperparameter::desc;

object get_hyperparameters(Call& c) {
    nb::dict defaults;
    defaults["training_batch_size"] = 1;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1.0;
    defaults["learning_rate"] = 0.0002;
    defaults["dataset_text_field"] = "text";
    defaults["report_to"] = "none";
    defaults["optimizer"] = "AdamW8bit";
    get_attr(defaults, "update")(c.varkw());
    auto [strings, numbers] = unpack_pair(c.g("split_defaults")(defaults));

    object integer = c.g("UniformIntegerHyperparameter");
    object real = c.g("UniformFloatHyperparameter");
    object categorical = c.g("CategoricalHyperparameter");
    nb::list out;
    out.append(integer("training_batch_size", "lower"_a = 1, "upper"_a = 4096,
                       "default_value"_a = get_item(numbers, "training_batch_size"),
                       "meta"_a = desc("Batch size for finetuning.")));
    out.append(integer("gradient_accumulation_steps", "lower"_a = 1, "upper"_a = 1024,
                       "default_value"_a = get_item(numbers, "gradient_accumulation_steps"),
                       "meta"_a = desc("Number of gradient accumulation steps for finetuning.")));
    out.append(real("num_epochs", "lower"_a = 0.0, "upper"_a = 4096.0, "default_value"_a = get_item(numbers, "num_epochs"),
                    "meta"_a = desc("Number of epochs for finetuning.")));
    out.append(real("learning_rate", "lower"_a = 0.0, "upper"_a = 1.0,
                    "default_value"_a = get_item(numbers, "learning_rate"),
                    "meta"_a = desc("Learning rate for finetuning.")));
    out.append(c.g("Constant")("dataset_text_field", get_item(strings, "dataset_text_field")));
    out.append(categorical("report_to", "choices"_a = str_list({"none", "wandb", "tensorboard"}),
                           "default_value"_a = get_item(strings, "report_to"),
                           "meta"_a = desc("Where to report the finetuning results.")));
    out.append(categorical("optimizer", "choices"_a = str_list({"AdamW", "AdamW8bit", "PagedAdamW8bit"}),
                           "default_value"_a = get_item(strings, "optimizer"),
                           "meta"_a = desc("Which optimizer to use for finetuning.")));
    return out;
}

// ---------------------------------------------------------------- datasets

object column_names(handle dataset, bool& present) {
    present = has_attr(dataset, "column_names");
    return present ? get_attr(dataset, "column_names") : nb::none();
}

// One row of a next-token pair: the input followed by the label's last token.
object pair_row(Call& c, handle example) {
    auto [data_input, label] = unpack_pair(example);
    object torch = c.g("torch");
    object ellipsis = nb::borrow(Py_Ellipsis);
    object last = get_item(label, nb::make_tuple(ellipsis, nb::slice(nb::int_(-1), nb::none(), nb::none())));
    object input_ids = get_attr(torch, "cat")(nb::make_tuple(data_input, last), "dim"_a = 0);
    nb::dict row;
    row["input_ids"] = input_ids;
    row["attention_mask"] = get_attr(torch, "ones_like")(input_ids);
    return row;
}

object format_dataset(Call& c) {
    handle dataset = c["dataset"];
    object text_field = as_str(c["text_field"], "text_field");
    bool has_columns = false;
    object columns = column_names(dataset, has_columns);
    if (has_columns) {
        object input_ids = nb::str("input_ids");
        if (contains(columns, input_ids)) {
            nb::list drop;
            for (handle col : columns)
                if (!compare(col, text_field, Py_EQ) && !compare(col, input_ids, Py_EQ)) drop.append(col);
            return nb::make_tuple(get_attr(dataset, "remove_columns")(drop), nb::none());
        }
        if (contains(columns, text_field)) {
            nb::list drop;
            for (handle col : columns)
                if (!compare(col, text_field, Py_EQ)) drop.append(col);
            return nb::make_tuple(get_attr(dataset, "remove_columns")(drop), text_field);
        }
    }
    object first = get_item(dataset, nb::int_(0));
    if (length(first) == 2) {
        object a = get_item(first, nb::int_(0)), b = get_item(first, nb::int_(1));
        object tail = get_item(a, nb::slice(nb::int_(1), nb::none(), nb::none()));
        object head = get_item(b, nb::slice(nb::none(), nb::int_(-1), nb::none()));
        object equal = steal(PyObject_RichCompare(tail.ptr(), head.ptr(), Py_EQ));
        if (truthy(get_attr(c.g("torch"), "all")(equal))) {
            object source = nb::borrow(dataset);
            object rows = make_function(
                "row", "TextToTextFinetuner._format_dataset_for_causal_lm.<locals>.row", "index",
                [source](Call& call) -> object { return pair_row(call, get_item(source, call["index"])); },
                handle(g_module_dict));
            // A generator without arguments: each iteration reads the dataset lazily.
            object data_generator = make_function(
                "data_generator", "TextToTextFinetuner._format_dataset_for_causal_lm.<locals>.data_generator", "",
                [source, rows](Call& call) -> object {
                    object count = nb::int_(length(source));  // taken once, at the start
                    return call.g("map")(rows, call.g("range")(count));
                },
                handle(g_module_dict));
            object annotations = get_attr(data_generator, "__annotations__");
            object typing = c.g("typing");
            object iterator = get_item(get_attr(typing, "Iterator"),
                                       get_item(get_attr(typing, "Dict"), nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type),
                                                                                          get_attr(c.g("torch"), "Tensor"))));
            if (PyDict_SetItemString(annotations.ptr(), "return", iterator.ptr()) != 0) rethrow();
            // datasets names its cache after a hash of the generator, which a
            // native closure cannot give; a fresh name never serves stale rows.
            object fingerprint = get_attr(get_attr(c.g("uuid"), "uuid4")(), "hex");
            return nb::make_tuple(
                get_attr(c.g("Dataset"), "from_generator")(data_generator, "fingerprint"_a = fingerprint), nb::none());
        }
    }
    get_attr(c.g("velta_logger"), "error")(kIncompatible);
    raise(PyExc_ValueError,
          cat("Expected a dataset with text or input_ids fields for LoRA recovery but got: ", handle(dataset)));
}

// ---------------------------------------------------------------- training

object finetune(Call& c) {
    handle cls = c.self();
    object seed = as_int(c["seed"], "seed");
    object recoverer = as_str(c["recoverer"], "recoverer");
    object report_every = as_int(c["report_every_n_samples"], "report_every_n_samples", true);
    handle model = c["model"];
    handle config = c["klast_config"];
    object torch = c.g("torch");

    object dtype = c.g("get_dtype")(model);
    object dataset = get_attr(get_attr(config, "train_dataloader")(), "dataset");
    object text_field = get_item(config, "dataset_text_field");
    auto [formatted, field] = unpack_pair(get_attr(cls, "_format_dataset_for_causal_lm")(dataset, text_field));

    const char* optim = "adamw_torch";
    if (compare(get_item(config, "optimizer"), nb::str("AdamW8bit"), Py_EQ))
        optim = "adamw_bnb_8bit";
    else if (compare(get_item(config, "optimizer"), nb::str("PagedAdamW8bit"), Py_EQ))
        optim = "paged_adamw_8bit";

    get_attr(model, "train")();
    if (is_none(report_every)) report_every = nb::int_(std::max<Py_ssize_t>(1, length(formatted) / 8));

    object tempdir = get_attr(c.g("tempfile"), "TemporaryDirectory")("prefix"_a = c.g("str")(get_item(config, "cache_dir")));
    object trainer;
    with(tempdir, [&](handle output_dir) -> object {
        object args = c.g("SFTConfig")(
            "dataset_text_field"_a = field, "optim_target_modules"_a = str_list({"lora"}),
            "per_device_train_batch_size"_a = get_item(config, "training_batch_size"),
            "gradient_accumulation_steps"_a = get_item(config, "gradient_accumulation_steps"), "warmup_steps"_a = 100,
            "num_train_epochs"_a = get_item(config, "num_epochs"), "learning_rate"_a = get_item(config, "learning_rate"),
            "lr_scheduler_type"_a = "cosine", "weight_decay"_a = 0.01,
            "fp16"_a = compare(dtype, get_attr(torch, "float16"), Py_EQ),
            "bf16"_a = compare(dtype, get_attr(torch, "bfloat16"), Py_EQ), "optim"_a = optim,
            "logging_strategy"_a = "steps", "logging_steps"_a = report_every, "disable_tqdm"_a = false,
            "report_to"_a = get_item(config, "report_to"), "run_name"_a = nb::str(cat("Recovery-", recoverer).c_str()),
            "output_dir"_a = output_dir, "seed"_a = seed);
        trainer = c.g("SFTTrainer")("model"_a = model, "train_dataset"_a = formatted,
                                    "processing_class"_a = get_attr(config, "tokenizer"), "args"_a = args);
        get_attr(trainer, "train")();
        return nb::none();
    });
    object trained = get_attr(get_attr(trainer, "accelerator"), "unwrap_model")(get_attr(trainer, "model"));
    get_attr(trained, "eval")();
    return get_attr(trained, "to")("dtype"_a = dtype);
}

}  // namespace

NB_MODULE(causal_lm_trainer, m) {
    Module mod(m);
    g_module_dict = mod.dict().ptr();
    mod.import("tempfile")
        .import("uuid")
        .import("typing")
        .from("typing", {"Any", "Optional"})
        .import("torch")
        .from("ConfigSpace",
              {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter", "UniformIntegerHyperparameter"})
        .from("datasets", {"Dataset"})
        .from("trl", {"SFTConfig", "SFTTrainer"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners", {"VeltaFinetuner"})
        .from("velta_zil.algorithms.global_utils.recovery.utils", {"get_dtype", "split_defaults"});

    ClassDef cls(mod, "TextToTextFinetuner", {mod.get("VeltaFinetuner")}, "Finetuner for text-to-text models.");
    cls.def_classmethod("get_hyperparameters", "cls, **override_defaults", get_hyperparameters,
                        "The finetuner's seven hyperparameters, defaults updated with the overrides.")
        .def_classmethod("finetune",
                         "cls, model: torch.nn.Module, klast_config: KlastConfigPrefixWrapper, seed: int, "
                         "recoverer: str, report_every_n_samples: Optional[int] = None",
                         finetune,
                         "Finetune the causal language model's trainable parameters on the training loader's dataset; "
                         "returns the model in evaluation mode and its original dtype.",
                         {{"torch", mod.get("torch")},
                          {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")},
                          {"Optional", mod.get("Optional")}})
        .def_static("_format_dataset_for_causal_lm", "dataset, text_field: str", format_dataset,
                    "The dataset in a form the trainer takes, and its text field (None for token ids).");
    cls.build();
}
