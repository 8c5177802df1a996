"""Stage plans: validation, stage lengths, indexing and stage changes, and the
two plan factories the resampler algorithms use."""

import pytest

from velta_zil.algorithms.global_utils.resampling.schedule import (
    get_bottleneck_sampling_schedule,
    get_coarse_first_schedule,
)
from velta_zil.algorithms.global_utils.resampling.schedule.stage_plan import ResamplingSchedule

SUM = "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"
NEG = "Stage 1 and stage 2 fractions must be greater than 0.0"


def plan(n, *args):
    p = ResamplingSchedule(*args)
    p.reset(n)
    return p


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 0.4, 1.0, 0.0), "Scale factor must be greater than 0.0"),
        ((1.0000001, 0.4, 1.0, 0.0), "Scale factor must be less than or equal to 1.0"),
        ((0.5, 0.4, 0.0, 0.0), "Scale factor must be greater than 0.0"),
        ((0.5, 0.6, 0.5, 0.5), SUM),
        ((0.5, 0.5, 0.5, -0.1), NEG),
        ((0.5, 1.5, 0.5, -0.1), SUM),
    ],
)
def test_constructor_refuses(args, message):
    with pytest.raises(ValueError) as err:
        ResamplingSchedule(*args)
    assert str(err.value) == message


def test_constructor_converts_and_starts_empty():
    p = ResamplingSchedule(1, 0, 1, 0)
    assert p.schedule == [] and not hasattr(p, "num_steps")
    assert type(p.stage_1_scale_factor) is float and p.stage_2_fraction == 0.0
    with pytest.raises(TypeError):
        ResamplingSchedule("x", 0.1, 1.0, 0.0)


@pytest.mark.parametrize(
    "n, args, expected",
    [
        (28, (0.5, 0.4, 0.75, 0.2), [0.5] * 11 + [0.75] * 5 + [1.0] * 12),
        (10, (0.5, 0.5, 0.25, 0.5), [0.5] * 5 + [0.25] * 5),
        (100, (0.5, 0.29, 1.0, 0.0), [0.5] * 28 + [1.0] * 72),
        (4, (0.5, 0.0, 0.5, 0.0), [1.0] * 4),
        (2.9, (0.5, 0.5, 1.0, 0.0), [0.5, 1.0]),
        (0, (0.5, 0.5, 1.0, 0.0), []),
    ],
)
def test_reset_stage_lengths(n, args, expected):
    p = plan(n, *args)
    assert p.schedule == expected and p.num_steps == int(n)


def test_indexing_bounds():
    p = plan(28, 0.5, 0.4, 0.75, 0.2)
    assert p[27] == 1.0 and p[0] == 0.5
    with pytest.raises(IndexError) as err:
        p[28]
    assert str(err.value) == "Index 28 out of bounds for schedule of length 28"
    with pytest.raises(ValueError, match="Index cannot be negative"):
        p[-1]
    with pytest.raises(TypeError):
        p.reset("4")
    empty = plan(0, 0.5, 0.5, 1.0, 0.0)
    with pytest.raises(IndexError, match="Index 0 out of bounds for schedule of length 0"):
        empty[0]
    assert empty.is_stage_change(-1) is False


def test_lookup_before_reset():
    p = ResamplingSchedule(0.5, 0.5, 1.0, 0.0)
    with pytest.raises(AttributeError):
        p[0]
    with pytest.raises(ValueError):
        p[-1]


def test_stage_changes():
    p = plan(28, 0.5, 0.4, 0.75, 0.2)
    assert [s for s in range(28) if p.is_stage_change(s)] == [10, 15]
    with pytest.raises(IndexError):
        p.is_stage_change(28)
    # The last step has no successor, even at a reduced factor.
    reduced = plan(10, 0.5, 0.5, 0.25, 0.5)
    assert reduced.is_stage_change(9) is False and reduced.is_stage_change(4) is True
    # Neighbouring stages at equal factors are one stage.
    assert not any(plan(10, 0.5, 0.3, 0.5, 0.3).is_stage_change(s) for s in range(5))


def test_set_params():
    p = plan(10, 0.5, 0.2, 0.75, 0.4)
    with pytest.raises(ValueError, match="sum"):
        p.set_params(stage_1_fraction=0.7)
    assert (p.stage_1_fraction, p.stage_2_fraction) == (0.2, 0.4)
    p.set_params(unknown=1)
    p.set_params(stage_1_scale_factor=0.25, stage_2_fraction=0.0)
    assert p.schedule[0] == 0.5  # unchanged until the next reset
    p.reset(10)
    assert p.schedule == [0.25] * 2 + [1.0] * 8


@pytest.mark.parametrize("n", [4, 10, 28])
@pytest.mark.parametrize(
    "make",
    [
        lambda: get_coarse_first_schedule(scale_factor=0.5, fraction=1.0, stages=2),
        lambda: get_coarse_first_schedule(scale_factor=0.5, fraction=1.0, stages=3),
        lambda: get_bottleneck_sampling_schedule(scale_factor=0.4, fraction=1.0),
    ],
)
def test_factories_keep_a_final_full_size_step(make, n):
    p = make()
    p.reset(n)
    assert p[n - 1] == 1.0


def test_factory_shapes():
    three = get_coarse_first_schedule(scale_factor=0.5, fraction=0.4, stages=3)
    three.reset(10)
    assert three.schedule == [0.5] * 2 + [0.75] * 2 + [1.0] * 6
    bottleneck = get_bottleneck_sampling_schedule(scale_factor=0.4, fraction=0.5)
    bottleneck.reset(20)
    assert bottleneck.schedule == [1.0] * 2 + [0.4] * 10 + [1.0] * 8
    with pytest.raises(ValueError):
        get_coarse_first_schedule(scale_factor=0.5, fraction=0.4, stages=4)
