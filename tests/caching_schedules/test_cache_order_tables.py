import pytest

from velta_zil.algorithms.global_utils.caching.schedule import cache_order as co
from velta_zil.algorithms.global_utils.caching.schedule.budget_plan import AutoSchedule

SETS = {
    "FIDELITY": co.FIDELITY_WARMUP_SHARE,
    "QUALITY": co.QUALITY_WARMUP_SHARE,
    "MIDPOINT_FIDELITY": co.FIDELITY_WARMUP_SHARE,
    "MIDPOINT_QUALITY": co.QUALITY_WARMUP_SHARE,
}


def tables_of(prefix):
    return tuple(getattr(co, f"{prefix}_{role}") for role in (
        "CACHE_ORDERS", "DEFAULT_MODEL_FOR_SCHEDULER", "DEFAULT_SCHEDULER_FOR_MODEL", "DEFAULT_SCHEDULER"))


def test_all_sixteen_tables_are_consistent():
    seen_lists = set()
    for prefix, share in SETS.items():
        orders, model_for, scheduler_for, default_scheduler = tables_of(prefix)
        assert type(orders) is dict and type(model_for) is dict and type(scheduler_for) is dict
        assert type(default_scheduler) is str and default_scheduler in model_for

        # shapes: model -> scheduler -> plain dict of step count -> list of steps 1 .. c-1
        for model, by_scheduler in orders.items():
            for scheduler, by_count in by_scheduler.items():
                assert type(model) is str and type(scheduler) is str and type(by_count) is dict
                assert {20, 28, 50} <= set(by_count), (prefix, model, scheduler)
                for count, steps in by_count.items():
                    assert type(count) is int and type(steps) is list
                    assert sorted(steps) == list(range(1, count)), (prefix, model, scheduler, count)
                    assert steps == co.cache_order(count, share)
                    assert id(steps) not in seen_lists  # no list shared between entries
                    seen_lists.add(id(steps))

        # every pair the defaults lead to exists
        for model in orders:
            assert type(scheduler_for[model]) is str and scheduler_for[model] in orders[model], (prefix, model)
        for scheduler, model in model_for.items():
            assert type(model) is str and scheduler in orders[model], (prefix, scheduler)

        # pairs other modules rely on
        assert orders["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"]
        assert scheduler_for["FluxPipeline"] == "FlowMatchEulerDiscreteScheduler"
        assert model_for["FlowMatchEulerDiscreteScheduler"] == "FluxPipeline"
        for model in ("StableDiffusionPipeline", "StableDiffusionXLPipeline"):
            assert {"EulerDiscreteScheduler", "DDIMScheduler"} <= set(orders[model])

    assert co.FIDELITY_DEFAULT_SCHEDULER == "EulerDiscreteScheduler"
    assert "EulerDiscreteScheduler" in co.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER


@pytest.mark.parametrize("share", sorted(set(SETS.values())))
@pytest.mark.parametrize("count", [20, 28, 50, 7])
def test_rule_keeps_ends_longest_and_spreads_the_interior(count, share):
    order = co.cache_order(count, share)
    warmup = round(count * share)
    assert order[-1] == count - 1
    assert order[-1 - warmup:-1] == list(range(warmup, 0, -1))
    interior = order[: len(order) - warmup - 1]
    assert sorted(interior) == list(range(warmup + 1, count - 1))
    # the first cached step lies in the middle of the interior, and the first third never touch
    assert abs(2 * interior[0] - (warmup + 1 + count - 2)) <= 1
    first_third = set(interior[: len(interior) // 3])
    assert not any(step + 1 in first_third for step in first_third)


@pytest.mark.parametrize("count", [0, 1, 2, 3])
def test_rule_on_tiny_runs(count):
    assert sorted(co.cache_order(count, 0.1)) == list(range(1, count))


@pytest.mark.parametrize("prefix", list(SETS))
@pytest.mark.parametrize("speed_factor", [0.3, 0.5, 0.8])
def test_shipped_tables_give_full_length_schedules_with_computed_ends(prefix, speed_factor):
    orders = tables_of(prefix)[0]
    for model, by_scheduler in orders.items():
        for scheduler in by_scheduler:
            objective = "fidelity" if "FIDELITY" in prefix else "quality"
            cache_mode = "midpoint" if prefix.startswith("MIDPOINT") else "default"
            sched = AutoSchedule(model, scheduler, speed_factor, objective, cache_mode)
            assert sched.cache_orders is orders[model][scheduler]
            for count in (20, 28, 50):
                sched.reset(count)
                assert len(sched.schedule) == count
                assert sum(sched.schedule) == int(count * speed_factor)
                assert sched.schedule[0] == 1 and sched.schedule[-1] == 1
            sched.reset(35)  # no entry: scaled from the 50-step list
            assert len(sched.schedule) == 35 and sched.schedule[0] == 1
