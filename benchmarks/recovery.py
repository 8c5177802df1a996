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
3. LoRA recovery step: one training step of `text_to_image_lora` on the tiny
   Stable Diffusion pipeline (loaded from disk), run through klast and its
   Lightning trainer, against a plain PEFT + diffusers training step written
   here: the same LoRA rank and targets, the same batch of 64-pixel images and
   captions, the same optimiser and gradient clipping. A step is measured from
   the start of one batch to the start of the next (batching, encoding, noise,
   prediction, loss, backward and optimiser step, and for ours Lightning's
   hooks, logging and progress bar); printed are the median process CPU time
   of a step (steadier than wall time on a shared machine), the median peak
   of the tensor bytes held during a step (torch profiler's memory timeline of
   one profiled step per run), and ours over plain. Target: within 1.15x.

Absolute times are not stable on a shared machine: read the ratios.

    PYTHONPATH=src python benchmarks/recovery.py [--layers 4] [--rank 16] [--repeats 3] [--threads 1]
        [--steps 10] [--lora-runs 12]

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import logging
import statistics
import sys
import time
import warnings
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # tiny_models, the torchvision workaround
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402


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


class StepMeter:
    """Process CPU time from the start of one step to the start of the next; and, for one step after the warm-up,
    the peak of the bytes torch's CPU allocator holds for tensors, from the profiler's memory timeline
    (a profiled step is not timed)."""

    def __init__(self, warmup):
        self.warmup = warmup
        self.times, self.peak = [], None
        self._index, self._start, self._profiler = 0, None, None

    def step_starts(self):
        now = time.process_time()
        if self._profiler is not None:
            self.peak = self._stop_profiler()
        elif self._start is not None and self._index > self.warmup:
            self.times.append(now - self._start)
        self._index += 1
        if self._index == self.warmup + 1:
            from torch.profiler import ProfilerActivity, profile

            self._profiler = profile(activities=[ProfilerActivity.CPU], profile_memory=True, record_shapes=True,
                                     with_stack=True)  # fmt: skip
            self._profiler.start()
        self._start = time.process_time()

    def _stop_profiler(self):
        import json
        import tempfile

        self._profiler.stop()
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "timeline.json"
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self._profiler.export_memory_timeline(str(path), device="cpu")
            _, sizes = json.loads(path.read_text())
        self._profiler = None
        return max(sum(row) for row in sizes)


LORA_RANK = 4
SD_TARGETS = ["to_k", "to_q", "to_v", "to_out.0"]  # the LoRA adapter's default targets for a UNet


def tiny_sd_from_disk(folder):
    from diffusers import StableDiffusionPipeline
    from tiny_models import make_tiny_sd_pipeline

    make_tiny_sd_pipeline().save_pretrained(folder)
    pipe = StableDiffusionPipeline.from_pretrained(folder, local_files_only=True)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def recovery_batches(steps, batch, seed=0):
    """(64-pixel image in [-1, 1], caption) pairs: ``steps`` batches of ``batch``."""
    generator = torch.Generator().manual_seed(seed)
    colours = torch.rand(steps * batch, 3, 1, 1, generator=generator) * 2 - 1
    words = ["a cat", "a dog", "red photo", "the painting"]
    return [(colours[i].expand(3, 64, 64).clone(), words[i % len(words)]) for i in range(steps * batch)]


def ours_lora_steps(folder, pairs, batch, learning_rate, meter):
    import pytorch_lightning as pl

    from velta.config.klast_config import KlastConfig
    from velta.data.velta_datamodule import VeltaDataModule
    from velta_zil import klast
    from velta_zil.algorithms.global_utils.recovery.finetuners import denoiser_trainer

    class Meter(pl.Callback):
        def on_train_batch_start(self, *args):
            meter.step_starts()

        def on_train_end(self, *args):
            meter.step_starts()

    def trainer(**kwargs):
        return pl.Trainer(**{**kwargs, "callbacks": kwargs["callbacks"] + [Meter()], "enable_model_summary": False})

    config = KlastConfig()
    config.cache_dir = Path(folder) / "cache"
    config.data = VeltaDataModule(pairs, None, None)
    name = "text_to_image_lora"
    config["recoverer"] = name
    for key, value in {"optimizer": "AdamW", "learning_rate": learning_rate, "training_batch_size": batch,
                       "num_epochs": 1, "weight_decay": 0.01, "lora_r": LORA_RANK}.items():  # fmt: skip
        config[f"{name}_{key}"] = value
    real = denoiser_trainer.pl
    denoiser_trainer.pl = type("Lightning", (), {"Trainer": staticmethod(trainer)})
    try:
        klast(tiny_sd_from_disk(Path(folder) / "ours"), config)
    finally:
        denoiser_trainer.pl = real


