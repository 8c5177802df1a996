import pytest
import torch

from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache

EMPTY = "Cache for current noise prediction is empty"


def full(value, dtype=torch.float64):
    return torch.full((2, 3), float(value), dtype=dtype)


@pytest.fixture
def two_outputs():
    """1.0 stored at step 2, then 2.0 at step 4: gradient 0.5."""
    mode = MidpointCache()
    mode.put(full(1.0), step=2, schedule=[1] * 10, latent=None)
    mode.put(noise_pred=full(2.0), step=4)
    return mode


@pytest.mark.parametrize(
    "step, length, expected",
    [
        (3, 10, 1.0 + 0.5 * (3 - 2)),  # between the two stored steps
        (4, 10, 2.0),  # the newest step
        (1, 10, 0.5),  # before both
        (2, 10, 1.0),
        (4.5, 10, 2.0 + 0.5 * 0.5 * 0.5),  # first half: 2.125
        (5, 10, 2.0 + 0.5 * 1 * 0.5),  # exactly at the half: 2.25
        (6, 10, 2.0 + 0.5 * 2 * 0.75),  # second half: 2.75
        (9, 10, 2.0 + 0.5 * 5 * 0.75),  # 3.875
        (5, 9, 2.0 + 0.5 * 1 * 0.75),  # half 4.5: 2.375
        (4.5, 9, 2.125),
        (12.5, 25, 2.0 + 0.5 * 8.5 * 0.5),  # half of 25 steps is 12.5
        (13, 25, 2.0 + 0.5 * 9 * 0.75),
    ],
)
def test_worked_example(two_outputs, step, length, expected):
    out = two_outputs.get(step=step, latent=torch.zeros(1), schedule=[0] * length)
    assert torch.equal(out, full(expected))
    assert out is not two_outputs.cache and out is not two_outputs.cache_prev


def test_third_put_drops_the_oldest(two_outputs):
    two_outputs.put(full(4.0), step=6)
    assert (two_outputs.step_prev, two_outputs.step) == (4, 6)
    out = two_outputs.get(step=7, schedule=[0] * 10)  # gradient (4 - 2) / (6 - 4) = 1.0
    assert torch.equal(out, full(4.0 + 1.0 * 1 * 0.75))
    assert torch.equal(two_outputs.get(step=5, schedule=[0] * 10), full(3.0))


def test_float32_matches_the_documented_line_bit_for_bit():
    gen = torch.Generator().manual_seed(2)
    older, newer = torch.randn(4, 4, generator=gen), torch.randn(4, 4, generator=gen)
    mode = MidpointCache()
    mode.put(older, step=3.5)
    mode.put(newer, step=6)
    gradient = (newer - older) / (6 - 3.5)
    schedule = [1, 0] * 10
    assert torch.equal(mode.get(step=5, schedule=schedule), older + gradient * (5 - 3.5))
    assert torch.equal(mode.get(step=7.5, schedule=schedule), newer + gradient * (7.5 - 6) * 0.5)
    assert torch.equal(mode.get(step=17, schedule=schedule), newer + gradient * (17 - 6) * 0.75)


def test_outputs_are_held_by_reference():
    source = torch.ones(2, requires_grad=True) * 2
    mode = MidpointCache()
    mode.put(source, step=1)
    assert mode.cache is source
    for step in (0, 1, 7.5):
        assert mode.get(step=step, schedule=[1, 1]) is source
    with pytest.raises(ValueError) as info:
        mode.get(step=1)  # schedule is required even for a lone output
    assert str(info.value) == "Schedule is required to retrieve a noise prediction"


def test_get_checks_in_order(two_outputs):
    for kwargs in [{}, {"step": 3}, {"step": 3, "schedule": [1]}]:
        with pytest.raises(ValueError) as info:
            MidpointCache().get(**kwargs)  # empty is reported before the keywords
        assert str(info.value) == EMPTY
    state = dict(vars(two_outputs))
    with pytest.raises(ValueError) as info:
        two_outputs.get(schedule=[1])
    assert str(info.value) == "Step is required to retrieve a noise prediction"
    with pytest.raises(ValueError) as info:
        two_outputs.get(step=3, latent=None)
    assert str(info.value) == "Schedule is required to retrieve a noise prediction"
    assert vars(two_outputs) == state


def test_refused_put_leaves_the_mode_as_it_was(two_outputs):
    state = dict(vars(two_outputs))
    with pytest.raises(ValueError) as info:
        two_outputs.put(full(9.0), schedule=[1], latent=None)
    assert str(info.value) == "Step is required to store a noise prediction"
    assert all(vars(two_outputs)[k] is v for k, v in state.items())
    # the line is still the one through both stored outputs, not a zero division
    assert torch.equal(two_outputs.get(step=6, schedule=[0] * 10), full(2.75))


def test_equal_stored_steps_serve_the_newest_output():
    # A zero step difference has no slope: dividing would serve inf/NaN.
    newest = full(3.0)
    mode = MidpointCache()
    mode.put(full(1.0), step=4)
    mode.put(newest, step=4.0)
    for step in (2, 4, 6, 9):
        assert mode.get(step=step, schedule=[1] * 10) is newest


def test_step_none_stored_reads_as_empty(two_outputs):
    two_outputs.put(full(5.0), step=None)
    with pytest.raises(ValueError) as info:
        two_outputs.get(step=3, schedule=[1])
    assert str(info.value) == EMPTY
    # the next put leaves one usable output: served as it is
    latest = full(6.0)
    two_outputs.put(latest, step=5)
    assert two_outputs.get(step=8, schedule=[1]) is latest


def test_reset_empties(two_outputs):
    assert two_outputs.reset() is None
    assert vars(two_outputs) == {"step": None, "cache": None, "step_prev": None, "cache_prev": None}
    with pytest.raises(ValueError, match=EMPTY):
        two_outputs.get(step=3, schedule=[1])
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        two_outputs.reset(step=1)


def test_shapes_that_do_not_broadcast_fail_in_torch():
    mode = MidpointCache()
    mode.put(torch.ones(2), step=1)
    mode.put(torch.ones(3), step=2)
    with pytest.raises(RuntimeError):
        mode.get(step=3, schedule=[1] * 4)
