import copy
import inspect
import types

import pytest
import torch

import velta.telemetry
from velta.config.klast_config import KlastConfig
from velta_zil.engine import velta_zil_model as vzm
from velta_zil.engine.velta_zil_model import VeltaZilModel

DESTROYED = "No more model available, this model is likely destroyed."


class Model:
    """A plain model object: callable, with attributes and an optional destroy."""

    def __init__(self):
        self.unet = object()
        self.klast_config = "model's own"
        self.calls = []
        self.grad_enabled = None

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.grad_enabled = torch.is_grad_enabled()
        return ("out", args, kwargs)

    def __len__(self):
        return 3


class Hook:
    def __init__(self, log, name="disable"):
        self.log, self.name = log, name

    def disable(self):
        self.log.append(self.name)


@pytest.fixture
def model():
    return Model()


def test_constructor_defaults_and_keeps_false_config(model):
    wrapper = VeltaZilModel(model)
    assert isinstance(wrapper.klast_config, KlastConfig)
    assert wrapper.inference_handler is not None
    empty = {}
    assert VeltaZilModel(model, klast_config=empty).klast_config is empty


def test_call_uses_instance_call_without_grad(model):
    wrapper = VeltaZilModel(model)
    model.__call__ = lambda *a, **k: ("instance", a, k, torch.is_grad_enabled())
    assert wrapper("a prompt", steps=3) == ("instance", ("a prompt",), {"steps": 3}, False)
    assert torch.is_grad_enabled()


def test_call_restores_grad_when_model_raises(model):
    def boom(*a, **k):
        assert not torch.is_grad_enabled()
        raise KeyError("inner")

    model.__call__ = boom
    with pytest.raises(KeyError, match="inner"):
        VeltaZilModel(model)()
    assert torch.is_grad_enabled()


def test_attribute_forwarding_and_shadowing(model):
    wrapper = VeltaZilModel(model)
    assert wrapper.unet is model.unet
    assert isinstance(wrapper.klast_config, KlastConfig)  # the wrapper's own wins
    assert not hasattr(wrapper, "missing")
    assert getattr(wrapper, "missing", 7) == 7
    del wrapper.unet  # deletes the model's attribute
    assert not hasattr(model, "unet") and not hasattr(wrapper, "unet")
    with pytest.raises(AttributeError):
        del wrapper.unet


@pytest.mark.parametrize(
    "name, value, on_model",
    [
        ("unet", "new unet", True),  # an attribute of the model
        ("added", 5, True),  # a new one
        ("klast_config", KlastConfig(), False),  # the wrapper's own ...
        ("inference_handler", "handler", False),
        ("is_instance", "shadow", False),  # ... and its methods
    ],
)
def test_setting_an_attribute_reaches_the_model_unless_the_wrapper_owns_it(model, name, value, on_model):
    wrapper = VeltaZilModel(model)
    before = dict(vars(model))
    setattr(wrapper, name, value)
    assert getattr(wrapper, name) is value
    if on_model:
        assert getattr(model, name) is value and name not in vars(wrapper)
    else:
        assert vars(wrapper)[name] is value and vars(model) == before


