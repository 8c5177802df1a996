// The text-to-text finetuner: one supervised finetuning run of a causal
// language model with TRL's SFTTrainer over the dataset of the run's training
// loader. The model comes back unwrapped from the trainer, in evaluation mode
// and with each floating parameter and buffer in the dtype it had before training.
#include "zilkit.hpp"
#include "../../../hyperparameter_common.hpp"
#include "../recovery_common.hpp"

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

// How many of the first examples are read to check them.
constexpr Py_ssize_t kCheckedExamples = 100;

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

// The forms of training data the formatter takes, in the order it tries them.
enum class Form { token_ids, text, pairs, none };

Form dataset_form(Call& c, handle dataset, handle text_field) {
    bool has_columns = false;
    object columns = column_names(dataset, has_columns);
    if (has_columns) {
        if (contains(columns, nb::str("input_ids"))) return Form::token_ids;
        if (contains(columns, text_field)) return Form::text;
    }
    // Only the first example is tested.
    object first = get_item(dataset, nb::int_(0));
    if (length(first) != 2) return Form::none;
    object a = get_item(first, nb::int_(0)), b = get_item(first, nb::int_(1));
    object tail = get_item(a, nb::slice(nb::int_(1), nb::none(), nb::none()));
    object head = get_item(b, nb::slice(nb::none(), nb::int_(-1), nb::none()));
    object equal = steal(PyObject_RichCompare(tail.ptr(), head.ptr(), Py_EQ));
    return truthy(get_attr(c.g("torch"), "all")(equal)) ? Form::pairs : Form::none;
}

[[noreturn]] void refuse_incompatible(Call& c, handle dataset) {
    get_attr(c.g("velta_logger"), "error")(kIncompatible);
    raise(PyExc_ValueError, cat("Expected a dataset with text or input_ids fields for LoRA recovery but got: ",
                                recovery::short_text(dataset)));
}

object format_dataset(Call& c) {
    handle dataset = c["dataset"];
    object text_field = as_str(c["text_field"], "text_field");
    Form form = dataset_form(c, dataset, text_field);
    if (form == Form::none) refuse_incompatible(c, dataset);
    if (form != Form::pairs) {
        // Token ids keep a text column named like the text field beside them; texts keep that column alone.
        object input_ids = nb::str("input_ids");
        nb::list drop;
        for (handle col : get_attr(dataset, "column_names"))
            if (!compare(col, text_field, Py_EQ) && (form == Form::text || !compare(col, input_ids, Py_EQ)))
                drop.append(col);
        return nb::make_tuple(get_attr(dataset, "remove_columns")(drop),
                              form == Form::text ? object(text_field) : object(nb::none()));
    }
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
    return nb::make_tuple(get_attr(c.g("Dataset"), "from_generator")(data_generator, "fingerprint"_a = fingerprint),
                          nb::none());
}

// ---------------------------------------------------------------- data checks

// What the text recoverers take, with the configured text column.
[[noreturn]] void refuse(const std::string& problem, handle text_field) {
    recovery::refuse_data(
        problem, cat("Text-to-text recovery takes a VeltaDataModule (velta.data.velta_datamodule) as the "
                      "configuration's data, whose training set is a Hugging Face dataset with a \"", text_field,
                      "\" column of texts or an \"input_ids\" column of token ids, or a dataset (a list too) of "
                      "(input ids, next-token ids) pairs of one-dimensional integer tensors for next token "
                      "prediction.").c_str());
}

std::string type_text(handle value) { return str_of(nb::borrow((PyObject*)Py_TYPE(value.ptr()))); }

bool is_tensor(Call& c, handle value) { return instance_of(value, get_attr(c.g("torch"), "Tensor")); }

// "" for a one-dimensional tensor of integers, else what it is.
std::string tensor_problem(Call& c, handle tensor) {
    object dtype = get_attr(tensor, "dtype");
    long long dims = to_ll(get_attr(tensor, "ndim"));
    bool integer = !truthy(get_attr(dtype, "is_floating_point")) && !truthy(get_attr(dtype, "is_complex")) &&
                   !compare(dtype, get_attr(c.g("torch"), "bool"), Py_EQ);
    if (integer && dims == 1) return "";
    return cat("a ", dims, "-dimensional tensor of ", dtype);
}

