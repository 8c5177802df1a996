"""The ring-attention context and the algorithm's checks in one process: torch's
ring flash attention is replaced by a recorder, so no process group is needed."""

import pytest
import torch
import torch.nn.functional as F
from torch.distributed.tensor.experimental._context_parallel import _attention as moved_attention

MESH = object()


@pytest.fixture
def context(zil_loaded):
    from velta_zil.algorithms.ring_attn.utils.shard_context import RingDistributedContext

    return lambda: RingDistributedContext(MESH, None)


@pytest.fixture(scope="module")
def zil_loaded():
    import velta_zil

    return velta_zil


@pytest.fixture
def ring_calls(monkeypatch):
    """Records the calls of torch's ring flash attention; answers in float64."""
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return args[1].double() * 2, torch.zeros(1), "more"

    monkeypatch.setattr(moved_attention, "_scaled_dot_product_ring_flash_attention", recorder)
    monkeypatch.setattr(moved_attention._cp_options, "enable_load_balance", True)
    return calls


Q, K, V = (torch.full((1, 2, 4, 8), float(i)) for i in (1, 2, 3))


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((Q, K, V), {}, (0.0, False, None)),
        ((), {"query": Q, "key": K, "value": V, "attn_mask": None, "enable_gqa": False}, (0.0, False, None)),
        ((Q, K, V), {"dropout_p": 0.1, "is_causal": True, "scale": 0.5}, (0.1, True, 0.5)),
        ((Q, K, V, None, 0.2, True), {"scale": 0.3}, (0.2, True, 0.3)),
    ],
    ids=["bare", "by-keyword", "options-by-keyword", "options-by-position"],
)
def test_attention_goes_to_ring_attention_with_scale_by_keyword(context, ring_calls, args, kwargs, expected):
    with context():
        out = F.scaled_dot_product_attention(*args, **kwargs)
    (ring_args, ring_kwargs), = ring_calls
    assert ring_args[0] is MESH and all(a is b for a, b in zip(ring_args[1:4], (Q, K, V)))
    assert ring_args[4:] == expected[:2] and ring_kwargs == {"scale": expected[2]}
    assert out.dtype == torch.float32 and torch.equal(out, Q * 2)
    assert moved_attention._cp_options.enable_load_balance is False


@pytest.mark.parametrize("args, kwargs", [((Q, K, V), {"attn_mask": torch.ones(4, 4)}), ((Q, K, V, torch.ones(4, 4)), {})])
def test_a_mask_is_refused_by_keyword_and_by_position(context, ring_calls, args, kwargs):
    with context(), pytest.raises(ValueError, match="does not support `attn_mask`"):
        F.scaled_dot_product_attention(*args, **kwargs)
    assert ring_calls == []


def test_other_functions_run_unchanged_inside_and_attention_is_normal_after(context, ring_calls):
    x = torch.arange(12.0).reshape(2, 6)
    with context():
        unflattened = x.unflatten(1, (2, 3))
        added = torch.add(x, 1)
    assert torch.equal(unflattened, torch.unflatten(x, 1, (2, 3))) and torch.equal(added, x + 1)
    out = F.scaled_dot_product_attention(Q, K, V)
    assert ring_calls == [] and torch.allclose(out, V)


def test_missing_ring_module_fails_at_the_first_attention(context, monkeypatch):
    from velta_zil.algorithms.ring_attn.utils import shard_context

    monkeypatch.setattr(shard_context, "ring_attention", None)
    with context(), pytest.raises(AttributeError):
        F.scaled_dot_product_attention(Q, K, V)


# ---------------------------------------------------------------- the algorithm's checks


@pytest.fixture
def ring_attn(zil_loaded):
    from velta.algorithms.base.registry import AlgorithmRegistry

    return AlgorithmRegistry._registry["ring_attn"]


def test_model_check_needs_two_gpus_and_a_flux_or_wan_transformer(ring_attn, monkeypatch):
    from types import SimpleNamespace

    import ring_bodies

    with pytest.raises(ValueError, match="RingDistributer requires at least 2 GPUs"):
        ring_attn.model_check_fn(object())
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    assert ring_attn.model_check_fn(SimpleNamespace(transformer=ring_bodies.tiny_flux_transformer()))
    assert ring_attn.model_check_fn(SimpleNamespace(transformer=ring_bodies.tiny_wan_transformer(1)))
    assert not ring_attn.model_check_fn(SimpleNamespace(transformer=torch.nn.Linear(2, 2)))
    assert not ring_attn.model_check_fn(object())


def test_apply_needs_a_process_group(ring_attn, monkeypatch):
    from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper

    pipe = type("Pipe", (), {})()
    cfg = KlastConfig()
    cfg["distributer"] = "ring_attn"
    with pytest.raises(RuntimeError, match="process group"):
        ring_attn._apply(pipe, KlastConfigPrefixWrapper(cfg, "ring_attn_"))
    assert "__call__" not in vars(pipe)


@pytest.mark.parametrize(
    "wrap, inputs",
    [
        ("wrap_flux2d_transformer_forward", {"hidden_states": torch.zeros(1, 15, 64)}),
        ("wrap_flux2d_transformer_forward", {"hidden_states": torch.zeros(1, 16, 64), "txt_ids": torch.zeros(7, 3)}),
        ("wrap_wan3d_transformer_forward", {"hidden_states": torch.zeros(1, 4, 1, 6, 6)}),
    ],
    ids=["flux-image", "flux-text", "wan"],
)
def test_a_sequence_that_does_not_split_evenly_is_refused(zil_loaded, wrap, inputs):
    import ring_bodies
    from velta_zil.algorithms.ring_attn import ring

    if wrap.startswith("wrap_flux"):
        model, call = ring_bodies.tiny_flux_transformer(), lambda: model(**inputs)
    else:
        model = ring_bodies.tiny_wan_transformer(1)
        call = lambda: model(**inputs, timestep=torch.tensor([1]), encoder_hidden_states=torch.zeros(1, 6, 16))
    getattr(ring, wrap)(model, 2, None, 0, MESH)
    with pytest.raises(ValueError, match=r"Sequence length \d+ of `\w+` is not divisible by the world size 2"):
        call()


def test_wrappers_refuse_a_non_number_world_size(zil_loaded):
    import ring_bodies
    from velta_zil.algorithms.ring_attn import ring

    transformer = ring_bodies.tiny_flux_transformer()
    forward = transformer.forward
    with pytest.raises(TypeError, match="world_size"):
        ring.wrap_flux2d_transformer_forward(transformer, "2", None, 0, MESH)
    assert transformer.forward == forward
