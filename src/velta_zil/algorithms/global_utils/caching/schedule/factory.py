"""Builds a cache schedule by name."""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from velta_zil.algorithms.global_utils.caching.schedule.skip_plan import CacheSchedule


def create_schedule(schedule_name: str, **kwargs) -> "CacheSchedule":
    """A new, not yet rescaled schedule: "auto", "periodic" or "adaptive".

    The keywords go to the schedule's constructor unchanged, so its own checks
    and errors apply.
    """
    # Imported here: each schedule module is built separately, and a missing
    # one should only fail the schedule that needs it.
    if schedule_name == "auto":
        from velta_zil.algorithms.global_utils.caching.schedule.budget_plan import AutoSchedule

        return AutoSchedule(**kwargs)
    if schedule_name == "periodic":
        from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule

        return PeriodicSchedule(**kwargs)
    if schedule_name == "adaptive":
        from velta_zil.algorithms.global_utils.caching.schedule.drift_plan import AdaptiveSchedule

        return AdaptiveSchedule(**kwargs)
    raise ValueError(f"Unknown schedule name: {schedule_name!r}. Choose one of 'auto', 'periodic', 'adaptive'.")
