"""graph_booster: which modules the compiler finds, what it replaces and what it leaves.

The compiler's decisions are checked against a recorder of the stable-fast
calls (``FakeStableFast``); the real stable-fast (built without CUDA) traces
on the CPU, with its CUDA-graph wrapper replaced by ``SubstituteDynamicGraphs``.
"""

import dataclasses
import logging
import sys
import types

import pytest
import torch

from sfast_doubles import FakeStableFast, SubstituteDynamicGraphs
from tiny_models import flux_call_kwargs

from torch.ao.nn.quantized.dynamic import Linear as DynamicQuantizedLinear

SETTINGS = {"fn_to_compile": "forward", "xformers": True}


@pytest.fixture
def gb(zil):
    from velta_zil.algorithms import graph_booster

    return graph_booster


@pytest.fixture
def fake():
    return FakeStableFast()


@pytest.fixture
def no_xformers_no_triton(monkeypatch):
    monkeypatch.setitem(sys.modules, "xformers", None)
    monkeypatch.setitem(sys.modules, "triton", None)


class Named(torch.nn.Linear):
    def __init__(self, name):
        super().__init__(2, 2)
        self.name = name


class Holder:
    """A pipeline-like holder of torch modules."""

    def __init__(self):
        self.first = Named("first")
        self.second = Named("second")
        self.third = Named("third")
        self.alias = self.first
        self.parts = [Named("in a list")]
        self.table = {"m": Named("in a dict")}
        self.nested = types.SimpleNamespace(inner=Named("nested"), back=self)
        self.number, self.text, self.nothing = 3, "text", None


def compiled(module):
    return "forward" in vars(module)


# ---------------------------------------------------------------- the walk


def test_compile_walks_attributes_and_leaves_containers(gb, fake, no_xformers_no_triton):
    holder = Holder()
    result = gb.GraphBoosterHelper(fake.imported_modules()).compile(holder, SETTINGS)
    assert result is holder  # no `to`: the holder itself
    found = {m.name for m in (h.__self__ for h in fake.traced)}
    assert found == {"first", "second", "third", "nested"}  # the alias and the cycle back are visited once
    assert not compiled(holder.parts[0]) and not compiled(holder.table["m"])
    assert holder.first.forward.fake_traced and Named.forward is torch.nn.Linear.forward
    assert len(fake.graphed) == 4  # each traced forward wrapped in CUDA graphs


def test_a_failing_attribute_is_reported_and_the_walk_goes_on(gb, no_xformers_no_triton, caplog):
    fake = FakeStableFast(fail_on={"second"})
    holder = Holder()
    with caplog.at_level(logging.WARNING, logger="velta"):
        gb.GraphBoosterHelper(fake.imported_modules()).compile(holder, SETTINGS)
    assert compiled(holder.first) and not compiled(holder.second) and compiled(holder.third)
    (record,) = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert "'second'" in record.getMessage() and "cannot trace second" in record.getMessage()


def test_a_top_level_module_is_compiled_itself_and_its_errors_propagate(gb, no_xformers_no_triton):
    fake = FakeStableFast()
    model = torch.nn.Sequential(Named("child")).train()
    assert gb.GraphBoosterHelper(fake.imported_modules()).compile(model, SETTINGS) is model
    assert compiled(model) and not compiled(model[0]) and not model.training
    with pytest.raises(RuntimeError, match="cannot trace top"):
        gb.GraphBoosterHelper(FakeStableFast(fail_on={"top"}).imported_modules()).compile(Named("top"), SETTINGS)


def test_module_preparation_and_tracer_settings(gb, fake, no_xformers_no_triton):
    module = Named("m")
    config = fake.imported_modules()["CompilationConfig"].Default()
    config.enable_xformers, config.memory_format = True, torch.channels_last
    gb.process_model(module, config, SETTINGS, 0, fake.imported_modules())
    assert fake.xformers == [module] and fake.memory_formats == [(module, torch.channels_last)]
    # CNN optimisation is off before the tracer is built; both Triton options follow the CUDA-graph flag
    assert fake.tracers == [(config, {"enable_triton_reshape": False, "enable_triton_layer_norm": False}, False)]
    assert fake.graphed == []  # no CUDA graphs with the flag off


