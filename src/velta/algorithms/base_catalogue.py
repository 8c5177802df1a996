"""Placeholders for the framework's own algorithms.

The zil algorithms name these in their compatibility lists. This installation
does not ship them; the placeholders make those names resolve in the registry
(so the compatibility mirroring reaches them) and refuse to run.
"""

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.algorithms.base.velta_base import VeltaAlgorithmBase

_BASE_ALGORITHMS = {
    "qkv_diffusers": AlgorithmTag.QUANTIZER,
    "hqq_diffusers": AlgorithmTag.QUANTIZER,
    "diffusers_int8": AlgorithmTag.QUANTIZER,
    "diffusers_higgs": AlgorithmTag.QUANTIZER,
    "torchao": AlgorithmTag.QUANTIZER,
    "fp8": AlgorithmTag.QUANTIZER,
    "flash_attn3": AlgorithmTag.COMPILER,
    "torch_compile": AlgorithmTag.COMPILER,
    "stable_fast": AlgorithmTag.COMPILER,
    "half": AlgorithmTag.QUANTIZER,
    "quanto": AlgorithmTag.QUANTIZER,
    "torch_dynamic": AlgorithmTag.QUANTIZER,
    "deepcache": AlgorithmTag.CACHER,
}


class BaseAlgorithmPlaceholder(VeltaAlgorithmBase):
    """A framework algorithm that is not available in this installation."""

    def _unavailable(self):
        return NotImplementedError(f"The algorithm '{self.algorithm_name}' is not available in this installation.")

    def model_check_fn(self, model) -> bool:
        raise self._unavailable()

    def _apply(self, model, klast_config):
        raise self._unavailable()


def _make_placeholder(name: str, tag: AlgorithmTag) -> type:
    class_name = "".join(part.capitalize() for part in name.split("_")) + "Placeholder"
    return type(BaseAlgorithmPlaceholder)(
        class_name,
        (BaseAlgorithmPlaceholder,),
        {"__module__": __name__, "__qualname__": class_name, "algorithm_name": name, "group_tags": [tag]},
    )


BASE_ALGORITHM_CLASSES = [_make_placeholder(name, tag) for name, tag in _BASE_ALGORITHMS.items()]


def register_base_algorithms() -> None:
    """Register every placeholder with ``AlgorithmRegistry``."""
    for algorithm_cls in BASE_ALGORITHM_CLASSES:
        AlgorithmRegistry.register_algorithm(algorithm_cls)
