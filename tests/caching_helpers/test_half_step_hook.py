"""MidpointHelper on the scripted flow-matching loop and a Stable Diffusion (DDIM) pipeline."""

import inspect
import logging

import pytest
import torch
from helper_doubles import PatternSchedule
from tiny_models import sd_call_kwargs, within_pipeline_call

from velta_zil.algorithms.global_utils.caching.helper.half_step_hook import MidpointHelper, get_last_cache_step
from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache

WARNING = (
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`."
    "It might not work as expected with other schedulers."
)


class RecordingMidpoint(MidpointCache):
    def __init__(self):
        super().__init__()
        self.puts = []

    def put(self, noise_pred, **kwargs):
        self.puts.append((kwargs.get("step"), noise_pred))
        super().put(noise_pred, **kwargs)


def midpoint_loop(loop, pattern):
    """An enabled helper whose scheduler cache and scheduler calls are recorded."""
    helper = MidpointHelper(PatternSchedule(pattern), RecordingMidpoint(), loop, loop.transformer)
    helper.scheduler_cache = RecordingMidpoint()
    counters = []
    inner = helper.scheduler_call

    def traced(*args, **kwargs):
        counters.append((helper.step, helper.current_compute_step))
        return inner(*args, **kwargs)

    helper.scheduler_call = traced
    helper.enable()
    return helper, counters


def test_six_step_run(scripted_loop):
    helper, counters = midpoint_loop(scripted_loop, [1, 1, 0, 0, 1, 1])
    scripted_loop(num_inference_steps=6)
    backbone = scripted_loop.transformer
    history = scripted_loop.history
    sigmas, timesteps = scripted_loop.scheduler.sigmas, scripted_loop.scheduler.timesteps
    answers = [r.outputs[0] for r in history]

    # The backbone runs once per computed step; after step 0 at the half-way point.
    assert backbone.calls == 4
    evaluated = [(c.hidden_states, c.timestep) for c in backbone.log]
    out0 = answers[0]
    expected_inputs = [
        (history[0].latent, timesteps[0]),
        (history[1].latent + out0 * (sigmas[2] - sigmas[1]), timesteps[2]),
        (history[4].latent, timesteps[4]),
        (history[5].latent, timesteps[5]),
    ]
    for (hidden, t), (want_hidden, want_t) in zip(evaluated, expected_inputs):
        torch.testing.assert_close(hidden, want_hidden)
        torch.testing.assert_close(t, (want_t / 1000).expand(1))
    mid = backbone.reference(*evaluated[1])
    out4, out5 = backbone.reference(*evaluated[2]), backbone.reference(*evaluated[3])

    assert helper.cache_list[0].puts[0][0] == 0 and [s for s, _ in helper.cache_list[0].puts[1:]] == [2.0, 4.0, 5.0]
    assert all(isinstance(s, float) for s, _ in helper.cache_list[0].puts[1:])
    torch.testing.assert_close(answers[1], (out0 + mid) / 2)
    torch.testing.assert_close(answers[2], mid)
    torch.testing.assert_close(answers[3], mid + (mid - out0) / 2 * 0.5)
    torch.testing.assert_close(answers[4], out4)
    torch.testing.assert_close(answers[5], out5)

    assert counters == [(0, 0), (2, 3), (3, 3), (4, 3), (5, 5), (6, 6)]
    records = helper.scheduler_cache.puts
    assert [s for s, _ in records] == [-1, 2, 4, 5]
    for (_, recorded), step in zip(records, [0, 2, 4, 5]):
        assert recorded is history[step].noise_pred

    # The next run's first call finds the counter at the end and resets.
    scripted_loop(num_inference_steps=6, seed=1, stop_after=1, stop_with="return")
    assert (helper.step, helper.current_compute_step) == (0, 0)
    assert [s for s, _ in helper.scheduler_cache.puts] == [-1, 2, 4, 5, -1]


def test_half_way_step_between_two_steps(scripted_loop):
    helper, counters = midpoint_loop(scripted_loop, [1, 1, 0, 0, 0, 1])
    scripted_loop(num_inference_steps=6)
    timesteps = scripted_loop.scheduler.timesteps
    step1 = scripted_loop.transformer.log[1]
    torch.testing.assert_close(step1.timestep, ((timesteps[2] + timesteps[3]) / 2 / 1000).expand(1))
    assert helper.cache_list[0].puts[1][0] == 2.5
    assert counters[1:4] == [(2, 4), (3, 4), (4, 4)]
    assert [s for s, _ in helper.scheduler_cache.puts] == [-1, 3, 5]


def test_two_calls_per_step_evaluate_at_the_same_half_way_point(scripted_loop):
    helper, _ = midpoint_loop(scripted_loop, [1, 1, 0, 1])
    scripted_loop(num_inference_steps=4, calls_per_step=2)
    log = scripted_loop.transformer.log
    assert len(log) == 6
    assert torch.equal(log[2].hidden_states, log[3].hidden_states) and torch.equal(log[2].timestep, log[3].timestep)
    assert not torch.equal(log[2].encoder_hidden_states, log[3].encoder_hidden_states)
    assert [s for s, _ in helper.cache_list[1].puts] == [0, 1.5, 3.0]
    records = helper.scheduler_cache.puts
    assert [s for s, _ in records] == [-1, 2, 3] and records[1][1] is scripted_loop.history[2].noise_pred


def test_a_computed_step_with_nothing_recorded_runs_where_it_stands(scripted_loop):
    # As after a resampler's change of size: every cache is emptied at the end of step 2.
    helper, _ = midpoint_loop(scripted_loop, [1, 1, 0, 1, 0, 1])
    inner = helper.scheduler_call

    def change_of_size_after_step_2(*args, **kwargs):
        out = inner(*args, **kwargs)
        if helper.step == 3:
            for cache in [helper.scheduler_cache, *helper.cache_list]:
                cache.reset()
        return out

    helper.scheduler_call = change_of_size_after_step_2
    scripted_loop(num_inference_steps=6)
    backbone, history = scripted_loop.transformer, scripted_loop.history
    timesteps = scripted_loop.scheduler.timesteps
    assert backbone.calls == 4
    # Step 3 is evaluated at its own latent and timestep, as step 0 is, and its answer is that output.
    step3 = backbone.log[2]
    torch.testing.assert_close(step3.hidden_states, history[3].latent)
    torch.testing.assert_close(step3.timestep, (timesteps[3] / 1000).expand(1))
    torch.testing.assert_close(history[3].outputs[0], backbone.reference(step3.hidden_states, step3.timestep))
    # The scheduler input that ends step 3 is recorded for the next computed step.
    records = helper.scheduler_cache.puts
    assert [s for s, _ in records] == [-1, 2, 3, 5] and records[2][1] is history[3].noise_pred


@pytest.mark.parametrize(
    ("pattern", "step", "expected"),
    [
        ([1, 1, 0, 0, 1, 1], 1, 3),
        ([1, 1, 0, 0, 1, 1], 4, 4),
        ([1, 1, 0, 0, 1, 1], 5, 5),
        ([1, 0, 0, 0], 0, 3),
        ([1, 1, 0, 0, 0, 1], 1, 4),
        ([1, 1, 1], 7, 2),
    ],
)
def test_last_cache_step(pattern, step, expected):
    schedule = PatternSchedule(pattern)
    schedule.reset(len(pattern))
    assert get_last_cache_step(schedule, step) == expected


@pytest.fixture
def helper_at_six_steps(scripted_loop):
    scripted_loop.scheduler.set_timesteps(6)
    return MidpointHelper(PatternSchedule(), MidpointCache(), scripted_loop, scripted_loop.transformer)


@pytest.mark.parametrize(
    ("args", "kwargs", "divided"),
    [
        ((), {"timestep": torch.tensor(1.0, dtype=torch.float64)}, True),
        ((), {"timestep": torch.tensor(500.0, dtype=torch.float64)}, False),
        ((), {"timestep": torch.tensor([0.5, 0.5], dtype=torch.float64)}, True),
        ((), {"timestep": torch.tensor([1.0], dtype=torch.float64)}, False),
        (("x", torch.tensor(900, dtype=torch.int64), "extra"), {"other": 1}, False),
    ],
    ids=["0d_one", "0d_raw", "1d_normalised", "1d_first_is_one", "positional"],
)
def test_change_timestep(helper_at_six_steps, args, kwargs, divided):
    timesteps = helper_at_six_steps.scheduler.timesteps
    new_args, new_kwargs = helper_at_six_steps._change_timestep(2.5, *args, **kwargs)
    passed = kwargs["timestep"] if "timestep" in kwargs else args[1]
    new = new_kwargs["timestep"] if "timestep" in kwargs else new_args[1]
    want = ((timesteps[2] + timesteps[3]) / 2).expand(passed.shape[0]) if passed.dim() else (timesteps[2] + timesteps[3]) / 2
    want = want.to(passed.dtype)
    if divided:
        want = want / 1000
    torch.testing.assert_close(new, want)
    assert new.dtype == want.dtype
    if args:
        assert (new_args[0], new_args[2], new_kwargs) == ("x", "extra", {"other": 1})


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (("x",), {}, "Timestep must be provided."),
        ((), {"timestep": torch.tensor([[0.0, 500.0]])},
         "Timestep that is passed to the backbone must be a scalar, a 1D tensor or the same for every token."),
    ],
)
def test_change_timestep_refusals(helper_at_six_steps, args, kwargs, message):
    with pytest.raises(ValueError) as info:
        helper_at_six_steps._change_timestep(1.0, *args, **kwargs)
    assert str(info.value) == message


class TimestepsBackbone(torch.nn.Module):
    """A backbone whose signature names its timestep `timesteps`, as HiDream's does."""

    def forward(self, hidden_states, timesteps, encoder_hidden_states=None):
        return hidden_states


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [(("x",), {"timesteps": torch.full((2, 3), 500.0)}), (("x", torch.full((2, 3), 500.0)), {})],
    ids=["keyword", "positional"],
)
def test_change_timestep_where_the_signature_puts_it_and_per_token(scripted_loop, args, kwargs):
    scripted_loop.scheduler.set_timesteps(6)
    helper = MidpointHelper(PatternSchedule(), MidpointCache(), scripted_loop, TimestepsBackbone())
    new_args, new_kwargs = helper._change_timestep(2.5, *args, **kwargs)
    timesteps = scripted_loop.scheduler.timesteps
    new = new_kwargs["timesteps"] if kwargs else new_args[1]
    assert "timestep" not in new_kwargs and len(new_args) == len(args)
    # every token gets the half-way timestep, in the shape the pipeline gave
    torch.testing.assert_close(new, ((timesteps[2] + timesteps[3]) / 2).expand(2, 3).float())
    assert helper._change_latent("L", *new_args, **new_kwargs)[0][0] == "L"


def test_change_latent(helper_at_six_steps):
    assert helper_at_six_steps._change_latent("L", "x", "t", k=1) == (("L", "t"), {"k": 1})
    assert helper_at_six_steps._change_latent("L", "t", hidden_states="x") == (("t",), {"hidden_states": "L"})


def test_scheduler_hook_records_and_refuses(helper_at_six_steps):
    helper = helper_at_six_steps
    helper.enable()
    helper.scheduler_cache = RecordingMidpoint()
    helper.scheduler_call = lambda *a, **k: ("stepped", a, k)
    out = torch.ones(1)
    with within_pipeline_call(helper.pipe):
        assert helper._wrapped_scheduler_call(model_output=out, timestep=1) == (
            "stepped", (), {"model_output": out, "timestep": 1})
        assert helper.scheduler_cache.puts == [(-1, out)]
        helper.step = 4  # not a recording step: the call is passed on only
        helper._wrapped_scheduler_call(out, 1)
        assert len(helper.scheduler_cache.puts) == 1
        with pytest.raises(ValueError, match=r"^Model does not support midpoint caching\.$"):
            helper._wrapped_scheduler_call(timestep=1)
    # Outside the pipeline's calls (a pipeline sharing the scheduler) the call is passed on as it is.
    helper.step = 0
    assert helper._wrapped_scheduler_call(timestep=1) == ("stepped", (), {"timestep": 1})
    assert len(helper.scheduler_cache.puts) == 1
    # Taken off, but still reached (beneath a wrapper installed over it since): passed on, within the calls too.
    helper.disable()
    helper.scheduler_cache = RecordingMidpoint()
    with within_pipeline_call(helper.pipe):
        assert helper._wrapped_scheduler_call(out, timestep=1) == ("stepped", (out,), {"timestep": 1})
    assert helper.scheduler_cache.puts == []


def test_enable_disable_swap_the_scheduler_step(scripted_loop):
    scheduler = scripted_loop.scheduler
    original = scheduler.step
    helper = MidpointHelper(PatternSchedule(), MidpointCache(), scripted_loop, scripted_loop.transformer)
    helper.disable()
    assert "step" not in vars(scheduler)
    helper.enable()
    helper.enable()
    assert scheduler.step == helper._wrapped_scheduler_call
    assert scripted_loop.transformer.forward == helper._wrapped_backbone_call
    helper.disable()
    assert scheduler.step == original and "step" not in vars(scheduler)
    helper.enable()
    later = scheduler.step = lambda *a, **k: None  # another component's wrapper
    helper.current_compute_step = 3
    helper.disable()
    assert scheduler.step is later  # it stays; the helper beneath it passes calls on
    assert helper.current_compute_step == 0 and helper.schedule.num_steps == 42
    helper.enable()
    assert scheduler.step == helper._wrapped_scheduler_call


def test_set_params_hands_every_key_on_and_replaces_nothing(scripted_loop):
    schedule = PatternSchedule()
    helper = MidpointHelper(schedule, MidpointCache(), scripted_loop, scripted_loop.transformer)
    caches = list(helper.cache_list)
    helper.set_params(cache_mode="taylor", schedule="periodic")
    assert helper.cache_list == caches and helper.schedule is schedule
    assert schedule.params == [{"cache_mode": "taylor", "schedule": "periodic"}]


@pytest.mark.parametrize("sd_pipe", [{"text_encoder": False}], indirect=True)
def test_scheduler_without_sigmas_is_refused_at_once(sd_pipe):
    # DDIM keeps no `sigmas`, which every computed step after step 0 reads.
    scheduler, unet = sd_pipe.scheduler, sd_pipe.unet
    original_step, original_forward = scheduler.step, unet.forward
    with pytest.raises(ValueError, match=r"`sigmas`; DDIMScheduler has none"):
        MidpointHelper(PatternSchedule([1, 0, 1, 0]), MidpointCache(), sd_pipe, unet)
    assert scheduler.step == original_step and unet.forward == original_forward


@pytest.mark.parametrize("sd_pipe", [{"text_encoder": False}], indirect=True)
def test_stable_diffusion_with_an_euler_scheduler_runs_with_the_helper(sd_pipe, caplog):
    from diffusers import EulerDiscreteScheduler

    sd_pipe.scheduler = EulerDiscreteScheduler.from_config(sd_pipe.scheduler.config)
    scheduler, unet = sd_pipe.scheduler, sd_pipe.unet
    original_step, original_forward = scheduler.step, unet.forward
    runs = []
    unet.conv_out.register_forward_hook(lambda *_: runs.append(1))
    with caplog.at_level(logging.WARNING, logger="velta"):
        helper = MidpointHelper(PatternSchedule([1, 0, 1, 0]), MidpointCache(), sd_pipe, unet)
    assert [r.getMessage() for r in caplog.records if r.name == "velta"] == [WARNING]
    assert not helper.enabled

    helper.enable()
    # diffusers inspects the scheduler's step for optional keywords (`generator`, `eta`): the wrapped step shows
    # the scheduler's own.
    assert scheduler.step != original_step
    assert inspect.signature(scheduler.step) == inspect.signature(original_step)
    image = sd_pipe(**sd_call_kwargs(sd_pipe, steps=4, height=32, width=32)).images
    assert image.shape == (1, 3, 32, 32) and torch.isfinite(image).all()
    assert len(runs) == 2 and helper.step == 4

    helper.disable()
    assert scheduler.step == original_step and unet.forward == original_forward
