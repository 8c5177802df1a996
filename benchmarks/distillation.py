"""Distillation benchmark: training memory against recorded calls, latent access
cost, and the recording forward's overhead, in one run and one table.

Rows
  peak autograd memory, N calls   one distillation epoch (a real Lightning Trainer,
                                  every call trained) on traces of a tiny Stable
                                  Diffusion teacher recording N denoiser calls per
                                  caption; the peak of the bytes saved for backward
                                  that are alive at once (tracked with autograd's
                                  saved-tensor hooks). Target: flat in N, because
                                  each call is back-propagated before the next.
  extractor / replacer            ns per call of the compiled function against the
                                  same logic in pure Python behind functools.partial
                                  (typed-parameter checks included), positional and
                                  keyword paths. Target: ratio <= 1.
  recording forward               extra wall time per denoiser call of a teacher run
                                  with the recorder enabled, against a plain run
                                  (median of paired runs).

Run from the repository root:  PYTHONPATH=src python benchmarks/distillation.py

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import logging
import statistics
import sys
import tempfile
import time
import timeit
import warnings
from functools import partial
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # tiny_models
sys.path.insert(0, str(ROOT / "tests" / "distillation"))  # distill_helpers
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

import torch  # noqa: E402

# torchvision's CUDA build beside the CPU torch: diffusers and transformers import only with its schemas defined.
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()

import tiny_models  # noqa: E402

STEP_KWARGS = {"height": 64, "width": 64, "output_type": "latent", "guidance_scale": 1.0}


# ---------------------------------------------------------------- memory


class SavedBytes:
    """Bytes of tensors saved for backward that are alive, and their peak."""

    def __init__(self):
        self.live = 0
        self.peak = 0

    def pack(self, tensor):
        return _Held(self, tensor)

    @staticmethod
    def unpack(held):
        return held.tensor


class _Held:
    def __init__(self, meter, tensor):
        self.meter, self.tensor = meter, tensor
        # The view's own bytes: a saved row of the recorded batch shares the
        # batch's storage, which the loader holds whether or not autograd does.
        self.size = tensor.numel() * tensor.element_size()
        meter.live += self.size
        meter.peak = max(meter.peak, meter.live)

    def __del__(self):
        self.meter.live -= self.size


def epoch_peak(n_calls: int) -> tuple[int, float]:
    from distill_helpers import caption_module, make_view, train_norms_and_biases
    from velta_zil.algorithms.global_utils.recovery.finetuners.student_trainer import TextToImageDistiller
    from velta_zil.data.teacher_trace_data import DiffusionDistillationDataModule

    captions = {"train": ["a cat", "a dog", "red photo", "the painting"], "val": ["a burger"], "test": []}
    with tempfile.TemporaryDirectory() as tmp:
        teacher = tiny_models.make_tiny_sd_pipeline(seed=0)
        data = DiffusionDistillationDataModule(teacher, caption_module(captions), Path(tmp) / "traces", 1,
                                               dict(STEP_KWARGS, num_inference_steps=n_calls))
        student = tiny_models.make_tiny_sd_pipeline(seed=1)
        train_norms_and_biases(student.unet)
        values = {h.name: h.default_value for h in TextToImageDistiller.get_hyperparameters()}
        values.update(num_epochs=1, lr_decay=1.0)
        view = make_view(data, Path(tmp) / "cache", values)
        meter = SavedBytes()
        start = time.perf_counter()
        with torch.autograd.graph.saved_tensors_hooks(meter.pack, meter.unpack):
            TextToImageDistiller.finetune(student, view, 0, "bench")
        return meter.peak, time.perf_counter() - start


# ---------------------------------------------------------------- latent access


def _py_extract(arg_idx, args, kwargs, arg_name=None):
    arg_idx = int(arg_idx)
    if type(args) is not tuple or type(kwargs) is not dict or not (arg_name is None or type(arg_name) is str):
        raise TypeError("bad argument")
    if arg_name is not None and arg_name in kwargs:
        candidate = kwargs[arg_name]
    elif len(args) > arg_idx:
        candidate = args[arg_idx]
    else:
        raise ValueError("mismatch")
    if not isinstance(candidate, torch.Tensor):
        raise ValueError("Expected a tensor")
    return candidate


def _py_replace(arg_idx, latent, args, kwargs, arg_name=None):
    arg_idx = int(arg_idx)
    if type(args) is not tuple or type(kwargs) is not dict or not (arg_name is None or type(arg_name) is str):
        raise TypeError("bad argument")
    if arg_name is not None and arg_name in kwargs:
        kwargs[arg_name] = latent
        return args, kwargs
    if len(args) > arg_idx:
        return args[:arg_idx] + (latent,) + args[arg_idx + 1 :], kwargs
    raise ValueError("mismatch")


def per_call_ns(fn, *args, number=200_000) -> float:
    timer = timeit.Timer(lambda: fn(*args))
    return min(timer.repeat(5, number)) / number * 1e9


def latent_access_rows() -> list[tuple[str, float, float]]:
    from velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.latent_arg_access import (
        get_latent_extractor_fn,
        get_latent_replacement_fn,
    )

    pipe = tiny_models.make_tiny_sd_pipeline()
    extract, replace = get_latent_extractor_fn(pipe), get_latent_replacement_fn(pipe)
    py_extract, py_replace = partial(_py_extract, 0, arg_name="sample"), partial(_py_replace, 0, arg_name="sample")
    latent, t, emb = torch.zeros(1), torch.tensor(1), torch.zeros(1)
    positional = ((latent, t), {"encoder_hidden_states": emb})
    keyword = ((), {"sample": latent, "timestep": t, "encoder_hidden_states": emb})
    rows = []
    for label, (args, kwargs) in (("positional", positional), ("keyword", keyword)):
        rows.append((f"extractor, {label}", per_call_ns(extract, args, kwargs), per_call_ns(py_extract, args, kwargs)))
        rows.append((f"replacer, {label}", per_call_ns(replace, latent, args, kwargs),
                     per_call_ns(py_replace, latent, args, kwargs)))
    return rows


# ---------------------------------------------------------------- recording overhead


class _Echo(torch.nn.Module):
    """The cheapest denoiser: isolates the recorder's own cost per call."""

    def forward(self, sample, timestep=None, encoder_hidden_states=None, return_dict=False):
        return (sample,)


