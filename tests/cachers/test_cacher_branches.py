"""A cacher serves a backbone call only what a call like it computed: SD3's
skip-layer call beside the guided one, guidance switched on mid-call, and
diffusers' dynamic classifier-free guidance callback, which halves the batch
mid-call. Each runs call after call alike and errs as the same klast does on
the call without that change, against the plain pipeline."""

import pytest
import torch

import tiny_models

STEPS = 10


def _relative_error(out, ref):
    return ((out - ref).norm() / ref.norm()).item()


def _klast(pipe, cacher, mode=None):
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    config = KlastConfig()
    config["cacher"] = cacher
    if mode is not None:
        config[f"{cacher}_cache_mode"] = mode
    if cacher == "adaptive":
        config["adaptive_threshold"] = 0.2
    return klast(pipe, config)


class Runs:
    """Counts the runs of one module of the backbone (served calls skip it)."""

    def __init__(self, module):
        self.count = 0
        self._hook = module.register_forward_pre_hook(lambda *_: setattr(self, "count", self.count + 1))

    def take(self):
        count, self.count = self.count, 0
        return count


def _close_to_unchanged(changed, unchanged):
    # The served steps' own error, with some room for the extra branch.
    assert changed <= 1.5 * unchanged + 0.01, (changed, unchanged)


# ---------------------------------------------------------------- SD3


