import importlib.machinery
import shutil
import subprocess
from pathlib import Path

import pytest

import velta_zil


def extension_files():
    root = Path(velta_zil.__file__).parent
    return sorted(p for suffix in importlib.machinery.EXTENSION_SUFFIXES for p in root.rglob(f"*{suffix}"))


@pytest.mark.skipif(shutil.which("ldd") is None, reason="needs ldd")
def test_no_module_links_torch():
    files = extension_files()
    assert files, "no compiled modules found"
    for path in files:
        linked = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
        assert "torch" not in linked and "libc10" not in linked, path
