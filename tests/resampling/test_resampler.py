"""The resampler on the scripted denoising loop with a recording adapter:
installation, the order of the adapter's operations, the change of size, and
its coordination with a cache helper; also on a pipeline of the user's own whose
call opens no progress bar."""

import contextlib
import types

import pytest
import torch

from recording import RecordingAdapter
from tiny_models import CountingBackbone, within_its_call, within_pipeline_call
from velta_zil.algorithms.global_utils.resampling.resampler import Resampler
from velta_zil.algorithms.global_utils.resampling.schedule.stage_plan import ResamplingSchedule


class Backbone:
    def forward(self, **kwargs):
        return kwargs


class Scheduler:
    timesteps = torch.arange(4.0)

    def step(self, *args, **kwargs):
        return args


def fake_pipe(call):
    """A pipeline class with the given ``__call__``, a backbone and a scheduler."""
    cls = type("FakePipeline", (), {"__call__": call})
    pipe = cls()
    pipe.transformer, pipe.scheduler = Backbone(), Scheduler()
    return pipe


def call_sd(self, height=None, width=None, num_inference_steps=28, **kwargs):
    return (height, width, num_inference_steps)


def call_video(self, height=480, width=832, num_frames=81, num_inference_steps=50):
    return None


def call_bare(self, prompt=None):
    return None


def call_required(self, height, width=0, num_frames=None):
    return None


@pytest.mark.parametrize(
    "call, expected",
    [
        (call_sd, (1024, 1024, 28, None)),
        (call_video, (480, 832, 50, 81)),
        (call_bare, (1024, 1024, 50, None)),
        (call_required, (1024, 1024, 50, None)),
    ],
)
def test_defaults_come_from_the_pipeline_class_signature(call, expected):
    r = Resampler(fake_pipe(call), ResamplingSchedule(0.5, 0.5, 1.0, 0.0), None)
    got = (r.default_height, r.default_width, r.default_num_inference_steps, r.default_num_frames)
    assert got == expected
    assert (r.step, r.generator, r.enabled, r.use_caching) == (0, None, False, False)
    assert not hasattr(r, "rescale")


def test_pipe_call_fills_sizes_for_adapter_and_plan_only():
    pipe = fake_pipe(call_sd)
    adapter = RecordingAdapter(pipe)
    r = Resampler(pipe, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), adapter)
    r.enable()
    gen = torch.Generator()
    # The pipeline receives exactly what the caller passed; None means the default.
    assert pipe.__call__(width=None, num_inference_steps=4, generator=gen) == (None, None, 4)
    (_, _, seen), = adapter.ops
    assert seen["height"] == 1024 and seen["width"] == 1024 and seen["num_frames"] is None
    assert r.generator is gen and r.stage_plan.schedule == [0.5, 0.5, 1.0, 1.0]
    with pytest.raises(TypeError):
        pipe.__call__(num_inference_steps="four")


def call_with_step_end(self, height=None, width=None, num_inference_steps=28, callback_on_step_end=None):
    return None


def call_without_step_end(self, height=None, width=None, num_inference_steps=28):
    return None


def test_the_step_end_parameter_is_read_once_per_call_method(monkeypatch):
    import inspect

    from velta_zil.algorithms.global_utils.resampling import resampler as module

    pipe = fake_pipe(call_with_step_end)
    seen = []
    pipe.__call__ = lambda **kwargs: seen.append(sorted(kwargs))  # an earlier wrapper, beneath the resampler
    r = Resampler(pipe, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), RecordingAdapter(pipe))
    r.enable()
    read = []

    def signature(fn):
        read.append(fn)
        return inspect.signature(fn)

    monkeypatch.setattr(module, "inspect", types.SimpleNamespace(signature=signature, Parameter=inspect.Parameter))
    for _ in range(3):
        pipe.__call__(num_inference_steps=4)
    assert seen == [["callback_on_step_end", "num_inference_steps"]] * 3 and read == [call_with_step_end]
    # The class's call replaced: read afresh, so no callback goes to a call without the parameter.
    type(pipe).__call__ = call_without_step_end
    pipe.__call__(num_inference_steps=4)
    assert seen[-1] == ["num_inference_steps"] and read == [call_with_step_end, call_without_step_end]