@pytest.mark.parametrize(
    "xformers, setting, triton, model_name, expected, messages",
    [
        (True, True, True, "Holder", {"enable_xformers": True, "enable_triton": True}, []),
        (True, False, True, "LlamaForCausalLM", {"enable_xformers": None, "enable_triton": False}, []),
        (False, False, False, "Holder", {"enable_xformers": None, "enable_triton": None},
         ["xformers not installed, skip", "Triton not installed, skip"]),
    ],
)
def test_compile_settings(gb, monkeypatch, caplog, xformers, setting, triton, model_name, expected, messages):
    monkeypatch.setitem(sys.modules, "xformers", types.ModuleType("xformers") if xformers else None)
    monkeypatch.setitem(sys.modules, "triton", types.ModuleType("triton") if triton else None)
    fake = FakeStableFast()
    model = type(model_name, (), {})()
    model.m = Named("m")
    with caplog.at_level(logging.INFO, logger="velta"):
        gb.GraphBoosterHelper(fake.imported_modules()).compile(model, {**SETTINGS, "xformers": setting})
    ((config, keywords, _),) = fake.tracers
    assert {k: getattr(config, k) for k in expected} == expected
    assert config.enable_cuda_graph and keywords == {"enable_triton_reshape": True, "enable_triton_layer_norm": True}
    assert [r.getMessage() for r in caplog.records] == messages


def test_compile_moves_the_model_to_its_device(gb, fake, no_xformers_no_triton):
    moved_to = []

    class Movable(Holder):
        def to(self, device):
            moved_to.append(device)
            return self

    gb.GraphBoosterHelper(fake.imported_modules()).compile(Movable(), SETTINGS)
    assert moved_to == [torch.device("cuda" if torch.cuda.is_available() else "cpu")]
    module = torch.nn.Linear(2, 2)
    assert gb.GraphBoosterHelper(fake.imported_modules()).compile(module, SETTINGS) is module  # Module.to: itself


def test_argument_types(gb, fake):
    with pytest.raises(TypeError):
        gb.GraphBoosterHelper(type("D", (dict,), {})())
    with pytest.raises(TypeError):
        gb.process_model(Holder(), None, SETTINGS, True, types.MappingProxyType(fake.imported_modules()))
    owner = types.SimpleNamespace(inner=types.SimpleNamespace(run=len))
    assert gb.get_and_compile_nested_attribute(owner, "inner.run") is len
    with pytest.raises(AttributeError):
        gb.get_and_compile_nested_attribute(owner, "inner.absent")
    with pytest.raises(TypeError):
        gb.get_and_compile_nested_attribute(owner, ["inner"])


# ---------------------------------------------------------------- device search


class FakeCudaTensor(torch.Tensor):
    """A CPU tensor that reports a CUDA device, as the device search reads it."""

    @property
    def device(self):
        return torch.device("cuda", self.index)


def cuda_tensor(index):
    t = torch.Tensor._make_subclass(FakeCudaTensor, torch.zeros(1))
    t.index = index
    return t


@dataclasses.dataclass
class Batch:
    mask: object = None
    latent: torch.Tensor = cuda_tensor(2)  # a class-level default: only an instance is searched


@pytest.mark.parametrize(
    "x, expected",
    [
        (torch.zeros(1), None),
        (cuda_tensor(1), 1),
        ([torch.zeros(1), (cuda_tensor(0),)], 0),
        ({"a": torch.zeros(1), "b": Batch()}, 2),
        (Batch, None),
        ([], None),
        ("text", None),
        (None, None),
    ],
)
def test_get_cuda_device_from_tensors(gb, x, expected):
    assert gb.get_cuda_device_from_tensors(x) == expected


# ---------------------------------------------------------------- the algorithm


