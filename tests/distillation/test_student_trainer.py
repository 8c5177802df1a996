"""Distilling a student denoiser from recorded traces: the finetuner's set-up, and
the Lightning module through a real Trainer."""

import importlib
import logging
import os
from types import SimpleNamespace

import pytest
import torch

import tiny_models
from distill_helpers import DenoiserRuns, ScriptedPipeline, make_view, record, train_norms_and_biases

NAMES = ["training_batch_size", "gradient_accumulation_steps", "num_epochs", "validate_every_n_epoch", "learning_rate",
         "weight_decay", "report_to", "use_cpu_offloading", "optimizer", "lr_decay", "warmup_steps"]


@pytest.fixture(scope="module")
def st():
    return importlib.import_module("velta_zil.algorithms.global_utils.recovery.finetuners.student_trainer")


def velta_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "velta"]


def hyperparameters(st, **overrides):
    values = {h.name: h.default_value for h in st.TextToImageDistiller.get_hyperparameters()}
    values.update(overrides)
    return values


def quiet_trainer(**kwargs):
    import pytorch_lightning as pl

    return pl.Trainer(logger=False, enable_checkpointing=False, enable_progress_bar=False, enable_model_summary=False,
                      accelerator="cpu", num_sanity_val_steps=0, **kwargs)


def make_tl(st, pipeline, device_cls=None, **overrides):
    args = dict(batch_size=0, gradient_accumulation_steps=1, optimizer_name="AdamW", learning_rate=0.1, lr_decay=1.0,
                warmup_steps=0, weight_decay=0.0, lora_r=0, recoverer="rec")
    args.update(overrides)
    return (device_cls or st.DistillerTL)(pipeline, **args)


def scripted_traces(tmp_path, n_train=3, style="tuple"):
    """Traces of a scripted teacher (denoiser scale 2), and a student pipeline at scale 1."""
    captions = {"train": [f"t{i}" for i in range(n_train)], "val": ["v"], "test": []}
    data = record(ScriptedPipeline(style), tmp_path / "traces", {}, seed=0, captions=captions)
    student = ScriptedPipeline(style)
    with torch.no_grad():
        student.unet.scale.fill_(1.0)
    return data, student


# ---------------------------------------------------------------- hyperparameters


def test_hyperparameters(st, monkeypatch):
    found = st.TextToImageDistiller.get_hyperparameters()
    assert [h.name for h in found] == NAMES
    defaults = {h.name: h.default_value for h in found}
    assert defaults == {"training_batch_size": 0, "gradient_accumulation_steps": 1, "num_epochs": 1,
                        "validate_every_n_epoch": 1.0, "learning_rate": 1e-4, "weight_decay": 0.01,
                        "report_to": "none", "use_cpu_offloading": False, "optimizer": "AdamW", "lr_decay": 0.5,
                        "warmup_steps": 0}
    assert found[0].meta == {"desc": "Number of steps from each diffusion process to use for distillation."}
    assert type(found[5]).__name__ == "Constant" and type(found[6]).__name__ == "Constant"
    assert list(found[8].choices) == ["AdamW8bit", "AdamW", "Adam"]

    changed = st.TextToImageDistiller.get_hyperparameters(learning_rate=1e-3, use_cpu_offloading=True, unknown=3)
    assert {h.name: h.default_value for h in changed} == dict(defaults, learning_rate=1e-3)

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert st.TextToImageDistiller.get_hyperparameters()[8].default_value == "AdamW8bit"


# ---------------------------------------------------------------- end to end


