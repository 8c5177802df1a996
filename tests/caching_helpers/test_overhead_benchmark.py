"""The helper-overhead benchmark times the cache helper acting, as a pipeline call runs it (also with a step-end
callback, and called deep down a stack): a small run of each of its ways, counting the backbone's real runs rather
than timing them."""

import importlib.util
from pathlib import Path

import pytest
import torch

BENCHMARK = Path(__file__).resolve().parents[2] / "benchmarks" / "helper_overhead.py"
STEPS = 4
RUNS = 2


@pytest.fixture(scope="module")
def bench():
    spec = importlib.util.spec_from_file_location("helper_overhead", BENCHMARK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def nearly_free(bench):
    runs = []

    class Counted(bench.NearlyFree):
        def forward(self, hidden_states, timestep=None, **kwargs):
            runs.append(1)
            return super().forward(hidden_states, timestep, **kwargs)

    return Counted(), {"timestep": torch.ones(1)}, (1, 16, 64), runs


def tiny_flux(bench):
    transformer, kwargs = bench.flux_inputs(STEPS)
    shape = tuple(kwargs.pop("hidden_states").shape)
    runs = []
    # The output projection runs only inside the real forward, never for a served call.
    transformer.proj_out.register_forward_hook(lambda *_: runs.append(1))
    return transformer, kwargs, shape, runs


@pytest.mark.parametrize("setting", ["plain", "callback", "deep"])
@pytest.mark.parametrize("backbone", [nearly_free, tiny_flux], ids=["nearly_free", "tiny_flux"])
def test_each_way_runs_the_backbone_as_its_helper_decides(bench, backbone, setting):
    module, kwargs, shape, runs = backbone(bench)
    latents = [torch.randn(shape) for _ in range(STEPS)]
    pipe = bench.StandInPipeline(STEPS)
    counted = {}
    with torch.no_grad():
        for way, helper in bench.make_ways(pipe, module).items():
            runs.clear()
            bench.run_way(helper, module, latents, kwargs, pipe, RUNS, setting)
            counted[way] = len(runs)
    # Served runs compute their first step only; each run is a run of its own.
    assert counted == {"direct": RUNS * STEPS, "computed": RUNS * STEPS, "served": RUNS}
