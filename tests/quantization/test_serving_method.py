"""The int4 linear method: declared parameters, the conversion to the int4
kernels' layout, and serving real HQQ checkpoints through vLLM's sharded
layers (the vLLM substitute) on torch's CPU int4 kernels."""

import pytest
import torch

from hqq_checkpoints import gptq_words, hqq_checkpoint, hqq_codes, load

K = 128


def close_in_bf16(actual, expected):
    # The kernels compute in bf16 with bf16 scales: a few bf16 steps of the output scale.
    return (actual.float() - expected).abs().max().item() <= 0.03 * expected.abs().max().item() + 1e-3


# ---------------------------------------------------------------- serving real checkpoints


def served_layer(fake, config, kind, rank, tp, dtype=torch.bfloat16):
    fake.set_tp(rank, tp)
    linear = fake["vllm.model_executor.layers.linear"]
    if kind == "merged":
        return linear.MergedColumnParallelLinear(K, [32, 64], bias=False, params_dtype=dtype, quant_config=config,
                                                 prefix="mlp.gate_up_proj")
    if kind == "qkv":
        return linear.QKVParallelLinear(K, 16, total_num_heads=4, total_num_kv_heads=2, bias=False,
                                        params_dtype=dtype, quant_config=config, prefix="attn.qkv_proj")
    return linear.RowParallelLinear(K, 48, bias=False, params_dtype=dtype, quant_config=config, prefix="attn.o_proj")


# (shard id, output features) of the checkpoint layers each kind is loaded from.
SHARDS = {"merged": [(0, 32), (1, 64)], "qkv": [("q", 64), ("k", 32), ("v", 32)], "row": [(None, 48)]}


