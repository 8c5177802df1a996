"""Fixtures for the distributed tests: the fake CUDA machine (two devices) for
this process and for the interpreters it spawns."""

import importlib.util
import os
import sys
from pathlib import Path

import pytest
import torch

FAKE_CUDA_SITE = str(Path(__file__).resolve().parent / "fake_cuda_site")
if FAKE_CUDA_SITE not in sys.path:
    sys.path.insert(0, FAKE_CUDA_SITE)


def package_root() -> str:
    """The folder this process imports velta_zil from: the source tree after a
    development build, site-packages after an install. A program the tests
    start must import the same build."""
    return str(Path(importlib.util.find_spec("velta_zil").origin).resolve().parents[1])


@pytest.fixture
def two_fake_gpus(monkeypatch):
    """This process reports two CUDA devices, and the worker interpreters it
    spawns start as the fake two-GPU machine (through ``sitecustomize``)."""
    import fake_cuda

    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    python_path = os.environ.get("PYTHONPATH")
    paths = [FAKE_CUDA_SITE] + [str(Path(p).resolve()) for p in (python_path or "").split(os.pathsep) if p]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(paths + [package_root()]))
    monkeypatch.setenv(fake_cuda.ENV_VAR, "2")
    monkeypatch.setenv("OMP_NUM_THREADS", "1")  # the workers share the machine
    for name in ("MASTER_ADDR", "MASTER_PORT"):
        monkeypatch.delenv(name, raising=False)
    yield
    for name in ("MASTER_ADDR", "MASTER_PORT"):
        os.environ.pop(name, None)
