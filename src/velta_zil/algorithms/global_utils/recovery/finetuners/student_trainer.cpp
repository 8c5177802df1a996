// Distillation of a text-to-image pipeline's denoiser from recorded teacher
// traces.
//
// `TextToImageDistiller` is the recovery finetuner: it declares the
// hyperparameters, sets up seeds, loaders, callbacks and a Lightning trainer,
// validates once and fits. `DistillerTL` is the Lightning module it fits: each
// batch is one recorded caption, replayed through the pipeline with its seed
// while a step function stands in for the denoiser's `forward`. At the i-th
// denoiser call the student gets the teacher's recorded input i, its loss
// against the recorded output i is back-propagated at once (so only one call's
// autograd graph is ever alive), and the recorded output i goes back to the
// pipeline, which therefore follows the teacher's trajectory.
#include "zilkit.hpp"
#include "../../../hyperparameter_common.hpp"
#include "../recovery_common.hpp"

#include <nanobind/stl/string.h>

#include <memory>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The module's globals dict, borrowed when the module loads and handed to each step function as
// its globals.
PyObject* g_module_dict = nullptr;

const char* const kDistillerTLDoc =
    "Pipeline in LightningModule format for distilling the denoiser.\n\n"
    "Parameters\n"
    "----------\n"
    "pipeline : Any\n    The pipeline to finetune.\n"
    "batch_size : int\n    The batch size to use for distillation, used to extract a subset of steps from each "
    "diffusion process.\n"
    "gradient_accumulation_steps : int\n    The number of prompts processed to estimate each gradient step.\n"
    "optimizer_name : str\n    The name of the optimizer to use: \"AdamW8bit\" or any optimizer of torch.optim.\n"
    "learning_rate : float\n    The learning rate to use for finetuning.\n"
    "lr_decay : float\n    The learning rate decay to use for finetuning.\n"
    "warmup_steps : int\n    The number of warmup steps to use for finetuning.\n"
    "weight_decay : float\n    The weight decay to use for finetuning.\n"
    "lora_r : int\n    The rank of the LoRA matrices.\n"
    "recoverer : str\n    The recoverer used, i.e. the selection of parameters to finetune. This is only used for "
    "logging purposes.\n"
    "use_cpu_offloading : bool, optional\n    Whether to use CPU offloading for finetuning.\n"
    "pipeline_kwargs : dict[str, Any], optional\n    Additional keyword arguments to pass to the pipeline, such as "
    "`guidance_scale` or `num_inference_steps`.";

using recovery::new_generator;
using recovery::try_finally;

using hyperparameter::desc;

// pipeline(caption, generator=..., **pipeline_kwargs), refusing a second `generator` as the interpreter would.
void run_pipeline(Call& c, handle pipeline, handle caption, handle seed, handle pipeline_kwargs) {
    // generator is set first, so a generator in pipeline_kwargs is refused with the TypeError
    // Python raises for a duplicate keyword and cannot replace the seeded one.
    nb::dict kwargs;
    kwargs["generator"] = new_generator(c, seed);
    for (auto [key, value] : nb::borrow<nb::dict>(pipeline_kwargs)) {
        if (contains(kwargs, key))
            raise(PyExc_TypeError,
                  cat(class_name(pipeline), " object got multiple values for keyword argument '", key, "'"));
        kwargs[key] = value;
    }
    call_obj(pipeline, nb::make_tuple(caption), kwargs);
}

bool return_dict_requested(handle kwargs) {
    // An absent return_dict counts as false, the same as a falsy one.
    handle flag = kwarg(kwargs, KIT_ID("return_dict"));
    return flag.is_valid() && truthy(flag);
}

// ================================================================ DistillerTL

object tl_init(Call& c) {
    handle self = c.self();
    // Typed arguments are checked before anything else happens.
    object batch_size = as_int(c["batch_size"], "batch_size");
    object accumulation = as_int(c["gradient_accumulation_steps"], "gradient_accumulation_steps");
    object optimizer_name = as_str(c["optimizer_name"], "optimizer_name");
    object learning_rate = as_float(c["learning_rate"], "learning_rate");
    object lr_decay = as_float(c["lr_decay"], "lr_decay");
    object warmup_steps = as_int(c["warmup_steps"], "warmup_steps");
    object weight_decay = as_float(c["weight_decay"], "weight_decay");
    object lora_r = as_int(c["lora_r"], "lora_r");
    object recoverer = as_str(c["recoverer"], "recoverer");
    // use_cpu_offloading is only tested for truth, so any value is accepted and stored as a bool.
    object offloading = nb::bool_(truthy(c["use_cpu_offloading"]));
    object pipeline_kwargs = as_dict(c["pipeline_kwargs"], "pipeline_kwargs");
    handle pipeline = c["pipeline"];

