"""Sequence-sharded transformers on two CPU ranks (gloo, fake CUDA machine;
see fake_cuda_site/fake_cuda.py) give the unsharded result."""

import pytest
import torch
from rank_runner import RankSession

import ring_bodies

# The ranks are spawned interpreters: in the worker pool tests' xdist group
# (test_ring_worker_pool.py), so that no two sets of them start at once.
pytestmark = pytest.mark.xdist_group("spawned_workers")


@pytest.fixture(scope="module")
def ranks():
    session = RankSession(2)
    yield session
    session.close()


@pytest.mark.parametrize("rotate_method", ["ALL_TO_ALL", "ALL_GATHER"])
def test_flux_transformer_on_two_ranks_matches_one_process(ranks, rotate_method):
    for reference, out in ranks.run(ring_bodies.flux_transformer_body, rotate_method):
        assert isinstance(out, tuple) and len(out) == 1
        torch.testing.assert_close(out[0], reference, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("num_layers", [1, 2])
def test_wan_transformer_on_two_ranks_matches_one_process(ranks, num_layers):
    for reference, out, again, compiled_calls in ranks.run(ring_bodies.wan_transformer_body, num_layers):
        torch.testing.assert_close(out, reference, rtol=1e-4, atol=1e-5)
        torch.testing.assert_close(again, reference, rtol=1e-4, atol=1e-5)
        assert compiled_calls == [4]


@pytest.mark.parametrize("call_kind", ["keywords", "positional"])
def test_attention_in_ring_context_matches_full_attention(ranks, call_kind):
    for reference, out in ranks.run(ring_bodies.attention_body, call_kind):
        torch.testing.assert_close(out, reference, rtol=1e-5, atol=1e-6)


def test_every_rank_draws_the_first_ranks_seed(ranks):
    rank0, rank1 = ranks.run(ring_bodies.shared_seed_body)
    assert rank0["first_seed"] == rank1["first_seed"] >= 2**63
    assert rank0["second_seed"] == rank1["second_seed"] != rank0["first_seed"]
    assert rank0["keywords"] == ["generator"]  # `rank` never reaches the pipeline
    assert rank0["given"] == {"generator": None}


def test_sync_tensor_joins_shards_in_rank_order(ranks):
    base = torch.arange(6.0).reshape(2, 3)
    for joined in ranks.run(ring_bodies.sync_body):
        torch.testing.assert_close(joined["dim1"], torch.cat([base, base + 100], dim=1))
        torch.testing.assert_close(joined["dim-2"], torch.cat([base, base + 100], dim=0))
        torch.testing.assert_close(joined["default_group"], joined["dim1"])
        torch.testing.assert_close(joined["mesh"], joined["dim1"])


@pytest.mark.parametrize("cacher", [None, "auto"])
def test_flux_pipeline_klasted_with_ring_attn_matches_one_process(ranks, cacher):
    for reference, out, backbone_runs in ranks.run(ring_bodies.flux_pipeline_body, cacher, timeout=240):
        torch.testing.assert_close(out, reference, rtol=1e-4, atol=1e-4)
        if cacher:
            assert backbone_runs < 4  # steps were served by the skip_hook's caches
        else:
            assert backbone_runs == 4
