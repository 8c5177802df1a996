"""Caching benchmark: every velta_zil cacher and diffusers' own caches on one tiny Flux pipeline.

One pipeline (random seeded weights, more and wider-latent work than the test
fixture so the denoiser dominates), 28 steps, the same seed for every row. Each
row runs on a fresh deep copy of that pipeline:

* one counting run (forward hooks count what really ran; its final latents and
  decoded image give the output error against the uncached run);
* ``--repeats`` timed pairs without hooks: an uncached run of the base
  pipeline, then the row's run; the row's time ratio is the median of the
  pairs' ratios (the machine is shared: runs timed side by side see about the
  same load). Rows more than 5% off their ideal get up to ``--retries`` more
  rounds before they are reported.

Columns
  evals     full-depth backbone evaluations (runs of the last transformer block)
  work      share of the skipped unit really computed, weighted by each module's
            measured time: the transformer call for the step cachers ("bb"),
            the block stack for block-level caches ("blk"), attention for the
            attention caches ("att")
  time      wall time relative to the uncached run (median of paired ratios)
  ideal     (1 - S) + S * work, S being the unit's share of the uncached run's
            wall time (measured once, with timing hooks); what the row would
            take if skipping cost nothing
  d_ideal   time / ideal - 1 (target: at most +5%)
  relL2     relative L2 error of the final latents against the uncached run
  PSNR      of the decoded image against the uncached image, in dB

diffusers' FirstBlockCache, TaylorSeer (lite mode: the whole block stack is
predicted) and MagCache are tuned to the evaluation count of ``auto`` at each
speed factor (its most accurate mode), so the comparison is at equal backbone
evaluations; PyramidAttentionBroadcast and FasterCache only skip attention, so
every step is a full evaluation and they get one row at a usual setting.

Run from the repository root:  PYTHONPATH=src python benchmarks/caching.py

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import copy
import io
import math
import statistics
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # tiny_models
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

import torch  # noqa: E402

# torchvision's CUDA build beside the CPU torch: diffusers and transformers import only with its schemas defined.
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()

STEPS = 28
SIZE = 128  # pixels: 8x8 packed latent tokens
LAYERS = (8, 16)  # double-stream, single-stream blocks
SEED = 0
MAX_SEQUENCE_LENGTH = 32

AUTO_SPEEDS = (0.5, 0.3)
AUTO_MODES = ("default", "taylor", "ab", "midpoint")
EVAL_MATCHED = ("FirstBlockCache", "TaylorSeer", "MagCache")


# ---------------------------------------------------------------------------
# pipeline and measurement
# ---------------------------------------------------------------------------


def build_pipeline():
    from tiny_models import make_tiny_flux_pipeline

    return make_tiny_flux_pipeline(seed=SEED, num_layers=LAYERS[0], num_single_layers=LAYERS[1])


def call_kwargs(pipe, capture: dict | None = None) -> dict:
    from tiny_models import flux_call_kwargs

    extra = {}
    if capture is not None:

        def keep_final_latents(pipeline, step, timestep, callback_kwargs):
            if step == STEPS - 1:
                capture["latents"] = callback_kwargs["latents"].clone()
            return callback_kwargs

        extra["callback_on_step_end"] = keep_final_latents
    return flux_call_kwargs(
        pipe, steps=STEPS, height=SIZE, width=SIZE, seed=SEED, max_sequence_length=MAX_SEQUENCE_LENGTH, **extra
    )


def blocks_of(pipe) -> list:
    t = pipe.transformer
    return list(t.transformer_blocks) + list(t.single_transformer_blocks)


def block_inner(block):
    """A module each block runs first and only when it really computes (a served block never reaches it)."""
    return block.norm1 if hasattr(block, "norm1") else block.norm


def attentions_of(pipe) -> list:
    return [b.attn for b in blocks_of(pipe)]


class Counters:
    """Counts real computations: transformer forwards, per block, per attention module."""

    def __init__(self, pipe):
        self.backbone = 0
        blocks, attentions = blocks_of(pipe), attentions_of(pipe)
        self.blocks = [0] * len(blocks)
        self.attention = [0] * len(attentions)
        self.handles = [pipe.transformer.x_embedder.register_forward_pre_hook(self._count_backbone)]
        for i, block in enumerate(blocks):
            self.handles.append(block_inner(block).register_forward_pre_hook(self._counter(self.blocks, i)))
        for i, attn in enumerate(attentions):
            # to_q runs only when the attention is really computed
            self.handles.append(attn.to_q.register_forward_pre_hook(self._counter(self.attention, i)))

    def _count_backbone(self, module, args):
        self.backbone += 1

    @staticmethod
    def _counter(table, i):
        def count(module, args):
            table[i] += 1

        return count

    def remove(self):
        for h in self.handles:
            h.remove()


@dataclass
class Profile:
    """Time shares of the uncached run and per-module mean times (weights for the work share)."""

    total: float
    backbone: float
    block_times: list
    attention_times: list

    @property
    def s_backbone(self):
        return self.backbone / self.total

    @property
    def s_blocks(self):
        return sum(self.block_times) / self.total

    @property
    def s_attention(self):
        return sum(self.attention_times) / self.total


def profile_uncached(pipe) -> Profile:
    """One uncached run with timing hooks on the transformer, every block and every attention module."""
    spans: dict = {}

    def timer(key):
        def pre(module, args, kwargs):
            spans.setdefault(key, [0.0, None])[1] = time.perf_counter()

        def post(module, args, kwargs, output):
            entry = spans[key]
            entry[0] += time.perf_counter() - entry[1]

        return pre, post

    modules = [("backbone", pipe.transformer)]
    modules += [(("block", i), b) for i, b in enumerate(blocks_of(pipe))]
    modules += [(("attention", i), a) for i, a in enumerate(attentions_of(pipe))]
    handles = []
    for key, module in modules:
        pre, post = timer(key)
        handles.append(module.register_forward_pre_hook(pre, with_kwargs=True))
        handles.append(module.register_forward_hook(post, with_kwargs=True))
    start = time.perf_counter()
    pipe(**call_kwargs(pipe))
    total = time.perf_counter() - start
    for h in handles:
        h.remove()
    n_blocks = len(blocks_of(pipe))
    return Profile(
        total=total,
        backbone=spans["backbone"][0],
        block_times=[spans[("block", i)][0] for i in range(n_blocks)],
        attention_times=[spans[("attention", i)][0] for i in range(n_blocks)],
    )


def weighted_share(counts: list, times: list, calls: int) -> float:
    """Time-weighted share of the modules' work that really ran (each module runs ``calls`` times uncached)."""
    return sum(c / calls * t for c, t in zip(counts, times)) / sum(times)