def make_tiny_sd3_pipeline():
    """StableDiffusion3Pipeline with a three-block transformer, called with embeddings (no text encoders)."""
    from diffusers import FlowMatchEulerDiscreteScheduler, SD3Transformer2DModel, StableDiffusion3Pipeline

    with tiny_models._seeded(0):
        transformer = SD3Transformer2DModel(
            sample_size=4, patch_size=1, in_channels=4, out_channels=4, num_layers=3, attention_head_dim=8,
            num_attention_heads=2, joint_attention_dim=32, caption_projection_dim=16, pooled_projection_dim=64,
        ).eval()
        vae = tiny_models._tiny_vae(4, scaling_factor=1.5035, shift_factor=0.0609)
    pipe = StableDiffusion3Pipeline(
        transformer=transformer, scheduler=FlowMatchEulerDiscreteScheduler(), vae=vae, text_encoder=None,
        tokenizer=None, text_encoder_2=None, tokenizer_2=None, text_encoder_3=None, tokenizer_3=None,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def _sd3_embeddings(batch):
    g = torch.Generator().manual_seed(1)
    return {
        "prompt_embeds": torch.randn(batch, 8, 32, generator=g),
        "negative_prompt_embeds": torch.randn(batch, 8, 32, generator=g),
        "pooled_prompt_embeds": torch.randn(batch, 64, generator=g),
        "negative_pooled_prompt_embeds": torch.randn(batch, 64, generator=g),
    }


def sd3_call(batch=1, steps=STEPS, guidance_scale=5.0, **extra):
    return {"num_inference_steps": steps, "height": 32, "width": 32, "output_type": "latent",
            "guidance_scale": guidance_scale, "generator": torch.Generator().manual_seed(0),
            **_sd3_embeddings(batch), **extra}


@pytest.mark.parametrize("cacher, mode", [("periodic", None), ("auto", None), ("adaptive", None), ("periodic", "taylor"),
                                          ("periodic", "ab"), ("auto", "bdf"), ("periodic", "midpoint")])
@pytest.mark.parametrize("window", [{}, {"skip_layer_guidance_stop": 0.5}], ids=["default_window", "stop_at_half"])
@pytest.mark.parametrize("batch", [1, 2])
def test_sd3_skip_layer_guidance_serves_each_call_its_own_branch(cacher, mode, window, batch):
    skip = {"skip_guidance_layers": [1], **window}
    pipe = make_tiny_sd3_pipeline()
    runs = Runs(pipe.transformer.transformer_blocks[0])
    reference = pipe(**sd3_call(batch, **skip)).images
    plain_work = runs.take()
    reference_unchanged = pipe(**sd3_call(batch)).images
    model = _klast(pipe, cacher, mode)
    runs.take()

    first = model(**sd3_call(batch, **skip)).images
    work = runs.take()
    second = model(**sd3_call(batch, **skip)).images
    assert torch.equal(first, second)
    assert runs.take() == work < plain_work  # served steps skip both branches, adaptive's too
    unchanged = model(**sd3_call(batch)).images
    _close_to_unchanged(_relative_error(first, reference), _relative_error(unchanged, reference_unchanged))


@pytest.mark.parametrize("cacher", ["periodic", "auto"])
def test_sd3_guidance_switched_on_mid_call(cacher):
    on_from = 3

    def guidance_on(pipe, i, t, kwargs):
        if i == on_from - 1:
            pipe._guidance_scale = 5.0
            embeddings = _sd3_embeddings(1)
            kwargs["prompt_embeds"] = torch.cat([embeddings["negative_prompt_embeds"], kwargs["prompt_embeds"]])
            kwargs["pooled_prompt_embeds"] = torch.cat(
                [embeddings["negative_pooled_prompt_embeds"], kwargs["pooled_prompt_embeds"]])
        return kwargs

    def call(**extra):
        return sd3_call(1, guidance_scale=1.0, **extra)

    switched = {"callback_on_step_end": guidance_on,
                "callback_on_step_end_tensor_inputs": ["prompt_embeds", "pooled_prompt_embeds"]}
    pipe = make_tiny_sd3_pipeline()
    reference = pipe(**call(**switched)).images
    reference_unchanged = pipe(**call()).images
    model = _klast(pipe, cacher)
    first = model(**call(**switched)).images
    assert torch.equal(first, model(**call(**switched)).images)
    unchanged = model(**call()).images
    _close_to_unchanged(_relative_error(first, reference), _relative_error(unchanged, reference_unchanged))


# ---------------------------------------------------------------- SD 1.5, dynamic CFG


def dynamic_cfg(pipe, step_index, timestep, callback_kwargs):
    """diffusers' documented callback: guidance off from 40% of the steps on."""
    if step_index == int(pipe.num_timesteps * 0.4):
        callback_kwargs["prompt_embeds"] = callback_kwargs["prompt_embeds"].chunk(2)[-1]
        pipe._guidance_scale = 0.0
    return callback_kwargs


@pytest.mark.parametrize("steps", [8, 9, 18, 28])
@pytest.mark.parametrize("scheduler", ["ddim", "euler"])
@pytest.mark.parametrize("cacher", ["periodic", "auto"])
def test_sd_dynamic_cfg_callback(cacher, scheduler, steps):
    from diffusers import EulerDiscreteScheduler

    pipe = tiny_models.make_tiny_sd_pipeline(text_encoder=False)
    if scheduler == "euler":
        pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)

    def call(dynamic):
        extra = {"callback_on_step_end": dynamic_cfg, "callback_on_step_end_tensor_inputs": ["prompt_embeds"]}
        return tiny_models.sd_call_kwargs(pipe, steps, 32, 32, output_type="latent", **(extra if dynamic else {}))

    runs = Runs(pipe.unet.conv_in)
    reference = pipe(**call(True)).images
    plain_work = runs.take()
    reference_unchanged = pipe(**call(False)).images
    model = _klast(pipe, cacher)
    runs.take()
    first = model(**call(True)).images
    assert runs.take() < plain_work
    assert torch.equal(first, model(**call(True)).images)
    unchanged = model(**call(False)).images
    _close_to_unchanged(_relative_error(first, reference), _relative_error(unchanged, reference_unchanged))


def test_sd_dynamic_cfg_on_two_prompts_under_adaptive():
    """The step's first call goes from four rows (two prompts, guided) to two: adaptive compares like rows."""
    pipe = tiny_models.make_tiny_sd_pipeline(text_encoder=False)

    def call(dynamic):
        kwargs = tiny_models.sd_call_kwargs(pipe, 18, 32, 32, output_type="latent")
        kwargs["prompt_embeds"] = kwargs["prompt_embeds"].repeat(2, 1, 1)
        kwargs["negative_prompt_embeds"] = kwargs["negative_prompt_embeds"].repeat(2, 1, 1)
        if dynamic:
            kwargs.update(callback_on_step_end=dynamic_cfg, callback_on_step_end_tensor_inputs=["prompt_embeds"])
        return kwargs

    runs = Runs(pipe.unet.conv_in)
    reference = pipe(**call(True)).images
    plain_work = runs.take()
    reference_unchanged = pipe(**call(False)).images
    model = _klast(pipe, "adaptive")
    runs.take()
    first = model(**call(True)).images
    assert runs.take() < plain_work
    assert torch.equal(first, model(**call(True)).images)
    unchanged = model(**call(False)).images
    _close_to_unchanged(_relative_error(first, reference), _relative_error(unchanged, reference_unchanged))