def test_distillation_lowers_the_loss_and_leaves_the_pipeline_working(family, tmp_path, st, caplog):
    name, build, kwargs = family
    data = record(build(seed=0), tmp_path / "traces", kwargs, seed=3)
    student = build(seed=1)
    train_norms_and_biases(student.unet if name == "sd" else student.transformer)
    denoiser = student.unet if name == "sd" else student.transformer
    own_forward = denoiser.forward
    view = make_view(data, tmp_path / "cache", hyperparameters(st, num_epochs=4, learning_rate=3e-2, lr_decay=1.0))
    rng = torch.get_rng_state()

    with caplog.at_level(logging.INFO, logger="velta"):
        out = st.TextToImageDistiller.finetune(student, view, 7, "text_to_image_distillation_inplace_perp")

    assert out is student
    losses = [float(m.rsplit(": ", 1)[1]) for m in velta_messages(caplog) if "validation loss" in m]
    assert velta_messages(caplog)[0].startswith("text_to_image_distillation_inplace_perp - before distillation - validation")
    assert len(losses) == 5 and losses[-1] < losses[0]
    assert torch.equal(torch.get_rng_state(), rng)
    assert len(os.listdir(tmp_path / "cache" / "recovery")) == 1

    # The denoiser's forward is its own again and the pipeline generates as usual.
    assert denoiser.forward == own_forward
    runs = DenoiserRuns(student)
    call = dict(kwargs, num_inference_steps=2)
    with torch.no_grad():
        image = student(list(data.train_ds[0][:1])[0], generator=torch.Generator().manual_seed(0), **call).images
    assert runs.count == 2 and torch.isfinite(image).all()


@pytest.mark.parametrize("batch_size, train_runs", [(0, 3), (2, 2), (50, 3)])
def test_batch_size_bounds_the_denoiser_runs_per_caption(tmp_path, st, batch_size, train_runs):
    from distill_helpers import SD_KWARGS

    data = record(tiny_models.make_tiny_sd_pipeline(), tmp_path / "traces", SD_KWARGS, seed=3)
    student = tiny_models.make_tiny_sd_pipeline(seed=1)
    train_norms_and_biases(student.unet)
    runs = DenoiserRuns(student)
    view = make_view(data, tmp_path / "cache", hyperparameters(st, training_batch_size=batch_size))
    st.TextToImageDistiller.finetune(student, view, 0, "r")
    # Validation before fitting and after the epoch computes all 3 calls of the validation caption.
    assert runs.count == 3 + 3 * train_runs + 3


# ---------------------------------------------------------------- finetune set-up


