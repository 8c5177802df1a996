"""Usage telemetry. Everything stays in this process's memory; nothing is sent or written."""

import functools
from collections import Counter

# qualified name of a tracked callable -> number of calls
usage_counts: Counter = Counter()
# (name, success, klast_config) per increment_counter call
recorded_counters: list = []


def _tracked(function):
    name = getattr(function, "__qualname__", repr(function))

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        usage_counts[name] += 1
        return function(*args, **kwargs)

    return wrapper


def track_usage(obj):
    """Return an object that behaves as ``obj`` and counts its calls.

    A function gives a plain function, so it still binds as a method; a
    staticmethod gives a staticmethod over the wrapped function.
    """
    if isinstance(obj, staticmethod):
        return staticmethod(_tracked(obj.__func__))
    return _tracked(obj)


def increment_counter(name: str, *, success: bool, klast_config) -> None:
    recorded_counters.append((name, success, klast_config))
