"""Builds cache modes by name."""

from velta_zil.algorithms.global_utils.caching.mode.cache import Cache


def create_cache(name: str) -> Cache:
    """Return a new cache mode for ``name``: "default", "taylor", "ab", "bdf" or "midpoint"."""
    # Imported here so this module loads before the compiled modes are built.
    if name == "default":
        from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache

        return ReuseCache()
    if name == "taylor":
        from velta_zil.algorithms.global_utils.caching.mode.series_store import TaylorCache

        return TaylorCache()
    if name in ("ab", "bdf"):
        from velta_zil.algorithms.global_utils.caching.mode.adams_store import MultistepCache

        return MultistepCache(name)
    if name == "midpoint":
        from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache

        return MidpointCache()
    raise ValueError(f"Unknown cache mode: {name}")
