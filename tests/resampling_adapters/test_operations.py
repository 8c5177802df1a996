"""Adapter operations called directly on real tiny pipelines: the start latent,
the backbone keywords, the scheduler reset per stage, and the family's own
hooks (Kontext's reference tokens, Wan image-to-video's padding)."""

import pytest
import tiny_pipelines
import torch

ALL = ["kontext", "qwen", "hidream", "wan", "wan_i2v", "hunyuan"]


class Calls:
    """Records the calls of a scheduler method, then runs it."""

    def __init__(self, owner, name):
        self.calls = []
        original = getattr(owner, name)

        def record(*args, **kwargs):
            self.calls.append((args, kwargs))
            return original(*args, **kwargs)

        setattr(owner, name, record)


def started(family_pipe, adapter_for, first_backbone_kwargs, family, steps=4, size=64, **call_extra):
    """An adapter reset for a call, with that call's first backbone keywords."""
    pipe, call, _ = family_pipe(family)
    call_kwargs = call(steps, size, size, **call_extra)
    kwargs = first_backbone_kwargs(pipe, call_kwargs)
    adapter = adapter_for(pipe)
    adapter.reset(**call_kwargs)
    return pipe, adapter, kwargs


# ---------------------------------------------------------------- scheduler reset


@pytest.mark.parametrize("family", ["wan", "wan_i2v", "hunyuan"])
def test_video_shift_switch(family_pipe, adapter_for, family):
    pipe, call, _ = family_pipe(family)
    adapter = adapter_for(pipe)
    adapter.reset(**call(4, 64, 64))
    assert adapter.shift == 7.0
    shifts = Calls(pipe.scheduler, "set_shift")
    tables = Calls(pipe.scheduler, "set_timesteps")
    adapter.change_scheduler_timesteps(0.999)
    adapter.change_scheduler_timesteps(1)
    assert [args for args, _ in shifts.calls] == [(7.0,), (9.0,)]
    assert tables.calls == [((4,), {"device": pipe._execution_device})] * 2
    assert len(adapter.timesteps) == 4


@pytest.mark.parametrize("family", ["qwen", "kontext", "hidream"])
def test_flow_matching_reset_passes_sigmas_and_shift(family_pipe, adapter_for, family):
    pipe, call, _ = family_pipe(family)
    adapter = adapter_for(pipe)
    adapter.reset(**call(4, 64, 64))
    tables = Calls(pipe.scheduler, "set_timesteps")
    adapter.change_scheduler_timesteps(0.5)
    (args, kwargs), = tables.calls
    assert args == (4,) and kwargs["device"] == pipe._execution_device
    assert kwargs["sigmas"].tolist() == [1.0, 0.75, 0.5, 0.25]
    rows, cols = adapter._get_latent_shape(0.5)
    assert kwargs["mu"] == adapter._calculate_shift(rows * cols)


@pytest.mark.parametrize("family", ["qwen", "kontext", "hidream"])
def test_other_schedulers(family_pipe, adapter_for, family):
    from diffusers import UniPCMultistepScheduler

    pipe, call, _ = family_pipe(family)
    pipe.scheduler = UniPCMultistepScheduler()
    adapter = adapter_for(pipe)
    adapter.reset(**call(4, 64, 64))
    tables = Calls(pipe.scheduler, "set_timesteps")
    adapter.change_scheduler_timesteps(0.5)
    # HiDream resets UniPC by step count alone; the packed families leave
    # any scheduler but flow-matching Euler untouched.
    assert tables.calls == ([((4,), {"device": pipe._execution_device})] if family == "hidream" else [])


# ---------------------------------------------------------------- start latent and keywords

# family -> (timestep keyword, divisor of the scheduler's timestep)
TIMESTEP = {"kontext": ("timestep", 1000), "qwen": ("timestep", 1000), "hidream": ("timesteps", 1),
            "wan": ("timestep", 1), "wan_i2v": ("timestep", 1), "hunyuan": ("timestep", 1)}