def test_enable_and_disable_restore_exactly(scripted_loop):
    loop = scripted_loop
    originals = (loop.__call__, loop.transformer.forward, loop.scheduler.step)
    r = Resampler(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), RecordingAdapter(loop))
    assert "__call__" not in vars(loop)
    r.enable()
    wrapped = loop.transformer.forward
    r.enable()
    assert loop.transformer.forward == wrapped == r._wrapped_backbone_call
    assert loop.scheduler.step == r._wrapped_scheduler_step and loop.__call__ == r._wrapped_pipe_call
    assert loop.progress_bar == r._wrapped_progress_bar
    r.disable()
    r.disable()
    assert (loop.__call__, loop.transformer.forward, loop.scheduler.step) == originals
    assert "progress_bar" not in vars(loop)
    assert not r.enabled


def test_disable_leaves_a_later_wrapper_which_then_gets_a_plain_call(scripted_loop):
    loop = scripted_loop
    plain = loop(num_inference_steps=4)
    originals = (loop.transformer.forward, loop.scheduler.step)
    adapter = RecordingAdapter(loop)
    r = Resampler(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), adapter)
    r.enable()

    def later(*args, **kwargs):  # a component applied after the resampler, which calls it
        return r._wrapped_pipe_call(*args, **kwargs)

    loop.__call__ = later
    r.disable()
    assert loop.__call__ is later and (loop.transformer.forward, loop.scheduler.step) == originals
    torch.testing.assert_close(loop.__call__(num_inference_steps=4), plain, rtol=0, atol=0)
    assert adapter.ops == []


def test_the_progress_bar_claims_the_loop_and_a_later_wrapper_over_it_stays(scripted_loop):
    loop = scripted_loop
    r = Resampler(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), RecordingAdapter(loop))
    r.enable()

    def later(*args, **kwargs):  # a component applied after the resampler, which calls it
        return r._wrapped_progress_bar(*args, **kwargs)

    def claims():
        with loop.progress_bar(total=1):
            return "_call_owner" in vars(loop)

    loop.progress_bar = later
    assert within_its_call(loop, claims)
    r.disable()
    assert loop.progress_bar is later
    assert not within_its_call(loop, claims)  # passed on: nothing claimed
    # Enabled again, it acts where it is, not over the later wrapper as well.
    r.enable()
    assert loop.progress_bar is later
    assert within_its_call(loop, claims)
    assert "_call_owner" not in vars(loop)
    # A loop of the user's own opens the bar as it is.
    assert not claims()


def run(loop, plan, steps, **call):
    adapter = RecordingAdapter(loop)
    r = Resampler(loop, plan, adapter)
    r.enable()
    out = loop.__call__(num_inference_steps=steps, **call)
    return r, adapter, out


