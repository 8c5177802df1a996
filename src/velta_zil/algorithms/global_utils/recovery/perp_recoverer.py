"""The recovery driver: picks the adapters and the finetuner of a recoverer and runs them on the model."""

import copy

import torch

from velta.algorithms.base.tags import AlgorithmTag
from velta.algorithms.base.velta_base import VeltaAlgorithmBase
from velta.config.klast_config import KlastConfigPrefixWrapper
from velta.logging.logger import velta_logger

_ADAPTERS = "velta_zil.algorithms.global_utils.recovery.adapters"
_FINETUNERS = "velta_zil.algorithms.global_utils.recovery.finetuners"

# Fixed, so that a recovery run is reproducible.
SEED = 42

# What a recoverer can recover: a causal language model, or a pipeline's denoiser.
TASKS = ("text_to_text", "text_to_image")


class PERPRecoverer(VeltaAlgorithmBase):
    """Recover a compressed model: make chosen parameters trainable through adapters, then finetune them.

    ``use_in_place`` trains the normalisation layers and biases (and, for
    text-to-text, the output head) in place; ``use_lora`` adds LoRA adapters;
    ``is_distillation`` distils a text-to-image pipeline from a recorded teacher.
    """

    group_tags = [AlgorithmTag.RECOVERER]
    runs_on = ["cpu", "cuda"]
    references: dict = {}
    save_fn = None
    dataset_required = True
    tokenizer_required = False
    processor_required = False
    compatible_before: list = []
    compatible_after: list = []

    def __init__(self, task_name, use_lora, use_in_place, is_distillation):
        if task_name not in TASKS:
            raise ValueError(f"Unknown recovery task {task_name!r}: expected one of {', '.join(map(repr, TASKS))}.")
        VeltaAlgorithmBase.__init__(self)
        self.task_name = task_name
        self.use_lora = use_lora
        self.use_in_place = use_in_place
        self.is_distillation = is_distillation

    # ------------------------------------------------------------ parts

    def _adapters(self) -> list:
        """The adapter classes, in-place ones first: LoRA's activate keeps what was trainable before it."""
        import importlib

        names = []
        if self.use_in_place:
            if self.task_name == "text_to_image":
                names += [("norm", "NormAdapter"), ("bias", "BiasAdapter")]
            else:
                names += [("norm", "NormAdapter"), ("head", "HeadAdapter"), ("bias", "BiasAdapter")]
        if self.use_lora:
            names.append(("lora", "LoraAdapter"))
        return [getattr(importlib.import_module(f"{_ADAPTERS}.{module}"), cls) for module, cls in names]

    def _finetuner(self):
        if self.task_name == "text_to_text":
            from velta_zil.algorithms.global_utils.recovery.finetuners.causal_lm_trainer import TextToTextFinetuner

            return TextToTextFinetuner
        if self.task_name == "text_to_image" and self.is_distillation:
            from velta_zil.algorithms.global_utils.recovery.finetuners.student_trainer import TextToImageDistiller

            return TextToImageDistiller
        from velta_zil.algorithms.global_utils.recovery.finetuners.denoiser_trainer import TextToImageFinetuner

        return TextToImageFinetuner

    def _adapter_view(self, klast_config, adapter):
        base = klast_config._base_config
        return KlastConfigPrefixWrapper(base, f"{self.algorithm_name}_{adapter.adapter_prefix}_")

    def _finetuner_view(self, klast_config):
        prefix = f"{self.algorithm_name}_"
        # klast hands the hook and _apply one view of this prefix: reusing it
        # lets finetune reuse what the data checks before it learnt.
        if isinstance(klast_config, KlastConfigPrefixWrapper) and klast_config.prefix == prefix:
            return klast_config
        return KlastConfigPrefixWrapper(klast_config._base_config, prefix)

    def _part(self, model):
        """The module the adapters work on: the causal LM itself, or a pipeline's denoiser (with its attribute)."""
        if self.task_name == "text_to_text":
            return model, None
        from velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.utils import get_denoiser_attr

        return get_denoiser_attr(model)

    # ------------------------------------------------------------ hooks

    def get_hyperparameters(self) -> list:
        hyperparameters = []
        for adapter in self._adapters():
            for hyperparameter in adapter.get_hyperparameters(self.task_name):
                renamed = copy.copy(hyperparameter)
                renamed.name = f"{adapter.adapter_prefix}_{hyperparameter.name}"
                hyperparameters.append(renamed)
        return hyperparameters + list(self._finetuner().get_hyperparameters())

    def model_check_fn(self, model) -> bool:
        if self.task_name == "text_to_text":
            from velta.engine.model_checks import is_causal_lm

            return is_causal_lm(model)
        from velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.utils import get_denoiser_attr

        return get_denoiser_attr(model)[0] is not None

    def _check(self, model, klast_config, finetuner_view) -> None:
        """Refuse what the finetuner or an adapter cannot work with, while the model is still as it was."""
        self._finetuner().check_data(model, finetuner_view)
        part, _ = self._part(model)
        for adapter in self._adapters():
            adapter.check_model(part, self._adapter_view(klast_config, adapter))

    def pre_klast_hook(self, model, klast_config) -> None:
        # Refused before any algorithm changes the model: an adapter's hook may
        # already rewrite its weights (PiSSA).
        self._check(model, klast_config, self._finetuner_view(klast_config))
        part, _ = self._part(model)
        for adapter in self._adapters():
            adapter.pre_klast_hook(part, self._adapter_view(klast_config, adapter), SEED)

    def _apply(self, model, klast_config):
        finetuner = self._finetuner()
        # One view for both calls: what check_data learnt of the data, finetune reuses.
        view = self._finetuner_view(klast_config)
        # Refused while the model is still as it was: the adapters come next.
        self._check(model, klast_config, view)
        part, attr = self._part(model)
        # Only what the adapters choose trains: for a pipeline that excludes the
        # text encoders and the VAE too, which the finetuner would otherwise
        # optimise along with the denoiser.
        frozen = [part]
        if attr is not None:
            components = getattr(model, "components", None) or {}
            frozen += [c for c in components.values() if isinstance(c, torch.nn.Module)]
        for module in frozen:
            for param in module.parameters():
                param.requires_grad = False
        for adapter in self._adapters():
            part, activated, skipped = adapter.activate(part, self._adapter_view(klast_config, adapter), SEED)
            if attr is not None:
                setattr(model, attr, part)
            else:
                model = part
            velta_logger.info(
                "%s: %d parameters made trainable, %d skipped.", adapter.__name__, activated, skipped
            )
        return finetuner.finetune(model, view, SEED, self.algorithm_name)

    def import_algorithm_packages(self) -> dict:
        return {}
