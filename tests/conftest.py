import sys
from pathlib import Path

import pytest

# tiny_models lives beside this file; benchmarks and examples put tests/ on the
# path themselves.
_TESTS_DIR = str(Path(__file__).resolve().parent)
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)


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


def _substitute_torchvision_op_schemas():
    # The torchvision on the package index is a CUDA build whose compiled ops do
    # not load beside the CPU torch; its import then fails registering meta
    # kernels for two ops that were never defined (and transformers imports it
    # when it is installed). Defining the two schemas lets it import; the ops
    # themselves stay unavailable.
    import importlib.util

    if importlib.util.find_spec("torchvision") is None:
        return
    import torch

    global _TORCHVISION_SUBSTITUTE_LIB
    _TORCHVISION_SUBSTITUTE_LIB = torch.library.Library("torchvision", "FRAGMENT")
    for schema in (
        "nms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
        "qnms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
    ):
        try:
            _TORCHVISION_SUBSTITUTE_LIB.define(schema)
        except RuntimeError:
            pass  # already defined: torchvision's own ops loaded


_substitute_torchvision_op_schemas()
