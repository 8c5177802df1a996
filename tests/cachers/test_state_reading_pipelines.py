"""Pipelines whose loop reads more of a backbone call than its output. Attend-and-Excite runs its UNet with grad on
a latent that requires it and differentiates a loss over the attention maps that call stored: such a call is
computed, and nothing of the cacher's plan sees it. SAG blurs the latent where the attention map of each iteration's
first (guided) call says, for a second, degraded call: the guided call is computed on every step, the degraded one
follows the plan. Pipelines that read what every call stored (Pix2Pix-Zero, LEDITS++) are refused at klast."""

import collections
import warnings

import pytest
import torch

import tiny_models
import tiny_wide_pipelines as wide
from test_pipeline_families import CACHERS, STEPS, check_klast


def _sd_parts(scheduler):
    base = tiny_models.make_tiny_sd_pipeline()
    if scheduler is not None:
        import diffusers

        scheduler = getattr(diffusers, scheduler).from_config(base.scheduler.config)
    return dict(vae=base.vae, text_encoder=base.text_encoder, tokenizer=base.tokenizer, unet=base.unet,
                scheduler=scheduler or base.scheduler, safety_checker=None, feature_extractor=None,
                requires_safety_checker=False)


def attend_and_excite(scheduler=None):
    from diffusers import StableDiffusionAttendAndExcitePipeline

    pipe = StableDiffusionAttendAndExcitePipeline(**_sd_parts(scheduler))
    pipe.set_progress_bar_config(disable=True)
    # The tiny UNet's cross-attention runs at 4x4 for a 64-pixel image; token 2 is the prompt's "painting".
    return pipe, lambda steps: tiny_models.sd_call_kwargs(pipe, steps, token_indices=[2], attn_res=(4, 4))


def sag(scheduler=None):
    from diffusers import StableDiffusionSAGPipeline

    pipe = StableDiffusionSAGPipeline(**_sd_parts(scheduler))
    pipe.set_progress_bar_config(disable=True)
    return pipe, lambda steps: tiny_models.sd_call_kwargs(pipe, steps)


PIPELINES = {"attend_and_excite": attend_and_excite, "sag": sag}
# The midpoint mode needs a scheduler with sigmas: SAG takes DPM-Solver's integer timesteps (not Euler's).
MODES = [("default", None), ("taylor", None), ("ab", None), ("bdf", None),
         ("midpoint", "DPMSolverMultistepScheduler")]


@pytest.mark.parametrize("cacher", list(CACHERS))
@pytest.mark.parametrize("name", list(PIPELINES))
def test_runs_alike_twice_with_less_work_than_plain(zil, make_config, name, cacher):
    pipe, call = PIPELINES[name]()
    assert check_klast(zil, make_config, pipe, call, cacher, **CACHERS[cacher]) is None


@pytest.mark.parametrize("mode, scheduler", MODES[1:], ids=[m for m, _ in MODES[1:]])
@pytest.mark.parametrize("name", list(PIPELINES))
def test_runs_under_every_cache_mode(zil, make_config, name, mode, scheduler):
    pipe, call = PIPELINES[name](scheduler)
    refusal = check_klast(zil, make_config, pipe, call, "periodic", cache_mode=mode, **CACHERS["periodic"])
    assert refusal is None


def unet_batches(pipe, call):
    """How many UNet runs of each batch a call makes: the guided calls get the unconditional and the conditional
    latent (2), Attend-and-Excite's grad calls and SAG's degraded ones a single latent (1)."""
    batches = collections.Counter()
    handle = pipe.unet.conv_in.register_forward_pre_hook(lambda module, args: batches.update([args[0].shape[0]]))
    try:
        with torch.no_grad():
            call()
    finally:
        handle.remove()
    return batches


# (the batch of the calls that run whatever the plan says, the batch of those that follow it): Attend-and-Excite's
# grad calls (and its refinement's) against its guided ones; SAG's guided calls against its degraded ones.
ALWAYS_RUN = {"attend_and_excite": (1, 2), "sag": (2, 1)}


@pytest.mark.parametrize("mode, scheduler", [MODES[0], MODES[-1]], ids=["default", "midpoint"])
@pytest.mark.parametrize("cacher", ["periodic", "auto"])
@pytest.mark.parametrize("name", list(PIPELINES))
def test_the_calls_whose_state_the_loop_reads_run_every_time(zil, make_config, name, cacher, mode, scheduler):
    pipe, call = PIPELINES[name](scheduler)
    plain = unet_batches(pipe, lambda: pipe(**call(STEPS)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zil.klast(pipe, make_config(cacher, cache_mode=mode, **CACHERS[cacher]))
    cached = unet_batches(pipe, lambda: model(**call(STEPS)))
    kept, planned = ALWAYS_RUN[name]
    assert cached[kept] == plain[kept] >= STEPS
    assert 0 < cached[planned] < plain[planned] == STEPS


def _ledits_sdxl():
    from diffusers import LEditsPPPipelineStableDiffusionXL

    base = wide.make_tiny_sdxl_pipeline()
    return LEditsPPPipelineStableDiffusionXL(vae=None, text_encoder=None, text_encoder_2=None, tokenizer=None,
                                             tokenizer_2=None, unet=base.unet, scheduler=base.scheduler,
                                             add_watermarker=False)


def _refused(cls_name, subclass=False):
    def build():
        import diffusers

        if cls_name == "LEditsPPPipelineStableDiffusionXL":
            return _ledits_sdxl()
        cls = getattr(diffusers, cls_name)
        if subclass:
            cls = type(f"My{cls_name}", (cls,), {})
        parts = _sd_parts(None)
        if cls_name == "StableDiffusionPix2PixZeroPipeline":
            parts.update(inverse_scheduler=None, caption_generator=None, caption_processor=None)
        return cls(**parts)

    return build


# Pipeline -> (builder, what the refusal says the loop reads).
REFUSED = {
    "StableDiffusionPix2PixZeroPipeline": (_refused("StableDiffusionPix2PixZeroPipeline"),
                                           "cross-attention maps its first loop's UNet calls stored"),
    "LEditsPPPipelineStableDiffusion": (_refused("LEditsPPPipelineStableDiffusion"), "attention maps its UNet call"),
    "LEditsPPPipelineStableDiffusionXL": (_refused("LEditsPPPipelineStableDiffusionXL"),
                                          "attention maps its UNet call"),
    # A subclass counts as its base.
    "MyLEditsPPPipelineStableDiffusion": (_refused("LEditsPPPipelineStableDiffusion", subclass=True),
                                          "attention maps its UNet call"),
}


@pytest.mark.parametrize("cacher", list(CACHERS))
@pytest.mark.parametrize("name", list(REFUSED))
def test_a_loop_reading_what_every_call_stored_is_refused_at_klast(zil, make_config, name, cacher):
    build, reads = REFUSED[name]
    pipe = build()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as info:
            zil.klast(pipe, make_config(cacher, **CACHERS[cacher]))
    message = str(info.value)
    assert message.startswith(f"The cachers cannot run with {name}: ") and reads in message, message
    assert "a call served from the cache stores none" in message
    tiny_models.assert_plain_pipeline(pipe)
