"""What the README promises a newcomer: its table names every algorithm under
a key the configuration takes, and its torchvision lines make the package
import beside the CPU torch."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def readme_table():
    """(key, name) of every row of the algorithm table; a row without a key
    takes the one above it."""
    section = README.split("## The algorithms", 1)[1].split("\n## ", 1)[0]
    rows, keys = [], None
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 2 or not cells[1].startswith("`"):
            continue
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


def readme_torchvision_lines():
    section = README.split("### torchvision beside the CPU torch", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_torchvision_lines_let_the_package_import():
    """In a fresh interpreter, as a user's program starts; on this machine the
    published torchvision is the CUDA build, which the lines must get past."""
    program = readme_torchvision_lines() + "\nfrom velta_zil import klast\nimport diffusers.pipelines\nprint('imported')\n"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # The build under test (the source tree or site-packages), not the tests' own workaround.
    env["PYTHONPATH"] = str(Path(importlib.util.find_spec("velta_zil").origin).resolve().parents[1])
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env, cwd=ROOT,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("imported")
