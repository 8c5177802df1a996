// What the recovery finetuners and their teacher-trace data share.
//
// The Lightning helpers below read the module globals "torch",
// "velta_logger", "AdamW8bit", "get_trainable_parameters", "filter_kwargs",
// "get_device_type" and "get_scheduler" of the module that calls them, and the training
// module's attributes `trainer`, `device`, `pipeline`, `optimizer_name`,
// `learning_rate`, `weight_decay`, `recoverer`, `train_losses` and
// `val_losses`.
#pragma once

#include "zilkit.hpp"

#include <tuple>
#include <utility>
#include <vector>

namespace recovery {

namespace nb = nanobind;
using namespace nb::literals;

// `body` then `cleanup`, also when `body` raises: a `finally` block.
template <class Body, class Cleanup>
auto try_finally(Body body, Cleanup cleanup) -> decltype(body()) {
    try {
        auto result = body();
        cleanup();
        return result;
    } catch (nanobind::python_error&) {
        cleanup();
        throw;
    }
}

// The train/eval mode of every module under `root`, to be put back after a
// trainer that changed them stopped part way.
class ModuleModes {
  public:
    explicit ModuleModes(kit::handle root) {
        for (kit::handle m : kit::get_attr(root, "modules")())
            modes_.emplace_back(nanobind::borrow(m), kit::truthy(kit::get_attr(m, "training")));
    }
    void restore() const {
        for (const auto& [module, training] : modes_) kit::set_attr(module, "training", nanobind::bool_(training));
    }

  private:
    std::vector<std::pair<kit::object, bool>> modes_;
};

// The dtype of every floating parameter and buffer under `root`, to be put
// back one by one after training changed them: a mixed-precision model (a
// float32 head or rotary table in a bfloat16 model) keeps its mix, and a
// tensor that went to float32 and back is bit for bit as it was. Held by
// owning module and name, since converting a module replaces its buffers.
class TensorDtypes {
  public:
    explicit TensorDtypes(kit::handle root) {
        for (kit::handle module : kit::get_attr(root, "modules")()) {
            record(module, "named_parameters", true);
            record(module, "named_buffers", false);
        }
    }
    // Converted as torch.nn.Module.to converts: a parameter's data (and its
    // gradient's) in place, so the Parameter objects stay those of the model.
    void restore() const {
        for (const auto& [module, name, parameter, dtype] : tensors_) {
            kit::object tensor = kit::get_attr(module, name);
            if (kit::is_none(tensor) || kit::compare(kit::get_attr(tensor, "dtype"), dtype, Py_EQ)) continue;
            kit::object converted = kit::get_attr(tensor, "to")(dtype);
            if (!parameter) {
                kit::set_attr(module, name, converted);
                continue;
            }
            kit::set_attr(tensor, "data", converted);
            kit::object grad = kit::get_attr(tensor, "grad");
            if (!kit::is_none(grad)) kit::set_attr(grad, "data", kit::get_attr(grad, "to")(dtype));
        }
    }

  private:
    void record(kit::handle module, const char* listing, bool parameters) {
        for (kit::handle pair : kit::get_attr(module, listing)("recurse"_a = false)) {
            auto [name, tensor] = kit::unpack_pair(pair);
            if (kit::truthy(kit::get_attr(tensor, "is_floating_point")()))
                tensors_.emplace_back(nanobind::borrow(module), name, parameters, kit::get_attr(tensor, "dtype"));
        }
    }
    std::vector<std::tuple<kit::object, kit::object, bool, kit::object>> tensors_;
};

// Runs `body`, the work of a Lightning `trainer`. Lightning answers Ctrl-C by
// ignoring SIGINT from then on and ending with SystemExit(1), so a caller's
// `except KeyboardInterrupt` would never run. When `body` ends so and the
// trainer reports it was interrupted, the SIGINT handler comes back, `restore`
// runs, and the KeyboardInterrupt that Lightning caught is raised again.
template <class Body, class Restore>
kit::object keep_keyboard_interrupt(kit::handle trainer, Body body, Restore restore) {
    kit::object signal = kit::import("signal");
    kit::object sigint = kit::get_attr(signal, "SIGINT");
    kit::object handler = kit::get_attr(signal, "getsignal")(sigint);
    try {
        return body();
    } catch (nanobind::python_error& e) {
        if (!e.matches(PyExc_SystemExit) || !kit::truthy(kit::get_attr(trainer, "interrupted"))) throw;
        kit::object interrupt = kit::get_attr(e.value(), "__context__");
        if (!kit::is_none(handler)) {
            try {
                kit::get_attr(signal, "signal")(sigint, handler);
            } catch (nanobind::python_error& not_main) {
                // Only the main thread may set handlers; Lightning could not have changed it elsewhere.
                if (!not_main.matches(PyExc_ValueError)) throw;
            }
        }
        restore();
        if (PyObject_IsInstance(interrupt.ptr(), PyExc_KeyboardInterrupt) == 1)
            kit::raise_with(PyExc_KeyboardInterrupt, interrupt);
        kit::raise(PyExc_KeyboardInterrupt, "");
    }
}

// The text form of `value` for a message, cut to a few hundred characters: a
// dataset given as a plain list would otherwise print whole.
inline std::string short_text(kit::handle value) {
    constexpr Py_ssize_t limit = 300;
    kit::object text = kit::steal(PyObject_Str(value.ptr()));
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n <= limit) return kit::str_of(text);
    kit::object head = kit::steal(PyUnicode_Substring(text.ptr(), 0, limit));
    return kit::cat(head, "... (", (long long)n, " characters)");
}

