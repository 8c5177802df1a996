"""Pipeline adapters for resampling, and the factory that picks one by the
pipeline's class name.

The adapter modules are imported only when their family is asked for, so a
family whose adapter is missing fails only when it is used.
"""

import importlib

_PACKAGE = "velta_zil.algorithms.global_utils.resampling.geometry_base"

# class name -> (adapter module, adapter class, valid sampling modes, default)
_FAMILIES = {
    "FluxPipeline": ("flux", "FluxHelper", ("bilinear", "bicubic", "area", "nearest"), "bilinear"),
    "FluxKontextPipeline": ("edit_geometry", "FluxKontextHelper", ("bilinear", "bicubic"), "bilinear"),
    "QwenImagePipeline": ("qwen", "QwenHelper", ("bilinear", "bicubic", "area", "nearest"), "bilinear"),
    "HiDreamImagePipeline": ("hidream", "HiDreamHelper", ("bilinear", "bicubic", "area", "nearest"), "bilinear"),
    "WanPipeline": ("wan", "WanHelper", ("trilinear", "area", "nearest"), "trilinear"),
    "WanImageToVideoPipeline": ("still_animator", "WanI2VHelper", ("trilinear", "area"), "trilinear"),
    "HunyuanVideoPipeline": ("hunyuan", "HunyuanHelper", ("trilinear", "area", "nearest"), "trilinear"),
}

SUPPORTED_PIPELINES = tuple(_FAMILIES)


def get_geometry_base(model, sampling_mode="default"):
    """The adapter of the model's pipeline family, set to ``sampling_mode``
    ("default" picks the family's default mode)."""
    name = type(model).__name__
    if name not in _FAMILIES:
        raise ValueError(
            f"Pipeline {name} is not supported for resampling. Supported pipelines: {list(SUPPORTED_PIPELINES)}"
        )
    module_name, class_name, modes, default = _FAMILIES[name]
    mode = default if sampling_mode == "default" else sampling_mode
    adapter = getattr(importlib.import_module(f"{_PACKAGE}.{module_name}"), class_name)
    return adapter(model, mode, list(modes))
