"""velta_zil: the zil algorithm catalogue for the velta framework.

Importing the package adds the zil algorithm groups to ``AlgorithmTag``,
registers the framework's placeholder algorithms and every zil algorithm,
mirrors the zil compatibility declarations into the framework's algorithms,
and exposes the klast entry point as ``velta_zil.klast``.
"""

import importlib

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.velta_base import VeltaAlgorithmBase
from velta.logging.logger import velta_logger

# Modules under velta_zil.algorithms whose algorithm classes are registered, in this order.
ALGORITHM_MODULES = (
    "budget_skip",
    "interval_skip",
    "drift_skip",
    "series_skip",
    "series_budget",
    "block_reuse",
    "coarse_first",
    "bottleneck",
    "perp",
    "teacher_recovery",
    "hyper",
    "fp4",
    "ring_attn.ring",
    "graph_booster",
    "prompt_trim",
    "zipar.zipar",
    "upscale",
    "denoise",
)


def _algorithm_classes(module) -> list:
    """The algorithm classes defined in ``module`` itself (not those it imports)."""
    return [
        obj
        for obj in vars(module).values()
        if isinstance(obj, type)
        and issubclass(obj, VeltaAlgorithmBase)
        and obj.__module__ == module.__name__
        and getattr(obj, "algorithm_name", None)
    ]


def _initialise():
    # The algorithm classes read the zil tags in their class bodies: extend first.
    from velta_zil.algorithms.base.tags import extend_zil_tags

    extend_zil_tags()

    from velta.algorithms.base_catalogue import register_base_algorithms

    register_base_algorithms()

    for short_name in ALGORITHM_MODULES:
        module_name = f"velta_zil.algorithms.{short_name}"
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as err:
            # A zil module that is not built yet is skipped; anything else missing is a real error.
            if err.name is None or not (err.name == "velta_zil" or err.name.startswith("velta_zil.")):
                raise
            velta_logger.warning("Skipping algorithm module %s: no module named %s.", module_name, err.name)
            continue
        for algorithm_cls in _algorithm_classes(module):
            AlgorithmRegistry.register_algorithm(algorithm_cls)

    from velta_zil.algorithms.base.compatibility import extend_compatibility

    extend_compatibility(AlgorithmRegistry)

    # Importing the submodule binds the package attribute to the module; the
    # attribute must be the function (``from velta_zil import klast``).
    from velta_zil.klast import klast as klast_function

    return klast_function


klast = _initialise()