def output_error(latents, image, reference) -> tuple[float, float]:
    rel_l2 = ((latents - reference["latents"]).norm() / reference["latents"].norm()).item()
    mse = torch.mean((image.clamp(0, 1) - reference["image"].clamp(0, 1)) ** 2).item()
    psnr = math.inf if mse == 0 else 10 * math.log10(1.0 / mse)
    return rel_l2, psnr


# ---------------------------------------------------------------------------
# cachers
# ---------------------------------------------------------------------------


@dataclass
class Row:
    label: str
    setting: str
    unit: str  # "bb", "blk", "att" or "" (no cache)
    apply: Callable  # pipe -> callable running the pipeline
    group: str = ""
    missing: str = ""
    result: dict = field(default_factory=dict)
    pipe: object = None
    runner: object = None


def velta_apply(name: str, hyperparameters: dict) -> Callable:
    def apply(pipe):
        import velta_zil
        from velta.config.klast_config import KlastConfig

        config = KlastConfig()
        config["cacher"] = name
        for key, value in hyperparameters.items():
            config[f"{name}_{key}"] = value
        with warnings.catch_warnings():
            # taylor, taylor_auto and block_reuse are deprecated and say so
            warnings.simplefilter("ignore", DeprecationWarning)
            return velta_zil.klast(pipe, config)

    return apply


def diffusers_apply(make_config: Callable) -> Callable:
    def apply(pipe):
        pipe.transformer.enable_cache(make_config(pipe))
        return pipe

    return apply