class FakeTrainer:
    """Records the trainer's keywords and the loaders it is handed; trains nothing."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        FakeTrainer.made.append(self)

    def validate(self, module, **kwargs):
        self.calls.append(("validate", kwargs))

    def fit(self, module, **kwargs):
        self.calls.append(("fit", [batch[0][0] for batch in kwargs["train_dataloaders"]]))


@pytest.fixture
def fake_lightning(st, monkeypatch):
    FakeTrainer.made = []
    monkeypatch.setattr(st, "pl", SimpleNamespace(Trainer=FakeTrainer))
    seeds = []
    monkeypatch.setattr(st, "seed_everything", seeds.append)
    return seeds


@pytest.mark.parametrize(
    "every, check, interval",
    [(0.125, 1, 0.125), (0.0, 1, 0.0), (1.0, 1, None), (2.5, 2, None), (4096.0, 4096, None)],
)
def test_validation_cadence(tmp_path, st, fake_lightning, every, check, interval):
    data, student = scripted_traces(tmp_path)
    st.TextToImageDistiller.finetune(student, make_view(data, tmp_path / "c", hyperparameters(
        st, validate_every_n_epoch=every)), 1, "r")
    kwargs = FakeTrainer.made[0].kwargs
    assert kwargs["check_val_every_n_epoch"] == check and type(kwargs["check_val_every_n_epoch"]) is int
    assert kwargs["val_check_interval"] == interval


def test_trainer_keywords_and_seeding(tmp_path, st, fake_lightning, monkeypatch):
    data, student = scripted_traces(tmp_path, n_train=6)
    view = make_view(data, tmp_path / "c", hyperparameters(st, gradient_accumulation_steps=3, num_epochs=2))
    st.TextToImageDistiller.finetune(student, view, 11, "r")
    st.TextToImageDistiller.finetune(student, view, 11.9, "r")  # a float seed is truncated
    first, second = FakeTrainer.made
    assert set(first.kwargs) == {"callbacks", "max_epochs", "inference_mode", "precision", "log_every_n_steps",
                                 "check_val_every_n_epoch", "val_check_interval", "logger", "num_sanity_val_steps",
                                 "accelerator"}
    assert (first.kwargs["max_epochs"], first.kwargs["log_every_n_steps"]) == (2, 3)
    assert first.kwargs["precision"] == "32" and first.kwargs["accelerator"] == "cpu"
    assert first.kwargs["inference_mode"] is False and first.kwargs["logger"] is False
    early, checkpoint = first.kwargs["callbacks"]
    assert type(early).__name__ == "EarlyStopping" and early.monitor == "validation_loss" and early.patience == 3
    assert checkpoint.dirpath == str(tmp_path / "c" / "recovery") and checkpoint.save_top_k == 1
    assert checkpoint.filename == "model-{epoch:02d}-{validation_loss:.4f}"
    # Validation first, then fit; same seed, same fit seed and the same caption order.
    assert [name for name, _ in first.calls] == ["validate", "fit"]
    assert first.calls[0][1] == {"dataloaders": first.calls[0][1]["dataloaders"], "verbose": False}
    assert fake_lightning[0] == fake_lightning[1] and first.calls[1] == second.calls[1]
    expected = int(torch.randint(0, 4294967295, (1,), generator=torch.Generator().manual_seed(11)).item())
    assert fake_lightning[0] == expected


@pytest.mark.parametrize("dtype, precision", [(torch.float16, "16-true"), (torch.bfloat16, "bf16-true"),
                                              (torch.float32, "32")])
def test_precision_follows_dtype(tmp_path, st, fake_lightning, monkeypatch, dtype, precision):
    data, student = scripted_traces(tmp_path)
    monkeypatch.setattr(st, "get_dtype", lambda pipeline: dtype)
    st.TextToImageDistiller.finetune(student, make_view(data, tmp_path / "c", hyperparameters(st)), 1, "r")
    assert FakeTrainer.made[0].kwargs["precision"] == precision


@pytest.mark.parametrize("reported, accelerator", [("accelerator", "auto"), ("cuda", "cuda")])
def test_accelerator(tmp_path, st, fake_lightning, monkeypatch, reported, accelerator):
    data, student = scripted_traces(tmp_path)
    monkeypatch.setattr(st, "get_device_type", lambda pipeline: reported)
    st.TextToImageDistiller.finetune(student, make_view(data, tmp_path / "c", hyperparameters(st)), 1, "r")
    assert FakeTrainer.made[0].kwargs["accelerator"] == accelerator


def test_lora_rank_and_values_handed_to_the_module(tmp_path, st, fake_lightning, monkeypatch):
    data, student = scripted_traces(tmp_path)
    built = []
    real = st.DistillerTL
    monkeypatch.setattr(st, "DistillerTL", lambda *a, **kw: built.append((a, kw)) or real(*a, **kw))
    values = hyperparameters(st, training_batch_size=2, optimizer="Adam")
    st.TextToImageDistiller.finetune(student, make_view(data, tmp_path / "c", values), 1, "rec")
    st.TextToImageDistiller.finetune(student, make_view(data, tmp_path / "c", values, lora_r=16), 1, "rec")
    (args, kwargs), (args16, _) = built
    assert args == (student, 2, 1, "Adam", 1e-4, 0.5, 0, 0.01, 0, "rec", False)
    assert kwargs == {"pipeline_kwargs": data.pipeline_kwargs}
    assert args16[8] == 16


@pytest.mark.parametrize("data", [None, "captions"])
def test_requires_recorded_traces(tmp_path, st, data, captions):
    data = captions if data == "captions" else None
    view = make_view(data, tmp_path / "cache", hyperparameters(st))
    with pytest.raises(ValueError, match="^DiffusionDistillation data module is required for distillation, but got "):
        st.TextToImageDistiller.finetune(ScriptedPipeline("tuple"), view, 0, "r")
    assert not (tmp_path / "cache").exists()
    with pytest.raises(TypeError, match="'seed'"):
        st.TextToImageDistiller.finetune(ScriptedPipeline("tuple"), view, None, "r")
    with pytest.raises(TypeError, match="'recoverer'"):
        st.TextToImageDistiller.finetune(ScriptedPipeline("tuple"), view, 0, 3)


# ---------------------------------------------------------------- the Lightning module


def test_construction(st, caplog):
    pipe = ScriptedPipeline("tuple")
    tl = make_tl(st, pipe, batch_size=2.7, learning_rate=1, use_cpu_offloading=1)
    assert tl.batch_size == 2 and tl.learning_rate == 1.0 and tl.use_cpu_offloading is True
    assert tl.denoiser is pipe.unet and list(tl.parameters()) == [pipe.unet.scale]
    assert tl.automatic_optimization is False and tl.num_previous_steps == 0
    assert dict(tl.hparams) == {"batch_size": 2, "gradient_accumulation_steps": 1, "optimizer_name": "AdamW",
                                "learning_rate": 1.0, "lr_decay": 1.0, "warmup_steps": 0, "weight_decay": 0.0,
                                "lora_r": 0, "recoverer": "rec", "use_cpu_offloading": True,
                                "pipeline_kwargs": {}}
    # The default keywords are one dict shared by every instance built without them.
    assert make_tl(st, pipe).pipeline_kwargs is tl.pipeline_kwargs
    with pytest.raises(TypeError, match="'optimizer_name'"):
        make_tl(st, pipe, optimizer_name=None)
    with pytest.raises(TypeError, match="'pipeline_kwargs'"):
        make_tl(st, pipe, pipeline_kwargs=[])
    with pytest.raises(ValueError, match="^No denoiser attribute found in pipeline$"):
        make_tl(st, SimpleNamespace())


@pytest.mark.parametrize("style", ["dict", "tuple", "keyword_tuple"])
def test_validation_forward_is_teacher_forced(tmp_path, st, style):
    data, _ = scripted_traces(tmp_path, style=style)

    class Observed(ScriptedPipeline):
        def __call__(self, caption, generator=None, **kwargs):
            self.final = super().__call__(caption, generator=generator, **kwargs)

    student = Observed(style)
    with torch.no_grad():
        student.unet.scale.fill_(1.0)
    tl = make_tl(st, student)
    caption, inputs, outputs, seed = data.val_ds[0]
    predictions, losses = tl.forward(caption, inputs, outputs, seed)
    assert torch.allclose(predictions, inputs)  # the student (scale 1) echoes the recorded inputs
    assert torch.allclose(losses, ((inputs - outputs) ** 2).mean(dim=(1, 2)))
    # Whatever the student predicts, the loop continued from the recorded outputs.
    assert torch.allclose(student.final, outputs[-1] - inputs[-1])
    assert tl.num_previous_steps == 3 and student.unet.forward == student.unet.__class__.forward.__get__(student.unet)


def test_step_function_answers_in_the_callers_form(tmp_path, st):
    data, student = scripted_traces(tmp_path)
    tl = make_tl(st, student)
    caption, inputs, outputs, seed = data.val_ds[0]
    answers = []

    class Probe(ScriptedPipeline):
        def __call__(self, caption, generator=None, **kwargs):
            answers.append(self.unet(inputs[0], 0))
            answers.append(self.unet(inputs[1], 1, return_dict=False))
            answers.append(self.unet(inputs[2], 2, return_dict=True))

    probe = Probe("tuple")
    tl2 = make_tl(st, probe)
    tl2.forward(caption, inputs, outputs, seed)
    assert type(answers[0]) is tuple and len(answers[0]) == 1 and torch.equal(answers[0][0], outputs[0])
    assert type(answers[1]) is tuple and torch.equal(answers[1][0], outputs[1])
    assert type(answers[2]) is tl2._denoiser_output_class and torch.equal(answers[2].sample, outputs[2])


def test_failed_run_puts_the_forward_back(tmp_path, st):
    data, student = scripted_traces(tmp_path)
    tl = make_tl(st, student)
    caption, inputs, outputs, seed = data.val_ds[0]
    with pytest.raises(IndexError):
        tl.forward(caption, inputs[:2], outputs[:2], seed)  # three calls, two recorded rows
    assert student.unet.forward == student.unet.__class__.forward.__get__(student.unet)
    assert tl.num_previous_steps == 2
    tl.pipeline_kwargs = {"generator": None}
    with pytest.raises(TypeError, match="multiple values for keyword argument 'generator'"):
        tl.forward(caption, inputs, outputs, seed)
    assert student.unet.forward == student.unet.__class__.forward.__get__(student.unet)


def test_training_run_offloads_around_each_call(tmp_path, st, monkeypatch):
    data, student = scripted_traces(tmp_path)
    tl = make_tl(st, student, OnCuda.make(st), use_cpu_offloading=True, gradient_accumulation_steps=2)
    moves = []
    monkeypatch.setattr(st.utils, "move_secondary_components", lambda pipeline, device: moves.append(str(device)))
    backed = []

    def backward(loss):  # what Lightning's manual_backward does: backward, then the hook
        backed.append(loss.detach())
        loss.backward()
        tl.on_after_backward()

    tl.manual_backward = backward
    caption, inputs, outputs, seed = data.val_ds[0]
    inputs, outputs = torch.cat([inputs, inputs[:1]]), torch.cat([outputs, outputs[:1]])
    student.steps = 4
    _, losses = tl.forward(caption, inputs, outputs, seed, active_steps=[0, 2])
    assert moves == ["cpu", "cuda", "cpu", "cpu", "cuda", "cpu"]
    # Each computed call's loss is divided by (trained calls x accumulation steps) before its backward pass.
    assert len(losses) == 2 and torch.allclose(torch.stack(backed), losses.detach() / (2 * 2))
    # Validation moves nothing.
    moves.clear()
    tl.forward(caption, inputs, outputs, seed)
    assert moves == []


def test_batch_checks(tmp_path, st):
    data, student = scripted_traces(tmp_path)
    tl = make_tl(st, student)
    sample = data.val_ds[0]
    two = data.val_ds.collate_fn([sample, sample])
    with pytest.raises(AssertionError):
        tl.validation_step(two, 0)
    with pytest.raises(TypeError, match="'batch'"):
        tl.training_step(list(two), 0)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        tl.validation_step(two[:3], 0)


def test_epoch_end_messages(st, caplog):
    tl = make_tl(st, ScriptedPipeline("tuple"))
    tl.val_losses.extend([torch.tensor(0.5), torch.tensor(1.5)])
    with caplog.at_level(logging.INFO, logger="velta"):
        tl.trainer = SimpleNamespace(sanity_checking=True, global_step=0, current_epoch=0)
        tl.on_validation_epoch_end()
        assert velta_messages(caplog) == [] and len(tl.val_losses) == 2
        tl.trainer = SimpleNamespace(sanity_checking=False, global_step=0, current_epoch=0)
        tl.on_validation_epoch_end()
        tl.val_losses.append(torch.tensor(0.01234))
        tl.trainer = SimpleNamespace(sanity_checking=False, global_step=5, current_epoch=2)
        tl.on_validation_epoch_end()
        tl.train_losses.append(torch.tensor(3.0))
        tl.on_train_epoch_end()
    assert velta_messages(caplog) == ["rec - before distillation - validation loss: 1.000e+00",
                               "rec - epoch 2 - validation loss: 1.234e-02", "rec - epoch 2 - train loss: 3.000e+00"]
    assert tl.val_losses == [] and tl.train_losses == []


# ---------------------------------------------------------------- optimisers and schedulers


def optimiser_of(st, precision="32-true", device_cls=None, **overrides):
    cls = device_cls or st.DistillerTL
    args = dict(batch_size=0, gradient_accumulation_steps=1, optimizer_name="AdamW", learning_rate=0.1, lr_decay=1.0,
                warmup_steps=0, weight_decay=0.0, lora_r=0, recoverer="rec")
    args.update(overrides)
    tl = cls(ScriptedPipeline("tuple"), **args)
    tl.trainer = SimpleNamespace(precision=precision)
    return tl.configure_optimizers()


class OnCuda:
    """A DistillerTL subclass whose device reads as CUDA, to reach the non-CPU optimiser paths here."""

    @staticmethod
    def make(st):
        return type("CudaDistillerTL", (st.DistillerTL,), {"device": property(lambda self: torch.device("cuda"))})


@pytest.mark.parametrize("precision, eps", [("16-true", 1e-7), (16, 1e-7), ("16", 1e-7), ("bf16-true", None),
                                            ("32-true", None)])
@pytest.mark.parametrize("name", ["Adam", "AdamW"])
def test_optimiser_settings(st, precision, eps, name):
    (optimizer,), schedulers = optimiser_of(st, precision, optimizer_name=name, weight_decay=0.25)
    assert type(optimizer) is getattr(torch.optim, name) and schedulers == []
    group = optimizer.param_groups[0]
    assert group["lr"] == 0.1 and group["weight_decay"] == 0.25
    assert group["eps"] == (eps if eps else getattr(torch.optim, name)([torch.zeros(1)]).defaults["eps"])


def test_optimiser_errors(st):
    with pytest.raises(AttributeError):
        optimiser_of(st, optimizer_name="NoSuchOptimizer")
    with pytest.raises(ValueError, match="^Invalid optimizer: LBFGS2$"):
        torch.optim.LBFGS2 = int
        try:
            optimiser_of(st, optimizer_name="LBFGS2")
        finally:
            del torch.optim.LBFGS2
    with pytest.raises(TypeError):
        optimiser_of(st, optimizer_name="lr_scheduler")
    with pytest.raises(ValueError, match="^Warmup steps and lr_decay cannot both be set for now.$"):
        optimiser_of(st, warmup_steps=10, lr_decay=0.9)


def test_schedulers(st):
    _, (warm,) = optimiser_of(st, warmup_steps=10)
    assert warm["interval"] == "step" and type(warm["scheduler"]).__name__ == "LambdaLR"
    _, (decay,) = optimiser_of(st, lr_decay=0.5)
    assert decay["interval"] == "epoch" and decay["scheduler"].gamma == 0.5


def test_adamw8bit_fallbacks(st, monkeypatch, caplog):
    with caplog.at_level(logging.WARNING, logger="velta"):
        (optimizer,), _ = optimiser_of(st, optimizer_name="AdamW8bit")
    assert type(optimizer) is torch.optim.AdamW
    assert velta_messages(caplog) == ["AdamW8bit is not supported on CPU, continuing with AdamW from torch."]
    caplog.clear()
    cuda_cls = OnCuda.make(st)
    # bitsandbytes installed: its 8-bit AdamW is taken.
    import bitsandbytes

    (optimizer,), _ = optimiser_of(st, device_cls=cuda_cls, optimizer_name="AdamW8bit", precision="16-true")
    assert type(optimizer) is bitsandbytes.optim.AdamW8bit and optimizer.param_groups[0]["eps"] == 1e-7
    # bitsandbytes hidden: torch's AdamW, with the warning.
    monkeypatch.setattr(st, "AdamW8bit", None)
    with caplog.at_level(logging.WARNING, logger="velta"):
        (optimizer,), _ = optimiser_of(st, device_cls=cuda_cls, optimizer_name="AdamW8bit")
    assert type(optimizer) is torch.optim.AdamW
    assert velta_messages(caplog) == [
        "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."]


def test_unused_optimiser_settings_are_reported(st, monkeypatch, caplog):
    class NoEps(torch.optim.SGD):
        def __init__(self, params, lr, weight_decay):
            super().__init__(params, lr=lr, weight_decay=weight_decay)

    monkeypatch.setattr(torch.optim, "NoEps", NoEps, raising=False)
    with caplog.at_level(logging.WARNING, logger="velta"):
        (optimizer,), _ = optimiser_of(st, "16-true", optimizer_name="NoEps")
    assert type(optimizer) is NoEps and velta_messages(caplog) == ["Unused optimizer arguments: ['eps']"]


class Events:
    """Wraps the trainer's optimiser to record zero_grad and step between training steps."""

    def __init__(self, tl):
        self.log = []
        self.tl = tl
        real_optimizers = type(tl).optimizers
        real_step = type(tl).training_step

        def optimizers():
            opt = real_optimizers(tl)
            events = self

            class Recorded:
                def zero_grad(self):
                    events.log.append("zero")
                    opt.zero_grad()

                def step(self):
                    events.log.append("step")
                    opt.step()

                def __getattr__(self, name):
                    return getattr(opt, name)

            return Recorded()

        def training_step(batch, batch_idx):
            self.log.append(batch_idx)
            return real_step(tl, batch, batch_idx)

        tl.optimizers = optimizers
        tl.training_step = training_step
        tl.clip_gradients = lambda opt, **kw: type(tl).clip_gradients(tl, opt.optimizer, **kw)


