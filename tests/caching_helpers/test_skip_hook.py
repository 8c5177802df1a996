"""CacheHelper: run and step recognition, compute or serve, installation, parameters.

The flow is driven through ``DiffusersHelper`` on the scripted diffusers loop
(real ``FlowMatchEulerDiscreteScheduler``), where the backbone's real runs are
counted; the base operations are also checked on a minimal subclass.
"""

import copy
import threading
import types

import pytest
import torch
from helper_doubles import PatternSchedule, RecordingCache, latent, snapshot
from tiny_models import ScriptedLoop, within_its_call, within_pipeline_call

from velta_zil.algorithms.global_utils.caching.helper.diffusers_helper import DiffusersHelper
from velta_zil.algorithms.global_utils.caching.helper.skip_hook import CacheHelper
from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache
from velta_zil.algorithms.global_utils.caching.mode.series_store import TaylorCache
from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule


class TracingHelper(DiffusersHelper):
    """Records the counters right after every ``_update_state`` (an override the
    base flow must reach through the instance)."""

    def _update_state(self, latent, is_first_backbone_call_in_step):
        super()._update_state(latent, is_first_backbone_call_in_step)
        self.__dict__.setdefault("trace", []).append((is_first_backbone_call_in_step, snapshot(self)))


def trace_calls(helper):
    """Wraps the installed backbone method to record (step, cache_index) after each call."""
    backbone = helper.backbone
    inner = backbone.forward
    after = []

    def traced(*args, **kwargs):
        out = inner(*args, **kwargs)
        after.append((helper.step, helper.cache_index))
        return out

    backbone.forward = traced
    return after


def cached_loop(loop, pattern, cache=None, cls=DiffusersHelper):
    schedule = PatternSchedule(pattern)
    helper = cls(schedule, cache if cache is not None else RecordingCache(), loop, loop.transformer)
    helper.enable()
    return helper, schedule


def test_four_steps_two_calls_per_step_then_next_run(scripted_loop):
    helper, schedule = cached_loop(scripted_loop, [1, 0, 1, 1], cls=TracingHelper)
    after = trace_calls(helper)

    scripted_loop(num_inference_steps=4, calls_per_step=2, seed=0)
    first_run = scripted_loop.history
    assert scripted_loop.transformer.calls == 6  # steps 0, 2 and 3, two calls each
    scripted_loop(num_inference_steps=4, calls_per_step=2, seed=1, stop_after=1, stop_with="return")

    assert helper.trace[:9] == [
        (True, (0, 0, 1, True)),
        (False, (0, 1, 2, True)),
        (True, (1, 0, 2, False)),
        (False, (1, 1, 2, False)),
        (True, (2, 0, 2, False)),
        (False, (2, 1, 2, False)),
        (True, (3, 0, 2, False)),
        (False, (3, 1, 2, False)),
        (True, (0, 0, 1, True)),  # call 9: the new-run test reset the helper first
    ]
    assert after[:9] == [(0, 1), (0, 2), (1, 1), (2, 2), (2, 1), (3, 2), (3, 1), (4, 2), (0, 1)]
    assert helper.cache_list[0].log[:5] == [("put", 0), ("get", 1), ("put", 2), ("put", 3), ("put", 0)]
    assert helper.cache_list[1].log[:4] == [("put", 0), ("get", 1), ("put", 2), ("put", 3)]
    assert schedule.hooks()[:10] == [
        ("before", 0), ("after", 0), ("before", 1), ("after", 1), ("before", 2), ("after", 2),
        ("before", 3), ("after", 3), ("before", 0), ("after", 0),
    ]  # fmt: skip
    assert [e for e in schedule.events if e[0] == "reset"] == [("reset", 4), ("reset", 4)]
    # Served calls return what the same position stored at step 0.
    assert first_run[1].outputs[0] is first_run[0].outputs[0]
    assert first_run[1].outputs[1] is first_run[0].outputs[1]
    assert not torch.equal(first_run[0].outputs[0], first_run[0].outputs[1])


