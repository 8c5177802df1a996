"""The tests compare a model with its copy, pickle or reload exactly. Their
BLAS mode (tests/conftest.py) makes a matrix product's result independent of
where its operands lie in memory, in the test processes and in every process
they start."""

import copy
import ctypes
import multiprocessing
import os
import subprocess
import sys
from pathlib import Path

import pytest
import torch

TESTS = Path(__file__).resolve().parent

# mkl_cbwr.h: every setting, the AUTO branch and the strict flag.
MKL_CBWR_ALL, MKL_CBWR_AUTO, MKL_CBWR_STRICT = -1, 2, 0x10000


def mkl_mode():
    """The reproducibility setting MKL computes with in this process, or None
    where this torch has no MKL to ask."""
    try:
        get = ctypes.CDLL(str(Path(torch.__file__).parent / "lib" / "libtorch_cpu.so")).mkl_serv_cbwr_get
    except (OSError, AttributeError):
        return None
    get.restype, get.argtypes = ctypes.c_int, [ctypes.c_int]
    return get(MKL_CBWR_ALL)


def mode_in_a_started_program():
    program = "from test_exact_blas import mkl_mode; print(mkl_mode())"
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return int(done.stdout.split()[-1])


def mode_in_a_spawned_process():
    # As the rank runners and the worker pool start theirs.
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(mkl_mode)


@pytest.mark.parametrize("where", [None, mode_in_a_started_program, mode_in_a_spawned_process],
                         ids=["test_process", "started_program", "spawned_process"])
def test_the_strict_blas_mode_is_in_force(where):
    if mkl_mode() is None:
        pytest.skip("this torch has no MKL to ask for its mode")
    if os.environ["MKL_CBWR"] != "AUTO,STRICT":
        pytest.skip(f"the user's own MKL_CBWR={os.environ['MKL_CBWR']} is in force")
    mode = mkl_mode() if where is None else where()
    assert mode == MKL_CBWR_AUTO | MKL_CBWR_STRICT


def at_alignment(module, offset):
    """``module`` with every weight moved to a fresh buffer at ``offset`` bytes
    past a 64-byte boundary, as weights loaded as views into a file's buffer lie."""
    for param in module.parameters():
        buffer = torch.empty(param.numel() + 64 // param.element_size(), dtype=param.dtype)
        start = ((-buffer.data_ptr()) % 64 + offset) // param.element_size()
        moved = buffer[start:start + param.numel()].view_as(param)
        moved.copy_(param.data)
        param.data = moved
    return module


@pytest.mark.parametrize("flux_pipe", [{"text_encoders": False}], indirect=True)
@pytest.mark.parametrize("offset", [8, 24, 40])
def test_a_transformer_computes_bit_for_bit_wherever_its_weights_lie(flux_pipe, offset):
    transformer = flux_pipe.transformer
    moved = at_alignment(copy.deepcopy(transformer), offset)
    before = {param.data_ptr() % 64 for param in transformer.parameters()}
    assert {param.data_ptr() % 64 for param in moved.parameters()} == {offset} and offset not in before

    g = torch.Generator().manual_seed(0)
    inputs = {
        "hidden_states": torch.randn(1, 16, 64, generator=g),
        "encoder_hidden_states": torch.randn(1, 8, 32, generator=g),
        "pooled_projections": torch.randn(1, 32, generator=g),
        "timestep": torch.tensor([0.7]),
        "img_ids": torch.randn(16, 3, generator=g),
        "txt_ids": torch.zeros(8, 3),
        "guidance": torch.tensor([3.5]),
    }
    with torch.no_grad():
        expected = transformer(**inputs).sample
        assert torch.equal(moved(**inputs).sample, expected)
