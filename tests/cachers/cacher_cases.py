"""Names and texts shared by the cacher tests."""

CACHERS = ("auto", "periodic", "adaptive", "taylor", "taylor_auto")
DEPRECATED = {
    "taylor": (
        "`series_skip` is deprecated and will be removed in future versions.Please use the `periodic` cacher "
        "with cache_mode='taylor' instead."
    ),
    "taylor_auto": (
        "`series_budget` is deprecated and will be removed in future versions.Please use the `auto` cacher "
        "with cache_mode='taylor' instead."
    ),
}
