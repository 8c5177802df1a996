"""A CPU substitute for the classes and functions of vLLM 0.33 that the HQQ int4 plug-in uses.

vLLM cannot be installed here (its wheels are CUDA builds pinning another
torch). This module tree keeps vLLM's module names, class names, signatures and
loader behaviour for what the plug-in touches: the quantization registry and
config base, the linear layers with their v1/v2 weight loaders and tensor
parallel sharding, the parameter classes and ``gptq_pack``. Tensor parallelism
is a rank and world size the test sets (``FakeVllm.set_tp``); the test builds
one layer per rank and stands for the all-gather (column) or all-reduce (row)
itself.
"""

import sys
import types
from abc import ABC, abstractmethod

import numpy
import torch
import torch.nn.functional as F
from torch import nn
from torch.nn import Parameter


class FakeVllm:
    """One fresh fake vLLM module tree; ``modules`` maps dotted names to modules."""

    def __init__(self):
        self.tp_rank = 0
        self.tp_size = 1
        self.modules: dict[str, types.ModuleType] = {}
        self._build()

    def set_tp(self, rank: int, size: int):
        self.tp_rank, self.tp_size = rank, size

    def install(self, monkeypatch):
        for name, module in self.modules.items():
            monkeypatch.setitem(sys.modules, name, module)

    def __getitem__(self, name):
        return self.modules[name]

    def _module(self, name, **attrs):
        module = types.ModuleType(name)
        module.__dict__.update(attrs)
        self.modules[name] = module
        return module

    # ---------------------------------------------------------------- the tree

    def _build(self):
        fake = self
        for name in ("vllm", "vllm.model_executor", "vllm.model_executor.layers",
                     "vllm.model_executor.layers.quantization.utils"):
            self._module(name)

        def get_tensor_model_parallel_rank():
            return fake.tp_rank

        def get_tensor_model_parallel_world_size():
            return fake.tp_size

        self._module("vllm.distributed", get_tensor_model_parallel_rank=get_tensor_model_parallel_rank,
                     get_tensor_model_parallel_world_size=get_tensor_model_parallel_world_size)

        # ---------------- vllm.model_executor.parameter

        class BasevLLMParameter(Parameter):
            def __new__(cls, data, **kwargs):
                return super().__new__(cls, data=data, requires_grad=False)

            def __init__(self, data, weight_loader):
                self._weight_loader = weight_loader
                self.tp_rank = fake.tp_rank
                self.tp_size = fake.tp_size

            @property
            def weight_loader(self):
                return self._weight_loader

            def _assert_and_load(self, loaded_weight):
                assert self.data.shape == loaded_weight.shape
                self.data.copy_(loaded_weight)

            def load_column_parallel_weight(self, loaded_weight):
                self._assert_and_load(loaded_weight)

            def load_row_parallel_weight(self, loaded_weight):
                self._assert_and_load(loaded_weight)

            def load_merged_column_weight(self, loaded_weight, **kwargs):
                self._assert_and_load(loaded_weight)

            def load_qkv_weight(self, loaded_weight, **kwargs):
                self._assert_and_load(loaded_weight)

            @classmethod
            def __torch_function__(cls, func, types, args=(), kwargs=None):
                return super().__torch_function__(func, types, args, kwargs or {})

        def adjust_for_packing(param, shard_size, shard_offset):
            if isinstance(param, PackedvLLMParameter) and param.packed_dim == param.output_dim:
                return shard_size // param.packed_factor, shard_offset // param.packed_factor
            return shard_size, shard_offset

        class _ColumnvLLMParameter(BasevLLMParameter):
            def __init__(self, output_dim, **kwargs):
                self._output_dim = output_dim
                super().__init__(**kwargs)

            @property
            def output_dim(self):
                return self._output_dim

            def load_column_parallel_weight(self, loaded_weight):
                size = self.data.shape[self.output_dim]
                loaded_weight = loaded_weight.narrow(self.output_dim, self.tp_rank * size, size)
                assert self.data.shape == loaded_weight.shape
                self.data.copy_(loaded_weight)

            def load_merged_column_weight(self, loaded_weight, **kwargs):
                size, offset = adjust_for_packing(self, kwargs["shard_size"], kwargs["shard_offset"])
                target = self.data.narrow(self.output_dim, offset, size)
                loaded_weight = loaded_weight.narrow(self.output_dim, self.tp_rank * size, size)
                assert target.shape == loaded_weight.shape
                target.copy_(loaded_weight)

            def load_qkv_weight(self, loaded_weight, **kwargs):
                size, offset = adjust_for_packing(self, kwargs["shard_size"], kwargs["shard_offset"])
                shard_index = self.tp_rank if kwargs["shard_id"] == "q" else self.tp_rank // kwargs["num_heads"]
                target = self.data.narrow(self.output_dim, offset, size)
                loaded_weight = loaded_weight.narrow(self.output_dim, shard_index * size, size)
                assert target.shape == loaded_weight.shape
                target.copy_(loaded_weight)

        class RowvLLMParameter(BasevLLMParameter):
            def __init__(self, input_dim, **kwargs):
                self._input_dim = input_dim
                super().__init__(**kwargs)

            @property
            def input_dim(self):
                return self._input_dim

            def load_row_parallel_weight(self, loaded_weight):
                size = self.data.shape[self.input_dim]
                loaded_weight = loaded_weight.narrow(self.input_dim, self.tp_rank * size, size)
                assert self.data.shape == loaded_weight.shape
                self.data.copy_(loaded_weight)

        class ModelWeightParameter(_ColumnvLLMParameter, RowvLLMParameter):
            pass

        class GroupQuantScaleParameter(_ColumnvLLMParameter, RowvLLMParameter):
            pass

        class PackedvLLMParameter(ModelWeightParameter):
            def __init__(self, packed_factor, packed_dim, marlin_tile_size=None, **kwargs):
                self._packed_factor = packed_factor
                self._packed_dim = packed_dim
                self._marlin_tile_size = marlin_tile_size
                super().__init__(**kwargs)

            @property
            def packed_dim(self):
                return self._packed_dim

            @property
            def packed_factor(self):
                return self._packed_factor

        self._module("vllm.model_executor.parameter", BasevLLMParameter=BasevLLMParameter,
                     _ColumnvLLMParameter=_ColumnvLLMParameter, RowvLLMParameter=RowvLLMParameter,
                     ModelWeightParameter=ModelWeightParameter, GroupQuantScaleParameter=GroupQuantScaleParameter,
                     PackedvLLMParameter=PackedvLLMParameter)

        # ---------------- quantization registry and bases

        class QuantizeMethodBase(ABC):
            @abstractmethod
            def create_weights(self, layer, *weight_args, **extra_weight_attrs):
                raise NotImplementedError

            @abstractmethod
            def apply(self, layer, *args, **kwargs):
                raise NotImplementedError

            def process_weights_after_loading(self, layer):
                return

        class QuantizationConfig(ABC):
            def __init__(self):
                super().__init__()
                self.packed_modules_mapping = dict()

            @abstractmethod
            def get_name(self):
                raise NotImplementedError

            @abstractmethod
            def get_supported_act_dtypes(self):
                raise NotImplementedError

            @classmethod
            @abstractmethod
            def get_min_capability(cls):
                raise NotImplementedError

            @staticmethod
            @abstractmethod
            def get_config_filenames():
                raise NotImplementedError

            @classmethod
            @abstractmethod
            def from_config(cls, config):
                raise NotImplementedError

            @staticmethod
            def get_from_keys(config, keys):
                for key in keys:
                    if key in config:
                        return config[key]
                raise ValueError(f"Cannot find any of {keys} in the model's quantization config.")

            @abstractmethod
            def get_quant_method(self, layer, prefix):
                raise NotImplementedError

        self._module("vllm.model_executor.layers.quantization.base_config", QuantizationConfig=QuantizationConfig,
                     QuantizeMethodBase=QuantizeMethodBase)

        quantization_methods = ["awq", "gptq", "hqq", "fp8"]
        customized = {}

        def register_quantization_config(quantization):
            def _wrapper(quant_config_cls):
                if quantization not in quantization_methods:
                    quantization_methods.append(quantization)
                if not issubclass(quant_config_cls, QuantizationConfig):
                    raise ValueError("The quantization config must be a subclass of `QuantizationConfig`.")
                customized[quantization] = quant_config_cls
                return quant_config_cls

            return _wrapper

        def get_quantization_config(quantization):
            if quantization not in quantization_methods:
                raise ValueError(f"Invalid quantization method: {quantization}")
            return customized[quantization]

        self._module("vllm.model_executor.layers.quantization", QUANTIZATION_METHODS=quantization_methods,
                     _CUSTOMIZED_METHOD_TO_QUANT_CONFIG=customized,
                     register_quantization_config=register_quantization_config,
                     get_quantization_config=get_quantization_config)

        def gptq_pack(q_w, num_bits, size_k, size_n):
            assert q_w.shape == (size_k, size_n)
            pack_factor = 32 // num_bits
            assert size_k % pack_factor == 0
            codes = q_w.cpu().numpy().astype(numpy.uint32)
            packed = numpy.zeros((size_k // pack_factor, size_n), dtype=numpy.uint32)
            for i in range(pack_factor):
                packed |= codes[i::pack_factor, :] << num_bits * i
            return torch.from_numpy(packed.astype(numpy.int32)).to(q_w.device)

        self._module("vllm.model_executor.layers.quantization.utils.quant_utils", gptq_pack=gptq_pack)

        # ---------------- vllm.model_executor.layers.linear

        weight_loader_v2_supported = ["UnquantizedLinearMethod", "GPTQLinearMethod", "Fp8LinearMethod"]

        class LinearMethodBase(QuantizeMethodBase):
            @abstractmethod
            def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size,
                               output_size, params_dtype, **extra_weight_attrs):
                raise NotImplementedError

            @abstractmethod
            def apply(self, layer, x, bias=None):
                raise NotImplementedError

        class UnquantizedLinearMethod(LinearMethodBase):
            def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size,
                               output_size, params_dtype, **extra_weight_attrs):
                weight = ModelWeightParameter(
                    data=torch.empty(sum(output_partition_sizes), input_size_per_partition, dtype=params_dtype),
                    input_dim=1, output_dim=0, weight_loader=extra_weight_attrs.pop("weight_loader"))
                layer.register_parameter("weight", weight)

            def apply(self, layer, x, bias=None):
                return F.linear(x, layer.weight, bias)

        def divide(numerator, denominator):
            assert numerator % denominator == 0
            return numerator // denominator

        class LinearBase(nn.Module):
            def __init__(self, input_size, output_size, bias=False, skip_bias_add=False, params_dtype=None,
                         quant_config=None, prefix="", *, return_bias=True, disable_tp=False):
                super().__init__()
                self.input_size = input_size
                self.output_size = output_size
                self.skip_bias_add = skip_bias_add
                self.params_dtype = params_dtype or torch.get_default_dtype()
                self.quant_config = quant_config
                self.prefix = prefix
                if quant_config is None:
                    self.quant_method = UnquantizedLinearMethod()
                else:
                    self.quant_method = quant_config.get_quant_method(self, prefix=prefix)
                    if not self.quant_method:
                        raise ValueError("All linear layers should support quant method.")
                self.return_bias = return_bias
                self.tp_rank, self.tp_size = (0, 1) if disable_tp else (fake.tp_rank, fake.tp_size)

            def _loader(self):
                if self.quant_method.__class__.__name__ in weight_loader_v2_supported:
                    return self.weight_loader_v2
                return self.weight_loader

            def _make_bias(self, size, bias):
                if bias:
                    self.bias = Parameter(torch.empty(size, dtype=self.params_dtype), requires_grad=False)
                    self.bias.output_dim = 0
                    self.bias.weight_loader = self.weight_loader
                else:
                    self.register_parameter("bias", None)

        class ColumnParallelLinear(LinearBase):
            def __init__(self, input_size, output_size, bias=True, gather_output=False, skip_bias_add=False,
                         params_dtype=None, quant_config=None, prefix="", *, return_bias=True, disable_tp=False):
                tp_size = 1 if disable_tp else fake.tp_size
                self.input_size_per_partition = input_size
                self.output_size_per_partition = divide(output_size, tp_size)
                self.output_partition_sizes = [self.output_size_per_partition]
                if hasattr(self, "output_sizes"):
                    self.output_partition_sizes = [divide(size, tp_size) for size in self.output_sizes]
                super().__init__(input_size, output_size, bias, skip_bias_add, params_dtype, quant_config, prefix,
                                 return_bias=return_bias, disable_tp=disable_tp)
                self.gather_output = gather_output
                self.quant_method.create_weights(
                    layer=self, input_size_per_partition=self.input_size_per_partition,
                    output_partition_sizes=self.output_partition_sizes, input_size=self.input_size,
                    output_size=self.output_size, params_dtype=self.params_dtype, weight_loader=self._loader())
                self._make_bias(self.output_size_per_partition, bias)

            def weight_loader(self, param, loaded_weight):
                output_dim = getattr(param, "output_dim", None)
                if output_dim is not None:
                    size = param.data.shape[output_dim]
                    loaded_weight = loaded_weight.narrow(output_dim, self.tp_rank * size, size)
                assert param.data.shape == loaded_weight.shape
                param.data.copy_(loaded_weight)

            def weight_loader_v2(self, param, loaded_weight):
                param.load_column_parallel_weight(loaded_weight=loaded_weight)

            def forward(self, input_):
                bias = self.bias if not self.skip_bias_add else None
                output = self.quant_method.apply(self, input_, bias)
                if not self.return_bias:
                    return output
                return output, (self.bias if self.skip_bias_add else None)

        class MergedColumnParallelLinear(ColumnParallelLinear):
            def __init__(self, input_size, output_sizes, bias=True, gather_output=False, skip_bias_add=False,
                         params_dtype=None, quant_config=None, prefix="", *, return_bias=True, disable_tp=False):
                self.output_sizes = output_sizes
                super().__init__(input_size=input_size, output_size=sum(output_sizes), bias=bias,
                                 gather_output=gather_output, skip_bias_add=skip_bias_add, params_dtype=params_dtype,
                                 quant_config=quant_config, prefix=prefix, return_bias=return_bias,
                                 disable_tp=disable_tp)

            def weight_loader_v2(self, param, loaded_weight, loaded_shard_id=None):
                if loaded_shard_id is None:
                    if type(param) in (RowvLLMParameter, BasevLLMParameter):
                        param.load_merged_column_weight(loaded_weight=loaded_weight)
                        return
                    raise NotImplementedError("checkpoints fused on disk are not part of this substitute")
                assert loaded_shard_id < len(self.output_sizes)
                shard_offset = sum(self.output_sizes[:loaded_shard_id]) // self.tp_size
                shard_size = self.output_sizes[loaded_shard_id] // self.tp_size
                param.load_merged_column_weight(loaded_weight=loaded_weight, shard_id=loaded_shard_id,
                                                shard_offset=shard_offset, shard_size=shard_size)

        class QKVParallelLinear(ColumnParallelLinear):
            def __init__(self, hidden_size, head_size, total_num_heads, total_num_kv_heads=None, bias=True,
                         skip_bias_add=False, params_dtype=None, quant_config=None, prefix="", *,
                         return_bias=True, disable_tp=False):
                self.hidden_size = hidden_size
                self.head_size = head_size
                self.total_num_heads = total_num_heads
                self.total_num_kv_heads = total_num_kv_heads or total_num_heads
                tp_size = 1 if disable_tp else fake.tp_size
                self.num_heads = divide(total_num_heads, tp_size)
                if tp_size >= self.total_num_kv_heads:
                    self.num_kv_heads = 1
                    self.num_kv_head_replicas = divide(tp_size, self.total_num_kv_heads)
                else:
                    self.num_kv_heads = divide(self.total_num_kv_heads, tp_size)
                    self.num_kv_head_replicas = 1
                self.output_sizes = [self.num_heads * head_size * tp_size, self.num_kv_heads * head_size * tp_size,
                                     self.num_kv_heads * head_size * tp_size]
                super().__init__(input_size=hidden_size, output_size=sum(self.output_sizes), bias=bias,
                                 gather_output=False, skip_bias_add=skip_bias_add, params_dtype=params_dtype,
                                 quant_config=quant_config, prefix=prefix, return_bias=return_bias,
                                 disable_tp=disable_tp)

            def weight_loader_v2(self, param, loaded_weight, loaded_shard_id=None):
                if loaded_shard_id is None:
                    if type(param) in (RowvLLMParameter, BasevLLMParameter):
                        param.load_qkv_weight(loaded_weight=loaded_weight)
                        return
                    raise NotImplementedError("checkpoints fused on disk are not part of this substitute")
                assert loaded_shard_id in ["q", "k", "v"]
                offsets = {"q": 0, "k": self.num_heads * self.head_size,
                           "v": (self.num_heads + self.num_kv_heads) * self.head_size}
                sizes = {"q": self.num_heads * self.head_size, "k": self.num_kv_heads * self.head_size,
                         "v": self.num_kv_heads * self.head_size}
                param.load_qkv_weight(loaded_weight=loaded_weight, num_heads=self.num_kv_head_replicas,
                                      shard_id=loaded_shard_id, shard_offset=offsets[loaded_shard_id],
                                      shard_size=sizes[loaded_shard_id])

        class RowParallelLinear(LinearBase):
            def __init__(self, input_size, output_size, bias=True, input_is_parallel=True, skip_bias_add=False,
                         params_dtype=None, reduce_results=True, quant_config=None, prefix="", *, return_bias=True,
                         disable_tp=False):
                tp_size = 1 if disable_tp else fake.tp_size
                self.input_size_per_partition = divide(input_size, tp_size)
                self.output_size_per_partition = output_size
                self.output_partition_sizes = [output_size]
                super().__init__(input_size, output_size, bias, skip_bias_add, params_dtype, quant_config, prefix,
                                 return_bias=return_bias, disable_tp=disable_tp)
                self.quant_method.create_weights(
                    layer=self, input_size_per_partition=self.input_size_per_partition,
                    output_partition_sizes=self.output_partition_sizes, input_size=self.input_size,
                    output_size=self.output_size, params_dtype=self.params_dtype, weight_loader=self._loader())
                self._make_bias(output_size, bias)

            def weight_loader(self, param, loaded_weight):
                input_dim = getattr(param, "input_dim", None)
                if input_dim is not None:
                    size = param.data.shape[input_dim]
                    loaded_weight = loaded_weight.narrow(input_dim, self.tp_rank * size, size)
                assert param.data.shape == loaded_weight.shape
                param.data.copy_(loaded_weight)

            def weight_loader_v2(self, param, loaded_weight):
                param.load_row_parallel_weight(loaded_weight=loaded_weight)

            def forward(self, input_):
                # Only rank 0 adds the bias; the test sums the ranks' outputs (the all-reduce).
                bias = None if (self.tp_rank > 0 or self.skip_bias_add) else self.bias
                output = self.quant_method.apply(self, input_, bias)
                return output if not self.return_bias else (output, None)

        self._module("vllm.model_executor.layers.linear", WEIGHT_LOADER_V2_SUPPORTED=weight_loader_v2_supported,
                     LinearBase=LinearBase, LinearMethodBase=LinearMethodBase,
                     UnquantizedLinearMethod=UnquantizedLinearMethod, ColumnParallelLinear=ColumnParallelLinear,
                     MergedColumnParallelLinear=MergedColumnParallelLinear, QKVParallelLinear=QKVParallelLinear,
                     RowParallelLinear=RowParallelLinear)