def default_setting(name: str) -> str:
    """The algorithm's declared defaults, as the row's setting."""
    from velta.algorithms.base.registry import AlgorithmRegistry

    algorithm = AlgorithmRegistry._registry[name]
    return ", ".join(
        f"{h.name} {h.default_value}" for h in algorithm.get_hyperparameters() if h.name != "custom_model"
    )


def velta_rows(registered: set) -> list[Row]:
    rows = []

    def add(name, hyperparameters, unit, setting=None):
        if name not in registered:
            rows.append(Row(name, setting or "", unit, None, "velta_zil", f"cacher '{name}' is not built"))
            return
        rows.append(Row(name, setting or default_setting(name), unit, velta_apply(name, hyperparameters), "velta_zil"))

    for speed in AUTO_SPEEDS:
        for mode in AUTO_MODES:
            add("auto", {"speed_factor": speed, "cache_mode": mode}, "bb", f"speed {speed}, {mode}")
    for name in ("periodic", "adaptive", "taylor", "taylor_auto"):
        add(name, {}, "bb")
    add("block_reuse", {}, "blk")
    return rows


def diffusers_config(name: str):
    import diffusers

    return getattr(diffusers, name, None)


def first_block(threshold):
    return lambda pipe: diffusers_config("FirstBlockCacheConfig")(threshold=threshold)


def taylor_seer(interval, before):
    return lambda pipe: diffusers_config("TaylorSeerCacheConfig")(
        cache_interval=interval,
        disable_cache_before_step=before,
        use_lite_mode=True,
        taylor_factors_dtype=torch.float32,
    )


def mag_cache(threshold, ratios):
    return lambda pipe: diffusers_config("MagCacheConfig")(
        threshold=threshold, max_skip_steps=STEPS, num_inference_steps=STEPS, mag_ratios=list(ratios)
    )


def pab():
    return lambda pipe: diffusers_config("PyramidAttentionBroadcastConfig")(
        spatial_attention_block_skip_range=2,
        spatial_attention_timestep_skip_range=(100, 800),
        current_timestep_callback=lambda: pipe.current_timestep,
    )


def faster_cache():
    return lambda pipe: diffusers_config("FasterCacheConfig")(
        spatial_attention_block_skip_range=2,
        spatial_attention_timestep_skip_range=(-1, 681),
        attention_weight_callback=lambda _: 0.5,
        is_guidance_distilled=True,  # Flux folds guidance into the model: no unconditional batch
        current_timestep_callback=lambda: pipe.current_timestep,
    )


# ---------------------------------------------------------------------------
# runs
# ---------------------------------------------------------------------------


class Bench:
    def __init__(self, repeats: int):
        self.repeats = repeats
        self.base = build_pipeline()
        self.reference: dict = {}
        self.profile: Profile | None = None
        self.base_time = math.inf  # fastest uncached run seen, for the header
        self.base_pipe = None

    def fresh(self):
        return copy.deepcopy(self.base)

    def counted_run(self, runner, pipe) -> dict:
        counters = Counters(pipe)
        capture: dict = {}
        try:
            image = runner(**call_kwargs(pipe, capture)).images
        finally:
            counters.remove()
        return {
            "evals": counters.blocks[-1],
            "backbone": counters.backbone,
            "blocks": counters.blocks,
            "attention": counters.attention,
            "latents": capture["latents"],
            "image": image,
        }

    def timed(self, row: Row):
        """Times the row in pairs: an uncached run, then the row's run. Both runs of a pair see about the
        same machine load, so the median of the pairs' ratios is steadier than separate best times."""
        r = row.result
        pairs = r.setdefault("pairs", [])
        for _ in range(self.repeats):
            base = self._time_once(self.base_pipe, self.base_pipe)
            pairs.append(self._time_once(row.runner, row.pipe) / base)
            self.base_time = min(self.base_time, base)
        r["timed_runs"] = len(pairs)

    @staticmethod
    def _time_once(runner, pipe) -> float:
        kwargs = call_kwargs(pipe)
        start = time.perf_counter()
        runner(**kwargs)
        return time.perf_counter() - start

    def prepare(self):
        self.base_pipe = self.fresh()
        self.base_pipe(**call_kwargs(self.base_pipe))  # first calls pay one-off kernel and allocator set-up
        self.profile = profile_uncached(self.fresh())
        counted = self.counted_run(self.base_pipe, self.base_pipe)
        self.reference = {"latents": counted["latents"], "image": counted["image"]}

    def probe(self, apply) -> dict:
        """A counting run only: evaluations and error, no timing."""
        pipe = self.fresh()
        runner = apply(pipe)
        result = self.counted_run(runner, pipe)
        result["rel_l2"], result["psnr"] = output_error(result["latents"], result["image"], self.reference)
        return result

    def run_row(self, row: Row):
        if row.missing:
            return
        row.pipe = self.fresh()
        row.runner = row.apply(row.pipe)
        result = self.counted_run(row.runner, row.pipe)
        result["rel_l2"], result["psnr"] = output_error(result["latents"], result["image"], self.reference)
        row.result = result
        self.timed(row)

    def finish(self, row: Row):
        r, p = row.result, self.profile
        if not r:
            return
        if row.unit == "bb":
            work, share = r["backbone"] / STEPS, p.s_backbone
        elif row.unit == "blk":
            work, share = weighted_share(r["blocks"], p.block_times, STEPS), p.s_blocks
        elif row.unit == "att":
            work, share = weighted_share(r["attention"], p.attention_times, STEPS), p.s_attention
        else:
            work, share = 1.0, 1.0
        r["work"] = work
        r["ratio"] = statistics.median(r["pairs"])
        r["ideal"] = (1 - share) + share * work
        r["d_ideal"] = r["ratio"] / r["ideal"] - 1


