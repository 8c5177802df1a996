"""Sequence-sharded transformers on two CPU ranks (gloo, fake CUDA machine;
see fake_cuda_site/fake_cuda.py) give the unsharded result."""

import pytest
import torch
from rank_runner import run_ranks

import ring_bodies


@pytest.mark.parametrize("rotate_method", ["ALL_TO_ALL", "ALL_GATHER"])
def test_flux_transformer_on_two_ranks_matches_one_process(rotate_method):
    for reference, out in run_ranks(ring_bodies.flux_transformer_body, rotate_method):
        assert isinstance(out, tuple) and len(out) == 1
        torch.testing.assert_close(out[0], reference, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("num_layers", [1, 2])
def test_wan_transformer_on_two_ranks_matches_one_process(num_layers):
    for reference, out in run_ranks(ring_bodies.wan_transformer_body, num_layers):
        torch.testing.assert_close(out, reference, rtol=1e-4, atol=1e-5)
