"""Substitutes for torch's CUDA-only int4 kernels, running torch's CPU int4
kernels on the same data.

``_convert_weight_to_int4pack`` (CUDA) takes the (N, K/2) uint8 codes with the
even column in the high nibble and returns int32 tiles;
``_weight_int4pack_mm`` (CUDA) multiplies by those tiles. The CPU twins take the
(N, K) int32 codes and keep uint8 tiles, so the substitutes unpack the bytes,
hand them to the CPU packer and carry its tiles as int32 words of the same
bytes.
"""

import torch

# (input shape, input dtype, scales dtype) of every product, for tests that
# check what reaches the kernel.
mm_calls: list = []


def substitute_convert_weight_to_int4pack(packed: torch.Tensor, inner_k_tiles: int) -> torch.Tensor:
    assert packed.dtype == torch.uint8 and packed.dim() == 2
    n, half_k = packed.shape
    codes = torch.stack([packed >> 4, packed & 0x0F], dim=-1).reshape(n, 2 * half_k).to(torch.int32)
    tiles = torch.ops.aten._convert_weight_to_int4pack_for_cpu(codes, inner_k_tiles)
    return tiles.view(torch.int32)


def substitute_weight_int4pack_mm(x, tiles, group_size, scales_and_zeros):
    assert tiles.dtype == torch.int32
    mm_calls.append((tuple(x.shape), x.dtype, scales_and_zeros.dtype))
    # The CPU kernel takes only matrices; a vector is served as one row and
    # comes back as a vector, as a kernel accepting vectors would return it.
    rows = x.unsqueeze(0) if x.dim() == 1 else x
    out = torch.ops.aten._weight_int4pack_mm_for_cpu(rows, tiles.view(torch.uint8), group_size, scales_and_zeros)
    return out.squeeze(0) if x.dim() == 1 else out


def register_cpu_int4_kernels() -> torch.library.Library:
    """Registers the substitutes as the CPU kernels of the two aten operators;
    ``_destroy()`` on the returned library takes them away again."""
    library = torch.library.Library("aten", "IMPL")
    library.impl("_convert_weight_to_int4pack", substitute_convert_weight_to_int4pack, "CPU")
    library.impl("_weight_int4pack_mm", substitute_weight_int4pack_mm, "CPU")
    return library