class Module(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(2, 2)

    def forward(self, x):
        return self.linear(x)


@pytest.mark.parametrize(
    "idiom",
    [
        lambda m: m.to("cpu"),
        lambda m: m.to(torch.float64),
        lambda m: m.cpu(),
        lambda m: m.float(),
        lambda m: m.half(),
        lambda m: m.train(False),
        lambda m: m.eval(),
        lambda m: m.requires_grad_(False),
        lambda m: m.apply(lambda sub: None),
    ],
    ids=["to-device", "to-dtype", "cpu", "float", "half", "train", "eval", "requires_grad_", "apply"],
)
def test_a_method_that_returns_the_model_returns_the_wrapper(idiom):
    module = Module()
    calls = []
    # An algorithm's call wrapper on the object: calling the bare model would run past it.
    module.__call__ = lambda *a, **k: calls.append(a) or "wrapped"
    wrapper = VeltaZilModel(module)
    assert idiom(wrapper) is wrapper
    assert wrapper(1) == "wrapped" and calls == [(1,)]


def test_forwarded_methods_keep_their_results_and_signatures():
    module = Module()
    wrapper = VeltaZilModel(module)
    assert wrapper.linear is module.linear  # not a method: the object itself
    assert wrapper.state_dict().keys() == module.state_dict().keys()
    assert wrapper.linear.to("cpu") is module.linear  # a component's method is the component's
    method = wrapper.to
    assert method.__name__ == "to" and method.__doc__ == module.to.__doc__
    assert inspect.signature(method) == inspect.signature(module.to)
    assert wrapper.forward(torch.ones(2)).shape == (2,)


def test_type_level_operations_are_not_forwarded(model):
    wrapper = VeltaZilModel(model)
    for op in (len, iter, lambda w: w[0]):
        with pytest.raises(TypeError):
            op(wrapper)


def test_copies_of_an_uninitialised_instance_do_not_recurse(model):
    wrapper = VeltaZilModel(model)
    bare = VeltaZilModel.__new__(VeltaZilModel)
    assert not hasattr(bare, "unet")
    clone = copy.deepcopy(wrapper)
    assert clone.is_instance(Model) and clone.unet is not model.unet


class Handler:
    def __init__(self, name="__call__", prepared=None, model_args=None):
        self.inference_function_name = name
        self.model_args = {} if model_args is None else model_args
        self.prepared = prepared
        self.seen = []

    def move_inputs_to_device(self, batch, device):
        self.seen.append(("move", batch, device))
        return ("moved", batch)

    def prepare_inputs(self, batch):
        self.seen.append(("prepare", batch))
        return self.prepared

    def process_output(self, out):
        return ("processed", out)


def test_run_inference_pairs_after_device_move(model):
    wrapper = VeltaZilModel(model)
    wrapper.inference_handler = handler = Handler(prepared={"x": 1}, model_args={"y": 2})
    tensor = torch.ones(1)
    result = wrapper.run_inference(tensor)
    assert handler.seen[0] == ("move", tensor, "cpu")
    # the moved batch is a tuple already, so it goes on unchanged
    assert handler.seen[1] == ("prepare", ("moved", tensor))
    assert result == ("processed", ("out", (), {"x": 1, "y": 2}))
    assert model.grad_enabled is False


def test_run_inference_pairs_a_non_tuple_batch(model):
    wrapper = VeltaZilModel(model)
    handler = Handler(prepared="positional")
    handler.move_inputs_to_device = lambda batch, device: batch
    wrapper.inference_handler = handler
    assert wrapper.run_inference("b") == ("processed", ("out", ("positional",), {}))
    assert handler.seen == [("prepare", ("b", {}))]


@pytest.mark.parametrize(
    "prepared, model_args, expected",
    [
        (None, {"k": 1}, ((), {"k": 1})),
        ({"a": 1}, {}, ((), {"a": 1})),
        ("x", {"k": 1}, (("x",), {"k": 1})),
    ],
)
def test_run_inference_call_forms(model, prepared, model_args, expected):
    wrapper = VeltaZilModel(model)
    wrapper.inference_handler = Handler(prepared=prepared, model_args=model_args)
    assert wrapper.run_inference(("b", {}))[1][1:] == expected


def test_run_inference_errors(model):
    wrapper = VeltaZilModel(model)
    wrapper.inference_handler = Handler(name=None)
    with pytest.raises(ValueError) as err:
        wrapper.run_inference(1)
    assert str(err.value) == f"Unrecognized inference function name for model {Model}: None"
    wrapper.inference_handler = Handler(name="nope")
    with pytest.raises(ValueError, match="nope"):
        wrapper.run_inference(1)
    wrapper.inference_handler = Handler(prepared={"a": 1}, model_args={"a": 2})
    call = "velta_zil.engine.velta_zil_model.VeltaZilModel.__call__()"
    with pytest.raises(TypeError) as err:
        wrapper.run_inference(1)
    assert str(err.value) == f"{call} got multiple values for keyword argument 'a'"
    wrapper.inference_handler = Handler(prepared=None, model_args=5)
    with pytest.raises(TypeError) as err:
        wrapper.run_inference(1)
    assert str(err.value) == f"{call} argument after ** must be a mapping, not int"


def test_run_inference_with_a_model_method(model):
    model.generate = lambda x, scale: (x, scale, torch.is_grad_enabled())
    wrapper = VeltaZilModel(model)
    wrapper.inference_handler = Handler(name="generate", prepared="x", model_args={"scale": 2})
    assert wrapper.run_inference(1) == ("processed", ("x", 2, True))


def test_destroy_takes_the_helpers_off_newest_first_before_model_destroy(model):
    log = []
    helpers = ("prompt_trim_helper", "skip_hook", "flux_skip_hook", "resampling_helper", "upscale_helper",
               "denoise_helper", "zipar_helper")
    for name, order in (("skip_hook", 2), ("resampling_helper", 3), ("denoise_helper", 4), ("prompt_trim_helper", 1)):
        setattr(model, name, Hook(log, name))
        getattr(model, name).install_order = order
    model.flux_skip_hook = Hook(log, "flux_skip_hook")  # made by hand, with no order: taken as the oldest
    model.upscale_helper = "no disable"
    model.zipar_helper = Hook(log, "zipar_helper")  # its parallel decoding cannot be put back
    model.destroy = lambda: log.append(("destroy", [name for name in helpers if hasattr(model, name)]))
    wrapper = VeltaZilModel(model)
    assert wrapper.destroy() is None
    assert log == ["denoise_helper", "resampling_helper", "skip_hook", "prompt_trim_helper", "flux_skip_hook",
                   ("destroy", ["upscale_helper", "zipar_helper"])]
    assert wrapper.destroy() is None and len(log) == 6


def test_destroyed_state(model, monkeypatch):
    saves = []
    monkeypatch.setattr(vzm, "save_velta_model", lambda *a: saves.append(a))
    monkeypatch.setattr(vzm, "save_velta_model_to_hub", lambda **k: saves.append(k))
    wrapper = VeltaZilModel(model)
    wrapper.destroy()
    for action in (lambda: wrapper(), lambda: wrapper.run_inference(1), lambda: wrapper.unet,
                   lambda: hasattr(wrapper, "unet"), lambda: wrapper.save_pretrained("saved"),
                   lambda: wrapper.push_to_hub("org/name", model_path="saved")):
        with pytest.raises(ValueError, match=DESTROYED):
            action()
    with pytest.raises(ValueError, match=DESTROYED):
        del wrapper.unet
    with pytest.raises(ValueError, match=DESTROYED):
        wrapper.unet = "new"
    assert saves == []
    wrapper.klast_config = KlastConfig()  # the wrapper's own attributes stay its own
    assert isinstance(wrapper.klast_config, KlastConfig)
    assert wrapper.is_instance(torch.nn.Module) is False
    assert wrapper.is_instance(type(None)) is True


def test_destroy_goes_on_when_a_forwarding_object_cannot_delete_skip_hook():
    log = []

    class Server:
        """Forwards attribute reads to an inner pipeline but owns no skip_hook itself."""

        def __init__(self):
            self.inner = types.SimpleNamespace(skip_hook=Hook(log))

        def __getattr__(self, name):
            return getattr(self.inner, name)

        def destroy(self):
            log.append("workers down")

    wrapper = VeltaZilModel(Server())
    wrapper.destroy()
    assert log == ["disable", "workers down"]
    with pytest.raises(ValueError, match=DESTROYED):
        wrapper.inner


def test_destroy_keeps_wrapper_live_when_a_step_raises(model):
    log = []
    model.skip_hook = Hook(log)

    def failing_destroy():
        raise RuntimeError("busy")

    model.destroy = failing_destroy
    wrapper = VeltaZilModel(model)
    with pytest.raises(RuntimeError, match="busy"):
        wrapper.destroy()
    assert log == ["disable"] and not hasattr(model, "skip_hook")
    assert wrapper.unet is model.unet  # still live: destroy can be retried
    del model.destroy
    wrapper.destroy()
    assert wrapper.is_instance(type(None))


def test_nn_module_helpers():
    module = torch.nn.Linear(2, 2).train()
    wrapper = VeltaZilModel(module)
    assert wrapper.get_nn_modules() == {None: module}
    assert wrapper.set_to_eval() is None and not module.training


def test_call_is_tracked_and_from_pretrained_is_static():
    assert VeltaZilModel.__call__.__wrapped__.__qualname__ == "VeltaZilModel.__call__"
    assert isinstance(VeltaZilModel.__dict__["from_pretrained"], staticmethod)
    before = velta.telemetry.usage_counts.copy()
    VeltaZilModel(Model())("x")
    assert sum(velta.telemetry.usage_counts.values()) == sum(before.values()) + 1
