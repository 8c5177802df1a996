import math

import pytest
import torch

from velta_zil.algorithms.global_utils.caching.mode.series_store import TaylorCache

NOT_AVAILABLE = "Taylor cache mode is not available for the given model."
BAD_ORDER = "`max_order` must be an integer between 1 and 4."


def full(value, dtype=torch.float64):
    return torch.full((2, 2), float(value), dtype=dtype)


def filled(max_order, puts):
    mode = TaylorCache(max_order)
    for step, value in puts:
        mode.put(full(value), step=step, schedule=[1, 0, 1], latent=None)
    return mode


def factors(mode):
    return {i: t[0, 0].item() for i, t in mode.cache.items()}


# Expected values follow the documented sum: zeros, then + ((1 / i!) * factor) * x ** i.
@pytest.mark.parametrize(
    "max_order, puts, expected_factors, step, expected",
    [
        (1, [(0, 1), (2, 3)], {0: 3.0, 1: 1.0}, 5, 0.0 + 1.0 * 3.0 * 1 + 1.0 * 1.0 * 3),
        (1, [(0, 1), (2, 3)], {0: 3.0, 1: 1.0}, 2, 3.0),
        (2, [(0, 1), (1, 3), (2, 7)], {0: 7.0, 1: 4.0, 2: 2.0}, 3,
         0.0 + 1.0 * 7.0 * 1 + 1.0 * 4.0 * 1 + 0.5 * 2.0 * 1),
        # a lone output is served at every step
        (3, [(4, 5)], {0: 5.0}, 9, 5.0),
        # fractional steps and non-dyadic weights
        (4, [(0, 1), (3, 2), (6, 5), (9, 3), (12, 7)],
         {0: 7.0, 1: 4 / 3, 2: 2 / 3, 3: 11 / 27, 4: 2 / 9},
         13.5, None),
    ],
    ids=["order1-step5", "order1-step2", "order2-step3", "one-put", "order4"],
)
def test_worked_examples(max_order, puts, expected_factors, step, expected):
    mode = filled(max_order, puts)
    assert list(mode.cache) == list(range(len(expected_factors)))
    assert factors(mode) == pytest.approx(expected_factors, abs=1e-12)
    assert mode.last_activated_step == puts[-1][0]
    out = mode.get(step=step, latent=None, schedule=[1])
    if expected is None:
        x = step - puts[-1][0]
        expected = 0.0
        for i, f in mode.cache.items():
            expected += (1 / math.factorial(i)) * f[0, 0].item() * x**i
    assert torch.equal(out, full(expected))


def test_worked_example_exact_values():
    mode = filled(1, [(0, 1), (2, 3)])
    assert mode.get(step=5)[0, 0].item() == 6.0
    mode = filled(2, [(0, 1), (1, 3), (2, 7)])
    assert mode.get(step=3)[0, 0].item() == 12.0


def test_float32_matches_the_documented_series_bit_for_bit():
    gen = torch.Generator().manual_seed(1)
    values = [torch.randn(3, 4, generator=gen) for _ in range(5)]
    steps = [0, 1, 3, 4, 7]
    mode = TaylorCache(4)
    expected_factors, last = {}, 0
    for step, v in zip(steps, values):
        mode.put(v, step=step)
        new = {0: v.clone()}
        for i in range(4):
            if i not in expected_factors:
                break
            new[i + 1] = (new[i] - expected_factors[i]) / (step - last)
        expected_factors, last = new, step
    for i, f in expected_factors.items():
        assert torch.equal(mode.cache[i], f)
    for step in (8, 9.5):
        expected = torch.zeros_like(values[-1])
        for i, f in expected_factors.items():
            expected += (1 / math.factorial(i)) * f * (step - last) ** i
        assert torch.equal(mode.get(step=step), expected)


@pytest.mark.parametrize("step", [3, 3.0])
def test_second_put_at_the_stored_step_replaces_the_output_and_keeps_factors(step):
    # Dividing by the zero step difference would fill every higher factor with
    # inf/NaN; the step's output is replaced and its derivative kept instead.
    mode = filled(2, [(0, 1), (3, 4)])
    assert factors(mode) == {0: 4.0, 1: 1.0}
    given = full(9)
    mode.put(given, step=step)
    assert factors(mode) == {0: 9.0, 1: 1.0} and mode.last_activated_step == 3
    given.fill_(0)
    assert torch.equal(mode.get(step=5), full(11))
    mode.put(full(13), step=5)
    assert factors(mode) == {0: 13.0, 1: 2.0, 2: 0.5}


