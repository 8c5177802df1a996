"""Fixtures for the stand-in framework tests: a clean algorithm registry, fake algorithms, tiny models."""

import importlib
import importlib.abc
import importlib.util
import sys

import pytest
import torch

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.velta_base import VeltaAlgorithmBase


@pytest.fixture
def registry():
    """An empty ``AlgorithmRegistry`` for the test; the previous content comes back afterwards."""
    saved = dict(AlgorithmRegistry._registry)
    AlgorithmRegistry._registry.clear()
    yield AlgorithmRegistry
    AlgorithmRegistry._registry.clear()
    AlgorithmRegistry._registry.update(saved)


@pytest.fixture
def make_algorithm():
    """Factory of fake algorithm classes; ``calls`` records what klast did to them, in order."""
    calls = []

    def make(name, tags, before=(), after=(), hyperparameters=(), check=True, **attributes):
        def model_check_fn(self, model):
            return check

        def pre_klast_hook(self, model, klast_config):
            calls.append(("pre_klast_hook", name, klast_config.prefix))

        def import_algorithm_packages(self):
            calls.append(("import", name))
            return {}

        def _apply(self, model, klast_config):
            calls.append(("apply", name, klast_config.prefix))
            model.applied.append(name)
            return model

        namespace = {
            "algorithm_name": name,
            "group_tags": list(tags),
            "compatible_before": list(before),
            "compatible_after": list(after),
            "get_hyperparameters": lambda self: list(hyperparameters),
            "model_check_fn": model_check_fn,
            "pre_klast_hook": pre_klast_hook,
            "import_algorithm_packages": import_algorithm_packages,
            "_apply": _apply,
            "__module__": "fake_algorithms",
            **attributes,
        }
        return type(VeltaAlgorithmBase)(f"Fake_{name}", (VeltaAlgorithmBase,), namespace)

    make.calls = calls
    return make


class RecordingModel(torch.nn.Module):
    """A torch module that records the algorithms applied to it."""

    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(2, 2)
        self.applied = []


@pytest.fixture
def recording_model():
    return RecordingModel()


@pytest.fixture(scope="session")
def tiny_pipeline():
    """A DDPM pipeline with a tiny UNet of random, seeded weights."""
    from diffusers import DDPMPipeline, DDPMScheduler, UNet2DModel

    torch.manual_seed(0)
    unet = UNet2DModel(
        sample_size=8,
        in_channels=3,
        out_channels=3,
        layers_per_block=1,
        block_out_channels=(4, 8),
        norm_num_groups=4,
        down_block_types=("DownBlock2D", "DownBlock2D"),
        up_block_types=("UpBlock2D", "UpBlock2D"),
    )
    return DDPMPipeline(unet=unet, scheduler=DDPMScheduler(num_train_timesteps=10))


class FakeModules(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves fake modules from source texts, ahead of the real (compiled) ones.

    Each fake module sees ``fake_log``, a list shared by all of them.
    """

    def __init__(self, sources: dict):
        self.sources = sources
        self.log = []

    def find_spec(self, fullname, path, target=None):
        if fullname in self.sources:
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.fake_log = self.log
        exec(compile(self.sources[module.__name__], f"<fake {module.__name__}>", "exec"), module.__dict__)


# The algorithm modules the package registers, in this order.
ZIL_ALGORITHM_MODULES = [
    "budget_skip", "interval_skip", "drift_skip", "series_skip", "series_budget", "block_reuse", "coarse_first",
    "bottleneck", "perp", "teacher_recovery", "hyper", "fp4", "ring_attn.ring", "graph_booster", "prompt_trim",
    "zipar.zipar", "upscale", "denoise",
]  # fmt: skip

NOT_BUILT = "raise ModuleNotFoundError('No module named ' + repr(__name__), name=__name__)\n"

FAKE_COMPILED_MODULES = {
    "velta_zil.algorithms.base.tags": "def extend_zil_tags():\n    fake_log.append('extend_zil_tags')\n",
    "velta_zil.algorithms.base.compatibility": (
        "def extend_compatibility(registry):\n"
        "    fake_log.append(('extend_compatibility', registry, list(registry._registry)))\n"
    ),
    "velta_zil.engine.velta_zil_model": (
        "class VeltaZilModel:\n"
        "    def __init__(self, model, klast_config=None):\n"
        "        self.model = model\n"
        "        self.klast_config = klast_config\n"
    ),
}


def _is_zil(name):
    return name == "velta_zil" or name.startswith("velta_zil.")


def _drop_zil_modules():
    for name in [name for name in sys.modules if _is_zil(name)]:
        del sys.modules[name]


@pytest.fixture
def fake_zil(registry):
    """Imports a fresh ``velta_zil`` package over fake compiled modules.

    ``fake_zil(sources)`` serves the fake tags, compatibility and model-wrapper
    modules, every algorithm module as not built unless ``sources`` gives its
    text, and ``sources``' other modules; returns the package and the fakes'
    shared log. The previous ``velta_zil`` modules and registry come back afterwards.
    """
    saved = {name: module for name, module in sys.modules.items() if _is_zil(name)}
    finders = []

    def load_fresh(sources=None):
        _drop_zil_modules()
        algorithm_names = [f"velta_zil.algorithms.{m}" for m in ZIL_ALGORITHM_MODULES]
        finder = FakeModules({**dict.fromkeys(algorithm_names, NOT_BUILT), **FAKE_COMPILED_MODULES, **(sources or {})})
        sys.meta_path.insert(0, finder)
        finders.append(finder)
        return importlib.import_module("velta_zil"), finder.log

    yield load_fresh
    for finder in finders:
        sys.meta_path.remove(finder)
    _drop_zil_modules()
    sys.modules.update(saved)
