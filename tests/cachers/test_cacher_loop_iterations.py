"""A cacher's step is one iteration of the pipeline's own denoising loop, as
the loop marks it: MultiDiffusion's views at one timestep, and Cosmos
video-to-world's guided calls on two latents, are branches of one step;
Heun's repeated timestep meeting guidance switched off is the next step, and
a repeated value in custom sigmas or timesteps is two steps. The cachers run
against the plain pipeline served by call position (each position served
what it last computed, steps counted at each step's end)."""

import functools

import pytest
import torch

import tiny_models
from test_cacher_branches import make_tiny_sd3_pipeline, sd3_call


class PerPositionCache:
    """The plain pipeline as a per-position cache runs it: a call is computed
    where the plan says so (or its position holds nothing yet), else served
    what its position last computed; `step_end`, the step-end callback, counts
    the steps."""

    def __init__(self, backbone, plan):
        self.plan, self.step, self.position, self.stored = plan, 0, 0, {}
        self.forward = backbone.forward
        backbone.forward = self._call

    def _call(self, *args, **kwargs):
        if self.plan[self.step] or self.position not in self.stored:
            self.stored[self.position] = self.forward(*args, **kwargs)
        out = self.stored[self.position]
        self.position += 1
        return out

    def step_end(self, pipe, i, t, kwargs):
        self.step, self.position = self.step + 1, 0
        return kwargs


class RunsPerIteration:
    """Real runs of a backbone layer in each loop iteration, read by the
    step-end callback, which then hands on to `then` (a callback of the call's)."""

    def __init__(self, layer, then=None):
        self.total, self.per_iteration, self.then = 0, [], then
        layer.register_forward_hook(self._ran)

    def _ran(self, *_):
        self.total += 1

    def step_end(self, pipe, i, t, kwargs):
        self.per_iteration.append(self.total - sum(self.per_iteration))
        return self.then(pipe, i, t, kwargs) if self.then is not None else kwargs


def _backbone(pipe):
    return pipe.transformer if getattr(pipe, "transformer", None) is not None else pipe.unet


def _input_layer(pipe):
    backbone = _backbone(pipe)
    for name in ("conv_in", "x_embedder", "pos_embed", "patch_embed"):
        if hasattr(backbone, name):
            return getattr(backbone, name)
    raise AssertionError(type(backbone).__name__)


# adaptive's threshold, high enough that these tiny models' steps are served
HYPERPARAMETERS = {"adaptive": {"threshold": 0.2}}


def _output(result):
    return result.frames if hasattr(result, "frames") else result.images


def _plan(pipe):
    return [bool(entry) for entry in pipe.skip_hook.schedule.schedule]


def assert_as_per_position_cache(zil, make_config, make_pipe, call, cacher, calls_per_step):
    """The cacher computes each iteration's calls where its plan says and gives the per-position cache's output."""
    pipe = make_pipe()
    model = zil.klast(pipe, make_config(cacher, **HYPERPARAMETERS.get(cacher, {})))
    runs = RunsPerIteration(_input_layer(pipe))
    out = _output(model(**call(pipe, callback_on_step_end=runs.step_end)))
    plan = _plan(pipe)
    assert not all(plan)
    assert runs.per_iteration == [calls_per_step if computed else 0 for computed in plan]

    twin = make_pipe()
    cache = PerPositionCache(_backbone(twin), plan)
    reference = _output(twin(**call(twin, callback_on_step_end=cache.step_end)))
    assert torch.equal(out, reference)


# ---------------------------------------------------------------- MultiDiffusion


def make_tiny_panorama(scheduler="ddim"):
    """StableDiffusionPanoramaPipeline on the tiny SD, with 8x8 latent views at a stride of 4: three views of a
    64x128 image, each its own UNet call per step."""
    from diffusers import EulerDiscreteScheduler, StableDiffusionPanoramaPipeline

    sd = tiny_models.make_tiny_sd_pipeline(text_encoder=False)
    pipe = StableDiffusionPanoramaPipeline(**sd.components, requires_safety_checker=False)
    if scheduler == "euler":
        pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)
    pipe.set_progress_bar_config(disable=True)
    pipe.get_views = functools.partial(StableDiffusionPanoramaPipeline.get_views, pipe, window_size=8, stride=4)
    return pipe


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("scheduler", ["ddim", "euler"])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("cacher", ["periodic", "auto", "adaptive"])
def test_panorama_views_are_branches_of_one_step(zil, make_config, cacher, seed, scheduler):
    def call(pipe, **extra):
        return tiny_models.sd_call_kwargs(pipe, 8, 64, 128, seed=seed, output_type="latent", **extra)

    assert_as_per_position_cache(zil, make_config, lambda: make_tiny_panorama(scheduler), call, cacher, 3)


