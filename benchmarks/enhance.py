"""Enhancement benchmark: prompt length, upscaling and refining on tiny models.

Three tables, every time the median of ``--repeats`` runs on the CPU with one
torch thread (the machine is shared; medians of runs timed side by side see
about the same load):

1. T5 text encoder of a tiny Flux pipeline, short prompts: the pipeline's own
   T5 prompt encoding at the length ``prompt_trim`` passes (64 tokens doubled
   until the longest prompt fits, at most the default) against the pipeline's
   full default length (512).
2. ``realesrgan_upscale``: time per image of the Real-ESRGAN x4 upsampler (the
   network of the published weights' shape, random weights) at 64x48 and
   256x256, in half precision (the algorithm's default, ``fp32`` false) and in
   full precision.
3. ``img2img_denoise``: time of the generation and of the refining pass on a
   tiny Flux pipeline loaded from disk (28 steps, 128x128), at the default
   strength 0.02 and at 0.3; the refining pass is timed on its own (its share
   of a wrapped call).

Run from the repository root:  PYTHONPATH=src python benchmarks/enhance.py

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # tiny_models, the torchvision workaround
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

import torch  # noqa: E402

from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

SHORT_PROMPTS = ["a red cat", "a photo of a dog on a burger", "a painting"]
MIN_TOKENS = 64
STEPS = 28
SIZE = 128


def median_time(fn, repeats: int) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))


# ---------------------------------------------------------------------------
# 1. T5 at the trimmed length
# ---------------------------------------------------------------------------


def trimmed_length(tokenizer, prompts, cap: int) -> int:
    longest = max(len(tokenizer.encode(p)) for p in prompts)
    length = MIN_TOKENS
    while longest > length:
        length *= 2
    return min(length, cap)


def bench_t5(repeats: int) -> None:
    import inspect

    from tiny_models import make_tiny_flux_pipeline

    pipe = make_tiny_flux_pipeline()
    cap = inspect.signature(type(pipe).__call__).parameters["max_sequence_length"].default
    rows = []
    for batch in (1, len(SHORT_PROMPTS)):
        prompts = SHORT_PROMPTS[:batch]
        trimmed = trimmed_length(pipe.tokenizer_2, prompts, cap)
        times = {}
        for length in (trimmed, cap):
            with torch.no_grad():
                times[length] = median_time(
                    lambda: pipe._get_t5_prompt_embeds(prompt=prompts, max_sequence_length=length), repeats
                )
        rows.append([str(batch), str(trimmed), f"{times[trimmed] * 1e3:.2f}", str(cap), f"{times[cap] * 1e3:.2f}",
                     f"{times[cap] / times[trimmed]:.1f}x"])
    table("T5 encoder of a tiny Flux pipeline, short prompts (median ms)",
          ["prompts", "trimmed", "ms", "default", "ms", "speed-up"], rows)


# ---------------------------------------------------------------------------
# 2. upscaling
# ---------------------------------------------------------------------------


def build_upsampler(half: bool, folder: Path):
    from velta_zil.algorithms.upscale import RealESRGAN

    packages = RealESRGAN().import_algorithm_packages()
    net_cls, upsampler_cls = packages["RRDBNet"], packages["RealESRGANer"]
    weights = folder / "RealESRGAN_x4plus.pth"
    if not weights.exists():
        torch.manual_seed(0)
        net = net_cls(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
        torch.save({"params_ema": net.state_dict()}, weights)
    net = net_cls(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    return upsampler_cls(scale=4, model_path=str(weights), model=net, tile=0, tile_pad=10, pre_pad=0, half=half,
                         gpu_id=0)


def bench_upscale(repeats: int, folder: Path) -> None:
    import numpy as np

    rows = []
    rng = np.random.default_rng(0)
    for half in (True, False):
        upsampler = build_upsampler(half, folder)
        for width, height in ((64, 48), (256, 256)):
            image = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
            seconds = median_time(lambda: upsampler.enhance(image), repeats)
            out = upsampler.enhance(image)[0]
            rows.append([f"{width}x{height}", f"{out.shape[1]}x{out.shape[0]}", "fp16" if half else "fp32",
                         f"{seconds:.2f}"])
    table("Real-ESRGAN x4 upsampler, time per image (median s)", ["input", "output", "precision", "s"], rows)


# ---------------------------------------------------------------------------
# 3. refining
# ---------------------------------------------------------------------------


def bench_refine(repeats: int, folder: Path) -> None:
    import velta_zil
    from diffusers import DiffusionPipeline
    from velta.config.klast_config import KlastConfig

    import tiny_models

    checkpoint = folder / "flux"
    tiny_models.make_tiny_flux_pipeline().save_pretrained(checkpoint)
    rows = []
    for strength in (0.02, 0.3):
        pipe = DiffusionPipeline.from_pretrained(checkpoint, local_files_only=True)
        pipe.set_progress_bar_config(disable=True)
        config = KlastConfig()
        config["enhancer"] = "img2img_denoise"
        config["img2img_denoise_strength"] = strength
        model = velta_zil.klast(pipe, config)
        helper = pipe.denoise_helper

        def kwargs():
            return tiny_models.flux_call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="pil", max_sequence_length=64)

        generation = median_time(lambda: helper.original_pipe_call(**kwargs()), repeats)
        image = helper.original_pipe_call(**kwargs()).images[0]
        call = kwargs()  # height and width stay: without them Flux's refiner resizes to its default 1024
        refining = median_time(lambda: helper.refiner(image=image, strength=strength, **call), repeats)
        wrapped = median_time(lambda: model(**kwargs()), repeats)
        rows.append([f"{strength}", f"{generation:.3f}", f"{refining:.3f}", f"{refining / generation:.2f}",
                     f"{wrapped:.3f}"])
    table(f"img2img_denoise on a tiny Flux pipeline, {STEPS} steps, {SIZE}x{SIZE} (median s)",
          ["strength", "generation", "refining", "ratio", "wrapped call"], rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(1)
    warnings.simplefilter("ignore")
    define_missing_torchvision_schemas()
    folder = Path(tempfile.mkdtemp(prefix="enhance_bench_"))
    try:
        bench_t5(args.repeats)
        bench_upscale(args.repeats, folder)
        bench_refine(args.repeats, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