def test_stages_run_at_their_sizes_and_end_full_size(scripted_loop):
    loop = scripted_loop
    r, adapter, out = run(loop, ResamplingSchedule(0.5, 0.25, 0.75, 0.25), 8, calls_per_step=2)
    assert out.shape == (1, 8, 4) and torch.isfinite(out).all()
    assert [c.hidden_states.shape[1] for c in loop.transformer.log] == [4, 4, 4, 4, 6, 6, 6, 6] + [8] * 8
    assert r.step == 8
    names = adapter.names()
    # one start latent for the two calls of step 0, then its timestep table
    assert names[:3] == ["reset", "generate_first_latent", "change_scheduler_timesteps"]
    assert names.count("generate_first_latent") == 1
    changes = [op for op in adapter.ops if op[0] in ("scale", "generate_noise")]
    assert changes == [("scale", 0.5, 0.75), ("generate_noise", 0.75), ("scale", 0.75, 1.0), ("generate_noise", 1.0)]
    pads = [op[1] for op in adapter.ops if op[0] == "pad_scheduler_args"]
    assert pads == [0.5, 0.75, 0.75, 1.0, 1.0, 1.0, 1.0, 1.0]
    # The scheduler always got the table's timestep; at a change a zero
    # prediction, so the re-noised latent passes through.
    table = loop.scheduler.timesteps
    for step, (noise_pred, t, sample) in enumerate(adapter.scheduler_args):
        assert t == table[step]
        if step in (1, 3):
            assert not noise_pred.any() and loop.history[step + 1].latent.shape == sample.shape
            torch.testing.assert_close(loop.history[step + 1].latent, sample)


def test_every_call_starts_again(scripted_loop):
    loop = scripted_loop
    r, adapter, first = run(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), 4)
    second = loop.__call__(num_inference_steps=6)
    assert second.shape == first.shape and r.step == 6
    assert adapter.names().count("generate_first_latent") == 2
    assert r.stage_plan.schedule == [0.5] * 3 + [1.0] * 3


def test_change_after_a_one_step_first_stage_is_carried_out(scripted_loop):
    loop = scripted_loop
    r, adapter, out = run(loop, ResamplingSchedule(0.5, 0.25, 1.0, 0.0), 4)
    assert out.shape == (1, 8, 4)
    assert [c.hidden_states.shape[1] for c in loop.transformer.log] == [4, 8, 8, 8]
    assert ("scale", 0.5, 1.0) in adapter.ops


def test_scheduler_step_needs_three_arguments(scripted_loop):
    loop = scripted_loop
    r = Resampler(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), RecordingAdapter(loop))
    r.enable()
    r.stage_plan.reset(4)
    r.in_call = True
    with within_pipeline_call(loop), pytest.raises(ValueError, match="expected 3"):
        r._wrapped_scheduler_step(torch.zeros(1), torch.zeros(1))
    assert r.step == 0


def test_set_params_plan_first(scripted_loop):
    loop = scripted_loop
    adapter = RecordingAdapter(loop)
    r = Resampler(loop, ResamplingSchedule(0.5, 0.2, 0.75, 0.4), adapter)
    with pytest.raises(ValueError):
        r.set_params(stage_1_fraction=0.7, sampling_mode="nearest")
    assert adapter.sampling_mode == "linear"
    r.set_params(stage_1_fraction=0.5, sampling_mode="nearest")
    assert (r.stage_plan.stage_1_fraction, adapter.sampling_mode) == (0.5, "nearest")


# ---------------------------------------------------------------- with a cache helper


def add_cache_helper(pipe):
    """Puts an enabled periodic cache helper (warm-up 1, interval 3) on ``pipe`` as ``pipe.skip_hook``."""
    from velta_zil.algorithms.global_utils.caching.helper.factory import create_skip_hook
    from velta_zil.algorithms.global_utils.caching.mode.factory import create_cache
    from velta_zil.algorithms.global_utils.caching.schedule.factory import create_schedule

    schedule = create_schedule("periodic", start_step=1, cache_interval=3)
    pipe.skip_hook = create_skip_hook(pipe, schedule, create_cache("default"), False)
    pipe.skip_hook.enable()
    return pipe


@pytest.fixture
def cached_loop(scripted_loop):
    """The scripted loop with an enabled periodic cache helper (warm-up 1, interval 3)."""
    return add_cache_helper(scripted_loop)


def recorded_resets(r):
    """The list the steps at which ``r`` resets the caches go to."""
    resets = []
    original = r._reset_caching
    r._reset_caching = lambda: (resets.append(r.step), original())
    return resets


