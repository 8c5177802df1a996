"""The registry of algorithms: one instance per algorithm class, by name."""

from velta.algorithms.base.tags import AlgorithmTag


class AlgorithmRegistry:
    """Process-wide registry, used through the class itself."""

    # algorithm name -> the one instance of its class, in registration order
    _registry: dict = {}

    @classmethod
    def register_algorithm(cls, algorithm_cls):
        """Store one instance of ``algorithm_cls`` under its ``algorithm_name``; returns the class."""
        name = algorithm_cls.algorithm_name
        if name in cls._registry:
            raise ValueError(f"An algorithm named '{name}' is already registered.")
        cls._registry[name] = algorithm_cls()
        return algorithm_cls

    @classmethod
    def get_algorithms_by_tag(cls, tag) -> list:
        """Names of the registered algorithms whose ``group_tags`` hold ``tag`` (a member or its value)."""
        tag = AlgorithmTag(tag)
        return [name for name, algorithm in cls._registry.items() if tag in algorithm.group_tags]
