#!/usr/bin/env python3
"""Write docs/settings.md, the page of every algorithm's settings, from the algorithms' own declarations.

    python3 tools/settings_page.py            rewrite the page
    python3 tools/settings_page.py --check    exit 1 when the page differs from the declarations

Run it after building (tools/dev-build) or installing the package: the declarations are read from the
registered algorithms, as a KlastConfig reads them.
"""

import sys
from decimal import Decimal
from pathlib import Path
from unittest import mock

ROOT = Path(__file__).resolve().parents[1]
PAGE = ROOT / "docs" / "settings.md"
COMMAND = "python3 tools/settings_page.py"

# Fixed settings declare no help text of their own.
FIXED_MEANING = "Fixed: this value is the only one taken."

_TARGET_MODULES_ALLOWED = (
    "None, or a dict with the keys 'include' and 'exclude' (either may be left out), each a list of glob patterns"
)


def _prepare_imports() -> None:
    # An installed package wins over the source tree; the source tree serves a development build.
    if str(ROOT / "src") not in sys.path:
        sys.path.append(str(ROOT / "src"))
    # torchvision's CUDA build beside the CPU torch: diffusers and transformers import only with its schemas defined.
    sys.path.insert(0, str(ROOT / "tests"))
    from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas

    define_missing_torchvision_schemas()


def _plain(value):
    # numpy scalars print as np.float64(...): take the Python number they hold
    if hasattr(value, "item") and callable(value.item) and not isinstance(value, (list, tuple, dict)):
        return value.item()
    return value