# ---------------------------------------------------------------------------
# matching diffusers' caches to a number of evaluations
# ---------------------------------------------------------------------------


def taylor_seer_evals(interval, before):
    """Full evaluations TaylorSeer makes in STEPS steps (its compute rule)."""
    return sum(1 for s in range(STEPS) if s < before or (s - before - 1) % interval == 0)


def search_threshold(bench: Bench, make_apply, target: int, low: float, high: float, probes: int):
    """Bisect (in log space) a threshold whose evaluation count is ``target``; evaluations fall as it grows.
    Returns (threshold, probe result) of the exact match, else of the nearest count seen."""
    best = None
    for _ in range(probes):
        mid = math.sqrt(low * high)
        result = bench.probe(make_apply(mid))
        gap = abs(result["evals"] - target)
        if best is None or gap < best[0] or (gap == best[0] and result["rel_l2"] < best[2]["rel_l2"]):
            best = (gap, mid, result)
        if result["evals"] == target:
            break
        if result["evals"] > target:
            low = mid
        else:
            high = mid
    return best[1], best[2]


def calibrate_mag_ratios(bench: Bench):
    """MagCache's own calibration run; it prints the ratios, which are read back from its output."""
    config_cls = diffusers_config("MagCacheConfig")
    pipe = bench.fresh()
    pipe.transformer.enable_cache(config_cls(calibrate=True, num_inference_steps=STEPS))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        pipe(**call_kwargs(pipe))
    lines = out.getvalue().splitlines()
    for i, line in enumerate(lines):
        if "Calibration Complete" in line:
            return ast.literal_eval(lines[i + 1].strip())
    raise RuntimeError("MagCache calibration printed no ratios")


