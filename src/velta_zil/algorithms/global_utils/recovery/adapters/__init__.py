"""Recovery adapters: each chooses which parameters of a model become trainable before a finetuner trains them.

The adapters themselves (``lora``, ``head``, ``norm``, ``bias``) are compiled
modules of this package, imported by the recovery driver when it needs them.
"""

from velta_zil.algorithms.global_utils.recovery.adapters import utils  # noqa: F401  (called as a module object)


class VeltaAdapter:
    """Base of the recovery adapters: class-level operations only, never instantiated."""

    adapter_prefix: str = ""

    @classmethod
    def get_hyperparameters(cls, task_name, **override_defaults) -> list:
        return []

    @classmethod
    def activate(cls, model, klast_config, seed=None):
        """Make the adapter's parameters of ``model`` trainable; returns (model, activated count, skipped count)."""
        raise NotImplementedError(f"{cls.__name__} does not implement activate.")

    @classmethod
    def check_model(cls, model, klast_config) -> None:
        """Refuse, before anything changes the model, a model or configuration ``activate`` cannot work with."""
        return None

    @classmethod
    def pre_klast_hook(cls, model, klast_config, seed=None) -> None:
        """Called before the klast run applies any algorithm; nothing to prepare by default."""
        return None