// The name a setting read through the configuration view `config` has in the
// KlastConfig ("text_to_text_lora_optimizer" for "optimizer"), for a message.
inline std::string setting_name(kit::handle config, const char* name) {
    kit::object prefix = kit::get_attr(config, "prefix", nb::none());
    return PyUnicode_Check(prefix.ptr()) ? kit::cat(prefix, name) : std::string(name);
}

// A refusal of the run's data, before anything changes: what is wrong, then what is taken.
[[noreturn]] inline void refuse_data(const std::string& problem, const char* accepted) {
    kit::raise(PyExc_ValueError, kit::cat("Cannot finetune on this data: ", problem, ". ", accepted));
}

// The dataset of one split of a data module (`loader_name` "train_dataloader",
// ...), or None when it has none. Read without shuffling: torch refuses to
// shuffle an empty dataset, which is to be named as such.
inline kit::object split_set(kit::handle data, const char* loader_name) {
    kit::object loader = kit::get_attr(data, loader_name)("shuffle"_a = false);
    if (kit::is_none(loader)) return nb::none();
    return kit::get_attr(loader, "dataset");
}

// True for a dataset that says it has no examples; one without a length may have some.
inline bool is_empty(kit::handle dataset) {
    return kit::has_attr(dataset, "__len__") && kit::length(dataset) == 0;
}

// A torch generator seeded with `seed`.
inline kit::object new_generator(kit::Call& c, kit::handle seed) {
    return kit::get_attr(kit::get_attr(c.g("torch"), "Generator")(), "manual_seed")(seed);
}

// The seed of a training run: the generator's first draw, uniformly from
// [0, 2**32 - 1), so the same seed gives the same run.
inline kit::object draw_seed(kit::Call& c, kit::handle generator) {
    constexpr long long bound = 4294967295LL;
    return kit::get_attr(
        kit::get_attr(c.g("torch"), "randint")(0, bound, nb::make_tuple(1), "generator"_a = generator), "item")();
}

// Trainer keywords from "validate_every_n_epoch": whole epochs from 1 on,
// else a fraction of an epoch: (check_val_every_n_epoch, val_check_interval).
inline std::pair<kit::object, kit::object> validation_cadence(kit::Call& c, kit::handle every) {
    if (kit::compare(every, nb::float_(1.0), Py_GE)) return {c.g("int")(every), nb::none()};
    return {nb::int_(1), nb::borrow(every)};
}

// The trainer precision that keeps the pipeline's dtype: 16-bit pipelines train in true 16-bit.
inline kit::object precision_for(kit::Call& c, kit::handle dtype) {
    kit::object torch = c.g("torch");
    if (kit::compare(dtype, kit::get_attr(torch, "float16"), Py_EQ)) return nb::str("16-true");
    if (kit::compare(dtype, kit::get_attr(torch, "bfloat16"), Py_EQ)) return nb::str("bf16-true");
    return nb::str("32");
}

// The trainer accelerator for the pipeline's devices ("auto" where they span several).
inline kit::object accelerator_for(kit::Call& c, kit::handle pipeline) {
    kit::object accelerator = c.g("get_device_type")(pipeline);
    if (kit::compare(accelerator, nb::str("accelerator"), Py_EQ)) return nb::str("auto");
    return accelerator;
}

inline bool on_cpu(kit::Call& c, kit::handle device) {
    if (PyUnicode_Check(device.ptr())) return kit::compare(device, nb::str("cpu"), Py_EQ);
    if (kit::instance_of(device, kit::get_attr(c.g("torch"), "device")))
        return kit::compare(kit::get_attr(device, "type"), nb::str("cpu"), Py_EQ);
    return false;
}

