"""torch.compile of a klasted pipeline's backbone (and of the scheduler step and blocks its helpers took over):
it builds and runs, and computes exactly as the uncompiled klasted module with the eager backend, whether called
directly or through the pipeline. The helpers' native calls are opaque to the compiler: what they call is compiled."""

import warnings

import numpy as np
import pytest
import torch

import tiny_models
from habit_cases import HABIT_CASES, HABIT_CONFIGURATIONS
from klast_choices import MIDPOINT

STEPS = 4
SIZE = 64
DIRECT_CALLS = 3

# The midpoint cacher also takes over the scheduler's step.
CONFIGURATIONS = {**HABIT_CONFIGURATIONS, "midpoint": ([MIDPOINT], ("flux",))}
CASES = HABIT_CASES + [("flux", "midpoint")]
BACKBONE = {"flux": "transformer", "sd": "unet"}
# The modules a direct-call test compiles: the backbone, and where block_reuse took their forwards over, a block
# of each kind.
BLOCKS = ("transformer_blocks.0", "single_transformer_blocks.0")


@pytest.fixture(autouse=True)
def fresh_compiler():
    """Each test starts with Dynamo's caches and counters empty: the same code compiled for many tests would
    otherwise reach Dynamo's recompile limit and silently run uncompiled."""
    torch._dynamo.reset()
    torch._dynamo.utils.counters.clear()
    yield
    torch._dynamo.reset()


def assert_compiled_something():
    assert torch._dynamo.utils.counters["stats"]["unique_graphs"] > 0


@pytest.fixture
def run(request, zil, make_config, tmp_path, load_from_disk):
    """``run.klasted(kind, name)`` loads a pipeline and klasts it with a habit configuration; ``run.images`` calls
    it through the returned model."""

    class Runner:
        def klasted(self, kind, name):
            choices = CONFIGURATIONS[name][0]
            self.kind = kind
            self.hyper = any(choice[1] == "hyper" for choice in choices)
            if self.hyper:
                request.getfixturevalue("hub")
            pipe = load_from_disk(kind)
            cfg = make_config(*choices)
            cfg.cache_dir = tmp_path / "cache"
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse
                return pipe, zil.klast(pipe, cfg)

        def images(self, model, pipe):
            if self.kind == "sd":
                kwargs = tiny_models.sd_call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="np")
            else:
                kwargs = tiny_models.flux_call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="np",
                                                      max_sequence_length=128)
            if self.hyper:  # hyper's call wrapper chooses the step count
                del kwargs["num_inference_steps"]
            return model(**kwargs).images

    return Runner()


def submodule(pipe, path):
    component, _, rest = path.partition(".")
    return getattr(pipe, component).get_submodule(rest)


def recorded_inputs(run, load_from_disk, kind, paths):
    """The arguments of the first call of each module in ``paths`` in one call of a plain pipeline."""
    pipe = load_from_disk(kind)
    inputs, handles = {}, []
    for path in paths:
        def record(module, args, kwargs, path=path):
            inputs.setdefault(path, (args, kwargs))

        handles.append(submodule(pipe, path).register_forward_pre_hook(record, with_kwargs=True))
    run.hyper = False
    run.kind = kind
    run.images(pipe, pipe)
    for handle in handles:
        handle.remove()
    return inputs


def outputs(module, args, kwargs):
    out = module(*args, **kwargs)
    return [t for t in (out if isinstance(out, tuple) else (out,)) if isinstance(t, torch.Tensor)]


@pytest.mark.parametrize("kind, name", CASES)
def test_a_compiled_backbone_called_directly_computes_as_the_klasted_one(run, load_from_disk, kind, name):
    backbone = BACKBONE[kind]
    paths = [backbone] + [f"{backbone}.{block}" for block in BLOCKS if name == "block_reuse"]
    inputs = recorded_inputs(run, load_from_disk, kind, paths)
    plain_pipe, _ = run.klasted(kind, name)
    compiled_pipe, _ = run.klasted(kind, name)
    for path in paths:
        plain = submodule(plain_pipe, path)
        compiled = torch.compile(submodule(compiled_pipe, path), backend="eager")
        # The same calls on two pipelines klasted alike, whatever the helpers do with calls outside the pipeline's.
        for _ in range(DIRECT_CALLS):
            for want, got in zip(outputs(plain, *inputs[path]), outputs(compiled, *inputs[path]), strict=True):
                torch.testing.assert_close(got, want, rtol=0, atol=0)
    assert_compiled_something()


# `model.transformer = torch.compile(model.transformer)` on the returned model sets it on the pipeline alike.
@pytest.mark.parametrize("via", ["pipeline", "model"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_compiled_backbone_on_the_pipeline_computes_as_the_klasted_one(run, kind, name, via):
    pipe, model = run.klasted(kind, name)
    expected = run.images(model, pipe)
    backbone = BACKBONE[kind]
    owner = pipe if via == "pipeline" else model
    setattr(owner, backbone, torch.compile(getattr(owner, backbone), backend="eager"))
    # The scheduler's step as well: the midpoint cacher and the resampler took it over.
    pipe.scheduler.step = torch.compile(pipe.scheduler.step, backend="eager")
    for _ in range(2):
        np.testing.assert_array_equal(run.images(model, pipe), expected)
    assert_compiled_something()


def test_the_default_compiler_builds_and_runs_a_klasted_backbone(run):
    pipe, model = run.klasted("flux", "cacher")
    expected = run.images(model, pipe)
    pipe.transformer = torch.compile(pipe.transformer)
    np.testing.assert_allclose(run.images(model, pipe), expected, atol=1e-4)
    assert_compiled_something()