def test_step_after_every_change_is_computed_and_caches_reset(cached_loop):
    loop = cached_loop
    adapter = RecordingAdapter(loop)
    r = Resampler(loop, ResamplingSchedule(0.5, 0.25, 0.75, 0.25), adapter)
    assert r.use_caching and r.backbone_call == loop.skip_hook._wrapped_backbone_call
    resets = recorded_resets(r)
    r.enable()
    for _ in range(2):
        resets.clear()
        loop.transformer.reset_counts()
        out = loop.__call__(num_inference_steps=8)
        assert out.shape == (1, 8, 4)
        # periodic gives [1, 1, 0, 0, 1, 0, 0, 1]; the steps after the changes
        # (after steps 1 and 3) are forced
        assert loop.skip_hook.schedule.schedule == [1, 1, 1, 0, 1, 0, 0, 1]
        assert [c.hidden_states.shape[1] for c in loop.transformer.log] == [4, 4, 6, 8, 8]
        assert resets == [1, 3]


def test_cache_helper_can_be_disabled_under_an_enabled_resampler(cached_loop):
    from velta_zil.algorithms.global_utils.caching.schedule.factory import create_schedule

    loop = cached_loop
    helper = loop.skip_hook
    r = Resampler(loop, ResamplingSchedule(0.5, 0.25, 0.75, 0.25), RecordingAdapter(loop))
    r.enable()
    helper.schedule.reset(5)  # before any call: the plan covers no step yet
    assert len(helper.schedule.schedule) == 5
    loop.__call__(num_inference_steps=8)
    helper.disable()  # rebuilds for 42 steps after the call: nothing is forced
    plain = create_schedule("periodic", start_step=1, cache_interval=3)
    plain.reset(42)
    assert helper.schedule.schedule == plain.schedule and helper.schedule.schedule[2] == 0
    r.disable()
    assert helper.schedule.rescale == r.rescale
    # The disabled cache helper put the backbone's own method back; it stays.
    assert loop.transformer.forward == helper.backbone_call


def test_cache_helper_added_later_is_ignored(scripted_loop):
    loop = scripted_loop
    r = Resampler(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), RecordingAdapter(loop))
    loop.skip_hook = object()
    r.enable()
    r.disable()
    assert not r.use_caching


def test_change_without_a_next_timestep_adds_no_noise(scripted_loop):
    loop = scripted_loop
    adapter = RecordingAdapter(loop)
    r = Resampler(loop, ResamplingSchedule(0.5, 0.5, 1.0, 0.0), adapter)
    r.enable()
    r.stage_plan.reset(4)
    adapter.num_steps = 2  # the new table ends right after the change
    loop.scheduler.set_timesteps(4)
    r.step, r.in_call = 1, True
    x_t = torch.randn(1, 4, 4)
    with within_pipeline_call(loop):
        r._wrapped_scheduler_step(torch.zeros(1, 4, 4), torch.tensor(0.0), x_t, return_dict=False)
    (noise_pred, t, sample), = adapter.scheduler_args
    assert not noise_pred.any() and t == loop.scheduler.timesteps[1]
    torch.testing.assert_close(sample, adapter.scale(x_t, 0.5, 1.0))
    assert r.step == 2


# ---------------------------------------------------------------- a pipeline whose call opens no bar