def test_one_call_per_step_finishes_at_the_schedule_length(scripted_loop):
    helper, schedule = cached_loop(scripted_loop, [1, 0, 1])
    after = trace_calls(helper)
    scripted_loop(num_inference_steps=3)
    assert after == [(0, 1), (2, 1), (3, 1)]
    assert scripted_loop.transformer.calls == 2
    assert helper.cache_list[0].log == [("put", 0), ("get", 1), ("put", 2)]

    scripted_loop(num_inference_steps=3, seed=1)
    assert [e for e in schedule.events if e[0] == "reset"] == [("reset", 3), ("reset", 3)]
    assert scripted_loop.transformer.calls == 4


def test_consecutive_one_step_runs_each_start_a_new_run(scripted_loop):
    # Step 0 only ends when the next latent arrives, so the second run's call
    # would move `step` past a one-entry schedule.
    helper, schedule = cached_loop(scripted_loop, [1])
    for seed in range(3):
        scripted_loop(num_inference_steps=1, seed=seed)
    assert scripted_loop.transformer.calls == 3
    assert snapshot(helper) == (0, 1, 1, True)
    assert schedule.hooks() == [("before", 0), ("after", 0)] * 3
    assert [e for e in schedule.events if e[0] == "reset"] == [("reset", 1)] * 3


@pytest.mark.parametrize("stop_with", ["raise", "return"])
def test_run_ended_early_is_dropped_when_the_next_run_opens(scripted_loop, stop_with):
    from tiny_models import LoopStopped

    helper, schedule = cached_loop(scripted_loop, [1, 1, 1, 1])
    if stop_with == "raise":
        with pytest.raises(LoopStopped):
            scripted_loop(num_inference_steps=4, stop_after=2)
    else:
        scripted_loop(num_inference_steps=4, stop_after=2, stop_with="return")
    assert helper.step == 2
    scripted_loop(num_inference_steps=4, seed=1)
    # The pipeline opening its progress bar starts the next run at step 0.
    assert schedule.hooks()[4:] == [(hook, step) for step in range(4) for hook in ("before", "after")]
    assert helper.step == 4


def test_finished_run_is_left_to_the_new_run_test(scripted_loop):
    helper, schedule = cached_loop(scripted_loop, [1, 1, 1, 1])
    scripted_loop(num_inference_steps=4)
    scripted_loop(num_inference_steps=4, seed=1)
    # One reset per run, made by the first backbone call of the second run.
    assert [e for e in schedule.events if e[0] == "reset"] == [("reset", 4)] * 2


def test_progress_bar_is_taken_over_only_while_enabled(scripted_loop):
    own = scripted_loop.progress_bar
    helper, _ = cached_loop(scripted_loop, [1, 1, 1, 1])
    assert scripted_loop.progress_bar == helper._wrapped_progress_bar
    helper.disable()
    assert "progress_bar" not in vars(scripted_loop) and scripted_loop.progress_bar == own
    # An opener the pipeline held itself is put back.
    custom = lambda *args, **kwargs: own(*args, **kwargs)  # noqa: E731
    scripted_loop.progress_bar = custom
    helper.enable()
    scripted_loop(num_inference_steps=4)
    helper.disable()
    assert scripted_loop.progress_bar is custom


def refused_on_another_thread(call):
    """What ``call()`` raised on another thread (None when it returned)."""
    raised = [None]

    def run():
        try:
            call()
        except RuntimeError as error:
            raised[0] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(60)
    return raised[0]


def claimed_here(pipe):
    owner = vars(pipe).get("_call_owner")
    if owner is None or owner.thread != threading.get_ident():
        return False
    # The pipeline's loop is claimed: a call another thread makes is refused at its loop.
    error = refused_on_another_thread(lambda: ScriptedLoop.__call__(pipe, num_inference_steps=1))
    return error is not None and "concurrent calls on one pipeline are not supported" in str(error)


def run_bar(pipe, form):
    """Walks the helper's progress bar the way pipelines do; returns what
    ``claimed_here`` said inside the loop."""
    seen = []
    if form == "with":
        with pipe.progress_bar(total=2) as bar:
            seen.append(claimed_here(pipe))
            bar.update()
    elif form == "iterate":
        for _ in pipe.progress_bar(range(2)):
            seen.append(claimed_here(pipe))
    elif form == "iterate_and_raise":
        with pytest.raises(KeyError):
            for _ in pipe.progress_bar(range(3)):
                seen.append(claimed_here(pipe))
                raise KeyError("the loop failed")
    else:  # held as an object, then closed or dropped
        bar = pipe.progress_bar(total=2)
        seen.append(claimed_here(pipe))
        bar.update()
        if form == "close":
            bar.close()
        del bar
    return seen


