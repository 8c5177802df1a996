"""Per-call overhead of the cache helper against calling the backbone directly.

For each backbone the same denoising-like stream of calls (a new latent per
step, the pipeline's keyword arguments) runs three ways in one process:

- direct: the backbone's own ``forward``;
- computed: through ``DiffusersHelper`` with every step computed, so the
  backbone runs and its output is stored;
- served: through the helper with every step after the first served from the
  reuse cache, so the backbone does not run.

Every run goes as a pipeline's denoising loop goes: inside the pipeline's
call and its progress bar. Enabled, the helper takes that bar over and claims
the pipeline for the loop, as in a real pipeline call; outside a call of its
pipeline the helper would only pass calls on to the backbone. The bar's cost,
once per run, is in every way's time. The runs are timed in three settings:
a call without a callback, one with a step-end callback (the helper then
tells its own backbone calls from the callback's), and that call made 300
frames deep.

Blocks of the three alternate in rotating order; a way's time is the median
over its blocks, its ratio the median of the ratios within blocks, so a busy
machine disturbs the three alike. Printed: time per backbone call and each
way's ratio to the direct call; for the computed calls also the helper's share
of the call. Served runs still compute their first step, which dominates
their time on a real backbone.

    PYTHONPATH=src python benchmarks/helper_overhead.py [--steps 28] [--blocks 15] [--flux-blocks 40] [--threads 1]
        [--settings plain callback deep]

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from contextlib import nullcontext
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

# torchvision's CUDA build beside the CPU torch: diffusers and transformers import only with its schemas defined.
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()

from velta_zil.algorithms.global_utils.caching.helper.diffusers_helper import DiffusersHelper  # noqa: E402
from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache  # noqa: E402
from velta_zil.algorithms.global_utils.caching.schedule.skip_plan import CacheSchedule  # noqa: E402


class FixedSchedule(CacheSchedule):
    """Computes the first step, then every step (``serve=False``) or none."""

    def __init__(self, serve: bool):
        super().__init__()
        self.serve = serve

    def rescale(self, num_steps, **kwargs):
        self.schedule = [1] + [0 if self.serve else 1] * (num_steps - 1)


class StandInPipeline:
    """What the helper reads of a diffusers pipeline: the run's step count, and
    the progress bar opened around the denoising loop (a bar that draws nothing)
    in its call, which runs its step-end callback as diffusers' pipelines do."""

    def __init__(self, steps: int):
        self._num_timesteps = steps
        self.scheduler = None

    def progress_bar(self, iterable=None, total=None):
        return nullcontext()

    def __call__(self, backbone, latents, kwargs, callback_on_step_end=None):
        """One run: a backbone call per step inside the progress bar."""
        self._num_timesteps = len(latents)
        with self.progress_bar(total=len(latents)):
            for i, x in enumerate(latents):
                backbone(hidden_states=x, **kwargs)
                if callback_on_step_end is not None:
                    callback_on_step_end(self, i, None, {})


def step_end(pipeline, step, timestep, tensors):
    return tensors


# name: (the step-end callback, how many frames deep the pipeline is called)
SETTINGS = {"plain": (None, 0), "callback": (step_end, 0), "deep": (step_end, 300)}


class NearlyFree(torch.nn.Module):
    """A backbone whose call costs almost nothing: the overhead shows."""

    def forward(self, hidden_states, timestep=None, **kwargs):
        return (hidden_states,)


def flux_inputs(steps: int):
    """The tiny Flux transformer and the keyword arguments its pipeline passes."""
    from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline

    pipe = make_tiny_flux_pipeline(text_encoders=False)
    transformer = pipe.transformer
    captured = {}
    inner = transformer.forward

    def capture(*args, **kwargs):
        captured.setdefault("kwargs", kwargs)
        return inner(*args, **kwargs)

    transformer.forward = capture
    pipe(**flux_call_kwargs(pipe, steps=2, height=64, width=64))
    del transformer.forward
    return transformer, captured["kwargs"]


