"""The Flux resampling adapter on a tiny Flux pipeline: sizes, shift, ids,
backbone keywords, resizing and the scheduler reset."""

import types

import pytest
import torch

from velta_zil.algorithms.global_utils.resampling.geometry_base.flux import FluxHelper

MODES = ["bilinear", "bicubic", "area", "nearest"]


@pytest.fixture
def pipe():
    from tiny_models import make_tiny_flux_pipeline

    return make_tiny_flux_pipeline(text_encoders=False)


@pytest.fixture
def adapter(pipe):
    a = FluxHelper(pipe, "bilinear", MODES)
    a.reset(height=1024, width=1024, num_inference_steps=4)
    return a


def test_construction(pipe):
    a = FluxHelper(pipe, "area", MODES)
    assert (a.spatial_scaling_factor, a.temporal_scaling_factor) == (16.0, 4.0)
    assert a.scheduler is pipe.scheduler and a.valid_sampling_modes == MODES
    with pytest.raises(AttributeError):
        FluxHelper(types.SimpleNamespace(scheduler=pipe.scheduler), "area", MODES)
    with pytest.raises(ValueError, match="Invalid sampling mode: trilinear"):
        FluxHelper(pipe, "trilinear", MODES)


@pytest.mark.parametrize(
    "h, s, pixels, cells",
    [(1024, 1.0, 1024, 64), (1024, 0.5, 512, 32), (1024, 0.6, 608, 38), (1024, 0.3, 304, 19), (1000, 0.5, 496, 31)],
)
def test_stage_sizes_floor_to_whole_tokens(adapter, h, s, pixels, cells):
    adapter.reset(height=h, width=1024)
    assert adapter._get_image_shape(s) == (pixels, int(1024 * s) // 16 * 16)
    assert adapter._get_latent_shape(s) == (cells, int(1024 * s) // 16)
    assert all(type(v) is int for v in adapter._get_latent_shape(s))


@pytest.mark.parametrize("seq_len, mu", [(256, 0.5), (1024, 0.63), (4096, 1.15), (16, 0.459375), (8192, 1.8433333333333333)])
def test_shift_defaults(adapter, seq_len, mu):
    adapter.scheduler = types.SimpleNamespace(config={})
    assert adapter._calculate_shift(seq_len) == pytest.approx(mu)


def test_shift_reads_the_scheduler_config(adapter):
    adapter.scheduler = types.SimpleNamespace(config={"base_shift": 0.0, "max_shift": 1.0, "max_image_seq_len": 512})
    assert adapter._calculate_shift(384) == pytest.approx(0.5)
    adapter.scheduler = types.SimpleNamespace(config={"base_image_seq_len": 4096})
    with pytest.raises(ZeroDivisionError):
        adapter._calculate_shift(100)


def test_image_ids():
    ids = FluxHelper._make_image_ids(2, 3, device="cpu")
    assert ids.dtype == torch.bfloat16 and ids.shape == (6, 3)
    assert ids.tolist() == [[1, 0, 0], [1, 0, 1], [1, 0, 2], [1, 1, 0], [1, 1, 1], [1, 1, 2]]
    assert not FluxHelper._make_image_ids(2, 3, bs=0, device="cpu")[:, 0].any()
    assert torch.equal(FluxHelper._make_image_ids(2.9, 3, device="cpu"), ids)
    with pytest.raises(TypeError):
        FluxHelper._make_image_ids("2", 3, device="cpu")


def test_overwrite_kwargs(adapter, pipe):
    adapter.reset(height=64, width=32, num_inference_steps=4)
    pipe.scheduler.set_timesteps(4, mu=0.5)
    adapter.latent = torch.zeros(1, 4, 64)
    passed = torch.ones(2, 8, 64, dtype=torch.bfloat16)
    kwargs = {"hidden_states": passed, "timestep": torch.zeros(2), "txt_ids": "kept"}
    out = adapter.overwrite_kwargs(0, 1.0, kwargs)
    assert out is kwargs and out["hidden_states"] is adapter.latent and out["txt_ids"] == "kept"
    assert out["img_ids"].shape == (8, 3)  # 4 x 2 tokens at full size
    expected = pipe.scheduler.timesteps[0].expand(2).to(torch.bfloat16) / 1000
    assert out["timestep"].dtype == torch.bfloat16 and torch.equal(out["timestep"], expected)
    later = adapter.overwrite_kwargs(3, 0.5, {"hidden_states": passed})
    assert later["hidden_states"] is passed and later["img_ids"].shape == (2, 3)
    with pytest.raises(KeyError):
        adapter.overwrite_kwargs(1, 1.0, {})
    with pytest.raises(TypeError):
        adapter.overwrite_kwargs(1, 1.0, type("D", (dict,), {})(hidden_states=passed))


def test_start_latent_follows_the_batch(adapter, pipe):
    adapter.reset(height=64, width=64)
    kwargs = {"encoder_hidden_states": torch.zeros(2, 8, 32), "hidden_states": torch.zeros(2, 16, 64)}
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), kwargs)
    assert adapter.latent.shape == (2, 4, 64)
    first = adapter.latent
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), kwargs)
    assert torch.equal(adapter.latent, first)


def test_scale_unpacks_resizes_and_packs(adapter):
    latent = torch.randn(1, 32 * 32, 64)
    out = adapter.scale(latent, 0.5, 1.0)
    assert out.shape == (1, 64 * 64, 64)
    # a resize to the same size and back is the identity for bilinear
    same = adapter.scale(latent, 0.5, 0.5)
    torch.testing.assert_close(same, latent)


def test_scheduler_reset(adapter, pipe, monkeypatch):
    calls = []
    monkeypatch.setattr(pipe.scheduler, "set_timesteps", lambda *a, **kw: calls.append((a, kw)))
    adapter.change_scheduler_timesteps(0.5)
    ((args, kw),) = calls
    assert args == (4,) and kw["sigmas"].tolist() == [1.0, 0.75, 0.5, 0.25]
    assert kw["mu"] == pytest.approx(0.63) and kw["device"] == pipe._execution_device


def test_scheduler_of_another_kind_is_left_alone(adapter):
    class Other:
        timesteps = torch.arange(3)

        def set_timesteps(self, *a, **kw):
            raise AssertionError("must not be called")

    adapter.scheduler = Other()
    adapter.change_scheduler_timesteps(0.5)
    assert torch.equal(adapter.timesteps, torch.arange(3))
