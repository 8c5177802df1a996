import pytest
import torch
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, FluxPipeline, StableDiffusionPipeline

from tiny_models import (
    LoopStopped,
    flux_call_kwargs,
    make_tiny_flux_pipeline,
    make_tiny_sd_pipeline,
    sd_call_kwargs,
)


def count_forward(module):
    """Replace ``forward`` on the instance, as the cache helpers do, and log each call."""
    calls = []
    inner = module.forward

    def forward(*args, **kwargs):
        calls.append(kwargs)
        return inner(*args, **kwargs)

    module.forward = forward
    return calls


@pytest.mark.parametrize(
    "flux_pipe, true_cfg, calls_per_step",
    [({}, False, 1), ({}, True, 2), ({"text_encoders": False}, True, 2)],
    ids=["prompt", "prompt-true-cfg", "embeds-true-cfg"],
    indirect=["flux_pipe"],
)
def test_flux_generates_requested_size_one_transformer_run_per_call(flux_pipe, true_cfg, calls_per_step):
    pipe = flux_pipe
    assert isinstance(pipe, FluxPipeline) and isinstance(pipe.scheduler, FlowMatchEulerDiscreteScheduler)
    assert pipe.transformer.config.in_channels == 64 and pipe.vae_scale_factor == 8
    assert len(pipe.transformer.transformer_blocks) >= 2 and len(pipe.transformer.single_transformer_blocks) >= 2
    calls = count_forward(pipe.transformer)

    image = pipe(**flux_call_kwargs(pipe, steps=3, height=48, width=32, true_cfg=true_cfg)).images

    assert image.shape == (1, 3, 48, 32) and torch.isfinite(image).all()
    assert len(calls) == 3 * calls_per_step and pipe._num_timesteps == 3
    # packed latent: (48/16) * (32/16) tokens of 16 channels x 2 x 2
    assert calls[0]["hidden_states"].shape == (1, 6, 64)


@pytest.mark.parametrize("sd_pipe", [{}, {"text_encoder": False}], ids=["prompt", "embeds"], indirect=True)
def test_sd_generates_requested_size_with_ddim_one_unet_run_per_step(sd_pipe):
    pipe = sd_pipe
    assert isinstance(pipe, StableDiffusionPipeline) and isinstance(pipe.scheduler, DDIMScheduler)
    assert pipe.safety_checker is None and pipe.vae_scale_factor == 8
    calls = count_forward(pipe.unet)

    image = pipe(**sd_call_kwargs(pipe, steps=3, height=64, width=48)).images

    assert image.shape == (1, 3, 64, 48) and torch.isfinite(image).all()
    assert len(calls) == 3 and pipe._num_timesteps == 3


@pytest.mark.parametrize(
    "build, call_kwargs",
    [(make_tiny_flux_pipeline, flux_call_kwargs), (make_tiny_sd_pipeline, sd_call_kwargs)],
    ids=["flux", "sd"],
)
def test_builders_are_seeded_and_leave_global_rng_alone(build, call_kwargs):
    rng = torch.random.get_rng_state()
    a, b, c = build(seed=0), build(seed=0), build(seed=1)
    assert torch.equal(torch.random.get_rng_state(), rng)

    out = [p(**call_kwargs(p)).images for p in (a, b, c)]

    assert torch.equal(out[0], out[1])
    assert not torch.allclose(out[0], out[2])


@pytest.mark.parametrize(
    "scripted_loop",
    [{"flux_like_timestep": True}, {"flux_like_timestep": False}],
    ids=["flux-t", "raw-t"],
    indirect=True,
)
def test_scripted_loop_counts_calls_and_shows_step_structure(scripted_loop):
    loop = scripted_loop
    backbone = loop.transformer

    loop(4, calls_per_step=2)
    first_run = [c.hidden_states for c in backbone.log]
    loop(4, calls_per_step=2)

    assert backbone.calls == 16 and loop.calls_made == 8 and loop._num_timesteps == 4
    # both calls of a step see equal latents, every step (and the next run) a new one
    assert all(torch.equal(first_run[2 * k], first_run[2 * k + 1]) for k in range(4))
    assert all(not torch.equal(first_run[2 * k], first_run[2 * k + 2]) for k in range(3))
    assert not torch.equal(first_run[-1], backbone.log[8].hidden_states)
    # outputs depend on the call position (conditioning) and are reproducible
    step0 = loop.history[0]
    assert not torch.equal(step0.outputs[0], step0.outputs[1])
    call = backbone.log[8]
    expected = backbone.reference(call.hidden_states, call.timestep, call.encoder_hidden_states)
    assert torch.equal(step0.outputs[0], expected)
    t = loop.scheduler.timesteps[1]
    assert torch.equal(backbone.log[10].timestep, t.expand(1) / 1000 if loop.flux_like_timestep else t)


def test_scripted_loop_goes_through_instance_forward_and_scheduler_step(scripted_loop):
    loop = scripted_loop
    backbone = loop.transformer
    inner_forward, inner_step = backbone.forward, loop.scheduler.step
    stored, seen_by_scheduler = {}, []
    schedule = [1, 0, 1, 1]
    count = [0]

    def forward(*args, **kwargs):
        # a reuse cache over two call positions: steps marked 0 serve what the
        # same position computed last
        step, position = divmod(count[0], 2)
        count[0] += 1
        if schedule[step]:
            stored[position] = inner_forward(*args, **kwargs)
        return stored[position]

    def step(model_output, *args, **kwargs):
        seen_by_scheduler.append(model_output)
        return inner_step(model_output, *args, **kwargs)

    backbone.forward = forward
    loop.scheduler.step = step
    loop(4, calls_per_step=2)

    assert backbone.calls == 6 and loop.calls_made == 8
    assert loop.history[1].outputs[0] is loop.history[0].outputs[0]
    assert loop.history[1].outputs[1] is loop.history[0].outputs[1]
    assert [id(x) for x in seen_by_scheduler] == [id(r.noise_pred) for r in loop.history]


@pytest.mark.parametrize("stop_with", ["raise", "return"])
def test_scripted_loop_early_stop_and_uneven_calls(scripted_loop, stop_with):
    loop = scripted_loop
    if stop_with == "raise":
        with pytest.raises(LoopStopped) as info:
            loop(4, calls_per_step=[2, 2, 1, 2], stop_after=3, stop_with=stop_with)
        assert info.value.step == 3
    else:
        loop(4, calls_per_step=[2, 2, 1, 2], stop_after=3, stop_with=stop_with)

    assert loop.transformer.calls == 5 and len(loop.history) == 3 and loop._num_timesteps == 4
