"""Caching utilities: model predicates, backbone lookup and schedule factories.

``TaylorCacheHelper`` runs on every backbone call, so it is compiled
(``velta_zil.algorithms.global_utils.caching.taylor_helper``); it is loaded on
first use, which keeps this module free of the helper modules at import.
"""


def is_diffusers_model(model) -> bool:
    """Whether ``model`` is a diffusers pipeline."""
    from diffusers import DiffusionPipeline

    return isinstance(model, DiffusionPipeline)


def is_comfy_model(model) -> bool:
    """Whether ``model`` is a node-graph (ComfyUI) model object, never a diffusers pipeline."""
    if is_diffusers_model(model):
        return False
    if getattr(model, "_velta_comfy_model", False):
        return True
    return type(model).__module__.split(".")[0] == "comfy"


def get_model_backbone(model):
    """The denoising backbone: ``model.transformer`` when set, else ``model.unet``."""
    transformer = getattr(model, "transformer", None)
    if transformer is not None:
        return transformer
    return model.unet


def create_interval_plan(n, *, cache_interval, start_step):
    """A periodic schedule of exactly ``n`` entries."""
    from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule

    schedule = PeriodicSchedule(start_step=start_step, cache_interval=cache_interval)
    schedule.reset(n)
    return schedule


def create_budget_plan(n, *, speed_factor, cache_orders):
    """A speed-target schedule of ``n`` entries chosen from ``cache_orders``."""
    from velta_zil.algorithms.global_utils.caching.schedule.budget_plan import AutoSchedule

    schedule = AutoSchedule(speed_factor=speed_factor)
    schedule.cache_orders = cache_orders
    schedule.reset(n)
    return schedule


def __getattr__(name):
    if name == "TaylorCacheHelper":
        from velta_zil.algorithms.global_utils.caching.taylor_helper import TaylorCacheHelper

        return TaylorCacheHelper
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
