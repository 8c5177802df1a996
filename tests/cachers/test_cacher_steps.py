"""The cachers' schedule counts the pipeline's steps: a step computes or serves as
the schedule says whatever number of backbone calls it makes (guidance turned off
mid-call), and an image-to-image call that starts later in its timestep schedule
runs the end of the cache schedule, its first step computed."""

import importlib.util
from pathlib import Path

import pytest
import torch

import tiny_models

STEPS = 10
OFF_FROM = 3  # guidance off from this step on


def _tiny_pipelines():
    path = Path(__file__).resolve().parents[1] / "resampling_adapters" / "tiny_pipelines.py"
    spec = importlib.util.spec_from_file_location("resampling_tiny_pipelines", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _latents_call(steps, seed=0, **fields):
    return {"num_inference_steps": steps, "generator": torch.Generator().manual_seed(seed), "output_type": "latent",
            **fields}


def make_wan():
    tiny = _tiny_pipelines()
    pipe = tiny.make_tiny_wan_pipeline()
    return pipe, lambda steps, **extra: tiny.wan_call_kwargs(pipe, steps, output_type="latent", **extra)


def make_cogview4():
    from diffusers import AutoencoderKL, CogView4Pipeline, CogView4Transformer2DModel, FlowMatchEulerDiscreteScheduler

    with tiny_models._seeded(0):
        transformer = CogView4Transformer2DModel(patch_size=2, in_channels=4, num_layers=2, attention_head_dim=4,
                                                 num_attention_heads=4, out_channels=4, text_embed_dim=32,
                                                 time_embed_dim=8, condition_dim=4).eval()
        vae = AutoencoderKL(block_out_channels=[8], in_channels=3, out_channels=3, latent_channels=4,
                            norm_num_groups=8).eval()
    scheduler = FlowMatchEulerDiscreteScheduler(base_shift=0.25, max_shift=0.75, base_image_seq_len=256,
                                                use_dynamic_shifting=True, time_shift_type="linear")
    pipe = CogView4Pipeline(tokenizer=None, text_encoder=None, vae=vae, transformer=transformer, scheduler=scheduler)
    pipe.set_progress_bar_config(disable=True)
    g = torch.Generator().manual_seed(1)
    embeds = {"prompt_embeds": torch.randn(1, 8, 32, generator=g),
              "negative_prompt_embeds": torch.randn(1, 8, 32, generator=g)}
    return pipe, lambda steps, **extra: _latents_call(steps, height=32, width=32, guidance_scale=5.0, **embeds,
                                                      **extra)


def make_lumina2():
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, Lumina2Pipeline, Lumina2Transformer2DModel

    with tiny_models._seeded(0):
        transformer = Lumina2Transformer2DModel(sample_size=4, patch_size=2, in_channels=4, hidden_size=8,
                                                num_layers=2, num_attention_heads=1, num_kv_heads=1, multiple_of=16,
                                                norm_eps=1e-5, scaling_factor=1.0, axes_dim_rope=[4, 2, 2],
                                                cap_feat_dim=8).eval()
        vae = AutoencoderKL(block_out_channels=(4,), in_channels=3, out_channels=3, layers_per_block=1,
                            latent_channels=4, norm_num_groups=1).eval()
    pipe = Lumina2Pipeline(transformer=transformer, vae=vae, scheduler=FlowMatchEulerDiscreteScheduler(),
                           text_encoder=None, tokenizer=None)
    pipe.set_progress_bar_config(disable=True)
    g = torch.Generator().manual_seed(1)
    embeds = {"prompt_embeds": torch.randn(1, 8, 8, generator=g), "prompt_attention_mask": torch.ones(1, 8).bool(),
              "negative_prompt_embeds": torch.randn(1, 8, 8, generator=g),
              "negative_prompt_attention_mask": torch.ones(1, 8).bool()}
    return pipe, lambda steps, **extra: _latents_call(steps, height=32, width=32, guidance_scale=4.0, **embeds,
                                                      **extra)


class StepRuns:
    """The backbone's real runs per pipeline step: a forward hook on its output
    norm (run once per computed backbone call, never for a served one), read at
    every step end, where guidance may be turned off for the steps after."""

    def __init__(self, pipe, guidance_off_from=None):
        self.pipe, self.off_from = pipe, guidance_off_from
        self.total, self.per_step = 0, []
        pipe.transformer.norm_out.register_forward_hook(self._ran)

    def _ran(self, *_):
        self.total += 1

    def callback(self, pipe, i, t, kwargs):
        self.per_step.append(self.total - sum(self.per_step))
        # diffusers' documented way of ending guidance after some steps
        if self.off_from is not None and i + 1 == self.off_from:
            pipe._guidance_scale = 1.0
        return kwargs

    def computed(self):
        return [i for i, n in enumerate(self.per_step) if n]


def computed_steps(model, pipe, call, off_from=None, **extra):
    runs = StepRuns(pipe, off_from)
    model(**call(STEPS, callback_on_step_end=runs.callback, **extra))
    return runs


@pytest.fixture(params=["periodic", "auto"])
def cacher(request, make_config):
    return request.param, make_config(request.param)


@pytest.mark.parametrize("family, change", [
    ("wan", {"off_from": OFF_FROM}),
    ("cogview4", {"off_from": OFF_FROM}),
    ("lumina2", {"cfg_trunc_ratio": 0.3}),
    ("lumina2", {"cfg_trunc_ratio": 0.7}),
])  # fmt: skip
def test_a_change_of_calls_per_step_keeps_the_schedule_of_steps(zil, cacher, family, change):
    pipe, call = {"wan": make_wan, "cogview4": make_cogview4, "lumina2": make_lumina2}[family]()
    model = zil.klast(pipe, cacher[1])
    plain = computed_steps(model, pipe, call)
    schedule = [i for i, entry in enumerate(pipe.skip_hook.schedule.schedule) if entry]
    assert plain.computed() == schedule and len(schedule) < STEPS and schedule[-1] == STEPS - 1
    assert set(plain.per_step) == {0, 2}  # both branches, computed or served together

    extra = dict(change)
    off_from = extra.pop("off_from", None)
    # Lumina2 guides while (i + 1) / steps <= cfg_trunc_ratio.
    guided = off_from if off_from is not None else round(STEPS * extra["cfg_trunc_ratio"])
    for _ in range(2):  # and the next call alike
        changed = computed_steps(model, pipe, call, off_from, **extra)
        assert changed.computed() == schedule
        assert [n for n in changed.per_step if n] == [2 if i < guided else 1 for i in schedule]


@pytest.fixture(params=["flux", "sd"])
def img2img(request):
    from diffusers import FluxImg2ImgPipeline, StableDiffusionImg2ImgPipeline

    image = torch.rand(1, 3, 32, 32, generator=torch.Generator().manual_seed(3))
    if request.param == "flux":
        flux = tiny_models.make_tiny_flux_pipeline(text_encoders=False)
        pipe = FluxImg2ImgPipeline(**flux.components)
        call = lambda **kw: tiny_models.flux_call_kwargs(pipe, STEPS, 32, 32, image=image, **kw)  # noqa: E731
        layer = pipe.transformer.x_embedder
    else:
        sd = tiny_models.make_tiny_sd_pipeline(text_encoder=False)
        pipe = StableDiffusionImg2ImgPipeline(**sd.components, requires_safety_checker=False)
        call = lambda **kw: tiny_models.sd_call_kwargs(pipe, STEPS, 32, 32, image=image, **kw)  # noqa: E731
        layer = pipe.unet.conv_in
    pipe.set_progress_bar_config(disable=True)
    return pipe, call, layer


@pytest.mark.parametrize("strength, run", [(0.6, 6), (0.4, 4)])
def test_image_to_image_runs_the_end_of_the_schedule(zil, cacher, img2img, strength, run):
    pipe, call, layer = img2img
    model = zil.klast(pipe, cacher[1])
    ran = []
    layer.register_forward_hook(lambda *_: ran.append(True))
    per_step = []

    def count(pipe, i, t, kwargs):
        per_step.append(len(ran) - sum(per_step))
        return kwargs

    for _ in range(2):
        per_step.clear()
        model(**call(strength=strength, callback_on_step_end=count))
        assert len(per_step) == run
        computed = [i for i, n in enumerate(per_step) if n]
        # The whole call's schedule, its last `run` steps laid over the run's.
        schedule = list(pipe.skip_hook.schedule.schedule)
        assert len(schedule) == STEPS
        assert computed == [i for i in range(run) if schedule[STEPS - run + i]]
        assert computed[0] == 0 and computed[-1] == run - 1 and len(computed) < run
    if cacher[0] == "periodic":
        assert computed == {6: [0, 2, 4, 5], 4: [0, 2, 3]}[run]


# ---------------------------------------------------------------- a loop that counts its updates to its bar
# Stable Diffusion's legacy inpainting keeps no step count and tells its bar `total=` the updates it makes, fewer
# than its iterations under Heun, which evaluates each timestep twice; PNDM repeats its second timestep, and at
# strength 0.95 the run starts at the first of the two.
LEGACY_CASES = [("ddim", 0.6, 10, 6), ("pndm", 0.95, 11, 10), ("heun", 0.5, 19, 9)]


def make_legacy_inpaint(scheduler):
    from diffusers import HeunDiscreteScheduler, PNDMScheduler, StableDiffusionInpaintPipelineLegacy

    components = tiny_models.make_tiny_sd_pipeline(text_encoder=False).components
    components.pop("image_encoder", None)
    pipe = StableDiffusionInpaintPipelineLegacy(**components, requires_safety_checker=False)
    config = pipe.scheduler.config
    if scheduler == "pndm":
        pipe.scheduler = PNDMScheduler.from_config(config, skip_prk_steps=True)
    elif scheduler == "heun":
        pipe.scheduler = HeunDiscreteScheduler.from_config(config)
    pipe.set_progress_bar_config(disable=True)
    return pipe


class EachCallAStep:
    """The plain pipeline under a per-position cache whose loop makes one backbone call an iteration: call ``i`` is
    computed where ``plan[i]`` says, else served what the call before computed."""

    def __init__(self, backbone, plan):
        self.plan, self.calls, self.forward = plan, 0, backbone.forward
        backbone.forward = self._call

    def _call(self, *args, **kwargs):
        if self.plan[self.calls] or self.calls == 0:
            self.last = self.forward(*args, **kwargs)
        self.calls += 1
        return self.last


@pytest.mark.parametrize("scheduler, strength, schedule_steps, run", LEGACY_CASES, ids=[c[0] for c in LEGACY_CASES])
def test_a_loop_that_tells_its_bar_its_updates_runs_the_end_of_the_schedule(zil, cacher, scheduler, strength,
                                                                            schedule_steps, run):
    from test_combined_pipelines import CallLog

    image = torch.rand(1, 3, 32, 32, generator=torch.Generator().manual_seed(3)) * 2 - 1
    mask = torch.zeros(1, 1, 32, 32)
    mask[..., :16, :] = 1.0
    def call(p):
        kwargs = tiny_models.sd_call_kwargs(p, STEPS, image=image, mask_image=mask, strength=strength)
        return {k: v for k, v in kwargs.items() if k not in ("height", "width")}  # the image's own size

    pipe = make_legacy_inpaint(scheduler)
    model = zil.klast(pipe, cacher[1])
    for _ in range(2):
        log = CallLog(pipe.unet, pipe.unet.conv_in)
        with torch.no_grad():
            images = model(**call(pipe)).images
        log.remove()
        plan = [int(bool(entry)) for entry in pipe.skip_hook.schedule.schedule]
        assert len(plan) == schedule_steps and log.computed == plan[schedule_steps - run:]
        assert log.computed[0] == 1 and 0 in log.computed
    twin = make_legacy_inpaint(scheduler)
    EachCallAStep(twin.unet, log.computed)
    assert torch.equal(images, twin(**call(twin)).images)
