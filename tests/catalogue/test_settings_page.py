"""The settings page (docs/settings.md): written by tools/settings_page.py from the algorithms' declarations, and
kept equal to what they declare."""

import ast
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from velta.config.hyperparameters import Boolean
from velta.config.target_modules import TargetModules

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "settings.md"


@pytest.fixture(scope="module")
def tool():
    spec = importlib.util.spec_from_file_location("settings_page", ROOT / "tools" / "settings_page.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def registry(zil):
    from velta.algorithms.base.registry import AlgorithmRegistry

    return dict(AlgorithmRegistry._registry)


def test_the_page_is_what_the_declarations_give(tool, registry):
    assert PAGE.read_text() == tool.render(registry), (
        "docs/settings.md differs from the algorithms' declarations: regenerate it with "
        "`python3 tools/settings_page.py` (after tools/dev-build) and commit it."
    )


def page_rows():
    """(algorithm, full key, default) of every table row, by the section heading above it."""
    rows, name = [], None
    for line in PAGE.read_text().splitlines():
        heading = re.match(r"### `(\w+)`", line)
        if heading:
            name = heading.group(1)
        elif line.startswith("| `"):
            cells = [cell.strip() for cell in line.strip("|").split(" | ")]
            rows.append((name, cells[0].strip("`"), cells[2]))
    return rows


@pytest.mark.parametrize("cuda", [False, True])
def test_every_setting_is_listed_and_its_default_is_taken_as_written(registry, monkeypatch, cuda):
    """Defaults that follow the machine (an 8-bit optimiser with CUDA) are given for both kinds of machine."""
    import torch

    from velta.algorithms.base_catalogue import BaseAlgorithmPlaceholder
    from velta.config.klast_config import KlastConfig

    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    rows = page_rows()
    expected = {
        (name, f"{name}_{h.name}")
        for name, algorithm in registry.items()
        if not isinstance(algorithm, BaseAlgorithmPlaceholder)
        for h in algorithm.get_hyperparameters()
    }
    assert {(name, key) for name, key, _ in rows} == expected and len(rows) == len(expected)
    for name, key, default in rows:
        config = KlastConfig()
        config[str(registry[name].group_tags[0].value)] = name
        here, _, with_cuda = default.partition("; with CUDA ")
        written = ast.literal_eval((with_cuda if cuda and with_cuda else here).strip("`"))  # what a reader copies
        assert written == config[key], key
        config[key] = written


def test_the_order_does_not_depend_on_registration(tool, registry):
    assert tool.render(dict(reversed(list(registry.items())))) == tool.render(registry)


NP_HALF, NP_ONE = np.float64(0.5), np.float64(1.0)  # numpy scalars would print as np.float64(...)


@pytest.mark.parametrize(
    "hyperparameter, described, meaning",
    [
        # binary noise and small numbers: plain digits
        (UniformFloatHyperparameter("f", 0.00001 * 3, 4096.0, default_value=0.1 + 0.2), "float|0.3|0.00003 to 4096.0", ""),
        (UniformIntegerHyperparameter("i", 0, 16384, default_value=7, meta={"desc": "Steps\n  to wait."}), "int|7|0 to 16384",
         "Steps to wait."),
        (Boolean("b", default=True, meta={"desc": "On."}), "bool|True|True, False", "On."),
        (CategoricalHyperparameter("c", [None, "all-linear"], default_value=None), "str or None|None|None, 'all-linear'", ""),
        (OrdinalHyperparameter("o", [NP_HALF, NP_ONE], default_value=NP_ONE), "float|1.0|0.5, 1.0", ""),
        (Constant("k", 0.05), "float|0.05|only 0.05", "Fixed: this value is the only one taken."),
        (TargetModules("t", {"include": ["unet.*"]}), "dict or None|{'include': ['unet.*']}", ""),
    ],
    ids=["float-noise", "int-desc", "bool", "optional-str", "numpy", "constant", "target-modules"],
)
def test_each_kind_is_shown_plainly(tool, hyperparameter, described, meaning):
    """type|default|allowed (the target modules' long sentence left out)."""
    shown = "|".join(tool.describe(hyperparameter))
    assert shown == described if described.count("|") == 2 else shown.startswith(described + "|")
    assert tool.meaning(hyperparameter) == meaning


def test_a_value_it_cannot_show_is_refused_not_printed_with_its_address(tool):
    with pytest.raises(TypeError, match="cannot show a value of type object"):
        tool.show(object())


def test_a_row_keeps_to_one_line_and_its_cells(tool):
    from types import SimpleNamespace

    from velta.algorithms.base.tags import AlgorithmTag

    hyperparameter = UniformIntegerHyperparameter("i", 0, 9, default_value=7, meta={"desc": "Steps\n  to | wait."})
    fake = SimpleNamespace(group_tags=[AlgorithmTag.CACHER], get_hyperparameters=lambda: [hyperparameter])
    assert "\n| `fake_i` | int | `7` | 0 to 9 | Steps to \\| wait. |\n" in tool.render({"fake": fake})
