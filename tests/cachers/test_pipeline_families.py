"""Every cacher on tiny pipelines of many diffusers families: klast either
refuses the pipeline, leaving it plain, or accepts it and then runs its calls,
two calls alike and fewer backbone runs than the plain call. The backbone is
found in the call by its own signature: Kandinsky 2.2's UNet takes the latent
as ``sample=``, Z-Image's transformer as a list of tensors, HiDream's the
timestep as ``timesteps=``."""

import warnings

import pytest
import torch

import tiny_extra_pipelines as extra
import tiny_models
import tiny_wide_pipelines as wide
from resampling_adapters import tiny_pipelines

STEPS = 8


def _sd():
    pipe = tiny_models.make_tiny_sd_pipeline()
    return pipe, lambda steps: tiny_models.sd_call_kwargs(pipe, steps, 32, 32)


def _family(module, name, **call):
    def build():
        pipe = getattr(module, f"make_tiny_{name}_pipeline")()
        kwargs = getattr(module, f"{name}_call_kwargs")
        return pipe, lambda steps: kwargs(pipe, steps, **call)

    return build


def _ltx_image(kind):
    def build():
        pipe = getattr(extra, f"make_tiny_ltx_{kind}_pipeline")()
        return pipe, lambda steps: extra.ltx_image_call_kwargs(pipe, steps)

    return build


# Pipeline class -> builder of (pipe, call keywords for a number of steps).
FAMILIES = {
    "StableDiffusionPipeline": _sd,
    "FluxPipeline": _family(tiny_pipelines, "flux"),
    "FluxKontextPipeline": _family(tiny_pipelines, "kontext"),
    "QwenImagePipeline": _family(tiny_pipelines, "qwen"),
    "QwenImageEditPipeline": _family(extra, "qwen_edit"),
    "HiDreamImagePipeline": _family(tiny_pipelines, "hidream"),
    "WanPipeline": _family(tiny_pipelines, "wan"),
    "WanImageToVideoPipeline": lambda: (lambda p: (p, lambda steps: tiny_pipelines.wan_call_kwargs(p, steps)))(
        tiny_pipelines.make_tiny_wan_i2v_pipeline()),
    "HunyuanVideoPipeline": _family(tiny_pipelines, "hunyuan"),
    "SanaPipeline": _family(extra, "sana"),
    "ChromaPipeline": _family(extra, "chroma"),
    "LTXPipeline": _family(extra, "ltx"),
    "LTXImageToVideoPipeline": _ltx_image("i2v"),
    "LTXConditionPipeline": _ltx_image("condition"),
    "ZImagePipeline": _family(extra, "z_image"),
    "KandinskyV22Pipeline": _family(extra, "kandinsky22"),
    "KandinskyV22CombinedPipeline": _family(extra, "kandinsky22_combined"),
    "StableDiffusion3Pipeline": _family(wide, "sd3"),
    "StableDiffusionXLPipeline": _family(wide, "sdxl"),
    "PixArtAlphaPipeline": _family(wide, "pixart_alpha"),
    "PixArtSigmaPipeline": _family(wide, "pixart_sigma"),
    "CogVideoXPipeline": _family(wide, "cogvideox"),
    "CogView3PlusPipeline": _family(wide, "cogview3"),
    "CogView4Pipeline": _family(wide, "cogview4"),
    "Lumina2Pipeline": _family(wide, "lumina2"),
    "AuraFlowPipeline": _family(wide, "auraflow"),
    "MochiPipeline": _family(wide, "mochi"),
    "SanaSprintPipeline": _family(wide, "sana_sprint"),
    "Flux2Pipeline": _family(wide, "flux2"),
    "Flux2KleinPipeline": _family(wide, "flux2_klein"),
    # With a reference image: its first transformer call returns the reference's K/V beside the prediction.
    "Flux2KleinKVPipeline": _family(wide, "flux2_klein_kv"),
    "SkyReelsV2Pipeline": _family(wide, "skyreels_v2"),
    "WanVACEPipeline": _family(wide, "wan_vace"),
    "Cosmos2TextToImagePipeline": _family(wide, "cosmos2"),
    "HunyuanDiTPipeline": _family(wide, "hunyuandit"),
    "LattePipeline": _family(wide, "latte"),
    "AllegroPipeline": _family(wide, "allegro"),
    "LTX2Pipeline": _family(wide, "ltx2"),
    "Kandinsky5T2VPipeline": _family(wide, "kandinsky5"),
    "OvisImagePipeline": _family(wide, "ovis"),
    "PRXPipeline": _family(wide, "prx"),
    "AmusedPipeline": _family(wide, "amused"),
    "ZImageOmniPipeline": _family(extra, "z_image_omni"),
    "Cosmos3OmniPipeline": _family(wide, "cosmos3_omni"),
    "UniDiffuserPipeline": _family(wide, "unidiffuser"),
}

CACHERS = {
    "periodic": {"cache_interval": 2, "start_step": 1},
    "auto": {"speed_factor": 0.5},
    "adaptive": {"threshold": 0.2},
}


class ModuleRuns:
    """Counts the forward calls of every module inside a backbone: a step the
    cacher serves runs none of them, and the hooks leave the backbone's own
    ``forward`` alone."""

    def __init__(self, backbone):
        self.count = 0
        self._handles = [m.register_forward_hook(self._seen) for m in backbone.modules() if m is not backbone]

    def _seen(self, *_):
        self.count += 1

    def remove(self):
        for handle in self._handles:
            handle.remove()