@pytest.mark.parametrize("family", ALL)
def test_step_zero_gets_the_start_latent_later_steps_keep_the_pipelines(family_pipe, adapter_for,
                                                                        first_backbone_kwargs, family):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, family)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), dict(kwargs))
    adapter.change_scheduler_timesteps(0.5)
    key, divisor = TIMESTEP[family]

    step0 = dict(kwargs)
    out = adapter.overwrite_kwargs(0, 0.5, step0)
    assert out is step0
    assert out["hidden_states"] is not kwargs["hidden_states"]
    assert torch.equal(out[key], (adapter.timesteps[0] / divisor).expand(out[key].shape[0]).to(out[key].dtype))
    first = out["hidden_states"]

    # A later step at the same stage: the backbone input the pipeline builds
    # from the stage's latent (for Kontext and Wan image-to-video, as it would
    # hold it after a reduced step 0).
    later = dict(kwargs, hidden_states=first.clone())
    out = adapter.overwrite_kwargs(3, 0.5, later)
    if family not in ("kontext", "wan_i2v"):
        assert out["hidden_states"] is later["hidden_states"]
    assert out["hidden_states"].shape == first.shape
    assert torch.equal(out[key], (adapter.timesteps[3] / divisor).expand(out[key].shape[0]).to(out[key].dtype))


@pytest.mark.parametrize("family", ALL)
def test_overwrite_kwargs_argument_types(family_pipe, adapter_for, first_backbone_kwargs, family):
    class Mapping(dict):
        pass

    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, family)
    adapter.generate_first_latent(0.5, None, dict(kwargs))
    adapter.change_scheduler_timesteps(0.5)
    for bad in (Mapping(kwargs), list(kwargs.items())):
        with pytest.raises(TypeError):
            adapter.overwrite_kwargs(0, 0.5, bad)
    with pytest.raises(TypeError):
        adapter.overwrite_kwargs("0", 0.5, dict(kwargs))
    # 0.0 is step 0: the start latent.
    first = adapter.overwrite_kwargs(0.0, 0.5, dict(kwargs))["hidden_states"]
    assert first.shape == adapter.overwrite_kwargs(0, 0.5, dict(kwargs))["hidden_states"].shape


@pytest.mark.parametrize("family, extra, batch", [
    ("kontext", {}, 2), ("qwen", {}, 2), ("hidream", {"guidance": True}, 2), ("hidream", {"guidance": False}, 2),
    ("wan", {}, 2), ("wan_i2v", {}, 2), ("hunyuan", {}, 2),
])
def test_start_latent_has_one_entry_per_image_of_the_call(family_pipe, adapter_for, first_backbone_kwargs,
                                                          family, extra, batch):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, family, batch=batch, **extra)
    adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent.shape[0] == batch
    adapter.change_scheduler_timesteps(0.5)
    out = adapter.overwrite_kwargs(0, 0.5, dict(kwargs))
    # The backbone gets a batch as large as the pipeline's own (doubled under
    # HiDream's guidance), and a timestep per entry.
    assert out["hidden_states"].shape[0] == kwargs["hidden_states"].shape[0]
    key = TIMESTEP[family][0]
    assert out[key].shape == (kwargs["hidden_states"].shape[0],)


def test_hidream_guidance_batch(family_pipe, adapter_for, first_backbone_kwargs):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "hidream", guidance=True)
    adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent.shape == (1, 4, 4, 4)
    assert torch.equal(adapter.latent_model_input, torch.cat([adapter.latent, adapter.latent]))
    adapter.reset(height=64, width=64, num_inference_steps=4)
    assert adapter.latent is None and adapter.latent_model_input is None

    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "hidream", guidance=False)
    adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent_model_input is adapter.latent
    with pytest.raises(KeyError):
        adapter.generate_first_latent(0.5, None, {k: v for k, v in kwargs.items() if k != "pooled_embeds"})


def test_hunyuan_start_latent_dtype_and_missing_latent(family_pipe, adapter_for, first_backbone_kwargs):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "hunyuan")
    with pytest.raises(KeyError):
        adapter.generate_first_latent(0.5, None, {k: v for k, v in kwargs.items() if k != "hidden_states"})
    assert adapter.latent is None
    adapter.generate_first_latent(0.5, None, dict(kwargs, hidden_states=kwargs["hidden_states"].double()))
    assert adapter.latent.dtype == torch.float64 and adapter.latent.shape == (1, 4, 2, 4, 4)


