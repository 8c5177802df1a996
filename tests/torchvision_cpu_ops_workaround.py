"""Workaround, for tests and benchmarks only: torchvision's CUDA build beside the CPU torch.

The torchvision wheel that keeps torch 2.13.0 is a CUDA build; its compiled
operators do not load beside the CPU torch, and ``import torchvision`` then
fails while registering meta kernels for two operator schemas it expects
(``torchvision::nms``, ``torchvision::qnms``). Defining those two schemas with
``torch.library`` lets the pure-Python parts (transforms, utils) import; the
operators themselves stay unavailable. Where torchvision imports as it is,
nothing is done.
"""

import sys

import torch

_SCHEMAS = (
    "nms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
    "qnms(Tensor dets, Tensor scores, float iou_threshold) -> Tensor",
)
# Kept alive for the whole process: dropping the library object removes its definitions.
_library = None


def _forget_partial_import() -> None:
    for name in [n for n in sys.modules if n == "torchvision" or n.startswith("torchvision.")]:
        del sys.modules[name]


def define_missing_torchvision_schemas() -> bool:
    """Make ``import torchvision`` work; True when the schemas had to be defined here."""
    global _library
    try:
        import torchvision  # noqa: F401

        return False
    except ModuleNotFoundError:
        return False  # not installed: the tests that need it skip themselves
    except RuntimeError as err:
        if "torchvision::" not in str(err) or _library is not None:
            raise
    _forget_partial_import()
    _library = torch.library.Library("torchvision", "DEF")
    for schema in _SCHEMAS:
        _library.define(schema)
    import torchvision  # noqa: F401

    return True