def _output(result):
    return result[0] if isinstance(result, tuple) else result.images if hasattr(result, "images") else result[0]


def _run(call, kwargs):
    with torch.no_grad():
        return _output(call(**kwargs))


def check_klast(zil, make_config, pipe, call, cacher, **settings):
    """klast `cacher` on `pipe`: refused with the pipeline left plain (the
    refusal is returned), or two calls alike with fewer backbone runs than
    plain and `destroy()` giving the plain output back."""
    backbone = pipe.transformer if getattr(pipe, "transformer", None) is not None else pipe.unet
    runs = ModuleRuns(backbone)
    plain = _run(pipe, call(STEPS))
    plain_runs, runs.count = runs.count, 0
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = zil.klast(pipe, make_config(cacher, **settings))
    except ValueError as refusal:
        runs.remove()
        tiny_models.assert_plain_pipeline(pipe)
        return refusal
    first = _run(model, call(STEPS))
    cached_runs = runs.count
    second = _run(model.__call__, call(STEPS))
    runs.remove()
    model.destroy()
    tiny_models.assert_plain_pipeline(pipe)
    assert torch.equal(first, second)
    assert first.shape == plain.shape and first.dtype == plain.dtype and torch.isfinite(first.float()).all()
    assert 0 < cached_runs < plain_runs, (cached_runs, plain_runs)
    assert torch.equal(_run(pipe, call(STEPS)), plain)
    return None


# Refused by every cacher at klast, with the reason.
REFUSED = {
    # LTX-2's transformer returns a video and an audio prediction from one call.
    "LTX2Pipeline": "returns a prediction for each",
    # Cosmos 3 Omni's returns a vision, a sound and an action prediction.
    "Cosmos3OmniPipeline": "returns a prediction for each",
    # UniDiffuser's an image, a CLIP embedding and a text prediction.
    "UniDiffuserPipeline": "returns a prediction for each",
}


@pytest.mark.parametrize("cacher", list(CACHERS))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_every_cacher_accepted_runs_its_calls(zil, make_config, family, cacher):
    pipe, call = FAMILIES[family]()
    assert type(pipe).__name__ == family
    refusal = check_klast(zil, make_config, pipe, call, cacher, **CACHERS[cacher])
    if family in REFUSED:
        assert refusal is not None and REFUSED[family] in str(refusal) and family in str(refusal), refusal
    else:
        assert refusal is None, refusal


# Z-Image hands its transformer a list of latents and reads a list back (Z-Image
# Omni a list per image, the target last); Kandinsky 2.2 calls its UNet with
# `sample=`, alone or after its prior; Amused's latent is integer token ids.
@pytest.mark.parametrize("mode", ["default", "taylor", "ab", "bdf"])
@pytest.mark.parametrize("cacher", list(CACHERS))
@pytest.mark.parametrize("family", ["ZImagePipeline", "ZImageOmniPipeline", "KandinskyV22Pipeline",
                                    "KandinskyV22CombinedPipeline", "AmusedPipeline"])
def test_list_and_sample_latents_run_under_every_cache_mode(zil, make_config, family, cacher, mode):
    pipe, call = FAMILIES[family]()
    refusal = check_klast(zil, make_config, pipe, call, cacher, cache_mode=mode, **CACHERS[cacher])
    assert refusal is None, refusal


# The half-way mode runs where it can reproduce the pipeline's backbone call,
# and is refused at klast, with its reason, where it cannot.
MIDPOINT_REFUSED = {
    "FluxKontextPipeline": "reference-image tokens",
    "QwenImageEditPipeline": "reference-image tokens",
    "WanImageToVideoPipeline": "takes 36 input channels for a latent of 16",
    "LTXImageToVideoPipeline": "a timestep per token",
    "LTXConditionPipeline": "a timestep per token",
    "ZImagePipeline": "(1000 - t) / 1000",
    "ZImageOmniPipeline": "(1000 - t) / 1000",
    "AmusedPipeline": "AmusedScheduler has none",
    "KandinskyV22Pipeline": "DDPMScheduler has none",
    "KandinskyV22CombinedPipeline": "DDPMScheduler has none",
    # The SD tiny pipeline steps with DDIM, which has no sigmas either.
    "StableDiffusionPipeline": "DDIMScheduler has none",
    "CogVideoXPipeline": "CogVideoXDDIMScheduler has none",
    "CogView3PlusPipeline": "CogVideoXDDIMScheduler has none",
    "SanaSprintPipeline": "SCMScheduler has none",
    "HunyuanDiTPipeline": "DDPMScheduler has none",
    "LattePipeline": "DDIMScheduler has none",
    "Kandinsky5T2VPipeline": "`visual_cond`",
    # Flux 2 hands its transformer the reference images' tokens when it has any.
    "Flux2Pipeline": "reference-image tokens",
    "Flux2KleinPipeline": "reference-image tokens",
}


@pytest.mark.parametrize("cacher", ["periodic", "auto"])
@pytest.mark.parametrize("family", list(FAMILIES))
def test_midpoint_runs_or_is_refused_at_klast(zil, make_config, family, cacher):
    pipe, call = FAMILIES[family]()
    refusal = check_klast(zil, make_config, pipe, call, cacher, cache_mode="midpoint", **CACHERS[cacher])
    reason = MIDPOINT_REFUSED.get(family, REFUSED.get(family))
    if reason:
        assert refusal is not None and reason in str(refusal), refusal
    else:
        assert refusal is None, refusal
