"""Quickstart: optimise a tiny Flux pipeline with velta_zil, run it, save it and load it back.

The pipeline is built locally from small configs with random weights, so nothing
is downloaded; with a real checkpoint the steps are the same.
"""
import sys
import tempfile
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline  # noqa: E402

from velta.config.klast_config import KlastConfig  # noqa: E402
from velta_zil import klast  # noqa: E402
from velta_zil.engine.velta_zil_model import VeltaZilModel  # noqa: E402

STEPS = 28


def count_backbone_calls(pipe):
    """Counts the transformer's real evaluations (below any cache helper)."""
    counter = {"calls": 0}
    forward = pipe.transformer.forward

    def counting_forward(*args, **kwargs):
        counter["calls"] += 1
        return forward(*args, **kwargs)

    pipe.transformer.forward = counting_forward
    return counter


def generate(model, pipe):
    start = time.perf_counter()
    kwargs = flux_call_kwargs(pipe, STEPS, height=64, width=64, max_sequence_length=32)
    image = model(**kwargs).images
    return image, time.perf_counter() - start


def main():
    config = KlastConfig()

    pipe = make_tiny_flux_pipeline(seed=0)
    pipe.set_progress_bar_config(disable=True)
    counter = count_backbone_calls(pipe)
    model = klast(pipe, config)
    assert isinstance(model, VeltaZilModel)
    image, seconds = generate(model, pipe)
    print(f"generated {tuple(image.shape)} in {seconds:.2f}s with {counter['calls']} backbone calls "
          f"over {STEPS} steps")

    with tempfile.TemporaryDirectory() as directory:
        model.save_pretrained(directory)
        loaded = VeltaZilModel.from_pretrained(directory)
        loaded.set_progress_bar_config(disable=True)
        again, _ = generate(loaded, loaded)
        print(f"saved to and loaded from {directory}: same output = {torch.allclose(image, again)}")
    model.destroy()


if __name__ == "__main__":
    main()