def test_wan_without_timesteps_keeps_the_pipelines_timestep(family_pipe, adapter_for, first_backbone_kwargs):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "wan")
    adapter.generate_first_latent(0.5, None, kwargs)
    pipe.scheduler.timesteps = None
    out = adapter.overwrite_kwargs(0, 0.5, dict(kwargs))
    assert out["timestep"] is kwargs["timestep"]
    assert out["hidden_states"].dtype == pipe.transformer.dtype and out["hidden_states"].shape == (1, 16, 2, 4, 4)


@pytest.mark.parametrize("family, before, after", [
    ("qwen", (1, 4, 64), (1, 16, 64)),
    ("hidream", (1, 4, 4, 4), (1, 4, 8, 8)),
    ("wan", (1, 16, 2, 4, 4), (1, 16, 2, 8, 8)),
    ("hunyuan", (1, 4, 2, 4, 4), (1, 4, 2, 8, 8)),
])
def test_scale_resizes_to_the_next_stage(family_pipe, adapter_for, family, before, after):
    pipe, call, _ = family_pipe(family)
    adapter = adapter_for(pipe)
    adapter.reset(**call(4, 64, 64))
    latent = torch.randn(before)
    grown = adapter.scale(latent, 0.5, 1.0)
    assert grown.shape == after
    if family != "qwen":
        # Unpacked latents carry their own size: only the next factor counts.
        assert torch.equal(adapter.scale(latent, 0.25, 1.0), grown)
    assert adapter.scale(grown, 1.0, 0.5).shape == before


# ---------------------------------------------------------------- Wan image to video


def test_wan_i2v_reset_takes_the_image(family_pipe, adapter_for):
    pipe, call, _ = family_pipe("wan_i2v")
    adapter = adapter_for(pipe)
    first, second = object(), object()
    adapter.reset(first, image=second, height=64)
    assert adapter.image is first
    adapter.reset(image=second)
    assert adapter.image is second
    with pytest.raises(ValueError, match="^No image provided$"):
        adapter.reset(height=32)
    assert adapter.h == 32


def test_wan_i2v_crops_and_pads_the_scheduler_tensors(family_pipe, adapter_for):
    pipe, call, _ = family_pipe("wan_i2v")
    adapter = adapter_for(pipe)
    adapter.reset(**call(4, 64, 64, num_frames=5))
    full = torch.randn(1, 16, 2, 8, 8)
    t = torch.tensor(500.0)
    pred, t_out, latent = adapter.unpad_scheduler_args(0.5, (full, t, full.double()))
    assert t_out is t and pred.shape == latent.shape == (1, 16, 2, 4, 4)
    assert torch.equal(pred, full[:, :, :, :4, :4])

    padded_pred, t_out, padded = adapter.pad_scheduler_args(0.5, (pred, t, latent))
    assert t_out is t and padded_pred.shape == padded.shape == (1, 16, 2, 8, 8)
    assert padded.dtype == torch.float64 and padded_pred.dtype == torch.float32
    assert torch.equal(padded_pred[:, :, :, :4, :4], pred) and padded_pred[:, :, :, 4:].abs().sum() == 0
    assert padded_pred[:, :, :, :, 4:].abs().sum() == 0

    same = adapter.pad_scheduler_args(1.0, (full, t, full))
    assert torch.equal(same[0], full) and same[0] is not full


@pytest.mark.parametrize("mode, align", [("area", None), ("trilinear", False)])
def test_wan_i2v_resize_sets_align_corners_only_for_linear_modes(family_pipe, adapter_for, monkeypatch, mode, align):
    from velta_zil.algorithms.global_utils.resampling.geometry_base import still_animator

    seen = []
    monkeypatch.setattr(still_animator, "interpolate", lambda latent, **kw: seen.append(kw) or latent)
    pipe, call, _ = family_pipe("wan_i2v")
    adapter = adapter_for(pipe, mode)
    adapter.reset(**call(4, 64, 64, num_frames=5))
    adapter.scale(torch.zeros(1, 16, 2, 4, 4), 0.5, 1.0)
    assert seen[0].get("align_corners", None) is align and seen[0]["size"] == (2, 8, 8)
    assert ("align_corners" in seen[0]) == (align is not None)