def matched_rows(bench: Bench, targets: dict) -> list[Row]:
    """Rows of the eval-matched diffusers caches, one per auto speed factor."""
    rows = []
    ratios = calibrate_mag_ratios(bench) if diffusers_config("MagCacheConfig") else None
    for speed, target in targets.items():
        tag = f"~auto {speed}: {target} evals"
        # FirstBlockCache
        if diffusers_config("FirstBlockCacheConfig"):
            threshold, _ = search_threshold(bench, lambda t: diffusers_apply(first_block(t)), target, 1e-4, 4.0, 12)
            rows.append(Row("FirstBlockCache", f"threshold {threshold:.4g} ({tag})", "blk",
                            diffusers_apply(first_block(threshold)), "diffusers"))
        else:
            rows.append(Row("FirstBlockCache", tag, "blk", None, "diffusers", "not in this diffusers"))
        # TaylorSeer: its schedule is fixed, so candidates with exactly `target` evaluations are computed
        if diffusers_config("TaylorSeerCacheConfig"):
            candidates = [
                (abs(taylor_seer_evals(i, b) - target), abs(b - 3), i, b) for i in range(1, 15) for b in range(1, 8)
            ]
            candidates.sort()
            exact = [c for c in candidates if c[0] == 0]
            best = None
            for _, _, interval, before in (exact or candidates)[:3]:
                result = bench.probe(diffusers_apply(taylor_seer(interval, before)))
                if best is None or result["rel_l2"] < best[2]["rel_l2"]:
                    best = (interval, before, result)
            interval, before, _ = best
            rows.append(Row("TaylorSeer", f"lite, interval {interval}, before {before} ({tag})", "blk",
                            diffusers_apply(taylor_seer(interval, before)), "diffusers"))
        else:
            rows.append(Row("TaylorSeer", tag, "blk", None, "diffusers", "not in this diffusers"))
        # MagCache
        if ratios is not None:
            threshold, _ = search_threshold(
                bench, lambda t: diffusers_apply(mag_cache(t, ratios)), target, 1e-4, 50.0, 12
            )
            rows.append(Row("MagCache", f"threshold {threshold:.4g}, no skip cap ({tag})", "blk",
                            diffusers_apply(mag_cache(threshold, ratios)), "diffusers"))
        else:
            rows.append(Row("MagCache", tag, "blk", None, "diffusers", "not in this diffusers"))
    return rows


def attention_rows() -> list[Row]:
    rows = []
    for label, name, make, setting in [
        ("PyramidAttnBroadcast", "PyramidAttentionBroadcastConfig", pab, "skip 2, t in (100, 800)"),
        ("FasterCache", "FasterCacheConfig", faster_cache, "skip 2, t in (-1, 681), weight 0.5"),
    ]:
        missing = "" if diffusers_config(name) else "not in this diffusers"
        rows.append(Row(label, setting, "att", diffusers_apply(make()) if not missing else None, "diffusers", missing))
    return rows


# ---------------------------------------------------------------------------
# report
# ---------------------------------------------------------------------------


def fmt_row(row: Row) -> str:
    r = row.result
    name = f"{row.label:<20} {row.setting:<56}"
    if not r:
        return f"{name} missing: {row.missing or 'failed'}"
    if not row.unit:
        return f"{name} {r['evals']:>5} {'':>9} {1.0:>6.3f} {1.0:>6.3f} {'':>8} {0.0:>8.2e} {'inf':>6}"
    work = f"{r['work'] * 100:5.1f}% {row.unit}"
    psnr = "inf" if math.isinf(r["psnr"]) else f"{r['psnr']:.1f}"
    return (
        f"{name} {r['evals']:>5} {work:>9} {r['ratio']:>6.3f} {r['ideal']:>6.3f} "
        f"{r['d_ideal'] * 100:>+7.1f}% {r['rel_l2']:>8.2e} {psnr:>6}"
    )


