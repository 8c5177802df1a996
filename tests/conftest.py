import os
import sys
from pathlib import Path

# On some CPUs (an AMD EPYC with AVX2, for one) the CPU torch's MKL sums a
# matrix product in an order that depends on where its operands lie in memory,
# so a model and its deep copy, pickle or reload differ in the last bits, and
# the tests compare them exactly. MKL's strict mode makes the result depend on
# the values alone. MKL reads it once, at its first computation, so it is set
# here, before anything computes; every process the tests start inherits it. A
# user's own setting stays.
os.environ.setdefault("MKL_CBWR", "AUTO,STRICT")

import pytest

# tiny_models lives beside this file; benchmarks and examples put tests/ on the
# path themselves.
_TESTS_DIR = str(Path(__file__).resolve().parent)
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)

# `-n auto`: one test process per CPU this run may use, not per core.
from cpu_budget import pytest_xdist_auto_num_workers  # noqa: E402, F401


def pytest_sessionfinish(session):
    # klast makes a cache folder for each configuration without one, which its
    # process removes at exit. A test process that cannot exit (Python first
    # waits for a worker pool whose call hung) and is then killed at the end of
    # the run would leave every folder its klasts made in the temp folder.
    klast_config = sys.modules.get("velta.config.klast_config")
    if klast_config is not None:
        klast_config._remove_made_cache_dirs()
        klast_config._made_cache_dirs.clear()


# Tests mutate pipelines (replaced methods, helper attributes), so every fixture
# builds a fresh one; the builds take milliseconds. Builder keywords come through
# indirect parametrization, e.g.
#   @pytest.mark.parametrize("flux_pipe", [{"text_encoders": False}], indirect=True)
# diffusers is imported lazily so collecting unrelated tests stays quick.


def _builder_kwargs(request) -> dict:
    return dict(getattr(request, "param", None) or {})


@pytest.fixture
def flux_pipe(request):
    """Tiny FluxPipeline with tiny CLIP/T5 encoders; call it with
    ``tiny_models.flux_call_kwargs(pipe, steps, height, width)``."""
    from tiny_models import make_tiny_flux_pipeline

    return make_tiny_flux_pipeline(**_builder_kwargs(request))


@pytest.fixture
def sd_pipe(request):
    """Tiny StableDiffusionPipeline (DDIM); call it with
    ``tiny_models.sd_call_kwargs(pipe, steps, height, width)``."""
    from tiny_models import make_tiny_sd_pipeline

    return make_tiny_sd_pipeline(**_builder_kwargs(request))


@pytest.fixture
def scripted_loop(request):
    """Scripted denoising loop; ``scripted_loop.transformer.calls`` counts real backbone runs."""
    from tiny_models import make_scripted_loop

    return make_scripted_loop(**_builder_kwargs(request))


@pytest.fixture(autouse=True)
def one_torch_thread():
    # The tiny models gain nothing from threads, and on a shared machine
    # thread contention makes each step take seconds.
    import torch

    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved)


@pytest.fixture(scope="session")
def zil():
    """The ``velta_zil`` package, imported once: its import registers the algorithms."""
    import velta_zil

    return velta_zil


@pytest.fixture
def algorithm(zil):
    """The registered instance of an algorithm, by name."""
    from velta.algorithms.base.registry import AlgorithmRegistry

    return lambda name: AlgorithmRegistry._registry[name]


# torchvision's CUDA build (pulled in by the upscaler's extra) cannot load its
# compiled operators beside the CPU torch, and diffusers and transformers import
# torchvision when it is installed: define its operator schemas before anything
# imports it (tests/torchvision_cpu_ops_workaround.py).
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()