    // The LightningModule initialiser has to run before any attribute is set, since torch modules
    // refuse module attributes before their own initialisation.
    c.super_attr(KIT_ID("__init__"))();
    set_attr(self, "pipeline", pipeline);
    // The latent replacer reads the denoiser's signature once, here; step_function then calls it
    // on every denoiser call.
    set_attr(self, "latent_replacement_fn", c.g("get_latent_replacement_fn")(pipeline));
    nb::dict init_args;
    init_args["pipeline"] = pipeline;
    const std::pair<const char*, handle> stored[] = {
        {"batch_size", batch_size},     {"gradient_accumulation_steps", accumulation},
        {"optimizer_name", optimizer_name}, {"learning_rate", learning_rate},
        {"lr_decay", lr_decay},         {"warmup_steps", warmup_steps},
        {"weight_decay", weight_decay}, {"lora_r", lora_r},
        {"recoverer", recoverer},       {"use_cpu_offloading", offloading},
        {"pipeline_kwargs", pipeline_kwargs},
    };
    // Each checked value is stored as an attribute, where the other methods read it, and also put
    // in init_args for Lightning's saved hyperparameters.
    for (auto& [name, value] : stored) {
        set_attr(self, name, value);
        init_args[name] = value;
    }
    lightning_save_hyperparameters(self, init_args, str_list({"pipeline"}));

    // Item 0 of get_denoiser_attr's pair is the denoiser. Assigning it to self registers it as a
    // submodule when it is a torch module, so its parameters show up in self.parameters() below.
    object denoiser = get_item(get_attr(c.g("utils"), "get_denoiser_attr")(pipeline), nb::int_(0));
    set_attr(self, "denoiser", denoiser);
    set_attr(self, "num_previous_steps", nb::int_(0));
    if (is_none(denoiser)) raise(PyExc_ValueError, "Could not find the denoiser in the pipeline.");

    // Counts elements, not tensors, and only those with requires_grad set: a LoRA of two 4 x 1024
    // matrices adds 8192.
    long long trainable = 0;
    for (handle parameter : get_attr(self, "parameters")())
        if (truthy(get_attr(parameter, "requires_grad"))) trainable += to_ll(get_attr(parameter, "numel")());
    get_attr(self, "log")("num_trainable_params", nb::int_(trainable));
    set_attr(self, "val_losses", nb::list());
    set_attr(self, "train_losses", nb::list());
    // With automatic optimisation off, training_step and step_function do the zero_grad, backward
    // and optimiser and scheduler steps themselves.
    set_attr(self, "automatic_optimization", nb::bool_(false));
    return nb::none();
}

// The state of one pipeline run, shared by `forward` and its step function.
struct Run {
    // Holds the recorded teacher rows, indexed by denoiser call number, and the calls to compute,
    // which are None during validation. Also holds the denoiser's own forward, which the step
    // function calls and tl_forward puts back.
    object latent_inputs, latent_targets, active_steps, original_forward;
    bool is_training = false;
    // The student's prediction and loss of each computed call, in call order, which tl_forward
    // stacks once the pipeline returns.
    nb::list latent_outputs, losses;
    Py_ssize_t trained = 0;  // elements of active_steps: the loss divisor
};

