import pytest

from velta_zil.algorithms.global_utils.caching.schedule.budget_plan import AutoSchedule
from velta_zil.algorithms.global_utils.caching.schedule.drift_plan import AdaptiveSchedule
from velta_zil.algorithms.global_utils.caching.schedule.factory import create_schedule
from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule
from velta_zil.algorithms.global_utils.caching.schedule.skip_plan import CacheSchedule


@pytest.mark.parametrize(
    "name, kwargs, cls, attrs",
    [
        ("auto", {}, AutoSchedule, {"speed_factor": 0.5, "objective": "fidelity", "cache_mode": "default"}),
        ("auto", {"speed_factor": 0.3, "objective": "quality", "cache_mode": "midpoint",
                  "model_name": "FluxPipeline", "scheduler_name": "FlowMatchEulerDiscreteScheduler"},
         AutoSchedule, {"speed_factor": 0.3, "model_name": "FluxPipeline"}),
        ("periodic", {}, PeriodicSchedule, {"start_step": 2, "cache_interval": 2}),
        ("periodic", {"cache_interval": 3, "start_step": 1}, PeriodicSchedule, {"start_step": 1, "cache_interval": 3}),
        ("adaptive", {}, AdaptiveSchedule, {"threshold": 0.01, "max_skip_steps": 4}),
        ("adaptive", {"threshold": 0.2, "max_skip_steps": 1}, AdaptiveSchedule,
         {"threshold": 0.2, "max_skip_steps": 1}),
    ],
)
def test_builds_by_position_or_keyword(name, kwargs, cls, attrs):
    for sched in (create_schedule(name, **kwargs), create_schedule(schedule_name=name, **kwargs)):
        assert type(sched) is cls and isinstance(sched, CacheSchedule)
        assert sched.schedule == [] and sched.num_steps == 0  # not rescaled
        assert {key: getattr(sched, key) for key in attrs} == attrs
    assert create_schedule(name, **kwargs) is not create_schedule(name, **kwargs)


@pytest.mark.parametrize(
    "name, kwargs, exc, text",
    [
        ("auto", {"speed_factor": 0}, ValueError, "The parameter `speed_factor` must be between 0.0 and 1.0."),
        ("periodic", {"start_step": -1}, ValueError, "The parameter `start_step` must be non-negative."),
        ("adaptive", {"threshold": -1}, ValueError, "The parameter `threshold` must be non-negative."),
        ("periodic", {"threshold": 0.1}, TypeError, "threshold"),  # constructors take only their own keywords
        ("dynamic", {}, ValueError, "dynamic"),
    ],
)
def test_errors_propagate(name, kwargs, exc, text):
    with pytest.raises(exc) as info:
        create_schedule(name, **kwargs)
    assert text in str(info.value)