@pytest.mark.parametrize("start", [0, 4])
def test_first_put_after_reset_never_divides(start):
    mode = filled(3, [(0, 1), (4, 3)])
    mode.reset()
    assert (mode.cache, mode.last_activated_step, mode.max_order) == ({}, 0, 3)
    mode.put(full(5), step=start)
    assert factors(mode) == {0: 5.0} and mode.last_activated_step == start
    mode = TaylorCache()
    mode.put(full(5), step=0)
    assert factors(mode) == {0: 5.0}


@pytest.mark.parametrize("kwargs", [{}, {"step": None}, {"schedule": [1], "latent": None}])
def test_step_is_required(kwargs):
    empty = TaylorCache()
    with pytest.raises(ValueError) as info:
        empty.get(**kwargs)  # the missing step is reported before the empty store
    assert str(info.value) == NOT_AVAILABLE
    mode = filled(1, [(0, 1), (2, 3)])
    before = dict(mode.cache)
    for call in (lambda: mode.put(full(8), **kwargs), lambda: mode.get(**kwargs)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NOT_AVAILABLE
    assert mode.cache == before and mode.last_activated_step == 2


def test_get_on_empty_mode_with_step():
    with pytest.raises(ValueError) as info:
        TaylorCache(2).get(step=1)
    assert str(info.value) == "Taylor cache is empty."


def test_factors_are_independent_of_caller_tensors():
    source = torch.ones(3, requires_grad=True) * 3  # has autograd history
    mode = TaylorCache()
    mode.put(source, step=0)
    assert not mode.cache[0].requires_grad
    with torch.no_grad():
        source.mul_(10)
    out = mode.get(step=1)
    assert out.tolist() == [3.0, 3.0, 3.0] and out is not mode.cache[0]
    out.add_(1)
    assert mode.get(step=1).tolist() == [3.0, 3.0, 3.0]
    mode.put(torch.full((3,), 5.0, requires_grad=True), step=2)
    out = mode.get(step=4)
    assert out.grad_fn is None and out.tolist() == [7.0, 7.0, 7.0]


@pytest.mark.parametrize("given, max_order", [((), 1), ((2.0,), 2), ((2.9,), 2), ((4,), 4), ((True,), 1)])
def test_constructor_converts_max_order(given, max_order):
    mode = TaylorCache(*given)
    assert type(mode.max_order) is int and mode.max_order == max_order
    assert mode.cache == {} and mode.last_activated_step == 0


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, BAD_ORDER),
        (5, ValueError, BAD_ORDER),
        (-1.5, ValueError, BAD_ORDER),
        (10**40, ValueError, BAD_ORDER),
        ("2", TypeError, "Argument 'max_order' must be of type int, got <class 'str'>"),
        (None, TypeError, "Argument 'max_order' must be of type int, got <class 'NoneType'>"),
    ],
)
def test_max_order_rejected(value, error, message):
    with pytest.raises(error) as info:
        TaylorCache(max_order=value)
    assert str(info.value) == message
    mode = filled(3, [(0, 1), (1, 2)])
    with pytest.raises(error) as info:
        mode.set_params(max_order=value)  # a None value is not read as absent
    assert str(info.value) == message
    assert mode.max_order == 3 and factors(mode) == {0: 2.0, 1: 1.0}


@pytest.mark.parametrize(
    "params, max_order",
    [({}, 3), ({"order": 2, "speed_factor": 0.5}, 3), ({"max_order": 1}, 1), ({"max_order": 2.7}, 2)],
)
def test_set_params_changes_only_max_order(params, max_order):
    mode = filled(3, [(0, 1), (1, 2), (2, 4), (3, 8)])
    before = dict(mode.cache)
    assert mode.set_params(**params) is None
    assert type(mode.max_order) is int and mode.max_order == max_order
    assert mode.cache == before and mode.last_activated_step == 3


def test_lowered_max_order_takes_effect_at_next_put():
    mode = filled(2, [(0, 1), (1, 3), (2, 7)])
    mode.set_params(max_order=1)
    assert mode.get(step=3)[0, 0].item() == 12.0  # entry 2 still counts
    mode.put(full(13), step=3)
    assert factors(mode) == {0: 13.0, 1: 6.0}


def test_reset_keeps_max_order_and_refuses_keywords():
    mode = filled(4, [(0, 1), (1, 2)])
    mode.reset()
    assert (mode.max_order, mode.cache, mode.last_activated_step) == (4, {}, 0)
    with pytest.raises(ValueError, match=r"^Taylor cache is empty\.$"):
        mode.get(step=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'step'"):
        mode.reset(step=1)


def test_result_follows_entry_dtype():
    mode = TaylorCache()
    mode.put(torch.ones(2, dtype=torch.float16), step=0)
    mode.put(torch.full((2,), 3.0, dtype=torch.float16), step=2)
    out = mode.get(step=5)
    assert out.dtype == torch.float16 and out.tolist() == [6.0, 6.0]
