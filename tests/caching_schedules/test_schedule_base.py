import copy

import pytest
import torch

from velta_zil.algorithms.global_utils.caching.schedule.skip_plan import CacheSchedule


class ListSchedule(CacheSchedule):
    """Smallest concrete schedule: `rescale` records its calls and builds a fixed pattern."""

    def __init__(self):
        super().__init__()
        self.rescale_calls = []

    def rescale(self, num_steps, **kwargs):
        self.rescale_calls.append((num_steps, kwargs))
        self.schedule = [1, 0] * (num_steps // 2) + [1] * (num_steps % 2)


@pytest.fixture
def sched():
    return ListSchedule()


def test_new_schedule_is_empty(sched):
    assert sched.schedule == [] and sched.num_steps == 0 and len(sched) == 0 and sched.copy == []
    assert str(sched) == "CacheSchedule(steps=0, schedule=[])"


@pytest.mark.parametrize("cls", [CacheSchedule, type("NoRescale", (CacheSchedule,), {})])
def test_abstract_without_rescale(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_iterates_and_prints_in_step_order(sched):
    sched.schedule = [1, 0, 1]
    assert list(sched) == [1, 0, 1]
    assert str(sched) == "CacheSchedule(steps=3, schedule=[1, 0, 1])"


@pytest.mark.parametrize(
    "entries, idx, expected",
    [([1, 0, 1], 2.7, 1), ([0, 1], -0.5, 0), ([True, 0.0, 2.9], 0, 1), ([True, 0.0, 2.9], 2, 2), ([1, 0, 1], 1, 0)],
)
def test_indexing_converts_index_and_entry(sched, entries, idx, expected):
    sched.schedule = entries
    value = sched[idx]
    assert value == expected and type(value) is int
    assert sched.get_iter(idx) == expected


@pytest.mark.parametrize(
    "entries, idx, exc, message",
    [
        ([1, 0, 1], -1, ValueError, "Index cannot be negative"),
        ([], -1, ValueError, "Index cannot be negative"),
        ([1, 0, 1], 3, IndexError, "Index 3 out of bounds for schedule of length 3"),
        ([], 0, IndexError, "Index 0 out of bounds for schedule of length 0"),
        ([1, 0, 1], 3.5, IndexError, "Index 3 out of bounds for schedule of length 3"),
    ],
)
def test_index_errors(sched, entries, idx, exc, message):
    sched.schedule = entries
    with pytest.raises(exc) as info:
        sched[idx]
    assert str(info.value).strip("'") == message
    assert sched.schedule == entries


@pytest.mark.parametrize("call", [lambda s: s["1"], lambda s: s.get_iter(None), lambda s: s.reset("4")])
def test_integer_parameters_refuse_non_numbers(sched, call):
    sched.schedule = [1, 1]
    with pytest.raises(TypeError):
        call(sched)


def test_copy_is_a_fresh_snapshot(sched):
    sched.schedule = [1, 0, 1]
    snapshot = sched.copy
    assert snapshot == [1, 0, 1] and snapshot is not sched.schedule and sched.copy is not snapshot
    snapshot[1] = 1
    assert sched.schedule == [1, 0, 1]
    sched.schedule[1] = 1
    sched.schedule.append(0)
    assert sched[1] == 1 and sched.num_steps == 4 and len(sched) == 4 and sched.copy == [1, 1, 1, 0]
    assert snapshot == [1, 1, 1]


def test_reset_calls_rescale_through_the_instance(sched):
    sched.reset(5.9)
    assert sched.rescale_calls == [(5, {})] and sched.schedule == [1, 0, 1, 0, 1]

    # The resampler's pattern: wrap the instance's rescale, later put the class's bound method back.
    original = sched.rescale
    seen = []

    def wrapper(num_steps, **kwargs):
        seen.append((num_steps, kwargs))
        original(num_steps, **kwargs)
        sched.schedule[1] = 1

    sched.rescale = wrapper
    sched.reset(4)
    assert seen == [(4, {})] and sched.schedule == [1, 1, 1, 0]
    sched.rescale = original
    sched.reset(4)
    assert seen == [(4, {})] and sched.schedule == [1, 0, 1, 0]


def test_overrides_in_subclass_are_honoured():
    class Shifted(ListSchedule):
        @property
        def num_steps(self):
            return 2

        def get_iter(self, idx):
            return 7

    s = Shifted()
    s.schedule = [1, 0, 1]
    assert len(s) == 2 and s[0] == 7 and str(s) == "CacheSchedule(steps=2, schedule=[1, 0, 1])"


def test_hooks_and_set_params_do_nothing(sched):
    sched.schedule = [1, 0]
    before = dict(vars(sched))
    assert sched.set_params(speed_factor=0.3, anything=1) is None
    assert sched.adapt_before_step(0) is None
    assert sched.adapt_after_step(1, torch.zeros(2), extra="x") is None
    assert sched.adapt_before_step(step=1, latent=torch.ones(1)) is None
    assert vars(sched) == before


def test_deep_copy_is_independent(sched):
    sched.reset(4)
    clone = copy.deepcopy(sched)
    clone.schedule[1] = 1
    clone.reset(2)
    assert type(clone) is ListSchedule
    assert sched.schedule == [1, 0, 1, 0] and sched.rescale_calls == [(4, {})]
