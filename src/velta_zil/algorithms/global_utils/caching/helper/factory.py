"""The cache-helper factory used by the caching algorithms."""

from velta_zil.algorithms.global_utils.caching import utils


def create_skip_hook(model, schedule, cache, custom_model):
    """A cache helper for ``model``, not yet enabled; ``cache`` is the prototype
    of its cache modes.

    The first match wins: a hand-configured helper when ``custom_model`` is
    true, the node-graph helper for node-graph model objects, the midpoint
    helper for the midpoint cache mode, else the diffusers helper.
    """
    # The helper modules are extension modules imported on first use, so this
    # module loads before they are built.
    if custom_model:
        from velta_zil.algorithms.global_utils.caching.helper.manual_hook import CustomHelper

        return CustomHelper(schedule, cache)
    if utils.is_comfy_model(model):
        from velta_zil.algorithms.global_utils.caching.helper.node_graph_hook import ComfyHelper

        return ComfyHelper(schedule, cache, model)
    from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache

    if isinstance(cache, MidpointCache):
        from velta_zil.algorithms.global_utils.caching.helper.half_step_hook import MidpointHelper

        return MidpointHelper(schedule, cache, model, utils.get_model_backbone(model))
    from velta_zil.algorithms.global_utils.caching.helper.diffusers_helper import DiffusersHelper

    return DiffusersHelper(schedule, cache, model, utils.get_model_backbone(model))