def run_stream(backbone, latents, kwargs, pipe, setting="plain", depth=None):
    """One pipeline call in ``setting``: a backbone call per step inside the
    pipeline's progress bar, as a pipeline's denoising loop makes them."""
    callback, deep = SETTINGS[setting]
    depth = deep if depth is None else depth
    if depth > 0:
        return run_stream(backbone, latents, kwargs, pipe, setting, depth - 1)
    pipe(backbone, latents, kwargs, callback_on_step_end=callback)


def make_ways(pipe, backbone):
    """The three ways by name: no helper (direct), or the helper computing every step or serving all but the first."""
    return {
        "direct": None,
        "computed": DiffusersHelper(FixedSchedule(serve=False), ReuseCache(), pipe, backbone),
        "served": DiffusersHelper(FixedSchedule(serve=True), ReuseCache(), pipe, backbone),
    }


def run_way(helper, backbone, latents, kwargs, pipe, runs, setting="plain"):
    """``runs`` runs in ``setting`` with ``helper`` on (None: the plain backbone); returns the seconds they took."""
    if helper is not None:
        helper.enable()
    try:
        start = time.perf_counter()
        for _ in range(runs):
            run_stream(backbone, latents, kwargs, pipe, setting)
        return time.perf_counter() - start
    finally:
        if helper is not None:
            helper.disable()


def measure(name, backbone, kwargs, shape, steps, blocks, runs_per_block, setting="plain"):
    torch.manual_seed(0)
    latents = [torch.randn(shape) for _ in range(steps)]
    pipe = StandInPipeline(steps)
    helpers = make_ways(pipe, backbone)
    ways = list(helpers)
    calls = steps * runs_per_block
    times = {way: [] for way in ways}

    def block(way):
        return run_way(helpers[way], backbone, latents, kwargs, pipe, runs_per_block, setting) / calls

    with torch.no_grad():
        for way in ways:  # warm-up
            block(way)
        for i in range(blocks):
            # Rotating the order keeps any drift from favouring one way.
            for way in ways[i % 3 :] + ways[: i % 3]:
                times[way].append(block(way))
    per_call = {way: statistics.median(t) for way, t in times.items()}
    # Ratios within a block: the three ways of a block ran under the same load.
    ratio = {way: statistics.median(t / d for t, d in zip(times[way], times["direct"])) for way in ways}
    print(f"\n{name}, {setting}  ({steps} steps per run, {blocks} blocks of {calls} calls each way)")
    print(f"  {'way':<10}{'per call':>14}{'ratio to direct':>18}")
    for way in ways:
        print(f"  {way:<10}{per_call[way] * 1e6:>11.2f} us{ratio[way]:>18.3f}")
    print(f"  helper overhead per computed call: {(per_call['computed'] - per_call['direct']) * 1e6:.2f} us "
          f"({ratio['computed'] - 1:+.2%} of the call)")
    return per_call, ratio


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=28)
    parser.add_argument("--blocks", type=int, default=15)
    parser.add_argument("--flux-blocks", type=int, default=40)
    parser.add_argument("--threads", type=int, default=1, help="torch threads (the tiny models gain nothing from more)")
    parser.add_argument("--settings", nargs="+", choices=list(SETTINGS), default=list(SETTINGS))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    transformer, kwargs = flux_inputs(args.steps)
    shape = tuple(kwargs.pop("hidden_states").shape)
    for setting in args.settings:
        free, _ = measure("nearly free backbone", NearlyFree(), {"timestep": torch.ones(1)}, (1, 16, 64), args.steps,
                          args.blocks, 40, setting)
        flux, _ = measure("tiny Flux transformer", transformer, kwargs, shape, args.steps, args.flux_blocks, 1, setting)
        # The helper's own cost barely depends on the backbone; on a real backbone it
        # drowns in the call's own noise, so it is also given from the free one.
        overhead = free["computed"] - free["direct"]
        print(f"\nhelper's own cost per computed call, {setting} (from the nearly free backbone): "
              f"{overhead * 1e6:.2f} us = {overhead / flux['direct']:.3%} of a tiny Flux transformer call")


if __name__ == "__main__":
    main()
