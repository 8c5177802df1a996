"""Per-family denoiser predictions on a training batch."""

import importlib
from types import SimpleNamespace

import pytest
import torch

import tiny_models


@pytest.fixture(scope="module")
def bp():
    return importlib.import_module("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.batch_predictors")


class Spy:
    """A denoiser stand-in that records its calls and returns a tuple holding `result`."""

    def __init__(self, result):
        self.calls = []
        self.result = result
        self.config = SimpleNamespace(guidance_embeds=False)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return (self.result, "ignored")


def test_dispatch_order_and_unknown_pipeline(bp, monkeypatch):
    for check in ("is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"):
        monkeypatch.setattr(bp, check, lambda pipeline: True)
    assert bp.get_batch_predictors_fn(object()) is bp._batch_predictors_stable_diffusion
    monkeypatch.setattr(bp, "is_sd_pipeline", lambda pipeline: False)
    assert bp.get_batch_predictors_fn(object()) is bp._batch_predictors_stable_diffusion_xl
    monkeypatch.undo()

    class Strange:
        pass

    with pytest.raises(ValueError, match="^Unknown pipeline: Strange$"):
        bp.get_batch_predictors_fn(Strange())


def test_stable_diffusion_matches_the_unet(bp):
    pipe = tiny_models.make_tiny_sd_pipeline()
    assert bp.get_batch_predictors_fn(pipe) is bp._batch_predictors_stable_diffusion
    g = torch.Generator().manual_seed(0)
    latents, embeds, t = torch.randn(2, 4, 8, 8, generator=g), torch.randn(2, 77, 32, generator=g), torch.tensor([10, 500])
    with torch.no_grad():
        got = bp._batch_predictors_stable_diffusion(pipe, latents, (embeds, None), t)
        want = pipe.unet(latents, t, encoder_hidden_states=embeds).sample
    assert torch.equal(got, want)
    with pytest.raises(ValueError, match="too many values to unpack"):
        bp._batch_predictors_stable_diffusion(pipe, latents, (embeds, None, None), t)


@pytest.mark.parametrize("guidance_embeds", [True, False])
def test_flux_packs_calls_and_unpacks(bp, guidance_embeds):
    pipe = tiny_models.make_tiny_flux_pipeline(text_encoders=False, guidance_embeds=guidance_embeds)
    assert bp.get_batch_predictors_fn(pipe) is bp._batch_predictors_flux
    seen = {}
    unpack = pipe._unpack_latents
    pipe._unpack_latents = lambda packed, **kw: seen.setdefault("unpack", kw) and unpack(packed, **kw)
    forward = pipe.transformer.forward

    def spy_forward(*args, **kwargs):
        seen["transformer"] = (args, kwargs)
        return forward(*args, **kwargs)

    pipe.transformer.forward = spy_forward
    g = torch.Generator().manual_seed(0)
    latents = torch.randn(2, 16, 4, 6, generator=g)
    embeds, pooled = torch.randn(2, 8, 32, generator=g), torch.randn(2, 32, generator=g)
    txt_ids = torch.zeros(8, 3)
    with torch.no_grad():
        out = bp._batch_predictors_flux(pipe, latents, (embeds, pooled, txt_ids), torch.tensor([500.0, 250.0]))
    assert out.shape == latents.shape
    args, kwargs = seen["transformer"]
    assert args == () and kwargs["return_dict"] is False
    assert kwargs["hidden_states"].shape == (2, 6, 64)  # 2x2 patches of 16 channels
    assert kwargs["timestep"].tolist() == [0.5, 0.25]
    assert kwargs["img_ids"].shape == (6, 3) and kwargs["txt_ids"] is txt_ids
    if guidance_embeds:
        assert kwargs["guidance"].tolist() == [3.5, 3.5]
    else:
        assert kwargs["guidance"] is None
    assert seen["unpack"] == {"height": 32, "width": 48, "vae_scale_factor": 8}
    assert all(type(v) is int for v in seen["unpack"].values())


def test_flux_scale_factor_at_full_size(bp, monkeypatch):
    monkeypatch.setattr(bp, "is_flux_pipeline", lambda pipeline: True)
    unpacked = {}
    pipe = SimpleNamespace(
        transformer=Spy(torch.zeros(1)),
        vae=SimpleNamespace(config=SimpleNamespace(block_out_channels=[1, 2, 3, 4])),
        _prepare_latent_image_ids=lambda *args: args,
        _pack_latents=lambda latents, **kw: "packed",
        _unpack_latents=lambda packed, **kw: unpacked.update(kw) or "out",
    )
    latents = torch.zeros(1, 16, 128, 128)
    assert bp.get_batch_predictors_fn(pipe)(pipe, latents, ("e", "p", "t"), torch.tensor([1000])) == "out"
    assert unpacked == {"height": 1024, "width": 1024, "vae_scale_factor": 8}
    assert pipe.transformer.calls[0][1]["img_ids"][:3] == (1, 64, 64)


def test_sdxl_time_ids(bp, monkeypatch):
    monkeypatch.setattr(bp, "is_sd_pipeline", lambda pipeline: False)
    monkeypatch.setattr(bp, "is_sdxl_pipeline", lambda pipeline: True)
    asked = {}
    pipe = SimpleNamespace(
        unet=Spy(torch.ones(4)),
        vae_scale_factor=8,
        text_encoder_2=SimpleNamespace(config=SimpleNamespace(projection_dim=1280)),
        _get_add_time_ids=lambda **kw: asked.update(kw) or torch.tensor([[64.0, 80.0, 0.0, 0.0, 64.0, 80.0]]),
    )
    latents, embeds, pooled = torch.zeros(4, 4, 8, 10), torch.zeros(4, 7, 16, dtype=torch.float16), torch.zeros(4, 32)
    timesteps = torch.tensor([1, 2, 3, 4])
    out = bp.get_batch_predictors_fn(pipe)(pipe, latents, (embeds, None, pooled, None), timesteps)
    assert torch.equal(out, torch.ones(4))
    assert asked == {"original_size": (64, 80), "crops_coords_top_left": (0, 0), "target_size": (64, 80),
                     "dtype": torch.float16, "text_encoder_projection_dim": 1280}
    (args, kwargs), = pipe.unet.calls
    assert args[0] is latents and args[1] is timesteps and kwargs["return_dict"] is False
    assert kwargs["encoder_hidden_states"] is embeds
    assert kwargs["added_cond_kwargs"]["text_embeds"] is pooled
    assert kwargs["added_cond_kwargs"]["time_ids"].shape == (4, 6)


def test_sana_passes_mask_and_no_return_dict(bp, monkeypatch):
    for check, value in (("is_sd_pipeline", False), ("is_sdxl_pipeline", False), ("is_sana_pipeline", True)):
        monkeypatch.setattr(bp, check, lambda pipeline, value=value: value)
    pipe = SimpleNamespace(transformer=Spy("pred"))
    latents = torch.zeros(1, 4, 2, 2)
    assert bp.get_batch_predictors_fn(pipe)(pipe, latents, ("emb", "mask", None, None), "t") == "pred"
    (args, kwargs), = pipe.transformer.calls
    assert args == (latents,) and kwargs == {"encoder_hidden_states": "emb", "encoder_attention_mask": "mask",
                                             "timestep": "t"}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        bp._batch_predictors_sana(pipe, latents, ("emb", "mask"), "t")