class BarlessFlow:
    """A flow-matching pipeline of the user's own: no diffusers pipeline, no progress bar; its call runs the usual
    loop over ``CountingBackbone`` and a real Euler scheduler, ``calls_per_step`` backbone calls a step. ``computed``
    lists the steps of the last call whose backbone calls ran the backbone."""

    def __init__(self):
        from diffusers import FlowMatchEulerDiscreteScheduler

        self.transformer = CountingBackbone(4)
        self.scheduler = FlowMatchEulerDiscreteScheduler()
        self.computed = []

    @torch.no_grad()
    def __call__(self, height=None, width=None, num_inference_steps=28, calls_per_step=1):
        self.scheduler.set_timesteps(num_inference_steps)
        self.scheduler.set_begin_index(0)
        latents = torch.randn(1, 8, 4, generator=torch.Generator().manual_seed(0))
        self.computed = []
        for i, t in enumerate(self.scheduler.timesteps):
            ran = self.transformer.calls
            outs = [self.transformer(hidden_states=latents, timestep=t.expand(1) / 1000,
                                     encoder_hidden_states=torch.full((1, 1, 4), 0.25 * position))
                    for position in range(calls_per_step)]
            if self.transformer.calls > ran:
                self.computed.append(i)
            latents = self.scheduler.step(torch.stack(outs).mean(0), t, latents, return_dict=False)[0]
        return latents


class UnusedBarFlow(BarlessFlow):
    """The same pipeline with a progress bar that its call never opens."""

    @contextlib.contextmanager
    def progress_bar(self, iterable=None, total=None):
        yield types.SimpleNamespace(update=lambda n=1: None)


PIPELINES = [BarlessFlow, UnusedBarFlow]


def stages():
    """A plan that over 28 steps runs 11 steps at 0.5, 5 at 0.75 and 12 at full size."""
    return ResamplingSchedule(0.5, 0.4, 0.75, 0.2)


STAGE_TOKENS = [4] * 11 + [6] * 5 + [8] * 12
# The steps the periodic schedule (warm-up 1, interval 3) computes over 28 steps: the last one as well.
PERIODIC_STEPS = [0, 1, 4, 7, 10, 13, 16, 19, 22, 25, 27]


@pytest.mark.parametrize("make", PIPELINES)
def test_a_pipeline_whose_call_opens_no_bar_is_resampled_over_its_whole_call(make):
    pipe = make()
    adapter = RecordingAdapter(pipe)
    r = Resampler(pipe, stages(), adapter)
    r.enable()
    start = torch.randn(1, 4, 4, generator=torch.Generator().manual_seed(1))  # RecordingAdapter's at 0.5
    for _ in range(2):
        pipe.transformer.reset_counts()
        adapter.ops.clear()
        out = pipe.__call__(num_inference_steps=28, calls_per_step=2)
        assert out.shape == (1, 8, 4) and torch.isfinite(out).all()
        log = pipe.transformer.log
        assert [c.hidden_states.shape[1] for c in log] == [n for n in STAGE_TOKENS for _ in range(2)]
        assert r.step == 28
        # One start latent, which both calls of step 0 get.
        assert adapter.names().count("generate_first_latent") == 1
        for call in log[:2]:
            torch.testing.assert_close(call.hidden_states, start, rtol=0, atol=0)


@pytest.mark.parametrize("make", PIPELINES)
def test_a_cache_helper_on_a_pipeline_whose_call_opens_no_bar_computes_its_schedule(make):
    pipe = add_cache_helper(make())
    for _ in range(2):
        pipe.__call__(num_inference_steps=28)
        assert pipe.computed == PERIODIC_STEPS


@pytest.mark.parametrize("make", PIPELINES)
def test_a_resampler_over_a_cache_helper_on_a_pipeline_whose_call_opens_no_bar(make):
    pipe = add_cache_helper(make())
    r = Resampler(pipe, stages(), RecordingAdapter(pipe))
    assert r.use_caching
    resets = recorded_resets(r)
    r.enable()
    for _ in range(2):
        resets.clear()
        pipe.transformer.reset_counts()
        pipe.__call__(num_inference_steps=28)
        assert resets == [10, 15]
        # The periodic steps, and the first step of each new stage (16 is one of them).
        assert pipe.computed == sorted(PERIODIC_STEPS + [11])
        assert [step for step, computed in enumerate(pipe.skip_hook.schedule.schedule) if computed] == pipe.computed
        assert [c.hidden_states.shape[1] for c in pipe.transformer.log] == [STAGE_TOKENS[i] for i in pipe.computed]
