"""Recovery measurements, each pair run side by side in one process.

1. PiSSA initialisation: the LoRA adapter prepares PiSSA with PEFT's fast
   singular-value decomposition ("pissa_niter_4", four subspace iterations)
   instead of the full decomposition ("pissa"). On a stack of square Linear
   layers of width 512 and of width 1024, ``get_peft_model`` runs with each
   initialisation; printed are the median wall time of each, their ratio, and
   how much of each weight's energy the adapter's principal part captures
   (``||B A||_F / ||W||_F``; the full decomposition's is the best possible).
2. Hyper step count: wall time of one generation of the tiny Stable Diffusion
   pipeline at the step count `hyper` recommends (8) against 50 steps.

Absolute times are not stable on a shared machine: read the ratios.

    PYTHONPATH=src python benchmarks/recovery.py [--layers 4] [--rank 16] [--repeats 3] [--threads 1]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))


def stack(width: int, layers: int, seed: int = 0) -> torch.nn.Module:
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return torch.nn.Sequential(*[torch.nn.Linear(width, width) for _ in range(layers)])


def pissa_once(width: int, layers: int, rank: int, init: str):
    """Seconds for get_peft_model with ``init``, and the mean captured energy fraction."""
    from peft import LoraConfig, get_peft_model

    model = stack(width, layers)
    originals = [layer.weight.detach().clone() for layer in model]
    config = LoraConfig(r=rank, lora_alpha=rank, target_modules=[str(i) for i in range(layers)], init_lora_weights=init)
    start = time.perf_counter()
    peft_model = get_peft_model(model, config)
    seconds = time.perf_counter() - start
    fractions = []
    for index, original in enumerate(originals):
        layer = peft_model.base_model.model[index]
        principal = layer.lora_B["default"].weight @ layer.lora_A["default"].weight * layer.scaling["default"]
        fractions.append((principal.norm() / original.norm()).item())
    return seconds, statistics.mean(fractions)


def bench_pissa(layers: int, rank: int, repeats: int) -> None:
    print(f"PiSSA initialisation of {layers} square Linear layers, rank {rank} (median of {repeats})")
    print(f"{'width':>6} {'full SVD s':>11} {'fast SVD s':>11} {'fast/full':>10} {'energy full':>12} {'energy fast':>12}")
    for width in (512, 1024):
        full, fast = [], []
        for _ in range(repeats):  # alternate, so a busy machine disturbs both alike
            full.append(pissa_once(width, layers, rank, "pissa"))
            fast.append(pissa_once(width, layers, rank, "pissa_niter_4"))
        full_s = statistics.median(s for s, _ in full)
        fast_s = statistics.median(s for s, _ in fast)
        print(
            f"{width:>6} {full_s:>11.3f} {fast_s:>11.3f} {fast_s / full_s:>10.3f} "
            f"{full[0][1]:>12.4f} {fast[0][1]:>12.4f}"
        )


def bench_hyper_steps(repeats: int) -> None:
    from tiny_models import make_tiny_sd_pipeline, sd_call_kwargs

    pipe = make_tiny_sd_pipeline()
    times = {8: [], 50: []}
    for _ in range(repeats):
        for steps in times:
            kwargs = sd_call_kwargs(pipe, steps=steps)
            start = time.perf_counter()
            with torch.no_grad():
                pipe(**kwargs)
            times[steps].append(time.perf_counter() - start)
    few, many = statistics.median(times[8]), statistics.median(times[50])
    print(f"Tiny SD generation (median of {repeats})")
    print(f"{'steps':>6} {'seconds':>9} {'ratio':>7}")
    print(f"{8:>6} {few:>9.3f} {few / many:>7.3f}")
    print(f"{50:>6} {many:>9.3f} {1.0:>7.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--rank", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    bench_pissa(args.layers, args.rank, args.repeats)
    print()
    bench_hyper_steps(args.repeats)


if __name__ == "__main__":
    main()
