import copy

import pytest

from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule

START_ERROR = "The parameter `start_step` must be non-negative."
INTERVAL_ERROR = "The parameter `cache_interval` must be at least 1."


def bits(text):
    return [int(ch) for ch in text.split()]


@pytest.mark.parametrize(
    "num_steps, start_step, cache_interval, expected",
    [
        (10, 2, 2, bits("1 1 1 0 1 0 1 0 1 1")),
        (6, 2, 2, bits("1 1 1 0 1 0")),
        (6, 2, 3, bits("1 1 1 0 0 1")),
        (7, 2, 3, bits("1 1 1 0 0 1 1")),
        (7, 0, 3, bits("1 0 0 1 0 0 1")),
        (5, 0, 2, bits("1 0 1 0 1")),
        (8, 2, 1, [1] * 8),
        (10, 2, 20, bits("1 1 1 0 0 0 0 0 0 1")),
        (4, 10, 2, [1] * 4),  # a warm-up longer than the run still gives exactly num_steps entries
        (50, 2, 2, [1, 1, 1] + [0, 1] * 23 + [1]),
        (0, 3, 2, []),
        (0, 0, 1, []),
        (6, 0, 4, bits("1 0 0 0 1 0")),  # six steps: last entry not forced
        (7, 0, 4, bits("1 0 0 0 1 0 1")),  # seven steps: last entry forced
        (1, 0, 5, [1]),
    ],
)
def test_examples(num_steps, start_step, cache_interval, expected):
    sched = PeriodicSchedule(start_step=start_step, cache_interval=cache_interval)
    assert sched.schedule == []
    sched.reset(num_steps)
    assert sched.schedule == expected and sched.num_steps == num_steps
    assert sum(sched.schedule) == sum(expected)


def test_rebuild_makes_a_new_list():
    sched = PeriodicSchedule()
    sched.reset(10)
    old, snapshot = sched.schedule, sched.copy
    sched.set_params(cache_interval=3)
    assert sched.schedule is old  # the new interval shows at the next rebuild
    sched.reset(10)
    assert sched.schedule is not old and snapshot == bits("1 1 1 0 1 0 1 0 1 1")
    assert sched.schedule == bits("1 1 1 0 0 1 0 0 1 1")


def test_rescale_keywords_override_one_build():
    sched = PeriodicSchedule()
    sched.rescale(10, start_step=0, cache_mode="default")
    assert sched.schedule == bits("1 0 1 0 1 0 1 0 1 1") and sched.start_step == 2
    sched.rescale(10, cache_interval=4)
    assert sched.schedule == bits("1 1 1 0 0 0 1 0 0 1") and sched.cache_interval == 2
    sched.reset(10)
    assert sched.schedule == bits("1 1 1 0 1 0 1 0 1 1")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"cache_interval": 0}, INTERVAL_ERROR),
        ({"cache_interval": -2}, INTERVAL_ERROR),
        ({"start_step": -1}, START_ERROR),
    ],
)
def test_rescale_refuses_overrides_without_a_pattern(kwargs, message):
    # An interval below 1 never advances: refused instead of looping.
    sched = PeriodicSchedule()
    sched.reset(4)
    with pytest.raises(ValueError) as info:
        sched.rescale(8, **kwargs)
    assert str(info.value) == message and sched.schedule == [1, 1, 1, 0]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"start_step": -1}, START_ERROR),
        ({"start_step": -1, "cache_interval": 0}, START_ERROR),  # start_step is checked first
        ({"cache_interval": 0}, INTERVAL_ERROR),
        ({"start_step": 0, "cache_interval": -0.5}, None),  # int(-0.5) is 0
    ],
)
def test_validation_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        PeriodicSchedule(**kwargs)
    assert str(info.value) == (message or INTERVAL_ERROR)
    sched = PeriodicSchedule(start_step=3, cache_interval=5)
    with pytest.raises(ValueError) as info:
        sched.set_params(**kwargs)
    assert str(info.value) == (message or INTERVAL_ERROR)
    assert (sched.start_step, sched.cache_interval) == (3, 5)


def test_constructor_typed_parameters():
    sched = PeriodicSchedule(start_step=2.7, cache_interval=True)
    assert (sched.start_step, sched.cache_interval) == (2, 1)
    assert type(sched.start_step) is int and type(sched.cache_interval) is int
    for kwargs, param in [({"cache_interval": None}, "cache_interval"), ({"start_step": "2"}, "start_step")]:
        with pytest.raises(TypeError, match=param):
            PeriodicSchedule(**kwargs)
    with pytest.raises(TypeError):
        PeriodicSchedule(threshold=0.1)  # only its own keywords
    with pytest.raises(TypeError, match="num_steps"):
        sched.reset("10")


def test_set_params():
    sched = PeriodicSchedule(start_step=1, cache_interval=3)
    sched.set_params(cache_mode="taylor", speed_factor=0.2)
    assert (sched.start_step, sched.cache_interval) == (1, 3)
    sched.set_params(start_step=4.9)
    assert sched.start_step == 4 and type(sched.start_step) is int and sched.cache_interval == 3
    sched.set_params(cache_interval=2)
    sched.reset(8)
    assert sched.schedule == bits("1 1 1 1 1 0 1 1")
    with pytest.raises(TypeError):
        sched.set_params(start_step=None)
    assert sched.start_step == 4


def test_resampler_style_rescale_wrapper_and_deep_copy():
    sched = PeriodicSchedule(start_step=0, cache_interval=4)
    original = sched.rescale

    def wrapper(num_steps, **kwargs):
        original(num_steps, **kwargs)
        sched.schedule[2] = 1

    sched.rescale = wrapper
    sched.reset(6)
    assert sched.schedule == bits("1 0 1 0 1 0")
    sched.rescale = original
    clone = copy.deepcopy(sched)
    clone.reset(3)
    clone.set_params(start_step=3)
    assert sched.schedule == bits("1 0 1 0 1 0") and sched.start_step == 0
    assert clone.schedule == [1, 0, 0] and clone.start_step == 3