def make_tiny_cosmos_video_to_world():
    """CosmosVideoToWorldPipeline with a two-layer transformer and a tiny Cosmos VAE, called with embeddings: with
    guidance, each step calls the transformer on the conditional latent and then on the unconditional one, alike
    in shape."""
    from diffusers import AutoencoderKLCosmos, CosmosTransformer3DModel, CosmosVideoToWorldPipeline, EDMEulerScheduler
    from tiny_wide_pipelines import _NoGuard

    with tiny_models._seeded(0):
        transformer = CosmosTransformer3DModel(
            in_channels=5, out_channels=4, num_attention_heads=2, attention_head_dim=16, num_layers=2, mlp_ratio=2,
            text_embed_dim=32, adaln_lora_dim=4, max_size=(4, 32, 32), patch_size=(1, 2, 2),
            rope_scale=(2.0, 1.0, 1.0), concat_padding_mask=True, extra_pos_embed_type="learnable",
        ).eval()
        vae = AutoencoderKLCosmos(
            in_channels=3, out_channels=3, latent_channels=4, encoder_block_out_channels=(8, 8, 8, 8),
            decode_block_out_channels=(8, 8, 8, 8), attention_resolutions=(8,), resolution=64, num_layers=2,
            patch_size=4, patch_type="haar", scaling_factor=1.0, spatial_compression_ratio=4,
            temporal_compression_ratio=4,
        ).eval()
    scheduler = EDMEulerScheduler(sigma_min=0.002, sigma_max=80, sigma_data=0.5, sigma_schedule="karras",
                                  prediction_type="epsilon", rho=7.0, final_sigmas_type="sigma_min")
    pipe = CosmosVideoToWorldPipeline(transformer=transformer, vae=vae, scheduler=scheduler, text_encoder=None,
                                      tokenizer=None, safety_checker=_NoGuard())
    pipe.set_progress_bar_config(disable=True)
    return pipe


def _cosmos_call(pipe, **extra):
    g = torch.Generator().manual_seed(1)
    return {"image": torch.rand(1, 3, 32, 32, generator=g), "prompt_embeds": torch.randn(1, 16, 32, generator=g),
            "negative_prompt_embeds": torch.randn(1, 16, 32, generator=g), "guidance_scale": 3.0,
            "num_inference_steps": 8, "height": 32, "width": 32, "num_frames": 9, "output_type": "latent",
            "generator": torch.Generator().manual_seed(0), **extra}


@pytest.mark.parametrize("cacher", ["periodic", "auto"])
def test_cosmos_video_to_world_guided_calls_are_branches_of_one_step(zil, make_config, cacher):
    assert_as_per_position_cache(zil, make_config, make_tiny_cosmos_video_to_world, _cosmos_call, cacher, 2)


@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_panorama_is_refused_the_midpoint_mode(zil, make_config):
    """Its per-view scheduler steps leave the half-way step one view's prediction for all (and the copies of the
    scheduler's state it puts back would carry the helper's wrapped `step` away)."""
    pipe = make_tiny_panorama("euler")
    with pytest.raises(ValueError, match="steps the scheduler once per view"):
        zil.klast(pipe, make_config("periodic", cache_mode="midpoint"))


# ---------------------------------------------------------------- repeated sigmas and timesteps


def _repeated_sd_call(pipe, **extra):
    return tiny_models.sd_call_kwargs(pipe, None, 32, 32, output_type="latent",
                                      timesteps=[999, 850, 700, 700, 500, 350, 200, 200, 100, 1], **extra)


def _make_sd_euler():
    from diffusers import EulerDiscreteScheduler

    pipe = tiny_models.make_tiny_sd_pipeline(text_encoder=False)
    pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)
    return pipe


SIGMAS = [1.0, 0.9, 0.8, 0.8, 0.6, 0.5, 0.4, 0.4, 0.2, 0.1]


def _repeated_flux_call(pipe, **extra):
    return tiny_models.flux_call_kwargs(pipe, len(SIGMAS), 32, 32, output_type="latent", sigmas=SIGMAS, **extra)


def _repeated_sd3_call(pipe, **extra):
    return sd3_call(steps=len(SIGMAS), sigmas=SIGMAS, **extra)


# adaptive computes every step of the tiny Flux and SD3 at these sigmas
@pytest.mark.parametrize("cacher, family", [(cacher, family) for family in ("sd_euler", "flux", "sd3")
                                            for cacher in ("periodic", "auto", "adaptive")
                                            if cacher != "adaptive" or family == "sd_euler"])
def test_a_repeated_sigma_or_timestep_is_two_steps(zil, make_config, cacher, family):
    make_pipe, call = {
        "sd_euler": (_make_sd_euler, _repeated_sd_call),
        "flux": (lambda: tiny_models.make_tiny_flux_pipeline(text_encoders=False), _repeated_flux_call),
        "sd3": (make_tiny_sd3_pipeline, _repeated_sd3_call),
    }[family]
    assert_as_per_position_cache(zil, make_config, make_pipe, call, cacher, 1)


# ---------------------------------------------------------------- Heun and dynamic CFG


@pytest.mark.parametrize("steps", [5, 7, 10])
@pytest.mark.parametrize("cacher", ["periodic", "auto"])
def test_heun_with_guidance_switched_off_at_a_repeated_timestep_keeps_the_plan(zil, make_config, cacher, steps):
    from diffusers import HeunDiscreteScheduler
    from diffusers.callbacks import SDCFGCutoffCallback

    pipe = tiny_models.make_tiny_sd_pipeline(text_encoder=False)
    pipe.scheduler = HeunDiscreteScheduler.from_config(pipe.scheduler.config)
    model = zil.klast(pipe, make_config(cacher))
    cutoff = SDCFGCutoffCallback(cutoff_step_ratio=0.4)
    for _ in range(2):
        runs = RunsPerIteration(_input_layer(pipe), then=cutoff)
        model(**tiny_models.sd_call_kwargs(pipe, steps, 32, 32, output_type="latent",
                                           callback_on_step_end=runs.step_end,
                                           callback_on_step_end_tensor_inputs=["prompt_embeds"]))
        plan = _plan(pipe)
        off_from = int(len(plan) * 0.4) + 1
        # Guidance goes off at Heun's second evaluation of a timestep.
        assert pipe.scheduler.timesteps[off_from] == pipe.scheduler.timesteps[off_from - 1]
        # The unguided call's first iteration has nothing cached: it is computed.
        assert runs.per_iteration == [int(computed or i == off_from) for i, computed in enumerate(plan)]
        assert not all(plan)