@pytest.mark.parametrize("form", ["with", "iterate", "iterate_and_raise", "close", "drop"])
def test_the_progress_bar_claims_the_pipeline_until_the_loop_ends(scripted_loop, form):
    cached_loop(scripted_loop, [1, 1, 1, 1])
    seen = within_its_call(scripted_loop, lambda: run_bar(scripted_loop, form))
    assert seen and all(seen)
    assert "_call_owner" not in vars(scripted_loop)

    # A bar opened within the call's loop is the same call's: nothing more is claimed.
    def nested():
        with scripted_loop.progress_bar(total=1):
            assert run_bar(scripted_loop, form)[0]
            assert vars(scripted_loop)["_call_owner"].depth == 1

    within_its_call(scripted_loop, nested)
    assert "_call_owner" not in vars(scripted_loop)
    # A loop of the user's own, outside any call of the pipeline, is no call of it: nothing is claimed.
    seen = run_bar(scripted_loop, form)
    assert seen and not any(seen)


@pytest.mark.parametrize(
    ("calls_per_step", "pattern", "runs"),
    [
        ([2, 1, 2, 2], [1, 1, 1, 1], 7),
        ([2, 2, 1, 1], [1, 0, 1, 0], 3),  # guidance off: the conditional branch serves alone
        ([1, 2, 1, 1], [1, 0, 0, 1], 3),  # guidance on: the new branch has nothing cached, so it runs
        ([2, 1, 1, 2], [1, 0, 0, 1], 4),
    ],
)
def test_a_step_with_fewer_or_more_calls_follows_its_own_entry(scripted_loop, calls_per_step, pattern, runs):
    helper, schedule = cached_loop(scripted_loop, pattern)
    for seed in range(2):
        scripted_loop.transformer.calls = 0
        scripted_loop(num_inference_steps=4, calls_per_step=calls_per_step, seed=seed)
        assert [e[1] for e in schedule.hooks()[-8:] if e[0] == "before"] == [0, 1, 2, 3]
        assert scripted_loop.transformer.calls == runs
    # A served position gives its own branch's last computed output.
    last = {}
    for record in scripted_loop.history:
        for position, out in enumerate(record.outputs):
            if position in last and not pattern[record.index]:
                assert out is last[position]
            last[position] = out


def test_a_change_of_timestep_starts_a_step_and_a_new_latent_at_one_timestep_too():
    backbone = Backbone()
    helper = FixedSteps(PatternSchedule([1, 1, 1, 1, 1]), ReuseCache(), backbone, "forward")
    helper.enable()
    x, y = latent(0), latent(1)
    t0, t1 = torch.tensor([1.0]), torch.tensor([0.5])
    backbone.forward(x, timestep=t0)
    backbone.forward(x, timestep=t0.clone())  # the second branch of step 0
    backbone.forward(x, timestep=t1)  # the same latent at a new timestep: step 1
    assert (helper.step, helper.cache_index) == (1, 1)
    backbone.forward(y, timestep=t1.clone())  # a new latent at the same timestep (a second-order scheduler)
    assert helper.step == 3 and helper.schedule.hooks()[-2:] == [("before", 2), ("after", 2)]


def test_schedule_of_another_length_resets_on_every_call(scripted_loop):
    helper = DiffusersHelper(PatternSchedule([1, 0, 0], length_offset=1), ReuseCache(), scripted_loop, scripted_loop.transformer)
    helper.enable()
    scripted_loop(num_inference_steps=3)
    assert scripted_loop.transformer.calls == 3
    assert helper.schedule.events.count(("reset", 3)) == 3


def test_real_generation_with_all_steps_computed_is_unchanged(scripted_loop):
    reference = scripted_loop(num_inference_steps=5, calls_per_step=2)
    cached_loop(scripted_loop, [1] * 5, cache=ReuseCache())
    assert torch.equal(scripted_loop(num_inference_steps=5, calls_per_step=2), reference)


# ---------------------------------------------------------------- installation