def show(value) -> str:
    """A declared value as a reader would type it: numbers plainly, texts quoted, never an object's address."""
    value = _plain(value)
    if value is None or isinstance(value, (bool, int)):
        return str(value)
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            return str(value)
        # Twelve significant digits drop binary noise; positional notation keeps 0.00001 readable.
        text = format(Decimal(format(value, ".12g")), "f")
        return text if "." in text else text + ".0"
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(show(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{show(k)}: {show(v)}" for k, v in value.items()) + "}"
    raise TypeError(f"The settings page cannot show a value of type {type(value).__name__}: {value!r}")


def _type_name(values) -> str:
    names = []
    for value in map(_plain, values):
        name = "None" if value is None else type(value).__name__
        if name not in names:
            names.append(name)
    # None last: "str or None" reads as an optional text.
    names.sort(key=lambda name: name == "None")
    return " or ".join(names)


def describe(hyperparameter) -> tuple:
    """(type, default, allowed) of one declared hyperparameter, as the page shows them."""
    from ConfigSpace import (
        CategoricalHyperparameter,
        Constant,
        OrdinalHyperparameter,
        UniformFloatHyperparameter,
        UniformIntegerHyperparameter,
    )

    from velta.config.target_modules import TargetModules

    default = show(hyperparameter.default_value)
    if isinstance(hyperparameter, (CategoricalHyperparameter, OrdinalHyperparameter)):
        values = list(
            hyperparameter.choices if isinstance(hyperparameter, CategoricalHyperparameter) else hyperparameter.sequence
        )
        kind = "bool" if values and all(isinstance(v, bool) for v in values) else _type_name(values)
        return kind, default, ", ".join(show(v) for v in values)
    if isinstance(hyperparameter, Constant):
        return _type_name([hyperparameter.value]), default, f"only {show(hyperparameter.value)}"
    if isinstance(hyperparameter, UniformIntegerHyperparameter):
        return "int", default, f"{show(hyperparameter.lower)} to {show(hyperparameter.upper)}"
    if isinstance(hyperparameter, UniformFloatHyperparameter):
        return "float", default, f"{show(float(hyperparameter.lower))} to {show(float(hyperparameter.upper))}"
    if isinstance(hyperparameter, TargetModules):
        return "dict or None", default, _TARGET_MODULES_ALLOWED
    raise TypeError(f"The settings page does not know the hyperparameter kind {type(hyperparameter).__name__}.")


def meaning(hyperparameter) -> str:
    """The declared help text on one line; fixed settings without one say that they are fixed."""
    from ConfigSpace import Constant

    desc = (getattr(hyperparameter, "meta", None) or {}).get("desc")
    if not desc:
        return FIXED_MEANING if isinstance(hyperparameter, Constant) else ""
    return " ".join(str(desc).split())


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def _code(text: str) -> str:
    return f"`{text}`" if text else ""


def _keys(algorithm) -> tuple:
    return tuple(sorted(str(tag.value) for tag in algorithm.group_tags))


def _keys_shown(keys: tuple) -> str:
    return " or ".join(f"`{key}`" for key in keys)


def _declared(algorithm, cuda: bool) -> dict:
    """The algorithm's hyperparameters by name, as declared on a machine with or without CUDA."""
    import torch

    with mock.patch.object(torch.cuda, "is_available", return_value=cuda):
        return {h.name: h for h in algorithm.get_hyperparameters()}


def _rows(name: str, algorithm) -> list:
    """The cells of the algorithm's rows, by full key. Some defaults follow the machine (an 8-bit optimiser where
    CUDA is): such a cell gives both, so the page is the same wherever it is made."""
    cpu, cuda = _declared(algorithm, False), _declared(algorithm, True)
    if set(cpu) != set(cuda):
        raise ValueError(f"The algorithm '{name}' declares other settings with CUDA than without: {sorted(cpu)}, "
                         f"{sorted(cuda)}.")
    rows = []
    for bare in sorted(cpu):
        cells = [_code(f"{name}_{bare}")]
        for here, there, form in zip(describe(cpu[bare]), describe(cuda[bare]), (str, _code, str)):
            cells.append(form(here) if here == there else f"{form(here)}; with CUDA {form(there)}")
        rows.append(cells + [meaning(cpu[bare])])
    return rows


def render(registry=None) -> str:
    """The page's text for ``registry`` (name -> algorithm instance; the package's registry by default)."""
    from velta.algorithms.base_catalogue import BaseAlgorithmPlaceholder
    from velta.config.klast_config import RUN_SETTINGS

    if registry is None:
        from velta.algorithms.base.registry import AlgorithmRegistry

        import velta_zil  # noqa: F401  (registers the algorithms)

        registry = AlgorithmRegistry._registry

    shipped = sorted(
        ((_keys(a), name, a) for name, a in registry.items() if not isinstance(a, BaseAlgorithmPlaceholder)),
        key=lambda entry: entry[:2],
    )
    not_shipped = sorted((_keys(a), name) for name, a in registry.items() if isinstance(a, BaseAlgorithmPlaceholder))

    lines = [
        "# Algorithm settings",
        "",
        f"<!-- Generated by {COMMAND} from the algorithms' declarations: edit those, then run it again. -->",
        "",
        "Choose an algorithm with `config[key] = name`, which fills in the defaults of its settings; the README's",
        'table under "The algorithms" says what each one does and needs. Change a setting with',
        '`config["<name>_<setting>"] = value`, under the full key the tables give: a value outside "allowed" is',
        "refused with a `ValueError` that lists what is allowed. The run settings "
        + ", ".join(f"`{s}`" for s in RUN_SETTINGS)
        + " take no prefix.",
    ]
    heading = None
    for keys, name, algorithm in shipped:
        if keys != heading:
            heading = keys
            lines += ["", "## " + _keys_shown(keys)]
        lines += ["", f"### `{name}`", ""]
        rows = _rows(name, algorithm)
        if not rows:
            lines.append("No settings.")
            continue
        lines += ["| full key | type | default | allowed | meaning |", "|---|---|---|---|---|"]
        lines += ["| " + " | ".join(_cell(c) for c in cells) + " |" for cells in rows]
    if not_shipped:
        lines += [
            "",
            "## Not shipped",
            "",
            "The configuration accepts these algorithms of the base framework, but they are not shipped here: `klast`",
            "refuses them with a `NotImplementedError` before it changes the model.",
            "",
        ]
        for keys in sorted({keys for keys, _ in not_shipped}):
            names = ", ".join(f"`{name}`" for k, name in not_shipped if k == keys)
            lines.append(f"- {_keys_shown(keys)}: {names}")
    return "\n".join(lines) + "\n"


def main(argv) -> int:
    _prepare_imports()
    text = render()
    if "--check" in argv:
        if PAGE.exists() and PAGE.read_text() == text:
            return 0
        print(f"{PAGE.relative_to(ROOT)} differs from the algorithms' declarations: run {COMMAND}", file=sys.stderr)
        return 1
    PAGE.parent.mkdir(exist_ok=True)
    PAGE.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