def test_gradient_accumulation_windows(tmp_path, st):
    data, student = scripted_traces(tmp_path, n_train=10)
    tl = make_tl(st, student, gradient_accumulation_steps=4)
    events = Events(tl)
    quiet_trainer(max_epochs=1).fit(tl, train_dataloaders=data.train_dataloader())
    assert events.log == [0, "zero", 1, 2, 3, "step", 4, "zero", 5, 6, 7, "step", 8, "zero", 9, "step"]


def test_one_step_per_batch_without_accumulation(tmp_path, st):
    data, student = scripted_traces(tmp_path, n_train=3)
    tl = make_tl(st, student)
    events = Events(tl)
    quiet_trainer(max_epochs=1).fit(tl, train_dataloaders=data.train_dataloader())
    assert events.log == [0, "zero", "step", 1, "zero", "step", 2, "zero", "step"]
    assert student.unet.scale.item() != 1.0  # the student's parameter moved


@pytest.mark.parametrize("overrides, factor", [({"warmup_steps": 10}, 3 / 10), ({"lr_decay": 0.5}, 0.25)])
def test_scheduler_cadence(tmp_path, st, overrides, factor):
    data, student = scripted_traces(tmp_path, n_train=3)
    epochs = 1 if "warmup_steps" in overrides else 2
    tl = make_tl(st, student, learning_rate=0.01, **overrides)
    trainer = quiet_trainer(max_epochs=epochs)
    trainer.fit(tl, train_dataloaders=data.train_dataloader())
    # Warm-up advances with each of the 3 optimiser steps; the decay once per epoch.
    assert trainer.optimizers[0].param_groups[0]["lr"] == pytest.approx(0.01 * factor)


