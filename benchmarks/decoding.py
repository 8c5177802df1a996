"""Decoding benchmark: zipar's parallel image decoding against the model's own.

A tiny Janus model (random seeded weights, one language-model layer) with the
published 24 x 24 grid of image tokens generates one image greedily with
classifier-free guidance, through the model's own ``generate(...,
generation_mode="image")`` (one language-model pass per token, raster order)
and through the zipar generator at ``window_size`` 1, 4, 8, 16 and 24, on the
CPU with one torch thread. Each row's time is the median of ``--repeats`` runs
timed in pairs with the model's own (the machine is shared: runs timed side by
side see about the same load).

Columns
  passes    language-model forward passes (a forward hook counts them)
  fewer     the model's own passes / the row's passes
  time      median wall time of one generation, in seconds
  speed-up  median over the pairs of the model's own time / the row's time
  same      share of image tokens equal to the model's own (raster) decoding

Run from the repository root:  PYTHONPATH=src python benchmarks/decoding.py

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # tiny_models, the torchvision workaround
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

import torch  # noqa: E402

from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

GRID = 24
WINDOWS = (1, 4, 8, 16, 24)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    define_missing_torchvision_schemas()
    torch.set_num_threads(1)
    from tiny_models import JANUS_BOI, JANUS_BOS, make_tiny_janus

    from velta_zil.algorithms.zipar.utils import JanusZipARGenerator

    model = make_tiny_janus(GRID)
    prompt = dict(input_ids=torch.tensor([[JANUS_BOS, 5, 6, 7, 8, 9, JANUS_BOI]]),
                  attention_mask=torch.ones(1, 7, dtype=torch.long), generation_mode="image",
                  guidance_scale=5.0, do_sample=False)
    helper = JanusZipARGenerator(model, window_size=GRID)
    helper.enable()
    own = helper.model_generate  # the model's own generate, as enable found it

    # A pre-forward hook counts the passes; it costs the same on both sides.
    passes = []
    model.model.language_model.register_forward_pre_hook(lambda *a: passes.append(1))

    def count(fn):
        passes.clear()
        result = fn()
        return result, len(passes)

    with torch.no_grad():
        own_tokens, own_passes = count(lambda: own(**prompt))
        own_times, rows = [], []
        for window in WINDOWS:
            helper.window_size = window
            tokens, row_passes = count(lambda: model.generate(**prompt))
            row_times, ratios = [], []
            for _ in range(args.repeats):
                _, t_own = timed(lambda: own(**prompt))
                _, t_row = timed(lambda: model.generate(**prompt))
                own_times.append(t_own)
                row_times.append(t_row)
                ratios.append(t_own / t_row)
            same = (tokens == own_tokens).float().mean().item()
            rows.append((window, row_passes, own_passes / row_passes, statistics.median(row_times),
                         statistics.median(ratios), same))

    print(f"\nTiny Janus, {GRID}x{GRID} image tokens, greedy, guidance 5, one torch thread, "
          f"median of {args.repeats} paired runs")
    own_time = statistics.median(own_times)
    header = ["decoding", "passes", "fewer", "time", "speed-up", "same"]
    table = [["model's own", str(own_passes), "1.00x", f"{own_time:.3f}s", "1.00x", "100%"]]
    for window, row_passes, fewer, row_time, ratio, same in rows:
        table.append([f"zipar window {window}", str(row_passes), f"{fewer:.2f}x", f"{row_time:.3f}s",
                      f"{ratio:.2f}x", f"{same:.0%}"])
    widths = [max(len(h), *(len(r[i]) for r in table)) for i, h in enumerate(header)]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for row in table:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))


if __name__ == "__main__":
    main()