// Runs in place of the denoiser's forward for one call. The call number comes from
// num_previous_steps, which tl_forward resets to 0. The pipeline gets back the recorded output,
// not the student's, so the next call starts from the teacher's trajectory.
object step_function(handle module, const std::shared_ptr<Run>& run, Call& call) {
    nb::tuple args = call.varargs();
    nb::dict kwargs = call.varkw();
    object pipeline = get_attr(module, KIT_ID("pipeline"));
    bool offloading = truthy(get_attr(module, KIT_ID("use_cpu_offloading")));
    object utils = call.g("utils");
    // Under offloading, each training call first sends the secondary components to the CPU;
    // on_after_backward brings them back to the device.
    if (offloading && run->is_training)
        get_attr(utils, KIT_ID("move_secondary_components"))(pipeline, nb::str("cpu"));
    object i = get_attr(module, KIT_ID("num_previous_steps"));
    object recorded_input = get_item(run->latent_inputs, i);
    // During validation every call is computed; during training, only the call numbers listed in
    // active_steps.
    bool computed = is_none(run->active_steps) || contains(run->active_steps, i);
    if (computed) {
        // Gradients are on only in training, so validation calls build no graph.
        object grad_scope = get_attr(call.g("torch"), "set_grad_enabled")(nb::bool_(run->is_training));
        object new_args = args, new_kwargs = kwargs;
        object latent_output, loss;
        with(grad_scope, [&](handle) -> object {
            // The call keeps its other arguments; only the latent argument is swapped for the
            // teacher's recorded input i.
            auto [replaced_args, replaced_kwargs] = unpack_pair(
                get_attr(module, KIT_ID("latent_replacement_fn"))(recorded_input, args, kwargs));
            new_args = replaced_args;
            new_kwargs = replaced_kwargs;
            object output = call_obj(run->original_forward, new_args, new_kwargs);
            // With return_dict set, the prediction is the output's sample entry; otherwise it is
            // the output's first element.
            latent_output = return_dict_requested(new_kwargs) ? get_item(output, "sample")
                                                              : steal(PySequence_GetItem(output.ptr(), 0));
            // The loss goes through the module's loss method, so an override of it applies.
            loss = call_method(KIT_ID("loss"), {module, latent_output, get_item(run->latent_targets, i)});
            if (run->is_training) {
                // Dividing by trained steps times accumulation steps makes the summed gradients a
                // mean over the window: with 4 active steps and 2 accumulation steps, each loss is
                // divided by 8.
                object divisor = nb::int_((long long)run->trained *
                                          to_ll(get_attr(module, KIT_ID("gradient_accumulation_steps"))));
                object normalized = steal(PyNumber_TrueDivide(loss.ptr(), divisor.ptr()));
                // Back-propagating here, inside the call, frees this call's graph before the
                // pipeline makes its next call.
                call_method(KIT_ID("manual_backward"), {module, normalized});
            }
            return nb::none();
        });
        run->losses.append(loss);
        run->latent_outputs.append(latent_output);
        // The return_dict check below reads the keyword arguments the denoiser was actually called
        // with.
        kwargs = nb::borrow<nb::dict>(new_kwargs);
    }
    object recorded_output = get_item(run->latent_targets, i);
    // The recorded output comes back in the form the caller asked for: an output object holding it
    // as sample, or a one-element tuple.
    object result = return_dict_requested(kwargs)
                        ? call_method(KIT_ID("_get_denoiser_output_object"), {module, recorded_output})
                        : nb::make_tuple(recorded_output);
    // Skipped calls advance the counter too, so row i always belongs to the i-th denoiser call.
    set_attr(module, KIT_ID("num_previous_steps"), nb::int_(to_ll(i) + 1));
    return result;
}

// Replays one caption. A None active_steps means validation: no gradients, every call computed,
// and a loss divisor of 0 that is never used. The Run state is shared with the step function's
// closure through a shared pointer.
object tl_forward(Call& c) {
    handle self = c.self();
    object caption = as_str(c["caption"], "caption");
    object seed = as_int(c["seed"], "seed");
    object active_steps = as_list(c["active_steps"], "active_steps", true);

    // The counter restarts so that call 0 of this run reads recorded row 0.
    set_attr(self, "num_previous_steps", nb::int_(0));
    auto run = std::make_shared<Run>();
    run->latent_inputs = nb::borrow(c["latent_inputs"]);
    run->latent_targets = nb::borrow(c["latent_targets"]);
    run->active_steps = active_steps;
    run->is_training = !is_none(active_steps);
    run->trained = run->is_training ? length(active_steps) : 0;
    object denoiser = get_attr(self, "denoiser");
    run->original_forward = get_attr(denoiser, "forward");

    object module = nb::borrow(self);
    // The step function takes any arguments and keeps module and run alive for as long as it
    // exists.
    object step = make_function(
        "distillation_forward", "DistillerTL.forward.<locals>.distillation_forward", "*args, **kwargs",
        [module, run](Call& call) -> object { return step_function(module, run, call); }, handle(g_module_dict));
    // functools.wraps copies the original forward's name and docstring and sets __wrapped__ to it.
    step = get_attr(c.g("functools"), "wraps")(run->original_forward)(step);
    // An instance attribute hides the class's forward, so the denoiser's call operator, and any
    // hook around it, reaches the step function.
    set_attr(denoiser, "forward", step);

    // The denoiser's own forward comes back even when the run fails, so the
    // user's pipeline never replays recorded rows afterwards.
    return try_finally(
        [&]() -> object {
            run_pipeline(c, get_attr(self, "pipeline"), caption, seed, get_attr(self, "pipeline_kwargs"));
            object stack = get_attr(c.g("torch"), "stack");
            // Outputs and losses are stacked along a new first dimension, one row per computed
            // call.
            object outputs = stack(run->latent_outputs, "dim"_a = 0);
            object losses = stack(run->losses, "dim"_a = 0);
            return nb::make_tuple(outputs, losses);
        },
        [&]() { set_attr(denoiser, "forward", run->original_forward); });
}

