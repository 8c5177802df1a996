"""HQQ 4-bit checkpoints made with the real HQQ library on the CPU, and the
reference arithmetic the serving tests compare against."""

import torch
from hqq.core.quantize import BaseQuantizeConfig, HQQLinear


def hqq_checkpoint(out_features: int, in_features: int, seed: int, group_size: int = 64):
    """(entries, dequantized weight): the state-dict entries of one HQQ layer
    (``W_q``, ``scale``, ``zero`` and HQQ's metadata) and HQQ's own
    dequantization of them, float32 (N, K)."""
    torch.manual_seed(seed)
    source = torch.nn.Linear(in_features, out_features, bias=False)
    layer = HQQLinear(source, BaseQuantizeConfig(nbits=4, group_size=group_size, axis=1),
                      compute_dtype=torch.float32, device="cpu", del_orig=False)
    entries = {name: tensor.detach().clone() for name, tensor in layer.state_dict().items()}
    return entries, layer.dequantize().float()


def hqq_codes(w_q: torch.Tensor, out_features: int) -> torch.Tensor:
    """The (N, K) code matrix of HQQ's packing, decoded independently of the plug-in."""
    unpacked = torch.cat([w_q >> 4, w_q & 0x0F], dim=0)
    return unpacked.reshape(out_features, -1).to(torch.int32)


def gptq_words(codes: torch.Tensor) -> torch.Tensor:
    """(N, K) codes as GPTQ words (K / 8, N): input row 8j + i in bits 4i .. 4i + 3 of word j."""
    n, k = codes.shape
    by_row = codes.t().reshape(k // 8, 8, n).to(torch.int64)
    words = sum(by_row[:, i, :] << (4 * i) for i in range(8))
    # Words whose top code is 8 or more are negative as int32.
    return torch.where(words >= 2**31, words - 2**32, words).to(torch.int32)


def load(layer, entries: dict, shard_id=None):
    """What the engine's model loader does for one checkpoint layer."""
    for name, tensor in entries.items():
        param = getattr(layer, name)
        if shard_id is None:
            param.weight_loader(param, tensor)
        else:
            param.weight_loader(param, tensor, shard_id)
