import pytest
import torch

from velta_zil.algorithms.global_utils.caching.mode.adams_store import MultistepCache

AB_ROWS = [
    [1.0],
    [3 / 2, -1 / 2],
    [23 / 12, -16 / 12, 5 / 12],
    [55 / 24, -59 / 24, 37 / 24, -9 / 24],
    [1901 / 720, -2774 / 720, 2616 / 720, -1274 / 720, 251 / 720],
    [4277 / 1440, -7923 / 1440, 9982 / 1440, -7298 / 1440, 2877 / 1440, -475 / 1440],
]
BDF_ROWS = [
    [1.0],
    [4 / 3, -1 / 3],
    [18 / 11, -9 / 11, 2 / 11],
    [48 / 25, -36 / 25, 16 / 25, -3 / 25],
    [300 / 137, -300 / 137, 200 / 137, -75 / 137, 12 / 137],
    [360 / 147, -450 / 147, 400 / 147, -225 / 147, 72 / 147, -10 / 147],
]


def full(value, dtype=torch.float64):
    return torch.full((2, 3), float(value), dtype=dtype)


def filled(method_type, order, values):
    mode = MultistepCache(method_type, order)
    for v in values:
        mode.put(full(v), step=0, schedule=[1], latent=None)
    return mode


def stored(mode):
    return [t[0, 0].item() for t in mode.cache]


def stored_vec(mode):
    return mode.cache[0].tolist()


# Expected values written in the documented order (zeros, then + w_i * entry_i,
# newest first), as interpreter floats: float64 tensors must match bit for bit.
@pytest.mark.parametrize(
    "method_type, order, values, expected",
    [
        ("ab", 2, [1, 3], 0.0 + (3 / 2) * 3.0 + (-1 / 2) * 1.0),
        ("bdf", 2, [1, 3], 0.0 + (4 / 3) * 3.0 + (-1 / 3) * 1.0),
        # order 4 with three entries uses row 3
        ("ab", 4, [1, 2, 4], 0.0 + (23 / 12) * 4.0 + (-16 / 12) * 2.0 + (5 / 12) * 1.0),
        ("bdf", 4, [1, 2, 4], 0.0 + (18 / 11) * 4.0 + (-9 / 11) * 2.0 + (2 / 11) * 1.0),
        # five puts into order 4: the first entry is gone, row 4
        ("ab", 4, [1, 2, 4, 8, 16],
         0.0 + (55 / 24) * 16.0 + (-59 / 24) * 8.0 + (37 / 24) * 4.0 + (-9 / 24) * 2.0),
        ("bdf", 6, [5, 1, 2, 4, 8, 16, 32],
         0.0 + (360 / 147) * 32.0 + (-450 / 147) * 16.0 + (400 / 147) * 8.0 + (-225 / 147) * 4.0
         + (72 / 147) * 2.0 + (-10 / 147) * 1.0),
    ],
    ids=["ab2", "bdf2", "ab4-three-entries", "bdf4-three-entries", "ab4-five-puts", "bdf6-seven-puts"],
)
def test_worked_examples(method_type, order, values, expected):
    mode = filled(method_type, order, values)
    out = mode.get(step=7, latent=None, schedule=[1, 0])
    assert torch.equal(out, full(expected))
    assert len(mode) == min(order, len(values))


def test_worked_example_values_are_the_exact_fractions():
    assert filled("ab", 2, [1, 3]).get()[0, 0].item() == 4.0
    assert filled("bdf", 2, [1, 3]).get()[0, 0].item() == pytest.approx(11 / 3, abs=1e-15)


@pytest.mark.parametrize("method_type, rows", [("ab", AB_ROWS), ("bdf", BDF_ROWS)])
def test_weight_tables(method_type, rows):
    mode = MultistepCache(method_type)
    for k, row in enumerate(rows, start=1):
        weights = mode._get_coefficients_for_order(method_type, k)
        assert weights == row and all(type(w) is float for w in weights)
        assert sum(weights) == pytest.approx(1.0)
        weights.append(0.0)  # a new list each call
        assert mode._get_coefficients_for_order(method_type, k) == row