// "" for token ids (a sequence of integers, or a one-dimensional integer
// tensor), else how the value is not: the trainer reads them as such only
// after the adapters are on the model.
std::string token_ids_problem(Call& c, handle value) {
    // An empty row has no token to predict: TRL drops it, and a set of such rows leaves the trainer none.
    if (is_tensor(c, value)) {
        std::string problem = tensor_problem(c, value);
        if (!problem.empty()) return cat("is ", problem, ", not a sequence of token ids");
        return to_ll(get_attr(value, "numel")()) == 0 ? "holds no token ids" : "";
    }
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyDict_Check(value.ptr()) ||
        !PySequence_Check(value.ptr()))
        return cat("is a ", type_text(value), ", not a sequence of token ids");
    if (length(value) == 0) return "holds no token ids";
    for (handle item : value)
        if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr()) || is_tensor(c, item))
            return cat("holds a ", type_text(item), ", not only token ids");
    return "";
}

// "" for an (input ids, next-token ids) pair of one-dimensional integer
// tensors, else how the example is not; the formatter concatenates them.
std::string pair_problem(Call& c, handle example, handle text_field) {
    if (PyUnicode_Check(example.ptr()))
        return cat("is a text, not an (input ids, next-token ids) pair: give texts as a Hugging Face dataset's \"",
                   text_field, "\" column (datasets.Dataset.from_dict)");
    if (instance_of(example, get_attr(c.g("collections_abc"), "Mapping")))
        return cat("is a ", type_text(example),
                   ", not an (input ids, next-token ids) pair: give rows of named columns as a Hugging Face dataset "
                   "(datasets.Dataset.from_list)");
    if (!PySequence_Check(example.ptr()))
        return cat("is a ", type_text(example), ", not an (input ids, next-token ids) pair");
    Py_ssize_t n = length(example);
    if (n != 2)
        return cat("is a ", type_text(example), " of ", (long long)n,
                   " elements, not an (input ids, next-token ids) pair");
    object parts[2] = {get_item(example, nb::int_(0)), get_item(example, nb::int_(1))};
    std::string kinds[2];
    bool fine = true;
    for (int k = 0; k < 2; ++k) {
        kinds[k] = is_tensor(c, parts[k]) ? tensor_problem(c, parts[k]) : cat("a ", type_text(parts[k]));
        fine = fine && kinds[k].empty();
    }
    if (fine) return "";
    auto kind = [&](int k) { return kinds[k].empty() ? std::string("a token-id tensor") : kinds[k]; };
    return cat("is a pair of ", kind(0), " and ", kind(1), ", not of one-dimensional integer tensors");
}

// TRL appends the end-of-sequence token to every text while it prepares the
// data, after the adapters are on the model: anything but a text fails there.
// Token ids fail the same way.
void check_columns(Call& c, handle dataset, handle column, handle text_field) {
    bool texts = compare(column, text_field, Py_EQ);
    if (!has_attr(dataset, "__len__") || !has_attr(dataset, "__getitem__")) return;
    Py_ssize_t n = std::min(length(dataset), kCheckedExamples);
    for (Py_ssize_t i = 0; i < n; ++i) {
        object value = get_item(get_item(dataset, nb::int_(i)), column);
        std::string problem;
        if (!texts)
            problem = token_ids_problem(c, value);
        else if (!PyUnicode_Check(value.ptr()))
            problem = cat("is a ", type_text(value), ", not a text");
        if (!problem.empty())
            refuse(cat("the \"", column, "\" of training example ", (long long)i, " ", problem), text_field);
    }
}

// Training sets that the checks and the formatter below would read by index,
// where the index is a column name: a mapping of columns and a pandas
// DataFrame. A mapping holding example 0 is read as examples.
void check_examples_by_index(Call& c, handle dataset, handle text_field) {
    object pandas = get_attr(get_attr(c.g("sys"), "modules"), "get")("pandas");
    if (!is_none(pandas) && instance_of(dataset, get_attr(pandas, "DataFrame")))
        refuse(cat("the training set is a ", type_text(dataset),
                   ", whose index reads columns, not examples: give it as a Hugging Face dataset "
                   "(datasets.Dataset.from_pandas)"),
               text_field);
    if (instance_of(dataset, get_attr(c.g("collections_abc"), "Mapping")) && !contains(dataset, nb::int_(0)))
        refuse(cat("the training set is a ", type_text(dataset),
                   " without a training example 0: give a mapping of columns to their values as a Hugging Face "
                   "dataset (datasets.Dataset.from_dict)"),
               text_field);
}