def test_declarations(algorithm):
    booster = algorithm("graph_booster")
    fn, xformers = booster.get_hyperparameters()
    assert (fn.name, fn.value, xformers.name, xformers.default_value) == ("fn_to_compile", "forward", "xformers", True)
    assert booster.save_fn.name == "save_before_apply" and booster.runs_on == ["cuda"]
    # stable-fast is no extra of this package: the hint says how it is built instead.
    assert booster.required_install.startswith(
        "``pip install --no-build-isolation --no-binary stable-fast stable-fast==1.0.5``")
    assert "velta[" not in booster.required_install


@pytest.mark.parametrize(
    "model, expected",
    [(torch.nn.Linear(2, 2), True), (Holder(), True), (types.SimpleNamespace(steps=4, name="config"), False)],
)
def test_model_check(algorithm, model, expected):
    assert algorithm("graph_booster").model_check_fn(model) is expected


def klast_graph_booster(model, **settings):
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    config = KlastConfig()
    config["compiler"] = "graph_booster"
    for key, value in settings.items():
        setattr(config, key, value)
    return klast(model, config)


def test_without_stable_fast_applying_fails_with_the_install_hint(zil, monkeypatch):
    monkeypatch.setitem(sys.modules, "sfast", None)
    model = Holder()
    with pytest.raises(ImportError, match=r"Install it with ``pip install --no-build-isolation --no-binary "
                                          r"stable-fast stable-fast==1\.0\.5``, which builds stable-fast from source"):
        klast_graph_booster(model)
    assert not hasattr(model, "graph_booster_compiler")


def test_process_function_without_stable_fast_logs_and_raises(gb, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "sfast", None)
    with pytest.raises(ImportError), caplog.at_level(logging.ERROR, logger="velta"):
        gb.GraphBoosterHelper.process_function(len)
    assert "sfast is not installed" in caplog.records[-1].getMessage()


# ---------------------------------------------------------------- with the real stable-fast


@pytest.fixture
def graphs(monkeypatch):
    """The real stable-fast with its CUDA graphs replaced by the substitute."""
    sfast_graphs = pytest.importorskip("sfast.cuda.graphs")
    substitute = SubstituteDynamicGraphs()
    monkeypatch.setattr(sfast_graphs, "make_dynamic_graphed_callable", substitute.make_dynamic_graphed_callable)
    monkeypatch.setattr(sfast_graphs, "get_cuda_device_from_tensors", sfast_graphs.get_cuda_device_from_tensors)
    return substitute


@pytest.fixture
def cpu_as_cuda_device_0(gb, monkeypatch):
    """The smallest honest substitute for a GPU under the graph substitute: the
    device search reports CUDA device 0 for any call that carries a tensor, so
    compiled calls find a CUDA device and run on the CPU."""
    from torch.utils._pytree import tree_leaves

    def search(x):
        return 0 if any(isinstance(leaf, torch.Tensor) for leaf in tree_leaves(x)) else None

    monkeypatch.setattr(gb, "get_cuda_device_from_tensors", search)


def test_import_algorithm_packages_installs_the_device_search(algorithm, gb, graphs):
    import sfast.cuda.graphs

    packages = algorithm("graph_booster").import_algorithm_packages()
    assert list(packages) == ["CompilationConfig", "_build_lazy_trace", "_enable_xformers",
                              "make_dynamic_graphed_callable", "apply_memory_format"]
    assert sfast.cuda.graphs.get_cuda_device_from_tensors is gb.get_cuda_device_from_tensors


def test_klast_compiles_a_flux_pipeline(zil, flux_pipe, graphs, cpu_as_cuda_device_0):
    reference = flux_pipe(**flux_call_kwargs(flux_pipe, steps=2)).images
    model = klast_graph_booster(flux_pipe)
    components = ("transformer", "vae", "text_encoder", "text_encoder_2")
    assert all(compiled(getattr(flux_pipe, name)) for name in components)
    assert type(flux_pipe.graph_booster_compiler).__name__ == "GraphBoosterHelper"

    images = model(**flux_call_kwargs(flux_pipe, steps=2)).images
    assert torch.allclose(images, reference, atol=1e-5)  # traced on the CPU, same result
    # every compiled call went through the graph wrapper, which asked this package's device search
    assert graphs.devices and set(graphs.devices) == {0}