// Takes exactly four items and refuses any other count with the messages of Python unpacking.
std::vector<object> unpack_batch(handle batch) {
    object seq = steal(PySequence_Tuple(batch.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n > 4) raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    if (n < 4) raise(PyExc_ValueError, cat("not enough values to unpack (expected 4, got ", (long long)n, ")"));
    return {seq[0], seq[1], seq[2], seq[3]};
}

object element0(handle o) { return get_item(o, nb::int_(0)); }

object mean(handle t) { return get_attr(t, "mean")(); }

object tl_training_step(Call& c) {
    handle self = c.self();
    // batch must be an exact tuple, as a typed parameter would require.
    if (!PyTuple_CheckExact(c["batch"].ptr()))
        raise(PyExc_TypeError, cat("Argument 'batch' must be of type tuple, got ",
                                   nb::borrow((PyObject*)Py_TYPE(c["batch"].ptr()))));
    long long batch_idx = to_ll(as_int(c["batch_idx"], "batch_idx"));
    long long accumulation = to_ll(get_attr(self, "gradient_accumulation_steps"));

    object opt = get_attr(self, "optimizers")();
    // Gradients are zeroed at the start of each accumulation window: with 4 accumulation steps, at
    // batch indices 0, 4, 8 and so on.
    if (batch_idx % accumulation == 0) get_attr(opt, "zero_grad")();
    auto items = unpack_batch(c["batch"]);
    // Each batch carries one caption: every field is a one-element batch whose element 0 is taken
    // below, and any other caption count raises AssertionError.
    if (length(items[0]) != 1) raise_with(PyExc_AssertionError, nb::tuple());
    object caption = element0(items[0]), inputs = element0(items[1]), targets = element0(items[2]),
           seed = element0(items[3]);
    object pipeline = get_attr(self, "pipeline");
    get_attr(pipeline, "set_progress_bar_config")("disable"_a = true);
    if (truthy(get_attr(self, "use_cpu_offloading")))
        get_attr(c.g("utils"), "move_secondary_components")(pipeline, get_attr(self, "device"));

    // n is the number of recorded denoiser calls. A positive batch_size trains on min(n,
    // batch_size) distinct calls drawn at random, such as 8 of 50, and 0 trains on all n.
    long long n = to_ll(get_attr(inputs, "shape")[0]);
    long long batch_size = to_ll(get_attr(self, "batch_size"));
    object trained_steps;
    if (batch_size > 0) {
        object indices = c.g("range")(n);
        trained_steps = get_attr(c.g("random"), "sample")(indices, std::min(n, batch_size));
    } else {
        trained_steps = c.g("list")(c.g("range")(n));
    }
    // forward is called through the module's method with trained_steps as active_steps; the
    // backward passes have already run inside it.
    object result = call_method(KIT_ID("forward"), {self, caption, inputs, targets, seed, trained_steps},
                                KIT_KWNAMES("active_steps"));
    // The logged loss is the plain mean of the per-call losses, without the accumulation divisor.
    object loss = mean(get_item(result, nb::int_(1)));

    object trainer = get_attr(self, "trainer");
    bool last_batch = truthy(get_attr(trainer, "is_last_batch"));
    object schedulers = get_attr(self, "lr_schedulers")();
    // lr_schedulers may give one scheduler, a list or None, and each becomes a list.
    nb::list scheduler_list;
    if (PyList_Check(schedulers.ptr()))
        scheduler_list = nb::borrow<nb::list>(schedulers);
    else if (!is_none(schedulers))
        scheduler_list.append(schedulers);
    object exponential = get_attr(get_attr(get_attr(c.g("torch"), "optim"), "lr_scheduler"), "ExponentialLR");

    // The optimiser steps at the end of each window, after batch indices 3, 7, 11 with 4
    // accumulation steps, and also at the epoch's last batch even if its window is short.
    if ((batch_idx + 1) % accumulation == 0 || last_batch) {
        // Gradients are clipped to a total norm of 1.0 before each step.
        get_attr(self, "clip_gradients")(opt, "gradient_clip_val"_a = 1.0, "gradient_clip_algorithm"_a = "norm");
        get_attr(opt, "step")();
        // Warm-up schedulers are declared per step: they advance with every optimiser step.
        for (handle scheduler : scheduler_list)
            if (!instance_of(scheduler, exponential)) get_attr(scheduler, "step")();
    }
    // The exponential decay advances once per epoch, at its last batch.
    if (last_batch)
        for (handle scheduler : scheduler_list)
            if (instance_of(scheduler, exponential)) get_attr(scheduler, "step")();

    // The mean loss is logged and also kept in train_losses for the epoch-end hook.
    get_attr(self, "log")("train_loss", loss);
    get_attr(get_attr(self, "train_losses"), "append")(loss);
    nb::dict out;
    out["loss"] = loss;
    return out;
}

// Without active_steps, forward computes every call with gradients off.
object tl_validation_step(Call& c) {
    handle self = c.self();
    auto items = unpack_batch(c["batch"]);
    if (length(items[0]) != 1) raise_with(PyExc_AssertionError, nb::tuple());
    object caption = element0(items[0]), inputs = element0(items[1]), targets = element0(items[2]),
           seed = element0(items[3]);
    get_attr(get_attr(self, "pipeline"), "set_progress_bar_config")("disable"_a = true);
    object result = call_method(KIT_ID("forward"), {self, caption, inputs, targets, seed});
    object loss = mean(get_item(result, nb::int_(1)));
    get_attr(self, "log")("validation_loss", loss);
    get_attr(get_attr(self, "val_losses"), "append")(loss);
    nb::dict out;
    out["loss"] = loss;
    return out;
}

object tl_on_train_epoch_end(Call& c) { return recovery::log_train_epoch(c); }

object tl_on_validation_epoch_end(Call& c) { return recovery::log_validation_epoch(c, "before distillation"); }

// Puts back the components that step_function sent to the CPU before the denoiser ran.
object tl_on_after_backward(Call& c) {
    handle self = c.self();
    if (truthy(get_attr(self, "use_cpu_offloading")))
        get_attr(c.g("utils"), "move_secondary_components")(get_attr(self, "pipeline"), get_attr(self, "device"));
    return nb::none();
}

// mse_loss with its default mean reduction.
object tl_loss(Call& c) {
    return get_attr(get_attr(get_attr(c.g("torch"), "nn"), "functional"), "mse_loss")(c["model_pred"], c["target"]);
}

// Warmup and exponential decay exclude each other, and an lr_decay of 1.0 or more means no decay.
// With the defaults, warmup 0 and lr_decay 0.5, the result is the optimiser with an ExponentialLR
// of gamma 0.5.
object tl_configure_optimizers(Call& c) {
    handle self = c.self();
    object optim = get_attr(c.g("torch"), "optim");
    object optimizer = recovery::make_optimizer(c, self);

    long long warmup = to_ll(get_attr(self, "warmup_steps"));
    double decay = to_double(get_attr(self, "lr_decay"));
    if (warmup > 0 && decay < 1.0) raise(PyExc_ValueError, "Warmup steps and lr_decay cannot both be set for now.");
    nb::list optimizers;
    optimizers.append(optimizer);
    nb::list schedulers;
    if (warmup > 0) {
        schedulers.append(recovery::warmup_scheduler(c, optimizer, get_attr(self, "warmup_steps")));
    } else if (decay < 1.0) {
        nb::dict config;
        config["scheduler"] =
            get_attr(get_attr(optim, "lr_scheduler"), "ExponentialLR")(optimizer, "gamma"_a = get_attr(self, "lr_decay"));
        // The epoch interval records the cadence; training_step itself steps this scheduler at
        // each epoch's last batch.
        config["interval"] = "epoch";
        schedulers.append(config);
    }
    // The scheduler list may be empty, which leaves the learning rate constant.
    return nb::make_tuple(optimizers, schedulers);
}

// The output class is looked up once per instance and cached on it.
object tl_get_denoiser_output_object(Call& c) {
    handle self = c.self();
    if (!has_attr(self, "_denoiser_output_class"))
        set_attr(self, "_denoiser_output_class",
                 get_attr(c.g("utils"), "get_denoiser_output_class")(get_attr(self, "denoiser")));
    return get_attr(self, "_denoiser_output_class")("sample"_a = c["output_tensor"]);
}

// ================================================================ TextToImageDistiller

object get_hyperparameters(Call& c) {
    object torch = c.g("torch");
    bool cuda = truthy(get_attr(get_attr(torch, "cuda"), "is_available")());
    nb::dict defaults;
    defaults["training_batch_size"] = 0;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1.0;
    defaults["validate_every_n_epoch"] = 1.0;
    defaults["learning_rate"] = 1e-4;
    defaults["weight_decay"] = 0.01;
    defaults["report_to"] = "none";
    defaults["optimizer"] = cuda ? "AdamW8bit" : "AdamW";
    defaults["lr_decay"] = 0.5;
    defaults["warmup_steps"] = 0;
    get_attr(defaults, "update")(c.varkw());
    auto [strings, numbers] = unpack_pair(c.g("split_defaults")(defaults));

    object integer = c.g("UniformIntegerHyperparameter");
    object real = c.g("UniformFloatHyperparameter");
    object constant = c.g("Constant");
    auto number = [&](const char* name) { return get_item(numbers, name); };
    nb::list out;
    out.append(integer("training_batch_size", "lower"_a = 0, "upper"_a = 4096,
                       "default_value"_a = number("training_batch_size"),
                       "meta"_a = desc("Number of steps from each diffusion process to use for distillation.")));
    out.append(integer("gradient_accumulation_steps", "lower"_a = 1, "upper"_a = 1024,
                       "default_value"_a = number("gradient_accumulation_steps"),
                       "meta"_a = desc("Number of captions processed to estimate each gradient step.")));
    out.append(integer("num_epochs", "lower"_a = 0, "upper"_a = 4096, "default_value"_a = number("num_epochs"),
                       "meta"_a = desc("Number of epochs for distillation.")));
    out.append(real("validate_every_n_epoch", "lower"_a = 0.0, "upper"_a = 4096.0,
                    "default_value"_a = number("validate_every_n_epoch"),
                    "meta"_a = desc("Number of epochs between each round of validation and model checkpointing. If "
                                    "the value is between 0 and 1, validation will be performed multiple times per "
                                    "epoch, e.g. 1/8 will result in 8 validations per epoch.")));
    out.append(real("learning_rate", "lower"_a = 0.0, "upper"_a = 1.0, "default_value"_a = number("learning_rate"),
                    "meta"_a = desc("Learning rate for distillation.")));
    // weight_decay and report_to are constants, not searched over.
    out.append(constant("weight_decay", number("weight_decay")));
    out.append(constant("report_to", get_item(strings, "report_to")));
    out.append(c.g("Boolean")("use_cpu_offloading", "default"_a = false,
                              "meta"_a = desc("Whether to use CPU offloading for distillation.")));
    out.append(c.g("CategoricalHyperparameter")("optimizer", "choices"_a = str_list({"AdamW8bit", "AdamW", "Adam"}),
                                                "default_value"_a = get_item(strings, "optimizer"),
                                                "meta"_a = desc("Which optimizer to use for distillation.")));
    out.append(real("lr_decay", "lower"_a = 0.0, "upper"_a = 1.0, "default_value"_a = number("lr_decay"),
                    "meta"_a = desc("Learning rate decay, applied at each epoch.")));
    out.append(integer("warmup_steps", "lower"_a = 0, "upper"_a = 16384, "default_value"_a = number("warmup_steps"),
                       "meta"_a = desc("Number of warmup steps for the learning rate scheduler.")));
    return out;
}

const char* const kDistillationData =
    "Distillation takes a DiffusionDistillationDataModule (velta_zil.data.teacher_trace_data) as the configuration's "
    "data: build it as DiffusionDistillationDataModule(teacher_pipeline, caption_datamodule), where "
    "caption_datamodule is a VeltaDataModule of training, validation and test captions; it runs the uncompressed "
    "teacher pipeline once per caption and records its denoiser's inputs and outputs.";

// The run's recorded teacher traces, refused before anything changes unless
// there are training captions to distil on and validation captions to
// validate, stop early and checkpoint on.
object distillation_data(Call& c, handle config) {
    // The data module must be a DiffusionDistillationDataModule with non-empty training and
    // validation splits; both are checked before anything changes.
    object data = get_attr(config, "data");
    if (!instance_of(data, c.g("DiffusionDistillationDataModule")))
        raise(PyExc_ValueError, cat("DiffusionDistillation data module is required for distillation, but got ",
                                    recovery::short_text(data), ". ", kDistillationData));
    for (auto [loader, split] : {std::pair{"train_dataloader", "training"}, std::pair{"val_dataloader", "validation"}}) {
        object dataset = recovery::split_set(data, loader);
        if (is_none(dataset) || recovery::is_empty(dataset))
            recovery::refuse_data(cat("the DiffusionDistillationDataModule has no ", split, " captions"),
                                  kDistillationData);
    }
    return data;
}

// Runs the same data check as finetune and nothing else; the pipeline argument is not used.
object check_data(Call& c) {
    distillation_data(c, c["klast_config"]);
    return nb::none();
}

object finetune(Call& c) {
    object seed = as_int(c["seed"], "seed");
    object recoverer = as_str(c["recoverer"], "recoverer");
    handle pipeline = c["pipeline"];
    handle config = c["klast_config"];
    object torch = c.g("torch");

    // The data check comes first, so refused data leaves the pipeline untouched.
    object data = distillation_data(c, config);

    object dtype = c.g("get_dtype")(pipeline);
    object device = c.g("get_device")(pipeline);
    object lora_r;
    // A configuration without lora_r gives 0.
    try {
        lora_r = get_item(config, "lora_r");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        lora_r = nb::int_(0);
    }

    // One seeded generator first gives the fit seed and is then passed to the training loader, so
    // swapping these two steps changes both.
    object generator = new_generator(c, seed);
    object fit_seed = recovery::draw_seed(c, generator);
    object train_loader = get_attr(config, "train_dataloader")("generator"_a = generator);
    object val_loader = get_attr(config, "val_dataloader")();

    // The positional arguments follow the order of DistillerTL.__init__; pipeline_kwargs comes
    // from the data module.
    object distiller = c.g("DistillerTL")(
        pipeline, get_item(config, "training_batch_size"), get_item(config, "gradient_accumulation_steps"),
        get_item(config, "optimizer"), get_item(config, "learning_rate"), get_item(config, "lr_decay"),
        get_item(config, "warmup_steps"), get_item(config, "weight_decay"), lora_r, recoverer,
        get_item(config, "use_cpu_offloading"), "pipeline_kwargs"_a = get_attr(data, "pipeline_kwargs"));

    object os = c.g("os");
    // Checkpoints go to cache_dir/recovery, which is created if missing.
    object model_path = get_attr(get_attr(os, "path"), "join")(get_attr(config, "cache_dir"), "recovery");
    get_attr(os, "makedirs")(model_path, "exist_ok"_a = true);

    object early_stopping = recovery::early_stopping(c);
    // Only the checkpoint with the lowest validation_loss is kept.
    object checkpoint = c.g("ModelCheckpoint")("monitor"_a = "validation_loss", "save_top_k"_a = 1, "mode"_a = "min",
                                               "every_n_epochs"_a = 1, "dirpath"_a = model_path,
                                               "filename"_a = "model-{epoch:02d}-{validation_loss:.4f}");
    nb::list callbacks;
    callbacks.append(early_stopping);
    callbacks.append(checkpoint);

    auto [check_every, interval] = recovery::validation_cadence(c, get_item(config, "validate_every_n_epoch"));
    object precision = recovery::precision_for(c, dtype);
    object accelerator = recovery::accelerator_for(c, pipeline);

    // inference_mode is off so Lightning does not validate under torch.inference_mode. Logging
    // follows the accumulation count, and the sanity validation is skipped.
    object trainer = get_attr(c.g("pl"), "Trainer")(
        "callbacks"_a = callbacks, "max_epochs"_a = get_item(config, "num_epochs"), "inference_mode"_a = false,
        "precision"_a = precision, "log_every_n_steps"_a = get_item(config, "gradient_accumulation_steps"),
        "check_val_every_n_epoch"_a = check_every, "val_check_interval"_a = interval, "logger"_a = false,
        "num_sanity_val_steps"_a = 0, "accelerator"_a = accelerator);

    // Lightning switches the modules it runs between train and eval mode.
    recovery::ModuleModes modes(distiller);
    recovery::keep_keyboard_interrupt(
        trainer,
        [&]() -> object {
            // isolate_rng restores the global random states afterwards, so the seeding inside does
            // not outlast training.
            return with(c.g("isolate_rng")(), [&](handle) -> object {
                c.g("seed_everything")(fit_seed);
                // A full validation before fit records the loss of the undistilled student.
                get_attr(trainer, "validate")(distiller, "dataloaders"_a = val_loader, "verbose"_a = false);
                get_attr(trainer, "fit")(distiller, "train_dataloaders"_a = train_loader,
                                         "val_dataloaders"_a = val_loader);
                return nb::none();
            });
        },
        // The denoiser's forward is back already (`forward` restores it on every exit).
        [&]() {
            // Module modes are restored and the pipeline moved back to its starting device.
            modes.restore();
            get_attr(pipeline, "to")(device);
        });
    // On a normal exit the pipeline also returns to its starting device, and the result of its to
    // call is returned.
    return get_attr(pipeline, "to")(device);
}

}  // namespace

