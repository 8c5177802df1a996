"""The linear-layer exchange walks exactly the dotted path it is given."""

import pytest
from torch import nn

from velta_zil.algorithms.global_utils.quantization.utils.layer_exchange import layer_exchange


class SubLinear(nn.Linear):
    pass


@pytest.fixture
def model():
    return nn.Sequential(
        nn.Linear(4, 4),
        nn.Sequential(nn.Conv2d(1, 1, 1), SubLinear(4, 4), nn.LayerNorm(4)),
        nn.Sequential(nn.Linear(4, 4)),
    )


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.mark.parametrize(
    "path, parent_of, name",
    [("0", lambda m: m, "0"), ("1.1", lambda m: m[1], "1"), ("2.0", lambda m: m[2], "0")],
    ids=["top-level", "linear-subclass", "nested"],
)
def test_a_linear_at_the_path_goes_to_the_replacement_with_its_parent(model, path, parent_of, name):
    fn = Recorder()
    assert layer_exchange(model, fn, path=path, kwargs={"a": 1, "b": "x"}) is None
    [(args, kwargs)] = fn.calls
    assert args[0] is parent_of(model) and args[1] == name
    assert kwargs == {"a": 1, "b": "x"}


@pytest.mark.parametrize("path", ["1.0", "1.2", "1", "2"], ids=["conv", "norm", "container", "container-2"])
def test_anything_but_a_linear_is_passed_over(model, path):
    before = repr(model)
    fn = Recorder()
    assert layer_exchange(model, fn, path=path) is None
    assert fn.calls == [] and repr(model) == before


@pytest.mark.parametrize(
    "path, kwargs, error, message",
    [
        ("", {}, ValueError, "^Unexpected empty path: $"),
        ("missing", {}, AttributeError, "missing"),
        ("1.", {}, AttributeError, None),
        (".0", {}, AttributeError, None),
        ("1..1", {}, AttributeError, None),
        (None, {}, TypeError, "path"),
        ("0", None, TypeError, "kwargs"),
    ],
)
def test_bad_paths_and_arguments_raise_before_any_replacement(model, path, kwargs, error, message):
    fn = Recorder()
    with pytest.raises(error, match=message):
        layer_exchange(model, fn, path=path, kwargs=kwargs)
    assert fn.calls == []


def test_omitted_kwargs_give_only_the_two_positionals_and_the_shared_default_stays_empty(model):
    def greedy(parent, name, **kwargs):
        kwargs["added"] = True  # a replacement writing to its own keywords
        seen.append(kwargs)

    seen = []
    layer_exchange(model, greedy, path="0")
    layer_exchange(model, quantize_linear_layer_fn=greedy, path="2.0")
    assert seen == [{"added": True}, {"added": True}]
    assert layer_exchange.__defaults__[-1] == {}


def test_the_given_kwargs_dict_is_left_unchanged(model):
    given = {"a": 1}
    layer_exchange(model, lambda parent, name, **kw: kw.update(b=2), path="0", kwargs=given)
    assert given == {"a": 1}


def test_a_failing_replacement_propagates_and_keeps_what_it_changed(model):
    def failing(parent, name):
        setattr(parent, name, nn.Identity())
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        layer_exchange(model, failing, path="2.0")
    assert isinstance(model[2][0], nn.Identity)
