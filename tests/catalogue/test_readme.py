"""What the README promises a newcomer: its table names every algorithm under
a key the configuration takes, and its torchvision lines make the package
import beside the CPU torch."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def readme_rows():
    """The cells of every row of the algorithm table that names an algorithm."""
    section = README.split("## The algorithms", 1)[1].split("\n## ", 1)[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in section.splitlines()
            if line.startswith("|")]
    return [cells for cells in rows if len(cells) >= 2 and cells[1].startswith("`")]


def readme_table():
    """(key, name) of every row of the algorithm table; a row without a key
    takes the one above it."""
    rows, keys = [], None
    for cells in readme_rows():
        if cells[0]:
            keys = tuple(re.findall(r"`(\w+)`", cells[0]))
        rows.append((keys, cells[1].strip("`")))
    return rows


def test_the_table_lists_every_algorithm_under_its_keys(zil):
    from velta.algorithms.base.registry import AlgorithmRegistry
    from velta.config.klast_config import KlastConfig

    ours = {name for name, algorithm in AlgorithmRegistry._registry.items()
            if type(algorithm).__module__.startswith("velta_zil.")}
    rows = readme_table()
    assert sorted(name for _, name in rows) == sorted(ours)
    for keys, name in rows:
        assert {str(tag.value) for tag in AlgorithmRegistry._registry[name].group_tags} == set(keys), name
        config = KlastConfig()
        for key in keys:
            config[key] = name  # the key the README gives is one the configuration takes


def env_of_a_user():
    """The environment of a user's program: it imports the build under test (the
    source tree or site-packages), not the tests' own workaround."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(Path(importlib.util.find_spec("velta_zil").origin).resolve().parents[1])
    return env


def readme_torchvision_lines():
    section = README.split("### torchvision beside the CPU torch", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_torchvision_lines_let_the_package_import():
    """In a fresh interpreter, as a user's program starts; on this machine the
    published torchvision is the CUDA build, which the lines must get past."""
    program = readme_torchvision_lines() + "\nfrom velta_zil import klast\nimport diffusers.pipelines\nprint('imported')\n"
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env_of_a_user(),
                          cwd=ROOT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("imported")


# ---------------------------------------------------------------- quickstart


def readme_quickstart_output():
    section = README.split("## Commands", 1)[1].split("\n## ", 1)[0]
    return re.search(r"It prints.*?```text\n(.*?)```", section, re.S).group(1).splitlines()


NUMBER = r"\d[\d.e+-]*"


def test_the_quickstart_prints_what_the_readme_shows():
    done = subprocess.run([sys.executable, "examples/quickstart.py"], capture_output=True, text=True,
                          env=dict(env_of_a_user(), OMP_NUM_THREADS="1"), cwd=ROOT, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    printed, shown = done.stdout.splitlines(), readme_quickstart_output()
    assert len(printed) == len(shown) == 3, done.stdout
    for line, example in zip(printed, shown):
        assert re.fullmatch(NUMBER.join(map(re.escape, re.split(NUMBER, example))), line), (line, example)
    # The loaded model's image is the cached model's up to float rounding.
    difference, bound = map(float, re.search(rf"difference ({NUMBER}) \(bound ({NUMBER})\)", printed[2]).groups())
    assert bound == 1e-4 and difference <= bound and printed[2].endswith(": same image")


# ---------------------------------------------------------------- training data


def readme_training_blocks():
    """The imports block and the snippets of the README's training-data section, in order."""
    section = README.split("## Training data", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def training_preamble(kind):
    """What the README's snippets take as given: a causal LM with its tokenizer, a diffusion pipeline (teacher and
    student for distillation), and two image files in the working folder; all tiny."""
    import tiny_models
    from PIL import Image

    if kind == "text":
        from tiny_lm import make_tiny_causal_lm, make_word_tokenizer

        tokenizer = make_word_tokenizer()
        return {"tokenizer": tokenizer, "model": make_tiny_causal_lm(tokenizer)}
    if kind == "text_to_image":
        Image.new("RGB", (96, 80), "orange").save("cat.png")
        Image.new("RGB", (64, 64), "navy").save("dog.png")
        return {"pipe": tiny_models.make_tiny_sd_pipeline()}
    return {"teacher": tiny_models.make_tiny_sd_pipeline(), "student": tiny_models.make_tiny_sd_pipeline(seed=1)}


@pytest.mark.parametrize("index, kind", [(1, "text"), (2, "text_to_image"), (3, "distillation")])
def test_the_training_data_snippets_run(zil, tmp_path, monkeypatch, index, kind):
    monkeypatch.syspath_prepend(str(ROOT / "tests" / "distillation"))  # tiny_lm
    monkeypatch.chdir(tmp_path)
    imports, *snippets = readme_training_blocks()
    assert len(snippets) == 3
    given = training_preamble(kind)
    namespace = dict(given)
    exec(compile(imports + snippets[index - 1], f"README training snippet {index}", "exec"), namespace)

    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model = namespace["model"]
    assert isinstance(model, VeltaZilModel)
    trained = model._VeltaZilModel__internal_model_ref
    if kind == "text":
        assert trained.get_base_model() is given["model"]  # under its LoRA adapters
    else:
        assert trained is given.get("pipe", given.get("student"))
    if kind == "distillation":
        assert sorted(p.name for p in (tmp_path / "traces" / "train").iterdir()) == ["0.pt", "1.pt"]


# A resampler's refusal names the pipelines it takes, from the list its model check reads.
@pytest.mark.parametrize("key, name", [("cacher", "periodic"), ("resampler", "coarse_first"), ("resampler", "bottleneck")])
def test_a_refused_model_type_points_to_the_table(zil, key, name):
    import torch

    from velta.config.klast_config import KlastConfig
    from velta_zil.algorithms.global_utils.resampling.geometry_base import SUPPORTED_PIPELINES

    config = KlastConfig()
    config[key] = name
    with pytest.raises(ValueError, match=f"^Algorithm '{name}' cannot be applied to a model of type") as refused:
        zil.klast(torch.nn.Linear(2, 2), config)
    text = str(refused.value)
    section = re.search(r"README's table under \"([^\"]+)\"", text).group(1)
    assert section == "The algorithms" and f"\n## {section}\n" in README and readme_table()
    named = re.findall(r"\w+Pipeline\b", text)
    assert named == (list(SUPPORTED_PIPELINES) if key == "resampler" else [])
    if key == "resampler":
        assert "with a FlowMatchEulerDiscreteScheduler" in text


def test_the_table_names_the_pipelines_a_resampler_takes(zil):
    from velta_zil.algorithms.global_utils.resampling.geometry_base import SUPPORTED_PIPELINES

    needs = {cells[1].strip("`"): cells[3] for cells in readme_rows()}
    assert re.findall(r"`(\w+)`", needs["coarse_first"].split(":", 1)[1]) == list(SUPPORTED_PIPELINES)
    assert "FlowMatchEulerDiscreteScheduler" in needs["coarse_first"]
    assert needs["bottleneck"] == "the same as `coarse_first`"
