"""Helpers the recovery adapters use to make parameters trainable and count them."""

import torch


def is_trainable(param) -> bool:
    """Whether ``param`` can take gradients: floating-point storage, not integer or quantised."""
    return isinstance(param, torch.Tensor) and param.is_floating_point()


def _unfreeze(params):
    activated = skipped = 0
    seen = set()
    for param in params:
        if id(param) in seen:
            continue
        seen.add(id(param))
        if is_trainable(param):
            param.requires_grad = True
            activated += param.numel()
        else:
            skipped += param.numel()
    return activated, skipped


def unfreeze_submodules_by_class_name(model, *, target_classes):
    """Make trainable the parameters of every submodule whose class name is listed; returns (activated, skipped)."""
    names = set(target_classes)
    return _unfreeze(
        param
        for module in model.modules()
        if type(module).__name__ in names
        for param in module.parameters()
    )


def unfreeze_parameters_by_name(model, *, target_modules):
    """Make trainable every parameter whose last dotted name component is listed; returns (activated, skipped)."""
    names = set(target_modules)
    return _unfreeze(param for name, param in model.named_parameters() if name.rsplit(".", 1)[-1] in names)
