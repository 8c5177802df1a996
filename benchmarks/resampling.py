"""Resampling benchmark: coarse_first and bottleneck against the full-size run
on one tiny Flux pipeline, alone and after the `auto` cacher.

One pipeline (random seeded weights; 8 double- and 16 single-stream blocks so
the transformer dominates the step), 28 steps at 256 x 256 pixels (a 16 x 16
token grid), one prompt, the same seed for every row. Each row runs on a
fresh deep copy of the pipeline:

* one counting run: a pre-hook on the transformer's input projection counts
  the image tokens of every real backbone run; the decoded image gives the
  output error against the full-size run;
* ``--seeds`` - 1 further runs with other seeds: the spread of the decoded
  images over the seeds, beside the full-size row's (once the resampled run
  draws other noise than the full-size one, its distance to the full-size
  image of the same seed says nothing of whether the seeds still differ);
* ``--repeats`` timed pairs (latent output, no hooks): a full-size run, then
  the row's run; the time column is the median of the pairs' ratios, since the
  machine is shared and runs timed side by side see about the same load.

Columns
  runs      backbone runs (computed steps)
  tokens    image tokens through the transformer, summed over the runs,
            relative to the full-size run
  time      wall time relative to the full-size run (median of paired ratios)
  relL2     relative L2 error of the decoded image against the full-size run
  PSNR      of the decoded image against the full-size image, in dB
  seeds     seed-to-seed spread: mean relative L2 distance between the decoded
            images of two different seeds, ||a - b|| / mean(||a||, ||b||),
            over every pair of seeds

Run from the repository root:  PYTHONPATH=src python benchmarks/resampling.py

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import copy
import math
import statistics
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # tiny_models, the torchvision workaround
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

import torch  # noqa: E402

from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

STEPS = 28
SIZE = 256
LAYERS = (8, 16)
SEED = 0

ROWS = [
    ("full size", {}),
    ("coarse_first", {"resampler": ("coarse_first", {})}),
    ("coarse_first, 3 stages", {"resampler": ("coarse_first", {"stages": 3})}),
    ("bottleneck", {"resampler": ("bottleneck", {})}),
    ("auto", {"cacher": ("auto", {})}),
    ("auto + coarse_first", {"cacher": ("auto", {}), "resampler": ("coarse_first", {})}),
    ("auto + bottleneck", {"cacher": ("auto", {}), "resampler": ("bottleneck", {})}),
]


def build_pipeline():
    from tiny_models import make_tiny_flux_pipeline

    return make_tiny_flux_pipeline(seed=SEED, text_encoders=False, num_layers=LAYERS[0], num_single_layers=LAYERS[1])


def call_kwargs(pipe, output_type: str, seed: int = SEED) -> dict:
    """The call's keywords; ``seed`` picks the generator only, so every seed
    runs the same prompt embeddings."""
    from tiny_models import flux_call_kwargs

    kwargs = flux_call_kwargs(pipe, steps=STEPS, height=SIZE, width=SIZE, seed=SEED, output_type=output_type)
    kwargs["generator"] = torch.Generator().manual_seed(seed)
    return kwargs


def prepare(base, groups: dict):
    """A deep copy of ``base`` with the row's algorithms applied; returns the
    callable to run it with (the model wrapper, or the pipeline itself)."""
    pipe = copy.deepcopy(base)
    if not groups:
        return pipe, pipe
    import velta_zil
    from velta.config.klast_config import KlastConfig

    cfg = KlastConfig()
    for group, (name, hp) in groups.items():
        cfg[group] = name
        for key, value in hp.items():
            cfg[f"{name}_{key}"] = value
    return pipe, velta_zil.klast(pipe, cfg)


def count_run(base, groups, seeds: int):
    """Token counts and image of the seed-``SEED`` run, and the images of
    ``seeds`` - 1 runs with other seeds."""
    pipe, run = prepare(base, groups)
    tokens: list[int] = []
    hook = pipe.transformer.x_embedder.register_forward_pre_hook(lambda mod, args: tokens.append(args[0].shape[1]))
    image = run(**call_kwargs(pipe, "pt")).images
    hook.remove()
    others = [run(**call_kwargs(pipe, "pt", SEED + k)).images for k in range(1, seeds)]
    return tokens, image, [image] + others


def seed_spread(images) -> float:
    """Mean relative L2 distance over every pair of the images."""
    dists = [
        ((a - b).norm() / ((a.norm() + b.norm()) / 2)).item()
        for i, a in enumerate(images)
        for b in images[i + 1:]
    ]
    return statistics.mean(dists)


def timed(run, pipe) -> float:
    kwargs = call_kwargs(pipe, "latent")
    start = time.perf_counter()
    run(**kwargs)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seeds", type=int, default=4, help="seeds per row for the seed-to-seed spread (at least 2)")
    args = parser.parse_args()
    if args.seeds < 2:
        parser.error("--seeds must be at least 2")
    warnings.simplefilter("ignore")
    define_missing_torchvision_schemas()
    torch.set_num_threads(1)
    torch.manual_seed(SEED)

    base = build_pipeline()
    base.set_progress_bar_config(disable=True)
    full_tokens, full_image, _ = count_run(base, {}, 1)
    full_total = sum(full_tokens)

    print(
        f"tiny Flux, {LAYERS[0]}+{LAYERS[1]} blocks, {STEPS} steps, {SIZE}x{SIZE} px, {args.repeats} timed pairs, "
        f"{args.seeds} seeds"
    )
    print(f"{'row':<24} {'runs':>5} {'tokens':>7} {'time':>6} {'relL2':>7} {'PSNR':>7} {'seeds':>6}")
    for label, groups in ROWS:
        tokens, image, seeded = count_run(base, groups, args.seeds)
        ratios = []
        for _ in range(args.repeats):
            ref_pipe = copy.deepcopy(base)
            pipe, run = prepare(base, groups)
            ratios.append(timed(run, pipe) / timed(ref_pipe, ref_pipe))
        err = (image - full_image).norm() / full_image.norm()
        mse = torch.mean((image - full_image) ** 2).item()
        psnr = "inf" if mse == 0 else f"{10 * math.log10(1.0 / mse):.1f}"
        print(
            f"{label:<24} {len(tokens):>5} {sum(tokens) / full_total:>7.3f} {statistics.median(ratios):>6.3f} "
            f"{err.item():>7.4f} {psnr:>7} {seed_spread(seeded):>6.3f}"
        )


if __name__ == "__main__":
    main()