def test_best_checkpoint_is_kept_but_not_restored(tmp_path, st):
    data, student = scripted_traces(tmp_path)
    view = make_view(data, tmp_path / "cache", hyperparameters(st, num_epochs=4, learning_rate=0.5, lr_decay=1.0))
    st.TextToImageDistiller.finetune(student, view, 0, "r")
    (name,) = os.listdir(tmp_path / "cache" / "recovery")
    best = torch.load(tmp_path / "cache" / "recovery" / name, weights_only=True)["state_dict"]["denoiser.scale"]
    # The best validation came before the last epoch; the pipeline keeps the last epoch's parameters.
    assert name.startswith("model-epoch=0") and not name.startswith("model-epoch=03")
    assert not torch.equal(best, student.unet.scale.detach())


def test_unreached_trained_calls_still_divide_the_loss(tmp_path, st):
    data, student = scripted_traces(tmp_path)
    tl = make_tl(st, student, gradient_accumulation_steps=3)
    backed = []
    tl.manual_backward = lambda loss: backed.append(loss.detach())
    caption, inputs, outputs, seed = data.val_ds[0]
    _, losses = tl.forward(caption, inputs, outputs, seed, active_steps=[1, 7])  # call 7 never comes
    assert len(losses) == 1 and torch.allclose(backed[0], losses[0].detach() / (2 * 3))
    with pytest.raises(RuntimeError):  # no call computed: nothing to stack
        tl.forward(caption, inputs, outputs, seed, active_steps=[9])
    assert student.unet.forward == student.unet.__class__.forward.__get__(student.unet)