def test_torch_dynamic_quantizes_the_linear_layers_first(zil, graphs, cpu_as_cuda_device_0):
    model = torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.ReLU())
    x = torch.randn(2, 4)
    wrapped = klast_graph_booster(model, torch_dynamic=True)
    assert isinstance(model[0], DynamicQuantizedLinear) and compiled(model)
    assert wrapped(x).shape == (2, 4)


def test_torch_dynamic_on_a_pipeline_quantizes_each_component(zil, graphs):
    holder = Holder()
    holder.block = torch.nn.Sequential(torch.nn.Linear(2, 2))
    klast_graph_booster(holder, torch_dynamic=True)
    assert isinstance(holder.block[0], DynamicQuantizedLinear) and compiled(holder.block)


def test_torch_dynamic_without_the_quantization_api(zil, graphs, monkeypatch):
    monkeypatch.delattr(torch.quantization, "quantize_dynamic")
    with pytest.raises(ImportError, match="quantize_dynamic"):
        klast_graph_booster(torch.nn.Linear(2, 2), torch_dynamic=True)


def test_process_function(gb, graphs, caplog, cpu_as_cuda_device_0):
    with caplog.at_level(logging.INFO, logger="velta"):
        assert gb.GraphBoosterHelper.process_function(42) is None
        assert gb.GraphBoosterHelper.process_function(torch.nn.Linear(2, 2)) is None
    assert "xformers not installed, skip" in [r.getMessage() for r in caplog.records]

    def scale(x):
        return x * 2

    traced = gb.GraphBoosterHelper.process_function(scale)
    assert graphs.wrapped and torch.equal(traced(torch.ones(3)), torch.full((3,), 2.0))


def test_flux_save_load_and_destroy(zil, flux_pipe, graphs, tmp_path, cpu_as_cuda_device_0):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model = klast_graph_booster(flux_pipe)
    reference = model(**flux_call_kwargs(flux_pipe, steps=1)).images
    model.save_pretrained(str(tmp_path))  # the pipeline as it was before compiling

    loaded = VeltaZilModel.from_pretrained(str(tmp_path))
    assert compiled(loaded.transformer) and compiled(loaded.vae)  # compiled again on loading
    images = loaded(**flux_call_kwargs(loaded, steps=1)).images
    assert torch.allclose(images, reference, atol=1e-5)

    loaded.destroy()
    with pytest.raises(ValueError, match="destroyed"):
        loaded(**flux_call_kwargs(flux_pipe, steps=1))


def test_a_compiled_call_without_a_cuda_device_says_so_before_anything_runs(zil, gb, monkeypatch):
    """The real stable-fast, CUDA graphs included: on the CPU its graph capture would
    fail with a bare assertion."""
    pytest.importorskip("sfast.cuda.graphs")
    model = torch.nn.Sequential(torch.nn.Linear(2, 2))
    wrapped = klast_graph_booster(model)
    function = gb.GraphBoosterHelper.process_function(torch.nn.functional.relu)
    calls = [(lambda: wrapped(torch.ones(1, 2)), "Sequential.forward"), (lambda: function(torch.ones(2)), "relu")]
    for call, name in calls:
        with pytest.raises(RuntimeError, match=rf"^The model compiled by graph_booster needs a CUDA device: {name} "
                                               r"runs through CUDA graphs, and this machine has no CUDA device\.$"):
            call()
    # With CUDA present, tensors left on the CPU are the reason.
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    with pytest.raises(RuntimeError, match="Sequential.forward was called with no tensor on a CUDA device"):
        wrapped(torch.ones(1, 2))


def test_a_compiled_model_refuses_copies_and_pickle_with_the_remedy(zil, flux_pipe, graphs, cpu_as_cuda_device_0):
    import copy
    import pickle

    model = klast_graph_booster(flux_pipe)
    remedy = r"cannot be copied or pickled.*weights of the model.*save_pretrained.*VeltaZilModel\.from_pretrained"
    for copies in (copy.deepcopy, pickle.dumps):
        for target in (model, flux_pipe, flux_pipe.transformer):
            with pytest.raises(TypeError, match=remedy):
                copies(target)