// Whether the trainer can take its 8-bit optimisers: transformers' own test
// (kept for the process once made), then the imports the trainer makes.
bool bitsandbytes_usable(Call& c) {
    if (!truthy(c.g("is_bitsandbytes_available")())) return false;
    try {
        c.g("import_module")("bitsandbytes");
        c.g("import_module")("bitsandbytes.optim");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
    return true;
}

// The trainer's 8-bit optimisers come from bitsandbytes, which it imports only
// once the adapters are on the model.
void check_optimizer(Call& c, handle config) {
    object name = get_item(config, "optimizer");
    if (!compare(name, nb::str("AdamW8bit"), Py_EQ) && !compare(name, nb::str("PagedAdamW8bit"), Py_EQ)) return;
    if (bitsandbytes_usable(c)) return;
    raise(PyExc_ImportError,
          cat("The optimizer \"", name, "\" needs bitsandbytes, which is not installed: set \"",
              recovery::setting_name(config, "optimizer"), "\" to \"AdamW\", or install the extra \"bitsandbytes\" "
              "(pip install \"velta_zil[bitsandbytes]\")."));
}

// Everything that can refuse the run, read before the model changes: the
// optimizer, the data module, its training set, the form the formatter takes
// and the first examples.
void check_training_data(Call& c, handle cls, handle config) {
    check_optimizer(c, config);
    object text_field = get_item(config, "dataset_text_field");
    object data = get_attr(config, "data");
    if (is_none(data)) refuse("the configuration has no data module", text_field);
    if (!instance_of(data, c.g("VeltaDataModule")))
        refuse(cat("the configuration's data is a ", type_text(data), ", not a VeltaDataModule"), text_field);
    object dataset = recovery::split_set(data, "train_dataloader");
    if (is_none(dataset)) refuse("the data module has no training set", text_field);
    // The training loader shuffles, and the trainer counts epochs by the
    // length: neither a stream nor a generator gives them, whatever the formatter.
    auto refuse_unsized = [&](const char* remedy) {
        refuse(cat("the training set is a ", type_text(dataset),
                   ", which has no length to shuffle and count epochs by: give a datasets.Dataset (", remedy, ")"),
               text_field);
    };
    if (instance_of(dataset, c.g("IterableDataset"))) refuse_unsized("loaded without streaming=True");
    if (!has_attr(dataset, "__len__"))
        refuse_unsized("datasets.Dataset.from_generator takes the function that makes a generator");
    if (recovery::is_empty(dataset)) refuse("the training set is empty", text_field);
    // A finetuner with a formatter of its own decides what it takes.
    object own = get_attr(c.g("TextToTextFinetuner"), "_format_dataset_for_causal_lm");
    if (!get_attr(cls, "_format_dataset_for_causal_lm").is(own)) return;
    text_field = as_str(text_field, "dataset_text_field");
    bool has_columns = false;
    object columns = column_names(dataset, has_columns);
    if (has_columns) {
        object input_ids = nb::str("input_ids");
        if (contains(columns, input_ids)) return check_columns(c, dataset, input_ids, text_field);
        if (contains(columns, text_field)) return check_columns(c, dataset, text_field, text_field);
        refuse(cat("the training set's columns are ", c.g("list")(columns), ", with neither \"", text_field,
                   "\" nor \"input_ids\""),
               text_field);
    }
    check_examples_by_index(c, dataset, text_field);
    Py_ssize_t n = std::min(length(dataset), kCheckedExamples);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string problem = pair_problem(c, get_item(dataset, nb::int_(i)), text_field);
        if (!problem.empty()) refuse(cat("training example ", (long long)i, " ", problem), text_field);
    }
    // Only the first pair's label tells the form, as the formatter reads it.
    if (dataset_form(c, dataset, text_field) != Form::pairs)
        refuse("the label of training example 0 is not its input shifted by one token", text_field);
}

object check_data(Call& c) {
    check_training_data(c, c.self(), c["klast_config"]);
    return nb::none();
}

// ---------------------------------------------------------------- training

