import copy
import math

import pytest

from velta_zil.algorithms.global_utils.caching.schedule import budget_plan
from velta_zil.algorithms.global_utils.caching.schedule import cache_order as shipped
from velta_zil.algorithms.global_utils.caching.schedule.budget_plan import AutoSchedule

SPEED_ERROR = "The parameter `speed_factor` must be between 0.0 and 1.0."
OBJECTIVE_ERROR = "The parameter `objective` must be either 'fidelity' or 'quality'."
SETS = ("FIDELITY", "QUALITY", "MIDPOINT_FIDELITY", "MIDPOINT_QUALITY")


def make_set():
    """One table set whose innermost dicts are distinct objects, so a lookup is checked by identity."""
    orders = {
        "ModelA": {"SchedA": {4: [1, 2, 3]}, "SchedB": {4: [3, 2, 1]}},
        "ModelB": {"SchedC": {4: [2, 1, 3]}},
    }
    return {
        "CACHE_ORDERS": orders,
        "DEFAULT_MODEL_FOR_SCHEDULER": {"SchedA": "ModelA", "SchedB": "ModelA", "SchedC": "ModelB"},
        "DEFAULT_SCHEDULER_FOR_MODEL": {"ModelA": "SchedB", "ModelB": "SchedC"},
        "DEFAULT_SCHEDULER": "SchedC",
    }


@pytest.fixture
def tables(monkeypatch):
    """Four test table sets bound in place of the module's imported tables."""
    sets = {name: make_set() for name in SETS}
    for name, tables_of_set in sets.items():
        for role, value in tables_of_set.items():
            monkeypatch.setattr(budget_plan, f"{name}_{role}", value)
    return sets


def with_orders(cache_orders, speed_factor=0.5):
    sched = AutoSchedule(speed_factor=speed_factor)
    sched.cache_orders = cache_orders
    return sched


# ---------------------------------------------------------------- rescale and scaling


@pytest.mark.parametrize(
    "cache_orders, speed_factor, num_steps, expected",
    [
        # base 1 1 0 1 0 (steps 2 and 4 cached) stretched by 1.4
        ({5: [2, 4, 1, 3]}, 0.6, 7, [1, 1, 0, 1, 1, 0, 1]),
        ({5: [2, 4, 1, 3]}, 0.6, 5, [1, 1, 0, 1, 0]),
        # speed factor 1.0 caches nothing
        ({5: [2, 4, 1, 3]}, 1.0, 5, [1] * 5),
        ({5: [2, 4, 1, 3]}, 1.0, 9, [1] * 9),
        ({5: [2, 4, 1, 3]}, 1, 3, [1] * 3),
        # 5 x 0.1 computes no step by the formula: all four listed steps cached, step 0 still computed
        ({5: [2, 4, 1, 3]}, 0.1, 5, [1, 0, 0, 0, 0]),
        ({5: [2, 4, 1, 3]}, 0.1, 10, [1, 1] + [0] * 8),
        # a base schedule that starts with a cached step still starts with 1
        ({4: [0, 1, 2]}, 0.5, 4, [1, 0, 1, 1]),
        # 4 x 0.75 = 3 in double precision: one step cached
        ({4: [3, 2, 1]}, 0.75, 4, [1, 1, 1, 0]),
    ],
)
def test_rescale_examples(cache_orders, speed_factor, num_steps, expected):
    sched = with_orders(cache_orders, speed_factor)
    sched.rescale(num_steps)
    assert sched.schedule == expected and sched.num_steps == num_steps


@pytest.mark.parametrize(
    "base, num_steps, expected",
    [
        ([1, 0, 0, 1], 8, [1, 1, 0, 0, 0, 0, 1, 1]),
        ([1, 0] * 5, 5, [1, 0, 1, 0, 1]),
        # both carries end at 0.9999999999999999: one entry each, then `remaining` 2 appends 0 and 1
        ([0, 0, 0, 1, 1, 1], 4, [1, 1, 0, 1]),
        ([0, 1, 0], 3, [1, 1, 0]),
        ([1, 1, 0, 1, 0], 7, [1, 1, 0, 1, 1, 0, 1]),
        ([True, False, 1.0], 6, [1, 1, 0, 0, 1, 1]),
    ],
)
def test_scale_schedule_examples(base, num_steps, expected):
    sched = AutoSchedule()
    sched.schedule = base
    sched._scale_schedule(num_steps)
    assert sched.schedule == expected