def plain_lora_steps(folder, pairs, batch, learning_rate, meter):
    """The step of diffusers' LoRA text-to-image training example, on the same batches."""
    from diffusers import DDPMScheduler
    from peft import LoraConfig, get_peft_model

    pipe = tiny_sd_from_disk(Path(folder) / "plain")
    for module in (pipe.unet, pipe.vae, pipe.text_encoder):
        module.requires_grad_(False)
    unet = get_peft_model(pipe.unet, LoraConfig(r=LORA_RANK, lora_alpha=LORA_RANK, target_modules=SD_TARGETS))
    unet.train()
    params = [p for p in unet.parameters() if p.requires_grad]
    optimizer = torch.optim.AdamW(params, lr=learning_rate, weight_decay=0.01)
    noise_scheduler = DDPMScheduler.from_config(pipe.scheduler.config)
    generator = torch.Generator().manual_seed(0)
    order = torch.randperm(len(pairs), generator=generator).tolist()
    for start in range(0, len(pairs), batch):
        meter.step_starts()
        chosen = [pairs[i] for i in order[start:start + batch]]
        pixels = torch.stack([image for image, _ in chosen])
        with torch.no_grad():
            latents = pipe.vae.encode(pixels).latent_dist.sample() * pipe.vae.config.scaling_factor
            embeddings = pipe.encode_prompt([c for _, c in chosen], "cpu", 1, False)[0]
        noise = torch.randn_like(latents)
        timesteps = torch.randint(0, noise_scheduler.config.num_train_timesteps, (len(chosen),)).long()
        noisy = noise_scheduler.add_noise(latents, noise, timesteps)
        prediction = unet(noisy, timesteps, encoder_hidden_states=embeddings).sample
        loss = torch.nn.functional.mse_loss(prediction.float(), noise.float())
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        optimizer.step()
        optimizer.zero_grad()
    meter.step_starts()


def bench_lora_step(steps: int, repeats: int, batch: int = 4, warmup: int = 2) -> None:
    import tempfile

    import pytorch_lightning  # noqa: F401  (sets its loggers to INFO when imported)

    for name in ("pytorch_lightning", "lightning_fabric"):
        logging.getLogger(name).setLevel(logging.WARNING)
    pairs = recovery_batches(steps, batch)
    meters = {"ours": [], "plain": []}
    with tempfile.TemporaryDirectory(prefix="lora_step_") as folder:
        sides = [("ours", ours_lora_steps), ("plain", plain_lora_steps)]
        for repeat in range(repeats):  # alternate, each side first in turn, so a busy machine disturbs both alike
            for side, run in sides if repeat % 2 == 0 else sides[::-1]:
                meter = StepMeter(warmup)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    run(folder, pairs, batch, 1e-3, meter)
                meters[side].append(meter)
    summary = {}
    for side, runs in meters.items():
        times = [t for meter in runs for t in meter.times]
        summary[side] = (statistics.median(times), statistics.median(m.peak for m in runs), len(times))
    ours, plain = summary["ours"], summary["plain"]
    print(f"LoRA recovery step, tiny SD, batch {batch} of 64-pixel images, rank {LORA_RANK} "
          f"(median of {ours[2]} timed steps and {repeats} profiled steps each)")  # fmt: skip
    print(f"{'':>24} {'CPU ms/step':>11} {'peak tensor MiB':>16}")
    for label, (seconds, peak, _) in (("text_to_image_lora", ours), ("plain PEFT + diffusers", plain)):
        print(f"{label:>24} {seconds * 1e3:>11.2f} {peak / 2**20:>16.2f}")
    print(f"{'ours / plain':>24} {ours[0] / plain[0]:>11.3f} {ours[1] / plain[1]:>16.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--rank", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--steps", type=int, default=10, help="training steps per LoRA recovery run")
    parser.add_argument("--lora-runs", type=int, default=12, help="alternated runs of each LoRA training loop")
    args = parser.parse_args()
    define_missing_torchvision_schemas()
    torch.set_num_threads(args.threads)
    bench_pissa(args.layers, args.rank, args.repeats)
    print()
    bench_hyper_steps(args.repeats)
    print()
    bench_lora_step(args.steps, args.lora_runs)


if __name__ == "__main__":
    main()