// How a float16 or bfloat16 model trains. AdamW stepping half-precision
// weights ends in NaN (float16) or loses the updates (bfloat16), so trainable
// parameters are float32 while training. With CUDA the rest computes under
// autocast; on the CPU, transformers has no float16 autocast and takes
// bfloat16 only with use_cpu, so the whole model computes in float32 there.
// The caller gives each parameter and buffer its own dtype back afterwards:
// half to float32 and back is exact, so frozen weights return unchanged.
enum class Precision { as_is, mixed, float32 };

Precision training_precision(Call& c, handle dtype) {
    object torch = c.g("torch");
    bool fp16 = compare(dtype, get_attr(torch, "float16"), Py_EQ);
    bool bf16 = compare(dtype, get_attr(torch, "bfloat16"), Py_EQ);
    if (!fp16 && !bf16) return Precision::as_is;
    bool cuda = truthy(get_attr(get_attr(torch, "cuda"), "is_available")());
    if (cuda && (fp16 || truthy(c.g("is_torch_bf16_gpu_available")()))) return Precision::mixed;
    return Precision::float32;
}

void to_float32_for_training(Call& c, handle model, Precision precision) {
    object float32 = get_attr(c.g("torch"), "float32");
    if (precision == Precision::float32) {
        get_attr(model, "to")("dtype"_a = float32);
        return;
    }
    if (precision != Precision::mixed) return;
    for (handle parameter : get_attr(model, "parameters")())
        if (truthy(get_attr(parameter, "requires_grad")) && truthy(get_attr(parameter, "is_floating_point")()))
            set_attr(parameter, "data", get_attr(parameter, "to")(float32));
}

// A positive integer setting, or None.
object positive_int(handle owner, const char* name) {
    object value = get_attr(owner, name, nb::none());
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()) || !compare(value, nb::int_(0), Py_GT)) return nb::none();
    return value;
}

// TRL's own default length, which bounds the memory of a training step: a
// long-context model's positions (32,768, 131,072) do not.
constexpr long long kLongestSequence = 1024;

// The longest training sequence: the smallest of kLongestSequence, the model's
// positions and the tokenizer's `model_max_length`. A text longer than a
// model's learned positions (OPT, GPT-2) would fail halfway through training;
// rotary models hide that.
object sequence_limit(handle model, handle tokenizer) {
    object limit = nb::int_(kLongestSequence);
    object positions = positive_int(get_attr(model, "config", nb::none()), "max_position_embeddings");
    // transformers gives a tokenizer without a limit VERY_LARGE_INTEGER (1e30) as its model_max_length,
    // which is never the smallest.
    object tokenizer_max = positive_int(tokenizer, "model_max_length");
    for (const object& bound : {positions, tokenizer_max})
        if (!is_none(bound) && compare(bound, limit, Py_LT)) limit = bound;
    return limit;
}

object finetune(Call& c) {
    handle cls = c.self();
    object seed = as_int(c["seed"], "seed");
    object recoverer = as_str(c["recoverer"], "recoverer");
    object report_every = as_int(c["report_every_n_samples"], "report_every_n_samples", true);
    handle model = c["model"];
    handle config = c["klast_config"];
    object torch = c.g("torch");

    // Whatever can refuse runs first, before the model changes.
    check_training_data(c, cls, config);
    object dtype = c.g("get_dtype")(model);
    object dataset = get_attr(get_attr(config, "train_dataloader")(), "dataset");
    object text_field = get_item(config, "dataset_text_field");
    auto [formatted, field] = unpack_pair(get_attr(cls, "_format_dataset_for_causal_lm")(dataset, text_field));

    const char* optim = "adamw_torch";
    if (compare(get_item(config, "optimizer"), nb::str("AdamW8bit"), Py_EQ))
        optim = "adamw_bnb_8bit";
    else if (compare(get_item(config, "optimizer"), nb::str("PagedAdamW8bit"), Py_EQ))
        optim = "paged_adamw_8bit";

    object max_length = sequence_limit(model, get_attr(config, "tokenizer"));
    object supports = get_attr(model, "supports_gradient_checkpointing", nb::none());
    bool checkpointing = is_none(supports) || truthy(supports);
    get_attr(model, "train")();
    if (is_none(report_every)) report_every = nb::int_(std::max<Py_ssize_t>(1, length(formatted) / 8));