def test_interpreter_carry_premise_of_the_short_example():
    # The shrinking example depends on this double-precision carry.
    acc = 0.0
    for _ in range(3):
        acc += 4 / 6
        acc -= int(acc)
    assert acc == 0.9999999999999999


@pytest.mark.parametrize("num_steps", [0, -3])
def test_no_steps_raises_index_error(num_steps):
    sched = with_orders({5: [2, 4, 1, 3]})
    with pytest.raises(IndexError):
        sched.rescale(num_steps)


def test_missing_step_count_scales_the_largest_entry():
    orders = shipped.FIDELITY_CACHE_ORDERS["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"]
    assert sorted(orders) == [20, 28, 50]
    sched, only_50 = with_orders(orders), with_orders({50: orders[50]})
    sched.rescale(30)
    only_50.rescale(30)
    assert sched.schedule == only_50.schedule and len(sched.schedule) == 30
    sched.rescale(28)
    assert len(sched.schedule) == 28 and sched.schedule[0] == 1


def test_rescale_keyword_speed_factor_serves_one_call():
    sched = with_orders({5: [2, 4, 1, 3]}, 1.0)
    sched.rescale(5, speed_factor=0.25, cache_mode="ignored")
    assert sched.schedule == [1, 0, 0, 0, 0] and sched.speed_factor == 1.0
    sched.reset(5)
    assert sched.schedule == [1] * 5


@pytest.mark.parametrize("bad", [0, 1.5, -0.1, float("nan")])
def test_rescale_refuses_bad_speed_factor_before_touching_schedule(bad):
    sched = with_orders({5: [2, 4, 1, 3]})
    sched.rescale(5)
    kept = sched.schedule
    with pytest.raises(ValueError) as info:
        sched.rescale(5, speed_factor=bad)
    assert str(info.value) == SPEED_ERROR
    sched.speed_factor = bad
    with pytest.raises(ValueError, match="speed_factor"):
        sched.reset(5)
    assert sched.schedule is kept


def test_step_index_outside_base_schedule_keeps_schedule():
    sched = with_orders({3: [5, 1]})
    sched.schedule = [1, 1]
    with pytest.raises(IndexError):
        sched.rescale(3, speed_factor=0.2)
    assert sched.schedule == [1, 1]


def test_no_step_count_at_all_is_value_error():
    with pytest.raises(ValueError):
        with_orders({}).rescale(4)


def test_reset_and_indexing_through_the_base():
    sched = with_orders({5: [2, 4, 1, 3]}, 0.6)
    sched.reset(7)
    assert list(sched) == [1, 1, 0, 1, 1, 0, 1] and sched[5] == 0 and len(sched) == 7
    # hooks are the base's: no adaptation during a run
    sched.adapt_before_step(step=2, latent=None)
    assert sched.copy == [1, 1, 0, 1, 1, 0, 1]


# ---------------------------------------------------------------- lookup


@pytest.mark.parametrize(
    "model, scheduler, path",
    [
        ("ModelA", "SchedA", ("ModelA", "SchedA")),
        ("ModelA", "Unknown", ("ModelA", "SchedB")),  # the model's default scheduler
        ("ModelA", "SchedC", ("ModelA", "SchedB")),  # SchedC is not under ModelA
        ("Other", "SchedA", ("ModelA", "SchedA")),  # the scheduler's default model
        ("Other", "SchedC", ("ModelB", "SchedC")),
        ("", "", ("ModelB", "SchedC")),  # the set's default scheduler
        ("Other", "Unknown", ("ModelB", "SchedC")),
    ],
)
def test_lookup_paths(tables, model, scheduler, path):
    sched = AutoSchedule(model_name=model, scheduler_name=scheduler)
    expected = tables["FIDELITY"]["CACHE_ORDERS"][path[0]][path[1]]
    assert sched.cache_orders is expected