def test_installed_method_rebinds_to_itself_and_disable_restores_exactly(scripted_loop):
    backbone = scripted_loop.transformer
    original = backbone.forward
    helper, schedule = cached_loop(scripted_loop, [1, 0])
    installed = backbone.forward
    assert type(installed) is types.MethodType and installed.__self__ is helper
    assert installed == helper._wrapped_backbone_call

    class Holder:
        forward = installed

    assert Holder().forward is installed

    scripted_loop(num_inference_steps=2)
    helper.disable()
    assert backbone.forward == original and backbone.forward.__func__ is type(backbone).forward
    assert not helper.enabled
    assert snapshot(helper) == (0, 0, 1, False) and helper.previous_latent is None
    assert schedule.num_steps == 42 and schedule.events[-1] == ("reset", 42)
    assert all(c.cache is None for c in helper.cache_list)

    helper.disable()  # no second reset
    assert schedule.events.count(("reset", 42)) == 1
    helper.enable()
    helper.enable()
    assert backbone.forward == helper._wrapped_backbone_call and schedule.events.count(("reset", 42)) == 1


def test_disable_keeps_a_later_wrapper_and_an_earlier_one(scripted_loop):
    backbone = scripted_loop.transformer
    calls = []

    def earlier(*args, **kwargs):
        calls.append("earlier")
        return type(backbone).forward(backbone, *args, **kwargs)

    backbone.forward = earlier
    helper, _ = cached_loop(scripted_loop, [1, 1])
    assert helper.backbone_call is earlier
    later = lambda *a, **k: helper._wrapped_backbone_call(*a, **k)  # noqa: E731  (installed after enable)
    backbone.forward = later
    scripted_loop(num_inference_steps=2)
    assert calls == ["earlier", "earlier"]

    helper.disable()
    # The later wrapper stays (another pipeline's on a shared backbone, say) and reaches the helper, which passes
    # calls on without counting them, also within its pipeline's calls.
    assert backbone.forward is later
    with within_pipeline_call(scripted_loop):
        scripted_loop(num_inference_steps=2)
    assert calls == ["earlier"] * 4 and snapshot(helper) == (0, 0, 1, False)
    helper.enable()
    assert backbone.forward == helper._wrapped_backbone_call


# ---------------------------------------------------------------- parameters


def test_set_params_refuses_midpoint_and_changes_nothing(scripted_loop):
    helper, schedule = cached_loop(scripted_loop, [1])
    caches = helper.cache_list
    with pytest.raises(ValueError) as info:
        helper.set_params(cache_mode="midpoint")
    assert str(info.value) == (
        "Switching to the cache mode midpoint is not supported. Use one of the following cache modes: "
        "['default', 'taylor', 'ab', 'bdf']."
    )
    assert helper.cache_list is caches and helper.schedule is schedule and schedule.params == []


def test_set_params_switches_cache_mode_and_forwards_keywords(scripted_loop):
    helper, schedule = cached_loop(scripted_loop, [1, 0, 1])
    helper.set_params(cache_mode="taylor", max_order=2)
    modes = helper.cache_list
    assert len(modes) == 100 and len({id(m) for m in modes}) == 100
    assert all(type(m) is TaylorCache and m.max_order == 2 for m in modes)
    assert schedule.params == [{"cache_mode": "taylor", "max_order": 2}]

    # The new modes serve the next run.
    scripted_loop(num_inference_steps=3)
    assert scripted_loop.transformer.calls == 2


def test_set_params_replaces_the_schedule_and_the_next_call_rescales_it(scripted_loop):
    helper, old = cached_loop(scripted_loop, [1])
    helper.set_params(schedule="periodic", cache_interval=3)
    assert isinstance(helper.schedule, PeriodicSchedule) and helper.schedule is not old
    assert helper.schedule.num_steps == 0 and helper.schedule.cache_interval == 3
    scripted_loop(num_inference_steps=8)
    assert helper.schedule.num_steps == 8
    assert scripted_loop.transformer.calls == sum(helper.schedule.schedule)


# ---------------------------------------------------------------- base operations


