"""Selection of a model's submodules by include and exclude glob patterns."""

from fnmatch import fnmatchcase
from typing import Callable, Dict, List, Literal, Optional

import torch

from velta.engine.utils import get_nn_modules

# {"include": [glob, ...], "exclude": [glob, ...]}
TARGET_MODULES_TYPE = Dict[Literal["include", "exclude"], List[str]]


class TargetModules:
    """Hyperparameter whose value is a ``TARGET_MODULES_TYPE`` or None."""

    documentation_name_with_link = "target modules"

    def __init__(self, name: str, default_value: Optional[TARGET_MODULES_TYPE] = None, meta: Optional[dict] = None):
        self.name = name
        self.default_value = default_value
        self.meta = meta

    def legal_value(self, value) -> bool:
        if value is None:
            return True
        if not isinstance(value, dict) or not set(value) <= {"include", "exclude"}:
            return False
        return all(isinstance(patterns, list) and all(isinstance(p, str) for p in patterns) for patterns in value.values())

    def __repr__(self) -> str:
        return f"TargetModules(name={self.name!r}, default_value={self.default_value!r})"


def _select(paths, include, exclude, prefix=""):
    # fnmatch's "*" crosses dots, so "unet.*" covers everything below unet.
    def selected(path):
        full = prefix + path
        return any(fnmatchcase(full, p) for p in include) and not any(fnmatchcase(full, p) for p in exclude)

    return [path for path in paths if path and selected(path)]


def map_targeted_nn_roots(fn: Callable, model, target_modules: TARGET_MODULES_TYPE):
    """Call ``fn(attr_name, root, subpaths)`` for each targeted torch root of ``model``.

    A torch module is its own single root (``attr_name`` None); otherwise each
    torch module component or attribute is a root, and the patterns are matched
    against ``attr_name + "." + subpath``. The callback's result replaces the
    root; roots with no selected submodule are skipped. Returns the model to
    continue with.
    """
    include = list(target_modules.get("include", ["*"]))
    exclude = list(target_modules.get("exclude", []))
    if isinstance(model, torch.nn.Module):
        subpaths = _select((name for name, _ in model.named_modules()), include, exclude)
        return fn(None, model, subpaths)
    for attr_name, root in get_nn_modules(model).items():
        subpaths = _select((name for name, _ in root.named_modules()), include, exclude, prefix=attr_name + ".")
        if not subpaths:
            continue
        new_root = fn(attr_name, root, subpaths)
        if new_root is not root:
            setattr(model, attr_name, new_root)
    return model
