"""The checkpoint parameters: HQQ unpacking, GPTQ repacking before vLLM's
sharding, zero and scale reshaping, and the metadata placeholders."""

import pytest
import torch

from hqq_checkpoints import gptq_words, hqq_checkpoint, hqq_codes


def weight_param(plugin, k=128, n=16, loader=None):
    return plugin.HQQweightParameter(data=torch.empty(k // 8, n, dtype=torch.int32), input_dim=0, output_dim=1,
                                     packed_dim=0, packed_factor=8, weight_bits=4, weight_loader=loader)


def test_unpacking_takes_high_nibbles_to_the_first_half_of_the_rows(serving):
    _, plugin = serving
    param = weight_param(plugin)
    w_q = torch.tensor([[0x12, 0x34, 0x56, 0x78]], dtype=torch.uint8)
    assert plugin.HQQweightParameter.unpack_4bit_u8(param, w_q).tolist() == [[1, 3, 5, 7], [2, 4, 6, 8]]
    w_q = torch.zeros(3, 2, dtype=torch.uint8)
    w_q[1, 1] = 0xAB
    unpacked = param.unpack_4bit_u8(w_q)
    assert unpacked.dtype == torch.uint8 and unpacked.shape == (6, 2)
    assert (unpacked[1, 1].item(), unpacked[4, 1].item()) == (10, 11)


def test_unpacking_asserts_four_bits(serving):
    _, plugin = serving
    param = weight_param(plugin)
    param.weight_bits = 8
    with pytest.raises(AssertionError, match="Unsupported quant bitsize"):
        param.unpack_4bit_u8(torch.zeros(1, 1, dtype=torch.uint8))


def test_the_weight_parameter_knows_its_unpacked_extents(serving):
    _, plugin = serving
    param = weight_param(plugin, k=128, n=48)
    assert (param.input_shape, param.output_shape, param.weight_bits) == (128, 48, 4)
    assert (param.packed_factor, param.packed_dim, param.input_dim, param.output_dim) == (8, 0, 0, 1)
    with pytest.raises(TypeError):
        plugin.HQQweightParameter(data=torch.empty(2, 2, dtype=torch.int32), input_dim=0, output_dim=1,
                                  packed_dim=0, packed_factor="8", weight_bits=4, weight_loader=None)


def test_gptq_words_put_input_rows_in_rising_nibbles(serving):
    """Codes Q[n][0..7] land in word (0, n), Q[n][0] lowest; Q[n][8..15] in word (1, n)."""
    _, plugin = serving
    n, k = 4, 16
    codes = (torch.arange(n * k) % 16).reshape(n, k).to(torch.int32)
    codes[2, 7] = 15  # a top nibble of 8 or more makes the int32 word negative
    flat = codes.reshape(2, -1)  # HQQ's packing of `codes`: the two halves of the row list
    w_q = ((flat[0] << 4) | flat[1]).to(torch.uint8).reshape(-1, 8)
    assert torch.equal(hqq_codes(w_q, n), codes)
    param = weight_param(plugin, k=k, n=n, loader=None)
    param.load_row_parallel_weight(w_q)
    words = param.data
    for j in range(2):
        for col in range(n):
            word = words[j, col].item() & 0xFFFFFFFF
            assert [(word >> (4 * i)) & 0xF for i in range(8)] == codes[col, 8 * j:8 * j + 8].tolist()
    assert words[0, 2].item() < 0


@pytest.mark.parametrize("rank", [0, 1])
def test_row_parallel_ranks_keep_their_own_packed_rows(serving, rank):
    """K = 128 gives 16 packed rows; each of two ranks keeps 8 of them."""
    fake, plugin = serving
    entries, _ = hqq_checkpoint(16, 128, seed=1)
    fake.set_tp(rank, 2)
    param = weight_param(plugin, k=64, n=16)
    param.load_row_parallel_weight(entries["W_q"])
    full = gptq_words(hqq_codes(entries["W_q"], 16))
    assert full.shape == (16, 16)
    assert torch.equal(param.data, full[8 * rank:8 * rank + 8])


@pytest.mark.parametrize("stored", ["column", "matrix"])
@pytest.mark.parametrize("kind", ["row", "merged", "qkv"])
def test_zero_and_scale_load_the_same_from_a_column_or_a_matrix(serving, stored, kind):
    _, plugin = serving
    n, groups = 6, 2
    values = torch.arange(n * groups, dtype=torch.float32).reshape(n, groups)
    loaded = values.reshape(-1, 1) if stored == "column" else values
    param = plugin.HQQZeroScaleParameter(data=torch.zeros(n, groups), input_dim=1, output_dim=0, weight_loader=None)
    if kind == "row":
        param.load_row_parallel_weight(loaded)
    elif kind == "merged":
        param.load_merged_column_weight(loaded, shard_id=0, shard_offset=0, shard_size=n)
    else:
        param.load_qkv_weight(loaded, shard_id="q", shard_offset=0, shard_size=n, num_heads=1)
    assert torch.equal(param.data, values)


@pytest.mark.parametrize("entry", [torch.tensor(4, dtype=torch.int32), torch.zeros(7, dtype=torch.uint8),
                                   torch.ones(3, 5)])
def test_metadata_placeholders_drop_whatever_they_get(serving, entry):
    _, plugin = serving
    param = plugin.HQQEmptyParameter(data=torch.empty(0), weight_loader=None)
    assert param.load_merged_column_weight(entry, shard_id=0, anything=1) is None
    assert param.load_qkv_weight(entry, shard_id="k", num_heads=2) is None
    assert param.load_row_parallel_weight(entry) is None
    assert param.shape == (0,)
    with pytest.raises(TypeError):
        param.load_row_parallel_weight(entry, shard_id=0)


def test_row_parallel_loads_take_no_keywords(serving):
    _, plugin = serving
    with pytest.raises(TypeError):
        weight_param(plugin).load_row_parallel_weight(torch.zeros(8, 128, dtype=torch.uint8), shard_id=0)
    scale = plugin.HQQZeroScaleParameter(data=torch.zeros(4, 2), input_dim=1, output_dim=0, weight_loader=None)
    with pytest.raises(TypeError):
        scale.load_row_parallel_weight(torch.zeros(4, 2), shard_id=0)