def test_wan_i2v_noise_follows_the_calls_generator_and_rebuilds_the_condition(family_pipe, adapter_for,
                                                                               first_backbone_kwargs):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "wan_i2v", num_frames=5)
    # A generator untouched by the pipeline's own draws, as the call's.
    adapter.generator = torch.Generator().manual_seed(3)
    adapter.generate_first_latent(0.5, adapter.generator, kwargs)
    start, condition = adapter.latent, adapter.condition
    assert start.shape == (1, 16, 2, 4, 4) and condition.shape == (1, 20, 2, 4, 4)

    grown = torch.randn(1, 16, 2, 8, 8, dtype=torch.float64)
    noise = adapter.generate_noise(grown, 1.0)
    assert noise.dtype == torch.float32 and noise.shape == (1, 16, 2, 8, 8)
    assert adapter.condition.shape == (1, 20, 2, 8, 8) and adapter.latent is start
    # The call's stream, continued after the start latent.
    stream = torch.Generator().manual_seed(3)
    torch.randn(start.shape, generator=stream)
    assert torch.equal(noise, torch.randn(noise.shape, generator=stream))

    # From step 1 the pipeline's own full-size input is cut to the stage.
    adapter.condition = condition
    later = adapter.overwrite_kwargs(1, 0.5, dict(kwargs, hidden_states=torch.randn(1, 36, 2, 8, 8)))
    assert later["hidden_states"].shape == (1, 36, 2, 4, 4)


# ---------------------------------------------------------------- Flux Kontext


def test_kontext_editing_sequence(family_pipe, adapter_for, first_backbone_kwargs):
    # A 64x64 target edited from a 32x32 reference: 4x4 and 2x2 token grids.
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "kontext")
    assert kwargs["hidden_states"].shape == (1, 16 + 4, 64)
    adapter.generate_first_latent(0.5, None, kwargs)
    assert (adapter.h, adapter.w, adapter.image_h, adapter.image_w) == (64, 64, 32, 32)
    assert torch.equal(adapter.image_latent, kwargs["hidden_states"][:, 16:])
    assert (adapter.image_latent_h, adapter.image_latent_w) == (1, 1)
    assert adapter.latent.shape == (1, 4, 64) and adapter.latent_model_input.shape == (1, 5, 64)
    adapter.change_scheduler_timesteps(0.5)

    out = adapter.overwrite_kwargs(0, 0.5, dict(kwargs))
    assert out["hidden_states"] is adapter.latent_model_input
    ids = out["img_ids"]
    assert ids.shape == (5, 3) and ids[:4, 0].tolist() == [0] * 4 and ids[4].tolist() == [1, 0, 0]
    assert ids[:4, 1:].tolist() == [[0, 0], [0, 1], [1, 0], [1, 1]]

    # Step 1: the pipeline appends its full-size reference; the adapter puts
    # the stage's reference back in its place.
    generated = torch.randn(1, 4, 64)
    out = adapter.overwrite_kwargs(1, 0.5, dict(kwargs, hidden_states=torch.cat([generated, adapter.image_latent], 1)))
    assert torch.equal(out["hidden_states"], torch.cat([generated, adapter.scaled_image_latent], 1))
    assert torch.equal(adapter.latent, generated)

    grown = adapter.scale(generated, 0.5, 1.0)
    assert grown.shape == (1, 16, 64) and adapter.scaled_image_latent is adapter.image_latent
    assert (adapter.image_latent_h, adapter.image_latent_w) == (2, 2)
    out = adapter.overwrite_kwargs(2, 1.0, dict(kwargs, hidden_states=torch.cat([grown, adapter.image_latent], 1)))
    assert out["hidden_states"].shape == (1, 20, 64) and out["img_ids"][16:, 0].tolist() == [1] * 4

    noise_pred = torch.randn(1, 5, 64)
    assert torch.equal(adapter.extract_noise_pred(noise_pred, adapter.latent_model_input[:, :4], 0.5),
                       noise_pred[:, :4])


