"""Training-scheduler helpers on epsilon, velocity, flow-matching and unknown schedulers."""

import importlib
import logging
from types import SimpleNamespace

import pytest
import torch
from diffusers import DDIMScheduler, DDPMScheduler, EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler


@pytest.fixture(scope="module")
def nta():
    return importlib.import_module("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.noise_table_access")


def loaded(scheduler):
    """The scheduler as a pipeline loads it: its config then carries "_class_name"."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        scheduler.save_pretrained(tmp)
        return type(scheduler).from_pretrained(tmp)


def _tensors():
    g = torch.Generator().manual_seed(0)
    return torch.randn(2, 4, 3, 3, generator=g), torch.randn(2, 4, 3, 3, generator=g)


@pytest.mark.parametrize(
    "scheduler, kind, training_cls",
    [
        (DDIMScheduler(prediction_type="epsilon"), "epsilon", DDPMScheduler),
        (EulerDiscreteScheduler(prediction_type="v_prediction"), "v_prediction", DDPMScheduler),
        (FlowMatchEulerDiscreteScheduler(), "flow_prediction", FlowMatchEulerDiscreteScheduler),
    ],
)
def test_families(nta, scheduler, kind, training_cls):
    scheduler = loaded(scheduler)
    assert nta.get_prediction_type(scheduler) == kind
    training = nta.get_training_scheduler(scheduler)
    assert type(training) is training_cls and training is not scheduler
    latents, noise = _tensors()
    timesteps = nta.sample_timesteps(training, 2, "cpu")
    assert timesteps.shape == (2,) and timesteps.device.type == "cpu"
    noisy = nta.add_noise(training, latents, noise, timesteps)
    assert noisy.shape == latents.shape and not torch.equal(noisy, latents)
    target = nta.get_target(training, latents, noise, timesteps)
    if kind == "epsilon":
        assert target is noise
    elif kind == "v_prediction":
        assert torch.equal(target, training.get_velocity(latents, noise, timesteps))
    else:
        assert torch.equal(target, noise - latents)


def _fake(config, **methods):
    return SimpleNamespace(config=SimpleNamespace(**config), **methods)


@pytest.mark.parametrize(
    "config, kind",
    [
        ({"_class_name": "FlowMatchHeunDiscreteScheduler"}, "flow_prediction"),
        ({"_class_name": "MyFLOWMATCHScheduler"}, "flow_prediction"),
        ({"_class_name": "FlowMatchX", "prediction_type": "epsilon"}, "epsilon"),
        ({"_class_name": "Other", "prediction_type": "flow_prediction"}, "flow_prediction"),
        ({"_class_name": "Other", "prediction_type": "sample"}, "sample"),
    ],
)
def test_prediction_type(nta, config, kind):
    assert nta.get_prediction_type(_fake(config)) == kind


def test_unknown_type_falls_back_with_a_warning(nta, caplog):
    scheduler = loaded(DDPMScheduler(prediction_type="sample"))
    with caplog.at_level(logging.WARNING, logger="velta"):
        assert nta.get_training_scheduler(scheduler) is scheduler
    assert caplog.messages == [
        "Could not infer a scheduler for finetuning DDPMScheduler, defaulting to the native scheduler, which may "
        "cause numerical issues."
    ]
    latents, noise = _tensors()
    with pytest.raises(ValueError, match="^Unknown prediction type or scheduler sample$"):
        nta.get_target(scheduler, latents, noise, torch.tensor([1, 2]))


def test_noise_method_order(nta):
    calls = []
    scale_only = _fake({"_class_name": "X"}, scale_noise=lambda *a: calls.append(("scale", a)) or "scaled")
    both = _fake({"_class_name": "X"}, add_noise=lambda *a: calls.append(("add", a)) or "added",
                 scale_noise=lambda *a: "never")
    assert nta.add_noise(scale_only, "latents", "noise", "t") == "scaled"
    assert nta.add_noise(both, "latents", "noise", "t") == "added"
    assert calls == [("scale", ("latents", "t", "noise")), ("add", ("latents", "noise", "t"))]
    with pytest.raises(ValueError, match="^Unknown method for adding noise to latents$"):
        nta.add_noise(_fake({"_class_name": "X"}), 1, 2, 3)


def test_sample_timesteps_without_and_with_a_table(nta, monkeypatch):
    no_table = _fake({"_class_name": "X", "num_train_timesteps": 1000}, timesteps=None)
    monkeypatch.setattr(torch, "randint", lambda low, high, size: torch.tensor([0, 999, 5]))
    assert nta.sample_timesteps(no_table, 3, torch.device("cpu")).tolist() == [999, 0, 994]
    table = _fake({"_class_name": "X", "num_train_timesteps": 1000}, timesteps=torch.arange(1000.0) / 1000)
    out = nta.sample_timesteps(table, 3.7, "cpu")  # a float batch size is truncated
    assert out.dtype == torch.float32 and out.tolist() == pytest.approx([0.0, 0.999, 0.005])
    with pytest.raises(TypeError, match="'batch_size'"):
        nta.sample_timesteps(table, "3", "cpu")


def test_scheduler_without_class_name(nta):
    # A config without "_class_name" (a scheduler built in code, not loaded) is refused.
    with pytest.raises(AttributeError):
        nta.get_prediction_type(SimpleNamespace(config=SimpleNamespace(prediction_type="epsilon")))
    with pytest.raises(AttributeError):
        nta.get_training_scheduler(DDIMScheduler())
