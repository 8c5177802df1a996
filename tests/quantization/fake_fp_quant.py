"""A CPU substitute for the FP-Quant package (``fp_quant``), for tests only.

FP-Quant installs here but its layers cannot run on a CPU: pseudo-quantization
runs Triton GPU kernels. This substitute keeps FP-Quant 0.3's call shapes
(``FPQuantLinear(in_features, out_features, config, bias=True, device=None,
dtype=None)``, ``pre_forward()``, the ``FPQuantConfig`` keywords and the
``FPQuantDtype`` members) and pseudo-quantizes weights to the FP4 (E2M1) grid
with one absolute-maximum scale per group, without the Hadamard rotation.
"""

import types
from dataclasses import dataclass, field
from enum import Enum

import torch
import torch.nn.functional as F
from torch import nn


class FakeFPQuantDtype(Enum):
    MXFP8 = "mxfp8"
    MXFP4 = "mxfp4"
    NVFP4 = "nvfp4"
    BF16 = "bf16"


@dataclass
class FakeFPQuantConfig:
    forward_dtype: FakeFPQuantDtype = FakeFPQuantDtype.MXFP4
    forward_method: str = "abs_max"
    backward_dtype: FakeFPQuantDtype = FakeFPQuantDtype.BF16
    store_master_weights: bool = False
    hadamard_group_size: int = 32
    pseudoquantization: bool = False
    transform_init: str = "hadamard"
    modules_to_not_convert: list = field(default_factory=lambda: ["lm_head"])


# Magnitudes an E2M1 number can hold.
_E2M1 = torch.tensor([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])


def fake_fp4_round(weight: torch.Tensor, group_size: int) -> torch.Tensor:
    """``weight`` rounded to the E2M1 grid, one abs-max scale per group of input columns."""
    out_features, in_features = weight.shape
    groups = weight.float().reshape(out_features, in_features // group_size, group_size)
    scale = groups.abs().amax(dim=-1, keepdim=True).clamp_min(1e-12) / 6.0
    scaled = groups / scale
    nearest = (scaled.abs().unsqueeze(-1) - _E2M1).abs().argmin(dim=-1)
    return (_E2M1[nearest] * scaled.sign() * scale).reshape(out_features, in_features)


class FakeFPQuantLinear(nn.Module):
    """Stands for ``fp_quant.FPQuantLinear``; counts its ``pre_forward`` calls."""

    def __init__(self, in_features, out_features, config, bias=True, device=None, dtype=None):
        super().__init__()
        factory = {"device": device, "dtype": dtype}
        self.in_features = in_features
        self.out_features = out_features
        self.config = config
        self.weight = nn.Parameter(torch.empty((out_features, in_features), **factory))
        self.dqweight = nn.Parameter(torch.empty((out_features, in_features), **factory))
        if bias:
            self.bias = nn.Parameter(torch.empty(out_features, **factory))
        else:
            self.register_parameter("bias", None)
        # A buffer, as FP-Quant keeps its packed weight; created without a device.
        self.register_buffer("qweight", torch.empty(out_features, in_features // 2, dtype=torch.uint8))
        self.pre_forward_calls = 0
        self.weight_data_ptr_at_pre_forward = None

    def pre_forward(self):
        self.pre_forward_calls += 1
        self.weight_data_ptr_at_pre_forward = self.weight.data_ptr()
        group = 16 if self.config.forward_dtype is FakeFPQuantDtype.NVFP4 else 32
        if self.in_features % group:
            group = self.in_features  # one group per row for odd tiny sizes
        with torch.no_grad():
            self.dqweight.data = fake_fp4_round(self.weight.data, group).to(self.weight.dtype)

    def forward(self, x):
        return F.linear(x, self.dqweight.to(x.dtype), None if self.bias is None else self.bias.to(x.dtype))


def fake_replace_with_fp_quant_linear(model, fp_quant_linear_config, current_key_name=None, has_been_replaced=False):
    raise AssertionError("the quantizer hands this function out but never calls it")


def make_fake_fp_quant_module() -> types.ModuleType:
    module = types.ModuleType("fp_quant")
    module.FPQuantLinear = FakeFPQuantLinear
    module.FPQuantConfig = FakeFPQuantConfig
    module.FPQuantDtype = FakeFPQuantDtype
    module.replace_with_fp_quant_linear = fake_replace_with_fp_quant_linear
    return module