def test_float32_matches_the_documented_sum_bit_for_bit():
    gen = torch.Generator().manual_seed(0)
    values = [torch.randn(4, 5, generator=gen) for _ in range(5)]
    for method_type, rows in [("ab", AB_ROWS), ("bdf", BDF_ROWS)]:
        mode = MultistepCache(method_type, 5)
        for v in values:
            mode.put(v)
        expected = torch.zeros_like(values[-1])
        for i, w in enumerate(rows[4]):
            expected += w * values[-1 - i]
        out = mode.get()
        assert out.dtype == torch.float32 and torch.equal(out, expected)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("AB",), {}, ValueError, "`method_type` must be either 'ab' or 'bdf'."),
        (("ab", 0), {}, ValueError, "`order` must be an integer between 1 and 6."),
        (("ab", 7), {}, ValueError, "`order` must be an integer between 1 and 6."),
        (("ab", 6.9e30), {}, ValueError, "`order` must be an integer between 1 and 6."),
        ((), {"method_type": 1}, TypeError, "Argument 'method_type' must be of type str, got <class 'int'>"),
        ((None,), {}, TypeError, "Argument 'method_type' must be of type str, got <class 'NoneType'>"),
        ((type("Text", (str,), {})("ab"),), {}, TypeError, "Argument 'method_type' must be of type str"),
        (("ab", "2"), {}, TypeError, "Argument 'order' must be of type int, got <class 'str'>"),
        (("ab", None), {}, TypeError, "Argument 'order' must be of type int, got <class 'NoneType'>"),
        # types are checked before values
        (("AB", "2"), {}, TypeError, "Argument 'order'"),
    ],
)
def test_constructor_rejects(args, kwargs, error, message):
    with pytest.raises(error) as info:
        MultistepCache(*args, **kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("given, order", [(2, 2), (2.7, 2), (True, 1), (6, 6)])
def test_constructor_converts_order(given, order):
    mode = MultistepCache(method_type="bdf", order=given)
    assert type(mode.order) is int and mode.order == order
    assert mode.cache.maxlen == order and len(mode.cache) == 0
    assert MultistepCache("ab").order == 2


def test_stored_entries_are_detached_copies():
    source = torch.ones(3, requires_grad=True) * 2  # has autograd history
    mode = MultistepCache("ab")
    mode.put(noise_pred=source, step=1)
    assert mode.cache[0] is not source and not mode.cache[0].requires_grad
    with torch.no_grad():
        source.add_(5)
    assert stored_vec(mode) == [2.0, 2.0, 2.0]

    # one entry: an equal, independent clone, whatever the method and order
    out = mode.get(step=3)
    assert out is not mode.cache[0] and torch.equal(out, torch.full((3,), 2.0))
    out.add_(1)
    assert stored_vec(mode) == [2.0, 2.0, 2.0]

    mode.put(torch.full((3,), 4.0))
    out = mode.get()
    assert not out.requires_grad and out.grad_fn is None
    assert len(mode) == 2  # get never consumes


def test_get_on_empty_mode():
    mode = MultistepCache("bdf", 3)
    for kwargs in [{}, {"step": 3, "latent": torch.zeros(1), "schedule": [1, 0]}]:
        with pytest.raises(ValueError) as info:
            mode.get(**kwargs)
        assert str(info.value) == "Multistep cache is empty"


def test_length_truth_and_readiness():
    mode = MultistepCache("ab", 3)
    assert not mode and len(mode) == 0 and mode.is_ready() is False
    mode.put(full(1))
    assert mode and len(mode) == 1 and mode.is_ready() is False
    mode.put(full(2))
    assert len(mode) == 2 and mode.is_ready() is True
    mode.put(full(3))
    mode.put(full(4))
    assert len(mode) == 3


def test_reset_empties_and_keeps_parameters():
    mode = filled("bdf", 4, [1, 2, 3])
    old_store = mode.cache
    mode.reset()
    assert (mode.method_type, mode.order, len(mode)) == ("bdf", 4, 0)
    assert mode.cache is not old_store and mode.cache.maxlen == 4
    with pytest.raises(ValueError, match="Multistep cache is empty"):
        mode.get()
    with pytest.raises(TypeError, match="unexpected keyword argument 'step'"):
        mode.reset(step=2)


@pytest.mark.parametrize(
    "params, method_type, order, values",
    [
        ({"order": 2}, "ab", 2, [3, 4]),  # a smaller order keeps the newest
        ({"order": 6}, "ab", 6, [1, 2, 3, 4]),  # a larger one keeps all
        ({"order": 3.0}, "ab", 3, [2, 3, 4]),  # stored as the converted int
        ({"order": None}, "ab", 4, [1, 2, 3, 4]),  # None keeps the value
        ({"method_type": None, "order": None}, "ab", 4, [1, 2, 3, 4]),
        ({"speed_factor": 0.3, "cache_mode": "taylor"}, "ab", 4, [1, 2, 3, 4]),
        ({}, "ab", 4, [1, 2, 3, 4]),
        ({"method_type": "bdf"}, "bdf", 4, [1, 2, 3, 4]),
        ({"method_type": "bdf", "order": 1}, "bdf", 1, [4]),
    ],
)
def test_set_params(params, method_type, order, values):
    mode = filled("ab", 4, [1, 2, 3, 4])
    assert mode.set_params(**params) is None
    assert (mode.method_type, mode.order) == (method_type, order)
    assert type(mode.order) is int and mode.cache.maxlen == order
    assert stored(mode) == values


@pytest.mark.parametrize(
    "params, error, message, method_type",
    [
        # key by key: the valid method type is already assigned
        ({"method_type": "bdf", "order": 9}, ValueError, "`order` must be an integer between 1 and 6.", "bdf"),
        ({"order": 0}, ValueError, "`order` must be an integer between 1 and 6.", "ab"),
        ({"method_type": "adams"}, ValueError, "`method_type` must be either 'ab' or 'bdf'.", "ab"),
        ({"method_type": "bdf", "order": "3"}, TypeError, "Argument 'order' must be of type int", "bdf"),
        ({"method_type": b"ab"}, TypeError, "Argument 'method_type' must be of type str", "ab"),
    ],
)
def test_set_params_refused(params, error, message, method_type):
    mode = filled("ab", 4, [1, 2, 3, 4])
    store = mode.cache
    with pytest.raises(error) as info:
        mode.set_params(**params)
    assert str(info.value).startswith(message)
    assert (mode.method_type, mode.order) == (method_type, 4)
    assert mode.cache is store and stored(mode) == [1, 2, 3, 4]


def test_validators_and_coefficient_errors():
    mode = MultistepCache("ab")
    assert mode._validate_method_type("bdf") is None
    assert mode._validate_order(6.5) is None
    with pytest.raises(ValueError, match=r"^Adams-Bashforth coefficients not available for order 7\.$"):
        mode._get_coefficients_for_order("ab", 7)
    with pytest.raises(ValueError, match=r"^BDF coefficients not available for order 0\.$"):
        mode._get_coefficients_for_order("bdf", 0.5)
    with pytest.raises(ValueError, match=r"^Unknown method type: rk4$"):
        mode._get_coefficients_for_order("rk4", 2)
    with pytest.raises(TypeError, match="Argument 'order'"):
        mode._get_coefficients_for_order("ab", "2")


def test_get_goes_through_overridable_coefficients():
    mode = filled("ab", 2, [1, 3])
    mode._get_coefficients_for_order = lambda method_type, order: [1.0, 0.0]
    assert torch.equal(mode.get(), full(3))


def test_result_follows_newest_entry_dtype():
    mode = MultistepCache("ab")
    mode.put(torch.ones(2, dtype=torch.bfloat16))
    mode.put(torch.full((2,), 3.0, dtype=torch.bfloat16))
    out = mode.get()
    assert out.dtype == torch.bfloat16 and out.tolist() == [4.0, 4.0]