class Backbone:
    def __init__(self, outputs=None):
        self.outputs = outputs
        self.calls = []

    def forward(self, /, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.outputs if self.outputs is not None else torch.zeros(1)


class FixedSteps(CacheHelper):
    def _get_num_steps(self, /, *args, **kwargs):
        return 3


def test_cache_helper_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        CacheHelper(PatternSchedule(), ReuseCache(), Backbone(), "forward")


def test_constructor_copies_the_prototype_per_position_and_checks_the_method():
    prototype = RecordingCache()
    backbone = Backbone()
    helper = FixedSteps(PatternSchedule(), prototype, backbone, "forward")
    assert len(helper.cache_list) == 100 and len({id(c) for c in helper.cache_list} | {id(prototype)}) == 101
    assert len({id(c.log) for c in helper.cache_list}) == 100
    assert helper.backbone_call == backbone.forward and "forward" not in vars(backbone)
    assert (helper.enabled, helper.previous_latent) == (False, None)
    assert copy.deepcopy(helper).cache_list[0] is not helper.cache_list[0]
    with pytest.raises(TypeError, match="call_method"):
        FixedSteps(PatternSchedule(), prototype, backbone, b"forward")
    with pytest.raises(AttributeError):
        FixedSteps(PatternSchedule(), prototype, backbone, "missing")


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        (("A",), {"hidden_states": "B"}, "A"),
        ((), {"hidden_states": "B", "timestep": 1}, "B"),
        ((), {"timestep": 1}, ValueError),
    ],
)
def test_extract_latent(args, kwargs, expected):
    helper = FixedSteps(PatternSchedule(), ReuseCache(), Backbone(), "forward")
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"^Model does not support caching\.$"):
            helper._extract_latent(*args, **kwargs)
    else:
        assert helper._extract_latent(*args, **kwargs) == expected


def test_backbone_kwargs_named_like_the_helpers_parameters_pass_through():
    backbone = Backbone()
    helper = FixedSteps(PatternSchedule(), ReuseCache(), backbone, "forward")
    helper.enable()
    x = latent(0)
    backbone.forward(x, self=1, latent=2)
    assert backbone.calls[0][0][0] is x and backbone.calls[0][1] == {"self": 1, "latent": 2}


def test_output_that_is_not_a_tensor_fails_after_the_backbone_ran():
    backbone = Backbone(outputs=("not", "a tensor"))
    cache = RecordingCache()
    helper = FixedSteps(PatternSchedule(), cache, backbone, "forward")
    helper.enable()
    with pytest.raises(ValueError, match=r"^Noise prediction is not a tensor\.$"):
        backbone.forward(latent(0))
    assert len(backbone.calls) == 1
    assert (helper.step, helper.cache_index, helper.is_first_step) == (0, 0, True)
    assert helper.cache_list[0].log == []


def test_branches_beyond_the_cache_modes_are_computed_and_not_stored():
    backbone = Backbone()
    helper = FixedSteps(PatternSchedule([1, 0, 0]), RecordingCache(), backbone, "forward")
    helper.enable()
    x, y = latent(0), latent(1)
    for step_latent in (x, y):
        for _ in range(102):
            backbone.forward(step_latent, 1.0)
    # Step 1 serves the first 100 branches and computes the two beyond them.
    assert len(backbone.calls) == 2 * 102 - 100
    assert [c.log for c in helper.cache_list[98:]] == [[("put", 0), ("get", 1)]] * 2


def test_latents_of_another_shape_start_a_step():
    helper = FixedSteps(PatternSchedule(), ReuseCache(), Backbone(), "forward")
    helper.previous_latent = torch.zeros(1, 4)
    assert helper._is_first_backbone_call_in_step(torch.zeros(1, 8)) is True
    assert helper._is_first_backbone_call_in_step(torch.zeros(1, 4)) is False


def test_a_loop_of_the_users_own_in_the_pipelines_bar_computes_plain(scripted_loop):
    helper, schedule = cached_loop(scripted_loop, [1, 0, 1, 0])
    scripted_loop._num_timesteps = 4
    backbone = scripted_loop.transformer
    torch.manual_seed(0)
    inputs = [(torch.randn(1, 8, 4), torch.tensor(float(t))) for t in (1000, 750, 500, 250)]
    with torch.no_grad(), scripted_loop.progress_bar(total=4) as bar:
        outputs = []
        for x, t in inputs:
            outputs.append(backbone(hidden_states=x, timestep=t))
            bar.update()
    # Every call ran the backbone itself, on its own inputs, and the helper saw none of them.
    assert backbone.calls == 4
    for (x, t), out in zip(inputs, outputs):
        torch.testing.assert_close(out, backbone.reference(x, t), rtol=0, atol=0)
    assert schedule.hooks() == [] and helper.step == 0
    # The pipeline's own call after it is cached as ever.
    scripted_loop(num_inference_steps=4)
    assert backbone.calls == 4 + 2