def recorder_cost_us(number: int = 20_000) -> tuple[float, float]:
    from types import SimpleNamespace

    from velta_zil.data.teacher_trace_data import InternalStateCollectionHelper

    echo = _Echo()
    helper = InternalStateCollectionHelper(SimpleNamespace(unet=echo))
    x, t = torch.zeros(1), torch.tensor(1)

    def calls():
        for _ in range(number):
            echo(x, t, encoder_hidden_states=x)

    plain = min(timeit.repeat(calls, number=1, repeat=5)) / number * 1e6
    helper.enable()
    recorded = []
    for _ in range(5):
        helper.new_sample()
        recorded.append(timeit.timeit(calls, number=1) / number * 1e6)
    helper.disable()
    return plain, min(recorded) - plain


def recording_overhead(steps: int = 20, pairs: int = 9) -> tuple[float, float]:
    """Median over paired teacher runs (plain, recorded, alternating order) of the extra time per call."""
    from velta_zil.data.teacher_trace_data import InternalStateCollectionHelper

    pipe = tiny_models.make_tiny_sd_pipeline()
    helper = InternalStateCollectionHelper(pipe)
    call = dict(STEP_KWARGS, num_inference_steps=steps)

    def run(recording):
        if recording:
            helper.enable()
            helper.new_sample()
        start = time.perf_counter()
        with torch.no_grad():
            pipe("a cat", generator=torch.Generator().manual_seed(0), **call)
        elapsed = time.perf_counter() - start
        if recording:
            helper.disable()
        return elapsed

    run(False)
    plain, extra = [], []
    for i in range(pairs):
        order = (False, True) if i % 2 == 0 else (True, False)
        times = dict(zip(order, (run(order[0]), run(order[1]))))
        plain.append(times[False])
        extra.append(times[True] - times[False])
    return statistics.median(plain) / steps * 1e6, statistics.median(extra) / steps * 1e6


def main() -> None:
    warnings.filterwarnings("ignore")
    logging.disable(logging.WARNING)
    for name in ("pytorch_lightning", "lightning_fabric", "lightning"):
        logging.getLogger(name).setLevel(logging.ERROR)
    torch.set_num_threads(1)

    rows = []
    peaks = {}
    for n in (10, 40):
        peak, seconds = epoch_peak(n)
        peaks[n] = peak
        rows.append((f"peak autograd memory, {n} calls", f"{peak / 1024:.1f} KiB", f"epoch {seconds:.2f} s", ""))
    rows.append(("  40 calls / 10 calls", f"{peaks[40] / peaks[10]:.3f}", "", "target <= 1.10"))
    for label, ours, py in latent_access_rows():
        rows.append((label, f"{ours:.0f} ns", f"partial {py:.0f} ns", f"ratio {ours / py:.2f}"))
    plain_us, extra_us = recording_overhead()
    rows.append(("recording forward, tiny SD teacher", f"{extra_us:+.1f} us/call", f"plain {plain_us:.0f} us/call",
                 f"{extra_us / plain_us * 100:+.1f}%"))
    echo_us, cost_us = recorder_cost_us()
    rows.append(("recording forward, no-op denoiser", f"{cost_us:+.2f} us/call", f"plain {echo_us:.2f} us/call", ""))

    widths = [max(len(str(r[i])) for r in rows) for i in range(4)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(("measure", "ours", "reference", "ratio / target"), widths))
          + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