// The optimiser of a training module over the pipeline's trainable
// parameters. "AdamW8bit" falls back to torch's AdamW, with a warning, on the
// CPU and without bitsandbytes; any other name is a torch.optim optimiser.
inline kit::object make_optimizer(kit::Call& c, kit::handle self) {
    using kit::compare;
    using kit::get_attr;
    kit::object optim = get_attr(c.g("torch"), "optim");
    kit::object logger = c.g("velta_logger");

    nb::dict settings;
    kit::object precision = get_attr(get_attr(self, "trainer"), "precision");
    if (compare(precision, nb::int_(16), Py_EQ) || compare(precision, nb::str("16"), Py_EQ) ||
        compare(precision, nb::str("16-true"), Py_EQ))
        settings["eps"] = 1e-7;
    settings["lr"] = get_attr(self, "learning_rate");
    settings["weight_decay"] = get_attr(self, "weight_decay");

    kit::object name = get_attr(self, "optimizer_name");
    kit::object optimizer_cls;
    if (compare(name, nb::str("AdamW8bit"), Py_EQ)) {
        if (on_cpu(c, get_attr(self, "device"))) {
            get_attr(logger, "warning")("AdamW8bit is not supported on CPU, continuing with AdamW from torch.");
            optimizer_cls = get_attr(optim, "AdamW");
        } else if (kit::is_none(c.g("AdamW8bit"))) {
            get_attr(logger, "warning")(
                "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch.");
            optimizer_cls = get_attr(optim, "AdamW");
        } else {
            optimizer_cls = c.g("AdamW8bit");
        }
    } else {
        kit::object queried = get_attr(optim, name);
        int sub = PyObject_IsSubclass(queried.ptr(), get_attr(optim, "Optimizer").ptr());
        if (sub < 0) kit::rethrow();
        if (!sub) kit::raise(PyExc_ValueError, kit::cat("Invalid optimizer: ", name));
        optimizer_cls = queried;
    }

    kit::object parameters = c.g("get_trainable_parameters")(get_attr(self, "pipeline"));
    auto [used, unused] = kit::unpack_pair(c.g("filter_kwargs")(optimizer_cls, settings));
    if (kit::length(unused) > 0)
        get_attr(logger, "warning")(kit::cat("Unused optimizer arguments: ", c.g("list")(get_attr(unused, "keys")())));
    return kit::call_obj(optimizer_cls, nb::make_tuple(parameters), used);
}

// The learning-rate warm-up over `warmup` optimiser steps, in the form
// Lightning takes from configure_optimizers.
inline kit::object warmup_scheduler(kit::Call& c, kit::handle optimizer, kit::handle warmup) {
    nb::dict config;
    config["scheduler"] = c.g("get_scheduler")("name"_a = "constant_with_warmup", "optimizer"_a = optimizer,
                                               "num_warmup_steps"_a = warmup);
    config["interval"] = "step";
    return std::move(config);
}

inline kit::object epoch_loss(kit::Call& c, kit::handle losses) {
    return kit::get_attr(kit::get_attr(c.g("torch"), "stack")(losses), "mean")();
}

// on_train_epoch_end: "<recoverer> - epoch <n> - train loss: <mean>", then a fresh epoch.
inline kit::object log_train_epoch(kit::Call& c) {
    kit::handle self = c.self();
    kit::object losses = kit::get_attr(self, "train_losses");
    kit::object loss = epoch_loss(c, losses);
    kit::get_attr(c.g("velta_logger"), "info")(kit::cat(kit::get_attr(self, "recoverer"), " - epoch ",
                                                        kit::get_attr(self, "current_epoch"), " - train loss: ",
                                                        c.g("format")(loss, ".3e")));
    kit::get_attr(losses, "clear")();
    return nb::none();
}

// on_validation_epoch_end: the mean validation loss, named `before` until the
// first optimiser step; nothing while the trainer is sanity checking.
inline kit::object log_validation_epoch(kit::Call& c, const char* before) {
    kit::handle self = c.self();
    kit::object trainer = kit::get_attr(self, "trainer");
    if (kit::truthy(kit::get_attr(trainer, "sanity_checking"))) return nb::none();
    kit::object losses = kit::get_attr(self, "val_losses");
    kit::object loss = epoch_loss(c, losses);
    std::string descr = kit::to_ll(kit::get_attr(trainer, "global_step")) == 0
                            ? std::string(before)
                            : kit::cat("epoch ", kit::get_attr(self, "current_epoch"));
    kit::get_attr(c.g("velta_logger"), "info")(kit::cat(kit::get_attr(self, "recoverer"), " - ", descr,
                                                        " - validation loss: ", c.g("format")(loss, ".3e")));
    kit::get_attr(losses, "clear")();
    return nb::none();
}

// Early stopping on the validation loss both finetuners log.
inline kit::object early_stopping(kit::Call& c) {
    return c.g("EarlyStopping")("monitor"_a = "validation_loss", "patience"_a = 3, "mode"_a = "min",
                                "check_finite"_a = true);
}

}  // namespace recovery
