"""Hyperparameter kinds the framework adds to ConfigSpace's."""

from ConfigSpace import CategoricalHyperparameter


def Boolean(name: str, default: bool = False, meta: dict | None = None) -> CategoricalHyperparameter:
    """A two-valued hyperparameter: a ConfigSpace categorical with the choices True and False."""
    return CategoricalHyperparameter(name, choices=[True, False], default_value=default, meta=meta)
