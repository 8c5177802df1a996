"""Recovery helpers shared by the adapters and finetuners."""

import inspect

import torch


def split_defaults(defaults: dict) -> tuple:
    """``(text defaults, numeric defaults)``: texts in the first; ints and floats (not bools) in the second."""
    texts, numbers = {}, {}
    for name, value in defaults.items():
        if isinstance(value, str):
            texts[name] = value
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            numbers[name] = value
    return texts, numbers


def _modules(model):
    if isinstance(model, torch.nn.Module):
        return [model]
    components = getattr(model, "components", None)
    if isinstance(components, dict):
        return [m for m in components.values() if isinstance(m, torch.nn.Module)]
    return []


def get_dtype(model) -> torch.dtype:
    """A pipeline's denoiser dtype, else the first floating parameter's; float32 when none."""
    from velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.utils import get_denoiser_attr

    if not isinstance(model, torch.nn.Module):
        denoiser, _ = get_denoiser_attr(model)
        if isinstance(denoiser, torch.nn.Module):
            model = denoiser
    for module in _modules(model):
        for parameter in module.parameters():
            if parameter.is_floating_point():
                return parameter.dtype
    return torch.float32


def get_trainable_parameters(pipeline) -> list:
    """The parameters that require gradients over the model's modules, each once."""
    seen, out = set(), []
    for module in _modules(pipeline):
        for parameter in module.parameters():
            if parameter.requires_grad and id(parameter) not in seen:
                seen.add(id(parameter))
                out.append(parameter)
    return out


def filter_kwargs(fn, kwargs: dict) -> tuple:
    """``(accepted, rest)``: the settings ``fn`` takes as keywords, and the others."""
    parameters = inspect.signature(fn).parameters
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values()):
        return dict(kwargs), {}
    accepted = {k: v for k, v in kwargs.items() if k in parameters}
    rest = {k: v for k, v in kwargs.items() if k not in parameters}
    return accepted, rest
