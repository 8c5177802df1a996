"""Quickstart: cache a tiny Flux pipeline's denoising steps with velta_zil.

The pipeline is built locally from small configs with random weights, so nothing
is downloaded; with a real checkpoint the steps are the same. It runs once as it
is and once klasted with the `auto` cacher, then saves the cached model and
loads it back with the cacher re-applied, and prints how far the loaded model's
image is from the cached model's: "same image" where it is within float rounding.
"""
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
# With the test or upscale extra installed, torchvision's CUDA build sits beside
# the CPU torch and diffusers cannot import until its operator schemas exist.
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()
from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline  # noqa: E402

from velta.config.klast_config import KlastConfig  # noqa: E402
from velta_zil import klast  # noqa: E402
from velta_zil.engine.velta_zil_model import VeltaZilModel  # noqa: E402

STEPS = 28
# The loaded model's weights lie elsewhere in memory than the original's, and on
# some CPUs MKL's matrix products then round differently in the last bits (about
# 1e-6; MKL_CBWR=AUTO,STRICT makes them bit for bit). A fault is far above this.
SAME_IMAGE_BOUND = 1e-4


def count_backbone_calls(pipe):
    """Counts the transformer's real evaluations: a hook on its first layer sees
    only the calls that run, whatever wraps its forward."""
    counter = {"calls": 0}

    def hook(module, args):
        counter["calls"] += 1

    pipe.transformer.x_embedder.register_forward_pre_hook(hook)
    return counter


def relative_difference(image, reference):
    return ((image - reference).norm() / reference.norm()).item()


def generate(model, pipe):
    kwargs = flux_call_kwargs(pipe, STEPS, height=64, width=64, max_sequence_length=32)
    start = time.perf_counter()
    image = model(**kwargs).images
    return image, time.perf_counter() - start


def main():
    pipe = make_tiny_flux_pipeline(seed=0)
    pipe.set_progress_bar_config(disable=True)
    counter = count_backbone_calls(pipe)
    generate(pipe, pipe)  # warm-up
    counter["calls"] = 0
    reference, plain_seconds = generate(pipe, pipe)
    plain_calls = counter["calls"]

    config = KlastConfig()
    config["cacher"] = "auto"
    config["auto_speed_factor"] = 0.5
    model = klast(pipe, config)
    counter["calls"] = 0
    image, cached_seconds = generate(model, pipe)
    error = relative_difference(image, reference)
    print(f"without cache: {plain_calls} backbone calls in {plain_seconds:.2f}s")
    print(f"with auto:     {counter['calls']} backbone calls in {cached_seconds:.2f}s "
          f"({plain_calls - counter['calls']} saved), relative image error {error:.3f}")

    with tempfile.TemporaryDirectory() as directory:
        model.save_pretrained(directory)
        loaded = VeltaZilModel.from_pretrained(directory)
        loaded.set_progress_bar_config(disable=True)
        again, _ = generate(loaded, loaded)
        difference = relative_difference(again, image)
        verdict = "same image" if difference <= SAME_IMAGE_BOUND else "a different image"
        print(f"saved and loaded again with the cacher re-applied: relative image difference {difference:.1e} "
              f"(bound {SAME_IMAGE_BOUND:.0e}): {verdict}")
        loaded.destroy()
    model.destroy()


if __name__ == "__main__":
    main()
