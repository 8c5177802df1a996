"""Base class of every algorithm."""


class VeltaAlgorithmBase:
    """An optimisation algorithm the klast driver can apply to a model.

    Subclasses set the class attributes below and implement ``model_check_fn``
    and ``_apply``; the framework creates one instance per class, without
    arguments.
    """

    algorithm_name: str
    group_tags: list = []
    references: dict = {}
    save_fn = None
    tokenizer_required = False
    processor_required = False
    dataset_required = False
    runs_on: list = ["cpu", "cuda"]
    compatible_before: list = []
    compatible_after: list = []

    def __init__(self):
        # Own lists per instance: the compatibility mirroring appends to the
        # lists of registered algorithms in place, which must never reach a
        # class-level default shared with other algorithms.
        self.compatible_before = list(type(self).compatible_before)
        self.compatible_after = list(type(self).compatible_after)

    def get_hyperparameters(self) -> list:
        return []

    def import_algorithm_packages(self) -> dict:
        return {}

    def get_model_dependent_hyperparameter_defaults(self, model, klast_config):
        return None

    def pre_klast_hook(self, model, klast_config):
        """Called by klast for every configured algorithm before any of them is applied."""
        return None

    def model_check_fn(self, model) -> bool:
        raise NotImplementedError(f"{type(self).__name__} does not implement model_check_fn.")

    def _apply(self, model, klast_config):
        raise NotImplementedError(f"{type(self).__name__} does not implement _apply.")