@pytest.mark.parametrize("tp", [1, 2])
@pytest.mark.parametrize("kind", ["merged", "qkv", "row"])
def test_sharded_hqq_checkpoints_serve_the_dequantized_weights(serving, cpu_int4_kernels, kind, tp):
    fake, plugin = serving
    config = plugin.HqqVeltaConfig.from_config({"quant_config": {"weight_quant_params":
                                                                 {"nbits": 4, "group_size": 64, "axis": 1}},
                                                "skip_modules": ["lm_head"]})
    checkpoints = [(shard_id, *hqq_checkpoint(n, K, seed=i)) for i, (shard_id, n) in enumerate(SHARDS[kind])]
    torch.manual_seed(7)
    x = torch.randn(5, K)

    outputs = []
    for rank in range(tp):
        layer = served_layer(fake, config, kind, rank, tp)
        for shard_id, entries, _ in checkpoints:
            load(layer, entries, shard_id)

        # The loaded words are exactly the checkpoint's codes, repacked and cut to this rank.
        expected_words, expected_weight = [], []
        for shard_id, entries, dequantized in checkpoints:
            n = dequantized.shape[0]
            words = gptq_words(hqq_codes(entries["W_q"], n))
            if kind == "row":
                rows = K // 8 // tp
                expected_words.append(words[rank * rows:(rank + 1) * rows])
                expected_weight.append(dequantized[:, rank * K // tp:(rank + 1) * K // tp])
            else:
                size = n // tp
                # With tp 2 and 2 kv heads, each rank holds its own kv head.
                expected_words.append(words[:, rank * size:(rank + 1) * size])
                expected_weight.append(dequantized[rank * size:(rank + 1) * size])
        assert torch.equal(layer.W_q.data, torch.cat(expected_words, dim=1))

        layer.quant_method.process_weights_after_loading(layer)
        k_loc = K // tp if kind == "row" else K
        x_loc = x[:, rank * k_loc:(rank + 1) * k_loc] if kind == "row" else x
        y, _ = layer(x_loc)
        assert y.dtype == torch.float32
        weight = torch.cat(expected_weight)
        assert close_in_bf16(y, x_loc @ weight.t())
        outputs.append(y)

    # Put the ranks together as the all-gather (column) or all-reduce (row) would.
    served = sum(outputs) if kind == "row" else torch.cat(outputs, dim=-1)
    if kind == "row":
        full = checkpoints[0][2]
    else:
        blocks = [[d[r * d.shape[0] // tp:(r + 1) * d.shape[0] // tp] for _, _, d in checkpoints] for r in range(tp)]
        full = torch.cat([torch.cat(b) for b in blocks])
    assert close_in_bf16(served, x @ full.t())


def test_declared_parameters_and_kernel_tables(serving, cpu_int4_kernels):
    _, plugin = serving
    layer = torch.nn.Module()
    method = plugin.HqqVeltaMethod(plugin.HqqVeltaConfig())
    loader = lambda param, weight, *shard: None  # noqa: E731
    method.create_weights(layer, 128.0, [8, 16, 24], 256, 96, torch.float16, weight_loader=loader, other=1)
    assert (method.output_size_per_partition, method.input_size_per_partition, method.scales_and_zp_size) == (
        48, 128, 2)
    names = [name for name, _ in layer.named_parameters()]
    assert names[:3] == ["W_q", "zero", "scale"] and len(names) == 19
    assert names[3:] == ["axis", "channel_wise", "compute_dtype", "encoded_state_dict", "group_size", "nbits",
                         "offload_meta", "optimize", "packing", "quant_scale", "quant_zero", "round_zero", "shape",
                         "stores_quant_config", "unpack_view_dtype", "view_as_float"]
    assert (layer.W_q.shape, layer.W_q.dtype) == ((16, 48), torch.int32)
    assert (layer.zero.shape, layer.zero.dtype, layer.scale.shape) == ((48, 2), torch.float16, (48, 2))
    assert type(layer.W_q) is plugin.HQQweightParameter and type(layer.zero) is plugin.HQQZeroScaleParameter
    assert type(layer.axis) is plugin.HQQEmptyParameter and layer.axis.shape == (0,)
    assert all(p.weight_loader is loader for p in layer.parameters())

    layer.W_q.data.random_(-2**31, 2**31 - 1)
    layer.scale.data.uniform_(0.01, 0.1)
    layer.zero.data.uniform_(0, 15)
    method.process_weights_after_loading(layer)
    table = layer.scales_and_zeros_for_kernel
    assert (table.shape, table.dtype, table.is_contiguous()) == ((2, 48, 2), torch.bfloat16, True)
    assert torch.equal(table[:, :, 0], layer.scale.data.to(torch.bfloat16).t())
    assert layer.kernel_weight_for_apply.is_contiguous()
    assert len(list(layer.parameters())) == 19  # nothing is removed


@pytest.mark.parametrize(
    "args",
    [("128", [16], 128, 16), (128, (16,), 128, 16), (128, [16], None, 16)],
    ids=["text-size", "tuple-partitions", "none-size"],
)
def test_create_weights_refuses_bad_sizes_before_registering(serving, args):
    _, plugin = serving
    layer = torch.nn.Module()
    method = plugin.HqqVeltaMethod(plugin.HqqVeltaConfig())
    with pytest.raises(TypeError):
        method.create_weights(layer, *args, torch.bfloat16)
    assert list(layer.parameters()) == []


@pytest.mark.parametrize(
    "group_size, kind, tp, message",
    [
        (3, "row", 1, "group_size 3 does not divide its 128 input features"),  # scales would not cover them
        (128, "row", 2, "group_size 128 does not divide its 64 input features"),  # a row shard holds half
        (0, "merged", 1, "got 0"),  # a division by zero that killed the process
        (-64, "qkv", 1, "got -64"),
        (True, "qkv", 1, "got True"),
        (32.5, "row", 1, "got 32.5"),
    ],
)
def test_group_sizes_that_do_not_fit_the_layer_are_refused_naming_it(serving, group_size, kind, tp, message):
    fake, plugin = serving
    config = plugin.HqqVeltaConfig()
    config.group_size = group_size  # past the configuration's own check, as a caller may set it
    prefix = served_layer(fake, plugin.HqqVeltaConfig(), kind, 0, tp).prefix
    with pytest.raises(ValueError, match=rf"^HQQ layer '{prefix}': .*{message}"):
        served_layer(fake, config, kind, 0, tp)

    layer = torch.nn.Module()  # no prefix: named by its class; nothing registered
    with pytest.raises(ValueError, match="^HQQ layer of type Module: "):
        plugin.HqqVeltaMethod(config).create_weights(layer, 128 // tp, [16], 128, 16, torch.bfloat16)
    assert list(layer.parameters()) == []


def test_a_group_size_changed_after_declaring_is_refused_at_conversion(serving, cpu_int4_kernels):
    fake, plugin = serving
    config = plugin.HqqVeltaConfig()
    layer = served_layer(fake, config, "row", 0, 1)
    config.group_size = 0
    with pytest.raises(ValueError, match="^HQQ layer 'attn.o_proj': group_size must be a positive whole number"):
        layer.quant_method.process_weights_after_loading(layer)
    assert not hasattr(layer, "kernel_weight_for_apply")


def test_gptq_words_unpack_to_consecutive_input_rows(serving, cpu_int4_kernels):
    """A word with nibbles 0..7 (lowest first) in row j gives codes 0..7 in rows 8j..8j+7."""
    _, plugin = serving
    layer = torch.nn.Module()
    method = plugin.HqqVeltaMethod(plugin.HqqVeltaConfig())
    method.create_weights(layer, 128, [16], 128, 16, torch.bfloat16, weight_loader=None)
    layer.W_q.data.zero_()
    layer.W_q.data[1, 3] = sum(i << (4 * i) for i in range(8))
    layer.W_q.data[2, 0] = -1  # all nibbles 15: the mask makes the signed shift harmless
    layer.scale.data.fill_(1.0)
    layer.zero.data.fill_(8.0)
    seen = []
    original = method._transform_hqq_to_torch_kernel_params
    method._transform_hqq_to_torch_kernel_params = lambda w, *rest: seen.append(w.clone()) or original(w, *rest)
    method.process_weights_after_loading(layer)
    [codes] = seen
    assert codes.shape == (16, 128) and codes.dtype == torch.int32
    assert codes[3, 8:16].tolist() == list(range(8))
    assert codes[0, 16:24].tolist() == [15] * 8
    assert int(codes.sum()) == sum(range(8)) + 15 * 8


# ---------------------------------------------------------------- the conversion


@pytest.fixture
def method(serving):
    _, plugin = serving
    return plugin.HqqVeltaMethod(plugin.HqqVeltaConfig(group_size=2))


def transform(method, codes, scales, zeros):
    return method._transform_hqq_to_torch_kernel_params(
        torch.tensor(codes, dtype=torch.int32), torch.tensor(scales), torch.tensor(zeros), torch.bfloat16,
        torch.device("cpu"))


def test_codes_pack_two_per_byte_even_column_high(method):
    packed, scales, kernel_zeros = transform(method, [[15, 0, 0, 15, 3, 10]], [[0.5, 0.5, 0.5]], [[8.0, 0.0, 8.0]])
    assert packed.dtype == torch.uint8 and packed.is_contiguous()
    assert packed.tolist() == [[0xF0, 0x0F, 0x3A]]
    assert scales.dtype == torch.bfloat16
    # zero point 8 -> kernel zero 0; zero point 0 -> 8 * s
    assert kernel_zeros.tolist() == [[0.0, 4.0, 0.0]]


def test_an_odd_input_dimension_is_refused(serving):
    _, plugin = serving
    method = plugin.HqqVeltaMethod(plugin.HqqVeltaConfig(group_size=3))
    with pytest.raises(ValueError, match="^Input dimension k_in must be even for uint8 packing.$"):
        transform(method, [[1] * 9], [[1.0, 1.0, 1.0]], [[0.0, 0.0, 0.0]])


def test_the_checkpoint_codes_are_packed_even_where_bf16_re_derivation_drifts(method):
    """Zero scales and fractional zero points make the bf16 re-derivation miss; the
    packed bytes still hold exactly the checkpoint's codes."""
    torch.manual_seed(3)
    n, k = 64, 64
    codes = torch.randint(0, 16, (n, k), dtype=torch.int32)
    scales = torch.rand(n, k // 2) * 300 + 1e-3
    scales[0] = 0.0
    zeros = torch.rand(n, k // 2) * 15
    packed, _, _ = transform(method, codes.tolist(), scales.tolist(), zeros.tolist())
    unpacked = torch.stack([packed >> 4, packed & 0x0F], dim=-1).reshape(n, k).to(torch.int32)
    assert torch.equal(unpacked, codes)


# ---------------------------------------------------------------- apply


@pytest.fixture
def served(serving, cpu_int4_kernels):
    """A converted row-parallel layer (K 128, N 48) and its dequantized HQQ weight."""
    fake, plugin = serving
    entries, dequantized = hqq_checkpoint(48, K, seed=5)
    layer = served_layer(fake, plugin.HqqVeltaConfig(), "row", 0, 1)
    load(layer, entries)
    layer.quant_method.process_weights_after_loading(layer)
    return layer, dequantized, cpu_int4_kernels


@pytest.mark.parametrize(
    "shape, dtype, kernel_shape",
    [((5, K), torch.float32, (5, K)), ((2, 3, K), torch.float16, (6, K)), ((2, 2, 2, K), torch.bfloat16, (8, K))],
)
def test_apply_flattens_casts_and_restores(served, shape, dtype, kernel_shape):
    layer, dequantized, mm_calls = served
    x = torch.randn(shape).to(dtype)
    y = layer.quant_method.apply(layer, x)
    compute = torch.bfloat16 if dtype == torch.float32 else dtype
    assert mm_calls == [(kernel_shape, compute, compute)]
    assert y.shape == (*shape[:-1], 48) and y.dtype == dtype
    assert close_in_bf16(y, x.float() @ dequantized.t())


def test_apply_adds_the_bias_in_the_input_dtype(served):
    layer, dequantized, _ = served
    x = torch.randn(4, K).to(torch.bfloat16)
    bias = torch.randn(48)
    y = layer.quant_method.apply(layer, x, bias)
    assert y.dtype == torch.bfloat16
    assert torch.equal(y, layer.quant_method.apply(layer, x) + bias.to(torch.bfloat16))


def test_a_vector_reaches_the_kernel_unchanged_and_returns_as_one_row(served):
    layer, dequantized, mm_calls = served
    x = torch.randn(K, dtype=torch.bfloat16)
    y = layer.quant_method.apply(layer, x)
    assert mm_calls == [((K,), torch.bfloat16, torch.bfloat16)]
    assert y.shape == (1, 48)
    assert close_in_bf16(y[0], x.float() @ dequantized.t())


def test_apply_needs_the_conversion_and_a_second_conversion_replaces_it(serving, cpu_int4_kernels):
    fake, plugin = serving
    entries, _ = hqq_checkpoint(48, K, seed=5)
    layer = served_layer(fake, plugin.HqqVeltaConfig(), "row", 0, 1)
    load(layer, entries)
    with pytest.raises(AttributeError):
        layer.quant_method.apply(layer, torch.randn(2, K))
    layer.quant_method.process_weights_after_loading(layer)
    first_weight, first_table = layer.kernel_weight_for_apply, layer.scales_and_zeros_for_kernel
    layer.quant_method.process_weights_after_loading(layer)
    assert layer.kernel_weight_for_apply is not first_weight
    assert torch.equal(layer.kernel_weight_for_apply, first_weight)
    assert torch.equal(layer.scales_and_zeros_for_kernel, first_table)


@pytest.mark.parametrize(
    "words, error",
    [(torch.zeros(1, 16, dtype=torch.int32), RuntimeError),  # 8 input rows against scales for 9
     (torch.zeros(2, 1, 16, dtype=torch.int32), ValueError)],  # not a matrix
)
def test_a_failed_conversion_sets_no_kernel_attribute(serving, cpu_int4_kernels, words, error):
    _, plugin = serving
    layer = torch.nn.Module()
    method = plugin.HqqVeltaMethod(plugin.HqqVeltaConfig(group_size=3))
    method.create_weights(layer, 9, [16], 9, 16, torch.bfloat16, weight_loader=None)
    layer.W_q.data = words
    layer.scale.data.fill_(1.0)
    layer.zero.data.fill_(0.0)
    with pytest.raises(error):
        method.process_weights_after_loading(layer)
    assert not hasattr(layer, "kernel_weight_for_apply") and not hasattr(layer, "scales_and_zeros_for_kernel")
