"""The native function type and classes behave as Python functions and classes do."""
import abc
import copy
import functools
import inspect
import pickle
import types

import pytest

from velta_zil.algorithms.base import compatibility
from velta_zil.engine.velta_zil_model import VeltaZilModel

def test_identity_attributes():
    fn = VeltaZilModel.is_instance
    assert fn.__name__ == "is_instance"
    assert fn.__qualname__ == "VeltaZilModel.is_instance"
    assert fn.__module__ == "velta_zil.engine.velta_zil_model"
    assert "instance of" in fn.__doc__
    assert repr(fn).startswith("<function VeltaZilModel.is_instance at ")
    assert VeltaZilModel.__module__ == "velta_zil.engine.velta_zil_model"
    assert VeltaZilModel.__qualname__ == "VeltaZilModel"


def test_signatures_read_like_python():
    assert str(inspect.signature(VeltaZilModel.__init__)) == "(self, model, klast_config=None)"
    assert str(inspect.signature(VeltaZilModel(None).is_instance)) == "(instance_type)"
    sig = inspect.signature(VeltaZilModel.from_pretrained)
    assert list(sig.parameters)[:3] == ["pretrained_model_name_or_path", "model_path", "verbose"]
    assert sig.parameters["model_path"].kind is inspect.Parameter.KEYWORD_ONLY
    assert isinstance(sig.parameters["etag_timeout"].default, float)
    assert sig.parameters["kwargs"].kind is inspect.Parameter.VAR_KEYWORD
    assert str(inspect.signature(compatibility.extend_compatibility)) == "(registry)"


def test_return_annotations():
    import torch
    from typing import Any, Tuple

    from velta_zil.algorithms.global_utils.caching.helper.manual_hook import CustomHelper
    from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache

    modules = inspect.signature(VeltaZilModel.get_nn_modules)
    assert str(modules) == "(self) -> dict[str | None, torch.nn.modules.module.Module]"
    assert VeltaZilModel.get_nn_modules.__annotations__ == {"return": dict[str | None, torch.nn.Module]}
    assert inspect.signature(MidpointCache.get).return_annotation is torch.Tensor
    expected = {
        "_wrapped_pipe_call": Any,
        "_wrapped_backbone_call": torch.Tensor | Tuple[torch.Tensor, ...],
        "_get_num_steps": int,
        "_extract_latent": torch.Tensor,
    }
    for name, annotation in expected.items():
        sig = inspect.signature(getattr(CustomHelper, name))
        assert sig.return_annotation == annotation, name
        assert list(sig.parameters) == ["self", "args", "kwargs"]


def test_binding_and_rebinding():
    wrapper = VeltaZilModel(3)
    bound = wrapper.is_instance
    assert isinstance(bound, types.MethodType) and bound.__self__ is wrapper
    assert bound(int) is True
    # a bound method installed on another object keeps its own self
    other = types.SimpleNamespace()
    other.check = bound
    assert other.check(int) is True
    # re-binding goes through the function's descriptor, as for a Python function
    assert bound.__get__(5).__self__ == 5
    assert VeltaZilModel.__dict__["is_instance"].__get__(None, VeltaZilModel) is VeltaZilModel.is_instance


def test_argument_binding_errors_match_the_interpreter():
    wrapper = VeltaZilModel(1)
    with pytest.raises(TypeError, match=r"is_instance\(\) missing 1 required positional argument: 'instance_type'"):
        wrapper.is_instance()
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        wrapper.is_instance(int, str)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        wrapper.is_instance(int, nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'instance_type'"):
        wrapper.is_instance(int, instance_type=int)
    assert wrapper.is_instance(instance_type=int) is True


def test_function_dict_code_and_wrapping():
    fn = compatibility.extend_compatibility
    fn.marker = 1
    assert fn.__dict__["marker"] == 1
    del fn.marker
    assert isinstance(fn.__code__, types.CodeType)
    assert fn.__code__ != compatibility._resolve_compatibility_target.__code__
    wrapped = functools.wraps(fn)(lambda *a, **k: fn(*a, **k))
    assert wrapped.__wrapped__ is fn and str(inspect.signature(wrapped)) == "(registry)"


def test_functions_copy_and_pickle_by_reference():
    fn = VeltaZilModel.is_instance
    assert copy.deepcopy(fn) is fn
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert pickle.loads(pickle.dumps(compatibility.extend_compatibility)) is compatibility.extend_compatibility


class Owner:
    def run(self):
        return "own"


@pytest.mark.parametrize("order", ["holder first", "owner first"])
def test_a_taken_over_method_copies_and_pickles_as_itself(order):
    from velta_zil.algorithms.hyper import TqdmPositionContext

    owner, holder = Owner(), TqdmPositionContext()
    holder.kept = owner.run
    owner.run = holder.__enter__  # taken over: the name now gives the holder's method
    pair = (holder, owner) if order == "holder first" else (owner, holder)
    for copied in (pickle.loads(pickle.dumps(pair)), copy.deepcopy(pair)):
        h, o = copied if order == "holder first" else copied[::-1]
        assert h.kept.__self__ is o and h.kept() == "own"
        assert o.run.__self__ is h and o.run.__func__ is TqdmPositionContext.__enter__
    shallow = copy.copy(holder)
    assert shallow.kept is holder.kept and shallow is not holder


def test_python_subclass_overrides_and_super():
    class Sub(VeltaZilModel):
        def is_instance(self, instance_type):
            return ("sub", super().is_instance(instance_type))

    sub = Sub(1.5)
    assert sub.is_instance(float) == ("sub", True)
    assert sub.real == 1.5  # forwarding still inherited
    assert pickle.loads(pickle.dumps(VeltaZilModel)) is VeltaZilModel


def test_abstractmethod_marks_native_functions():
    fn = compatibility._resolve_compatibility_target
    try:
        abc.abstractmethod(fn)
        assert fn.__isabstractmethod__ is True
        Abstract = abc.ABCMeta("Abstract", (abc.ABC,), {"resolve": fn})
        with pytest.raises(TypeError, match="abstract"):
            Abstract()
    finally:
        del fn.__isabstractmethod__
