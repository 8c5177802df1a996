"""The pipeline adapter base: construction, validation, per-call reset and the
default hooks."""

import pytest
import torch

from velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base import PipelineHelper


class Adapter(PipelineHelper):
    def generate_first_latent(self, scale_factor, generator, kwargs):
        self.latent = torch.zeros(1)

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        return kwargs

    def scale(self, latent, scale_factor, scale_factor_next):
        return latent

    def change_scheduler_timesteps(self, scale_factor):
        pass


class Scheduler:
    def __init__(self):
        self.timesteps = torch.tensor([1.0])

    def set_timesteps(self, n):
        self.timesteps = torch.arange(n, dtype=torch.float32)


class Pipe:
    def __init__(self):
        self.scheduler = Scheduler()


@pytest.fixture
def adapter():
    return Adapter(Pipe(), "bilinear", ["bilinear", "area"])


def test_construction_defaults_and_factor_conversion():
    modes = ["bilinear"]
    a = Adapter(Pipe(), "bilinear", modes, 16)
    assert a.valid_sampling_modes is modes
    assert a.spatial_scaling_factor == 16.0 and type(a.spatial_scaling_factor) is float
    assert a.temporal_scaling_factor == 4.0
    b = Adapter(Pipe(), "bilinear", modes)
    assert (b.spatial_scaling_factor, b.temporal_scaling_factor) == (8.0, 4.0)
    assert (b.h, b.w, b.f, b.num_steps, b.latent) == (None, None, None, None, None)


def test_invalid_mode_message():
    with pytest.raises(ValueError) as err:
        Adapter(Pipe(), "bicubic", ["bilinear", "area"])
    assert str(err.value) == "Invalid sampling mode: bicubic. Available modes: ['bilinear', 'area']"


@pytest.mark.parametrize("mode, modes", [(None, ["a"]), ("a", ("a",)), ("a", None)])
def test_argument_types_refused(mode, modes):
    with pytest.raises(TypeError):
        Adapter(Pipe(), mode, modes)


def test_missing_scheduler_propagates():
    with pytest.raises(AttributeError):
        Adapter(object(), "bilinear", ["bilinear"])


def test_abstract_operations_required():
    with pytest.raises(TypeError):
        PipelineHelper(Pipe(), "bilinear", ["bilinear"])

    class Partial(PipelineHelper):
        def generate_first_latent(self, *a):
            pass

        def overwrite_kwargs(self, *a):
            pass

        def scale(self, *a):
            pass

    with pytest.raises(TypeError):
        Partial(Pipe(), "bilinear", ["bilinear"])


def test_base_bodies_raise_not_implemented(adapter):
    with pytest.raises(NotImplementedError):
        PipelineHelper.scale(adapter, torch.zeros(1), 0.5, 1.0)
    with pytest.raises(TypeError):
        PipelineHelper.overwrite_kwargs(adapter, 0, 0.5, [])


def test_reset_records_call_and_clears_latent(adapter):
    adapter.generate_first_latent(0.5, None, {})
    g = torch.Generator()
    adapter.reset("ignored", height=64, width=32, num_frames=5, num_inference_steps=4, generator=g, other=1)
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps, adapter.latent) == (64, 32, 5, 4, None)
    assert adapter.generator is g
    # A call without a generator does not keep the previous call's.
    adapter.reset(1, 2)
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps, adapter.generator) == (None,) * 5


def test_set_params(adapter):
    adapter.set_params(unrelated=3)
    assert adapter.sampling_mode == "bilinear"
    adapter.set_params(sampling_mode="area")
    assert adapter.sampling_mode == "area"
    with pytest.raises(ValueError):
        adapter.set_params(sampling_mode="nearest")
    assert adapter.sampling_mode == "area"


def test_default_hooks_return_their_argument(adapter):
    out, args = object(), (1, 2, 3)
    assert adapter.extract_noise_pred(out, None, 0.5) is out
    assert adapter.pad_scheduler_args(0.5, args) is args
    assert adapter.unpad_scheduler_args(0.5, args) is args


def seeded(seed):
    return torch.Generator().manual_seed(seed)


# How a call gives its seed, and the noise each way must give for a (2, 3)
# latent: the generator's stream; one generator per batch entry; the global one.
SEEDINGS = {
    "generator": (lambda: {"generator": seeded(5)}, lambda: torch.randn(2, 3, generator=seeded(5), dtype=torch.float64)),
    "list": (lambda: {"generator": [seeded(5), seeded(6)]},
             lambda: torch.cat([torch.randn(1, 3, generator=seeded(s), dtype=torch.float64) for s in (5, 6)])),
    "global": (lambda: torch.manual_seed(5) and {}, lambda: torch.manual_seed(5) and torch.randn(2, 3, dtype=torch.float64)),
}


@pytest.mark.parametrize("seeding", list(SEEDINGS))
def test_generate_noise_follows_the_calls_generator(adapter, seeding):
    call_kwargs, expected = SEEDINGS[seeding]
    latent = torch.zeros(2, 3, dtype=torch.float64)
    adapter.reset(height=8, **call_kwargs())
    first = adapter.generate_noise(latent, 0.5)
    assert first.dtype == torch.float64 and first.shape == latent.shape
    assert torch.equal(first, expected())
    # The stream goes on: the next change of stage gets new noise.
    assert not torch.equal(adapter.generate_noise(latent, 1.0), first)


def test_timesteps_follow_captured_scheduler(adapter):
    captured = adapter.scheduler
    captured.set_timesteps(3)
    adapter.pipe.scheduler = Scheduler()
    assert torch.equal(adapter.timesteps, torch.arange(3, dtype=torch.float32))