def test_kontext_reference_is_resized_from_its_full_resolution(family_pipe, adapter_for, first_backbone_kwargs,
                                                               monkeypatch):
    from velta_zil.algorithms.global_utils.resampling.geometry_base import edit_geometry

    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "kontext", size=128,
                                    image=tiny_pipelines._image(64))
    adapter.generate_first_latent(0.25, None, kwargs)
    assert (adapter.image_latent_h, adapter.image_latent_w) == (1, 1)
    sizes = []
    real = edit_geometry.interpolate
    monkeypatch.setattr(edit_geometry, "interpolate", lambda grid, **kw: sizes.append(grid.shape[-2:]) or real(grid, **kw))
    adapter.scale(torch.randn(1, 4, 64), 0.25, 0.5)
    # The reference grid 8x8 cells (the 64-pixel reference) shrinks to 4x4,
    # not grown from the 2x2 of the first stage.
    assert sizes[0] == (8, 8) and adapter.scaled_image_latent.shape == (1, 4, 64)


def test_kontext_text_to_image(family_pipe, adapter_for, first_backbone_kwargs):
    pipe, adapter, kwargs = started(family_pipe, adapter_for, first_backbone_kwargs, "kontext", image=False)
    assert adapter.text_to_image
    adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent_model_input is adapter.latent and adapter.image_latent is None
    adapter.change_scheduler_timesteps(0.5)
    out = adapter.overwrite_kwargs(1, 0.5, dict(kwargs, hidden_states=torch.randn(1, 4, 64)))
    assert out["hidden_states"].shape == (1, 4, 64) and out["img_ids"][:, 0].tolist() == [0] * 4
    adapter.scale(out["hidden_states"], 0.5, 1.0)
    assert adapter.scaled_image_latent is None and adapter.image_latent_h is None


def test_kontext_image_ids():
    from velta_zil.algorithms.global_utils.resampling.geometry_base.edit_geometry import FluxKontextHelper

    ids = FluxKontextHelper._make_image_ids(2, 3, device="cpu")
    assert ids.dtype == torch.bfloat16
    assert ids.tolist() == [[1, 0, 0], [1, 0, 1], [1, 0, 2], [1, 1, 0], [1, 1, 1], [1, 1, 2]]
    assert torch.equal(FluxKontextHelper._make_image_ids(2.9, 3, device="cpu"), ids)
    assert FluxKontextHelper._make_image_ids(2, 3, 0, "cpu")[:, 0].tolist() == [0] * 6
    with pytest.raises(TypeError):
        FluxKontextHelper._make_image_ids("2", 3, device="cpu")


def test_kontext_reference_by_position_or_keyword(family_pipe, adapter_for):
    pipe, call, _ = family_pipe("kontext")
    adapter = adapter_for(pipe)
    first, second = object(), object()
    adapter.reset(first, image=second)
    assert adapter.image is first and not adapter.text_to_image
    adapter.reset(image=second)
    assert adapter.image is second
    adapter.reset(None, image=second)
    assert adapter.text_to_image


def test_kontext_edit_with_a_positional_reference_keeps_it(family_pipe):
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    pipe, call, _ = family_pipe("kontext")
    image = call(4, 64, 64)["image"]
    reference = pipe(image, **call(4, 64, 64, image=False)).images

    pipe, call, _ = family_pipe("kontext")
    seen = []
    pipe.transformer.x_embedder.register_forward_pre_hook(lambda m, args: seen.append(args[0].shape[1]))
    cfg = KlastConfig()
    cfg["resampler"] = "coarse_first"
    model = klast(pipe, cfg)
    out = model(image, **call(4, 64, 64, image=False)).images
    assert out.shape == reference.shape
    # 4 + 1 tokens at half size, then 16 generated and 4 reference tokens.
    assert seen == [5, 20, 20, 20]
