"""Base class of the cache modes."""

from typing import Any


class Cache:
    """Base of every cache mode.

    Holds no state of its own: the modes never run this constructor and are
    deep-copied once per backbone call position by the cache helpers.
    """

    def set_params(self, **kwargs: Any) -> None:
        """Accept and ignore every keyword; modes with parameters override this."""
        return None
