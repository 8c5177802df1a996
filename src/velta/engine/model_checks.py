"""Predicates on models. Each takes any object, answers a bool and never raises."""

import functools
import sys

import torch


def _never_raises(predicate):
    @functools.wraps(predicate)
    def checked(model, *args, **kwargs) -> bool:
        try:
            return bool(predicate(model, *args, **kwargs))
        except Exception:
            return False

    return checked


def _is_pipeline(model) -> bool:
    # An object can only be a pipeline once diffusers is loaded; this spares
    # the heavy import for every other model.
    if "diffusers" not in sys.modules:
        return False
    import diffusers

    return isinstance(model, diffusers.DiffusionPipeline)


def _is_pipeline_of(model, class_name: str) -> bool:
    if not _is_pipeline(model):
        return False
    import diffusers

    return isinstance(model, getattr(diffusers, class_name))


@_never_raises
def is_unet_pipeline(model) -> bool:
    return _is_pipeline(model) and isinstance(getattr(model, "unet", None), torch.nn.Module)


@_never_raises
def is_transformer_pipeline(model) -> bool:
    return _is_pipeline(model) and isinstance(getattr(model, "transformer", None), torch.nn.Module)


@_never_raises
def is_flux_pipeline(model) -> bool:
    return _is_pipeline(model) and type(model).__name__.startswith("Flux")


@_never_raises
def is_sd_pipeline(model) -> bool:
    return _is_pipeline_of(model, "StableDiffusionPipeline")


@_never_raises
def is_sdxl_pipeline(model) -> bool:
    return _is_pipeline_of(model, "StableDiffusionXLPipeline")


@_never_raises
def is_sd_3_pipeline(model) -> bool:
    return _is_pipeline_of(model, "StableDiffusion3Pipeline")


@_never_raises
def is_sana_pipeline(model) -> bool:
    return _is_pipeline_of(model, "SanaPipeline")


@functools.cache
def _causal_lm_class_names() -> frozenset:
    """The class names of transformers' causal language models, from its own auto mapping."""
    from transformers.models.auto.modeling_auto import MODEL_FOR_CAUSAL_LM_MAPPING_NAMES

    names = set()
    for entry in MODEL_FOR_CAUSAL_LM_MAPPING_NAMES.values():
        names.update((entry,) if isinstance(entry, str) else entry)
    return frozenset(names)


@_never_raises
def is_causal_lm(model) -> bool:
    if "transformers" not in sys.modules:
        return False
    import transformers

    if not isinstance(model, transformers.PreTrainedModel):
        return False
    # GPT-2 and others are "...LMHeadModel"; a subclass of one counts too, as
    # does a class of transformers' naming scheme that its mapping lacks.
    names = _causal_lm_class_names()
    return any(cls.__name__ in names or cls.__name__.endswith("ForCausalLM") for cls in type(model).__mro__)


@_never_raises
def is_diffusers_model(model) -> bool:
    if "diffusers" not in sys.modules:
        return False
    import diffusers

    return isinstance(model, (diffusers.DiffusionPipeline, diffusers.ModelMixin))


@_never_raises
def is_diffusers_pipeline(model, include_video: bool = False) -> bool:
    if not _is_pipeline(model):
        return False
    name = type(model).__name__
    return include_video or not ("Video" in name or name == "WanPipeline")


@_never_raises
def is_janus_llamagen_ar(model) -> bool:
    name = type(model).__name__.lower()
    return "janus" in name or "llamagen" in name