@pytest.mark.parametrize(
    "objective, cache_mode, table_set",
    [
        ("fidelity", "default", "FIDELITY"),
        ("fidelity", "taylor", "FIDELITY"),
        ("quality", "ab", "QUALITY"),
        ("other", "bdf", "QUALITY"),
        ("fidelity", "midpoint", "MIDPOINT_FIDELITY"),
        ("quality", "midpoint", "MIDPOINT_QUALITY"),
        ("Fidelity", "midpoint", "MIDPOINT_QUALITY"),
    ],
)
def test_table_set_choice(tables, objective, cache_mode, table_set):
    sched = AutoSchedule("ModelA", "SchedA", 0.5, objective, cache_mode)
    assert sched.cache_orders is tables[table_set]["CACHE_ORDERS"]["ModelA"]["SchedA"]
    assert sched._get_cache_orders("ModelB", "", objective) is tables[
        table_set.replace("MIDPOINT_", "")
    ]["CACHE_ORDERS"]["ModelB"]["SchedC"]


@pytest.mark.parametrize(
    "role, value, model, scheduler, exc",
    [
        ("DEFAULT_SCHEDULER_FOR_MODEL", {"ModelA": 3}, "ModelA", "Unknown", TypeError),
        ("DEFAULT_MODEL_FOR_SCHEDULER", {"SchedA": None}, "", "SchedA", TypeError),
        ("DEFAULT_SCHEDULER", b"SchedC", "", "", TypeError),
        ("DEFAULT_SCHEDULER_FOR_MODEL", {}, "ModelA", "Unknown", KeyError),
        ("DEFAULT_SCHEDULER", "Missing", "", "", KeyError),
        ("CACHE_ORDERS", {"ModelA": {"SchedA": [[1, 2, 3]]}}, "ModelA", "SchedA", TypeError),
    ],
)
def test_broken_tables_surface_as_interpreter_errors(tables, monkeypatch, role, value, model, scheduler, exc):
    monkeypatch.setattr(budget_plan, f"FIDELITY_{role}", value)
    with pytest.raises(exc):
        AutoSchedule(model_name=model, scheduler_name=scheduler)


def test_default_construction_uses_shipped_fidelity_default():
    sched = AutoSchedule()
    model = shipped.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER[shipped.FIDELITY_DEFAULT_SCHEDULER]
    assert sched.cache_orders is shipped.FIDELITY_CACHE_ORDERS[model]["EulerDiscreteScheduler"]
    assert (sched.model_name, sched.scheduler_name, sched.speed_factor, sched.objective, sched.cache_mode) == (
        "", "", 0.5, "fidelity", "default",
    )
    assert sched.schedule == [] and sched.num_steps == 0


# ---------------------------------------------------------------- constructor and typed parameters


@pytest.mark.parametrize("bad", [0, 0.0, 1.0000001, -1, float("nan"), float("inf")])
def test_constructor_refuses_bad_speed_factor(bad):
    with pytest.raises(ValueError) as info:
        AutoSchedule(speed_factor=bad)
    assert str(info.value) == SPEED_ERROR


class Text(str):
    pass


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"model_name": None}, "model_name"),
        ({"scheduler_name": Text("x")}, "scheduler_name"),
        ({"objective": None}, "objective"),
        ({"cache_mode": 1}, "cache_mode"),
        ({"speed_factor": "fast"}, "speed_factor"),
        ({"speed_factor": None}, "speed_factor"),
    ],
)
def test_constructor_typed_parameters(kwargs, param):
    with pytest.raises(TypeError, match=param):
        AutoSchedule(**kwargs)