NB_MODULE(student_trainer, m) {
    Module mod(m);
    // Set before any class is built, since every step function takes this dict as its globals.
    g_module_dict = mod.dict().ptr();
    mod.import("functools")
        .import("os")
        .import("random")
        .from("typing", {"Any", "Dict", "List", "Optional"})
        .import("torch")
        .import("pytorch_lightning", "pl")
        .from("pytorch_lightning.callbacks", {"EarlyStopping", "ModelCheckpoint"})
        .from("pytorch_lightning", {"seed_everything"})
        .from("pytorch_lightning.utilities.seed", {"isolate_rng"})
        .from("diffusers.optimization", {"get_scheduler"})
        .from("diffusers.utils", {"BaseOutput"})
        .from("ConfigSpace",
              {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter", "UniformIntegerHyperparameter"})
        .from("velta.config.hyperparameters", {"Boolean"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.utils", {"get_device", "get_device_type"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners", {"VeltaFinetuner"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers", {"utils"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.latent_arg_access",
              {"get_latent_replacement_fn"})
        .from("velta_zil.algorithms.global_utils.recovery.utils",
              {"filter_kwargs", "get_dtype", "get_trainable_parameters", "split_defaults"})
        .from("velta_zil.data.teacher_trace_data", {"DiffusionDistillationDataModule"});
    // bitsandbytes is optional: without it "AdamW8bit" falls back to torch's AdamW.
    try {
        mod.from("bitsandbytes.optim", {"AdamW8bit"});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // Without bitsandbytes the name still exists, bound to None.
        mod.attr("AdamW8bit", nb::none());
    }

    Names types = {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}};
    {
        ClassDef cls(mod, "TextToImageDistiller", {mod.get("VeltaFinetuner")}, "Distiller for text-to-image models.");
        // These are class methods, so the finetuner is used without an instance.
        cls.def_classmethod("get_hyperparameters", "cls, **override_defaults", get_hyperparameters,
                            "The distiller's eleven hyperparameters, defaults updated with the overrides.")
            .def_classmethod("finetune",
                             "cls, pipeline: Any, klast_config: KlastConfigPrefixWrapper, seed: int, recoverer: str",
                             finetune,
                             "Distil the pipeline's trainable parameters from the recorded teacher traces of the "
                             "configuration's data module; returns the pipeline on the device it started on.",
                             types)
            .def_classmethod("check_data", "cls, pipeline: Any, klast_config: KlastConfigPrefixWrapper", check_data,
                             "Refuse, before anything changes, data other than recorded teacher traces with "
                             "training and validation captions.",
                             types);
        cls.build();
    }
    {
        ClassDef cls(mod, "DistillerTL", {get_attr(mod.get("pl"), "LightningModule")}, kDistillerTLDoc);
        cls.def("__init__",
                "self, pipeline: Any, batch_size: int, gradient_accumulation_steps: int, optimizer_name: str, "
                "learning_rate: float, lr_decay: float, warmup_steps: int, weight_decay: float, lora_r: int, "
                "recoverer: str, use_cpu_offloading: bool = False, pipeline_kwargs: Dict[str, Any] = {}",
                tl_init, nullptr, {{"Any", mod.get("Any")}, {"Dict", mod.get("Dict")}})
            .def("forward",
                 "self, caption: str, latent_inputs: torch.Tensor, latent_targets: torch.Tensor, seed: int, "
                 "active_steps: Optional[List[int]] = None",
                 tl_forward,
                 "Replay one caption through the pipeline, teacher-forced call by call; returns the student's "
                 "stacked predictions and losses of the computed calls.",
                 {{"torch", mod.get("torch")}, {"Optional", mod.get("Optional")}, {"List", mod.get("List")}})
            .def("training_step", "self, batch, batch_idx", tl_training_step,
                 "Train on one recorded caption, with gradient accumulation and clipping.")
            .def("validation_step", "self, batch, batch_idx", tl_validation_step,
                 "Score every denoiser call of one recorded caption.")
            .def("on_train_epoch_end", "self", tl_on_train_epoch_end, "Log the epoch's mean training loss.")
            .def("on_validation_epoch_end", "self", tl_on_validation_epoch_end,
                 "Log the mean validation loss, outside sanity checking.")
            .def("on_after_backward", "self", tl_on_after_backward,
                 "Bring the secondary components back to the device under CPU offloading.")
            .def("loss", "self, model_pred, target", tl_loss, "Mean squared error.")
            .def("configure_optimizers", "self", tl_configure_optimizers,
                 "The optimiser and its learning-rate scheduler, if any.")
            .def("_get_denoiser_output_object", "self, output_tensor", tl_get_denoiser_output_object,
                 "The denoiser's output object holding the tensor as `sample`.");
        cls.build();
    }
}