    Precision precision = training_precision(c, dtype);
    bool mixed = precision == Precision::mixed;
    object tempdir = get_attr(c.g("tempfile"), "TemporaryDirectory")("prefix"_a = c.g("str")(get_item(config, "cache_dir")));
    object trainer;
    auto train = [&](handle output_dir) -> object {
        nb::dict settings;
        settings["dataset_text_field"] = field;
        settings["optim_target_modules"] = str_list({"lora"});
        settings["per_device_train_batch_size"] = get_item(config, "training_batch_size");
        settings["gradient_accumulation_steps"] = get_item(config, "gradient_accumulation_steps");
        settings["warmup_steps"] = 100;
        settings["num_train_epochs"] = get_item(config, "num_epochs");
        settings["learning_rate"] = get_item(config, "learning_rate");
        settings["lr_scheduler_type"] = "cosine";
        settings["weight_decay"] = 0.01;
        settings["fp16"] = nb::bool_(mixed && compare(dtype, get_attr(torch, "float16"), Py_EQ));
        settings["bf16"] = nb::bool_(mixed && compare(dtype, get_attr(torch, "bfloat16"), Py_EQ));
        settings["optim"] = optim;
        settings["logging_strategy"] = "steps";
        settings["logging_steps"] = report_every;
        settings["disable_tqdm"] = false;
        settings["report_to"] = get_item(config, "report_to");
        settings["run_name"] = nb::str(cat("Recovery-", recoverer).c_str());
        settings["output_dir"] = output_dir;
        settings["seed"] = seed;
        settings["max_length"] = max_length;
        // TRL turns activation checkpointing on, which models such as CTRL
        // and OpenAI-GPT refuse: they train without it, which only costs memory.
        if (!checkpointing) settings["activation_checkpointing"] = false;
        object args = call_obj(c.g("SFTConfig"), nb::tuple(), settings);
        trainer = c.g("SFTTrainer")("model"_a = model, "train_dataset"_a = formatted,
                                    "processing_class"_a = get_attr(config, "tokenizer"), "args"_a = args);
        get_attr(trainer, "train")();
        return nb::none();
    };
    // Each parameter and buffer comes back in its own dtype, not the model's:
    // a float32 head or rotary table in a half model stays float32.
    recovery::TensorDtypes dtypes(model);
    to_float32_for_training(c, model, precision);
    // A run that stops part way gives them back too.
    recovery::try_finally([&] { return with(tempdir, train); }, [&] { dtypes.restore(); });
    object trained = get_attr(get_attr(trainer, "accelerator"), "unwrap_model")(get_attr(trainer, "model"));
    get_attr(trained, "eval")();
    return trained;
}

}  // namespace

NB_MODULE(causal_lm_trainer, m) {
    Module mod(m);
    g_module_dict = mod.dict().ptr();
    mod.import("sys")
        .import("tempfile")
        .from("importlib", {"import_module"})
        .import("uuid")
        .import("typing")
        .import("collections.abc", "collections_abc")
        .from("typing", {"Any", "Optional"})
        .import("torch")
        .from("torch.utils.data", {"IterableDataset"})
        .from("ConfigSpace",
              {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter", "UniformIntegerHyperparameter"})
        .from("datasets", {"Dataset"})
        .from("transformers.utils", {"is_bitsandbytes_available", "is_torch_bf16_gpu_available"})
        .from("trl", {"SFTConfig", "SFTTrainer"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.data.velta_datamodule", {"VeltaDataModule"})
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
                         "returns the model in evaluation mode, each parameter and buffer in its original dtype.",
                         {{"torch", mod.get("torch")},
                          {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")},
                          {"Optional", mod.get("Optional")}})
        .def_classmethod("check_data", "cls, model: torch.nn.Module, klast_config: KlastConfigPrefixWrapper",
                         check_data,
                         "Refuse, before the model changes, what the finetuner cannot train with: an 8-bit optimizer "
                         "without bitsandbytes, a configuration without a VeltaDataModule, a missing or empty "
                         "training set or one without a length (a stream, a generator), a mapping of columns, a pandas "
                         "DataFrame, a dataset of another form, or one of the first examples without a text, token "
                         "ids or a pair of token-id tensors.",
                         {{"torch", mod.get("torch")},
                          {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def_static("_format_dataset_for_causal_lm", "dataset, text_field: str", format_dataset,
                    "The dataset in a form the trainer takes, and its text field (None for token ids).");
    cls.build();
}