def test_constructor_converts_speed_factor_and_keeps_objective_unchecked(tables):
    sched = AutoSchedule("ModelA", "SchedA", 1, "neither")
    assert sched.speed_factor == 1.0 and type(sched.speed_factor) is float
    assert sched.cache_orders is tables["QUALITY"]["CACHE_ORDERS"]["ModelA"]["SchedA"]
    with pytest.raises(ValueError) as info:
        sched.set_params(speed_factor=0.3)
    assert str(info.value) == OBJECTIVE_ERROR
    assert sched.speed_factor == 0.3 and sched.objective == "neither"


# ---------------------------------------------------------------- set_params


def state(sched):
    return (sched.speed_factor, sched.objective, sched.model_name, sched.scheduler_name, sched.cache_mode,
            sched.cache_orders)


def test_set_params_updates_and_relooks_up(tables):
    sched = AutoSchedule("ModelA", "SchedA")
    sched.rescale(4)
    built = sched.schedule
    sched.set_params(scheduler_name="SchedC", model_name="Other", cache_mode="midpoint", speed_factor=1,
                     objective="quality", threshold=3, unknown=object())
    assert state(sched) == (1.0, "quality", "Other", "SchedC", "midpoint",
                            tables["MIDPOINT_QUALITY"]["CACHE_ORDERS"]["ModelB"]["SchedC"])
    assert sched.cache_orders is tables["MIDPOINT_QUALITY"]["CACHE_ORDERS"]["ModelB"]["SchedC"]
    assert sched.schedule is built  # rebuilt at the next rescale only
    sched.set_params()
    assert sched.cache_orders is tables["MIDPOINT_QUALITY"]["CACHE_ORDERS"]["ModelB"]["SchedC"]


def test_set_params_failures_keep_what_was_stored_before(tables, monkeypatch):
    sched = AutoSchedule("ModelA", "SchedA", 0.5)
    before = state(sched)

    with pytest.raises(ValueError, match="speed_factor"):
        sched.set_params(speed_factor=2, objective="quality", model_name="ModelB")
    assert state(sched) == before

    with pytest.raises(ValueError) as info:
        sched.set_params(speed_factor=0.7, objective="best", model_name="ModelB")
    assert str(info.value) == OBJECTIVE_ERROR
    assert state(sched) == (0.7,) + before[1:]

    with pytest.raises(TypeError, match="objective"):
        sched.set_params(objective=None)
    assert sched.objective == "fidelity"

    monkeypatch.setattr(budget_plan, "QUALITY_DEFAULT_SCHEDULER", "Missing")
    with pytest.raises(KeyError):
        sched.set_params(speed_factor=0.4, objective="quality", model_name="X", scheduler_name="Y", cache_mode="ab")
    assert state(sched) == (0.4, "quality", "X", "Y", "ab", before[5])


def test_set_params_stores_non_text_names_then_fails_lookup(tables):
    sched = AutoSchedule("ModelA", "SchedA")
    with pytest.raises(TypeError, match="model_name"):
        sched.set_params(model_name=7)
    assert sched.model_name == 7 and sched.cache_orders is tables["FIDELITY"]["CACHE_ORDERS"]["ModelA"]["SchedA"]


def test_validators_directly():
    sched = AutoSchedule()
    assert sched._validate_speed_factor(1.0) is None and sched._validate_objective("quality") is None
    with pytest.raises(ValueError, match="speed_factor"):
        sched._validate_speed_factor(0.0)
    with pytest.raises(TypeError):
        sched._validate_objective(b"fidelity")


def test_deep_copy_is_independent():
    sched = with_orders({5: [2, 4, 1, 3]}, 0.6)
    sched.reset(7)
    clone = copy.deepcopy(sched)
    clone.cache_orders[5].reverse()
    clone.set_params(speed_factor=1.0)
    clone.reset(5)
    clone.schedule[2] = 9
    assert sched.speed_factor == 0.6 and sched.cache_orders == {5: [2, 4, 1, 3]}
    assert sched.schedule == [1, 1, 0, 1, 1, 0, 1]
    assert type(clone) is AutoSchedule and math.isclose(clone.speed_factor, 1.0)
