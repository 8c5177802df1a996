"""Finetuners of the recovery driver: the base class every finetuner derives from.

The finetuner modules of this package (``student_trainer``, ``causal_lm_trainer``)
are not imported here; the recovery driver imports the one it needs.
"""


class VeltaFinetuner:
    """Base of the recovery finetuners: class-level hyperparameters and training."""

    @classmethod
    def get_hyperparameters(cls, **override_defaults) -> list:
        return []

    @classmethod
    def check_data(cls, model, klast_config) -> None:
        """Refuse, before the adapters change the model, what ``finetune`` cannot train on."""

    @classmethod
    def finetune(cls, model, klast_config, seed, recoverer):
        raise NotImplementedError(f"{cls.__name__} does not implement finetune.")
