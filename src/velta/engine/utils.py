"""Device, dtype and module helpers that accept any model: torch module, pipeline or other holder."""

import gc

import torch


def get_nn_modules(model) -> dict:
    """``{None: model}`` for a torch module, ``{name: module}`` for a holder's torch components, ``{}`` for None."""
    if model is None:
        return {}
    if isinstance(model, torch.nn.Module):
        return {None: model}
    components = getattr(model, "components", None)
    if not isinstance(components, dict):
        components = getattr(model, "__dict__", {})
    return {name: module for name, module in components.items() if isinstance(module, torch.nn.Module)}


def _parameters(model):
    for module in get_nn_modules(model).values():
        yield from module.parameters()


def get_device(model) -> str:
    """The model's device as text ("cpu", "cuda:0"); "cpu" when nothing tells."""
    if model is None:
        return "cpu"
    if hasattr(model, "device"):
        return str(model.device)
    for parameter in _parameters(model):
        return str(parameter.device)
    return "cpu"


def get_device_type(model) -> str:
    """"cpu", "cuda", ...; "accelerator" when the model spans several devices or carries a device map."""
    modules = get_nn_modules(model)
    if getattr(model, "hf_device_map", None) or any(getattr(m, "hf_device_map", None) for m in modules.values()):
        return "accelerator"
    devices = {parameter.device for parameter in _parameters(model)}
    if len(devices) > 1:
        return "accelerator"
    if devices:
        return devices.pop().type
    return torch.device(get_device(model)).type


def set_to_eval(model) -> None:
    for module in get_nn_modules(model).values():
        module.eval()


def determine_dtype(pipeline) -> torch.dtype:
    for parameter in _parameters(pipeline):
        if parameter.is_floating_point():
            return parameter.dtype
    return torch.float32


def safe_memory_cleanup() -> None:
    gc.collect()
    if torch.cuda.is_available():
        torch.cuda.empty_cache()
