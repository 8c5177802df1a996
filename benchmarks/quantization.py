"""Quantization: load-time cost of the int4 serving plug-in, its serving
latency against a dense bf16 linear, and the memory fp4 saves.

1. Conversion: one HQQ 4-bit layer (4096 x 4096 by default, made with the real
   HQQ library on the CPU) loaded through the plug-in's row-parallel path
   (unpack, repack to GPTQ words, hand to vLLM's loader) and converted by
   ``process_weights_after_loading``. Printed: the time of each and the peak
   extra bytes, split into torch tensors (tracked by a dispatch mode) and
   numpy buffers (``gptq_pack`` works in numpy; tracked by tracemalloc), each
   also as a multiple of the packed checkpoint bytes.
2. Serving: the plug-in's ``apply`` on torch's CPU int4 kernel against a dense
   bf16 ``F.linear`` on the HQQ layer's dequantized weight, for 1, 16 and 128
   tokens, run alternately; median times and median per-round ratio int4 / dense.
3. fp4 memory: parameter and buffer bytes of a small causal LM before and after
   ``fp4``. Runs only where FP-Quant runs (a CUDA GPU); otherwise it says so.

vLLM is replaced by the tests' substitute (tests/quantization/fake_vllm.py) and
the CUDA int4 kernels by torch's CPU ones (tests/quantization/cpu_int4_kernels.py).

    PYTHONPATH=src python benchmarks/quantization.py [--size 4096] [--repeats 5] [--threads 4]

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import importlib
import statistics
import sys
import time
import tracemalloc
import weakref
from pathlib import Path

import torch
import torch.nn.functional as F
from torch.utils._python_dispatch import TorchDispatchMode

TESTS = Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "quantization"))

# torchvision's CUDA build beside the CPU torch: diffusers and transformers import only with its schemas defined.
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()

PLUGIN = "velta_zil.algorithms.global_utils.quantization.vllm.nibble_serving"


class LiveTensorBytes(TorchDispatchMode):
    """Peak of the storage bytes that tensors made inside the mode hold at once."""

    def __init__(self):
        super().__init__()
        self.live = 0
        self.peak = 0
        self._seen = set()

    def _count(self, tensor):
        storage = tensor.untyped_storage()
        key = storage.data_ptr()
        if key in self._seen or storage.nbytes() == 0:
            return
        self._seen.add(key)
        size = storage.nbytes()
        self.live += size
        self.peak = max(self.peak, self.live)

        def release(key=key, size=size):
            self.live -= size
            self._seen.discard(key)

        weakref.finalize(tensor, release)

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        for t in out if isinstance(out, (tuple, list)) else [out]:
            if isinstance(t, torch.Tensor) and t.device.type == "cpu" and not t._is_view():
                self._count(t)
        return out


def measure(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    tracker = LiveTensorBytes()
    start = time.perf_counter()
    with tracker:
        fn()
    seconds = time.perf_counter() - start
    _, numpy_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return seconds, tracker.peak, numpy_peak


def paired_times(first, second, repeats):
    """Median times of two calls run alternately, and the median of their per-round ratio: a busy
    machine slows both alike."""
    first(), second()  # warm-up
    times_first, times_second, ratios = [], [], []
    for _ in range(repeats):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        end = time.perf_counter()
        times_first.append(middle - start)
        times_second.append(end - middle)
        ratios.append((middle - start) / (end - middle))
    return statistics.median(times_first), statistics.median(times_second), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    import velta_zil  # noqa: F401  (the framework stand-in and the package start-up)
    from cpu_int4_kernels import register_cpu_int4_kernels
    from fake_vllm import FakeVllm
    from hqq_checkpoints import hqq_checkpoint

    fake = FakeVllm()
    sys.modules.update(fake.modules)
    plugin = importlib.import_module(PLUGIN)
    kernels = register_cpu_int4_kernels()

    n = k = args.size
    print(f"HQQ 4-bit checkpoint {n} x {k}, group size 64 ...", flush=True)
    entries, dequantized = hqq_checkpoint(n, k, seed=0)
    packed_bytes = entries["W_q"].numel()
    layer = fake["vllm.model_executor.layers.linear"].RowParallelLinear(
        k, n, bias=False, params_dtype=torch.bfloat16, quant_config=plugin.HqqVeltaConfig(), prefix="bench")

    def load():
        for name, tensor in entries.items():
            param = getattr(layer, name)
            param.weight_loader(param, tensor)

    rows = [("load (unpack, GPTQ repack, shard)", *measure(load)),
            ("process_weights_after_loading", *measure(lambda: layer.quant_method.process_weights_after_loading(layer)))]
    print(f"\nConversion of one layer; packed checkpoint bytes W_q = {packed_bytes / 2**20:.1f} MiB")
    print(f"{'step':36} {'time s':>8} {'torch peak MiB':>15} {'x W_q':>6} {'numpy peak MiB':>15} {'x W_q':>6}")
    for name, seconds, torch_peak, numpy_peak in rows:
        print(f"{name:36} {seconds:8.2f} {torch_peak / 2**20:15.1f} {torch_peak / packed_bytes:6.2f} "
              f"{numpy_peak / 2**20:15.1f} {numpy_peak / packed_bytes:6.2f}")

    dense_weight = dequantized.to(torch.bfloat16)
    print(f"\nServing, {args.threads} threads, medians of {args.repeats} alternating rounds")
    print(f"{'tokens':>6} {'int4 ms':>9} {'dense bf16 ms':>14} {'int4/dense':>11} {'max rel err':>12}")
    for tokens in (1, 16, 128):
        x = torch.randn(tokens, k, dtype=torch.bfloat16)
        int4, dense, ratio = paired_times(lambda: layer.quant_method.apply(layer, x),
                                          lambda: F.linear(x, dense_weight), args.repeats)
        err = (layer.quant_method.apply(layer, x).float() - F.linear(x.float(), dequantized)).abs().max()
        rel = (err / F.linear(x.float(), dequantized).abs().max()).item()
        print(f"{tokens:6} {int4 * 1e3:9.2f} {dense * 1e3:14.2f} {ratio:11.2f} {rel:12.4f}")
    kernels._destroy()

    print("\nfp4 memory")
    try:
        import fp_quant  # noqa: F401
    except ImportError:
        print("skipped: FP-Quant is not installed (extra 'fp4'); its layers need a CUDA GPU")
        return
    if not torch.cuda.is_available():
        print("skipped: FP-Quant's layers run only on a CUDA GPU")
        return
    from transformers import LlamaConfig, LlamaForCausalLM
    from velta.config.klast_config import KlastConfig

    model = LlamaForCausalLM(LlamaConfig(num_hidden_layers=4, hidden_size=1024, intermediate_size=4096,
                                         num_attention_heads=8, num_key_value_heads=8)).to("cuda", torch.bfloat16)

    def model_bytes(m):
        return sum(t.numel() * t.element_size() for t in [*m.parameters(), *m.buffers()])

    before = model_bytes(model)
    cfg = KlastConfig()
    cfg["quantizer"] = "fp4"
    velta_zil.klast(model, cfg)
    after = model_bytes(model)
    print(f"before {before / 2**20:.1f} MiB, after {after / 2**20:.1f} MiB, ratio {after / before:.2f}")


if __name__ == "__main__":
    main()