def report(bench: Bench, rows: list[Row], elapsed: float):
    p = bench.profile
    print()
    print(
        f"Tiny Flux, {LAYERS[0]}+{LAYERS[1]} blocks, {SIZE}x{SIZE} px, {STEPS} steps, seed {SEED}, "
        f"threads {torch.get_num_threads()}; uncached {bench.base_time:.3f} s "
        f"(transformer {p.s_backbone:.1%}, blocks {p.s_blocks:.1%}, attention {p.s_attention:.1%} of wall time)"
    )
    header = (
        f"{'cacher':<20} {'setting':<56} {'evals':>5} {'work':>9} {'time':>6} {'ideal':>6} {'d_ideal':>8} "
        f"{'relL2':>8} {'PSNR':>6}"
    )
    print(header)
    print("-" * len(header))
    group = None
    for row in rows:
        if row.group != group and group is not None:
            print()
        group = row.group
        print(fmt_row(row))
    print()

    measured = [r for r in rows if r.result and r.unit]
    over = [r for r in measured if r.result["d_ideal"] > 0.05]
    if over:
        print("Wall time more than 5% above ideal:")
        for r in over:
            print(f"  {r.label} ({r.setting}): {r.result['ratio']:.3f} vs ideal {r.result['ideal']:.3f} "
                  f"({r.result['d_ideal']:+.1%}, median of {r.result['timed_runs']} pairs)")
    else:
        print("Every cacher's wall time is within 5% of its ideal.")

    for speed in AUTO_SPEEDS:
        autos = [r for r in rows if r.label == "auto" and r.setting.startswith(f"speed {speed},") and r.result]
        if not autos:
            print(f"auto {speed}: not measured")
            continue
        best_auto = min(autos, key=lambda r: r.result["rel_l2"])
        n = best_auto.result["evals"]
        peers = [r for r in rows if r.label in EVAL_MATCHED and f"~auto {speed}:" in r.setting and r.result]
        equal = [r for r in peers if r.result["evals"] == n]
        print(f"auto {speed}, best mode {best_auto.setting.split(', ')[1]}: {n} evals, "
              f"relL2 {best_auto.result['rel_l2']:.3e}, PSNR {best_auto.result['psnr']:.1f} dB")
        for r in peers:
            mark = "" if r.result["evals"] == n else f"  (not equal: {r.result['evals']} evals)"
            print(f"    {r.label:<16} {r.result['evals']:>3} evals, relL2 {r.result['rel_l2']:.3e}, "
                  f"PSNR {r.result['psnr']:.1f} dB{mark}")
        if equal:
            best_peer = min(equal, key=lambda r: r.result["rel_l2"])
            a, b = best_auto.result["rel_l2"], best_peer.result["rel_l2"]
            verdict = "no worse than" if a <= b else f"WORSE ({a / b:.2f}x the error of)"
            print(f"  -> auto is {verdict} the best diffusers cache at {n} evals ({best_peer.label}, relL2 {b:.3e})")
        else:
            print(f"  -> no diffusers cache reached exactly {n} evals")
    print(f"\nbenchmark took {elapsed:.0f} s")


def run_guarded(bench: Bench, row: Row):
    """A cacher that fails (one being rebuilt, say) becomes a row saying so, not the end of the benchmark."""
    try:
        bench.run_row(row)
    except Exception as err:  # noqa: BLE001 - reported in the table
        row.result = {}
        row.missing = f"failed: {type(err).__name__}: {err}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="timed pairs (uncached, cached) per row")
    parser.add_argument("--retries", type=int, default=2, help="extra timing rounds for rows more than 5%% off their ideal")
    # One intra-op thread: on tensors this small a second thread only adds
    # synchronisation, which makes the timings slower and noisier.
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads")
    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    started = time.perf_counter()

    import velta_zil  # noqa: F401  (registers the cachers that are built)
    from velta.algorithms.base.registry import AlgorithmRegistry

    registered = set(AlgorithmRegistry._registry)
    bench = Bench(args.repeats)
    bench.prepare()

    none = Row("no cache", "", "", lambda pipe: pipe, "base")
    none.result = {"evals": STEPS}
    rows = velta_rows(registered)
    missing = [r.label + (f" ({r.setting})" if r.label == "auto" else "") for r in rows if r.missing]
    if missing:
        print("Not built, left out: " + ", ".join(dict.fromkeys(missing)))
    for row in rows:
        run_guarded(bench, row)

    targets = {}
    for speed in AUTO_SPEEDS:
        autos = [r for r in rows if r.label == "auto" and r.setting.startswith(f"speed {speed},") and r.result]
        if autos:
            targets[speed] = min(autos, key=lambda r: r.result["rel_l2"]).result["evals"]
    peer_rows = matched_rows(bench, targets) + attention_rows()
    gone = [r.label for r in peer_rows if r.missing]
    if gone:
        print("Not available in this diffusers: " + ", ".join(dict.fromkeys(gone)))
    for row in peer_rows:
        run_guarded(bench, row)

    measured = [r for r in rows + peer_rows if r.result]
    for row in measured:
        bench.finish(row)
    # The machine is shared: rows more than 5% off their ideal either way get
    # more timed runs (with as many uncached runs) before they are reported.
    for _ in range(args.retries):
        slow = [r for r in measured if abs(r.result["d_ideal"]) > 0.05]
        if not slow:
            break
        for row in slow:
            bench.timed(row)
        for row in measured:
            bench.finish(row)
    report(bench, [none] + rows + peer_rows, time.perf_counter() - started)


if __name__ == "__main__":
    main()
