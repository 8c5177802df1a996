"""A step-end callback that ramps a LoRA's strength hands the backbone another
number in its attention keywords every step: the cachers serve those steps as
they serve the run without the ramp. No adapter is loaded, so the scale changes
only the call's arguments and the ramped run must match the unramped one bit
for bit, in images and in work."""

import warnings

import pytest
import torch

import tiny_models

SD_CACHERS = ["periodic", "auto", "adaptive"]


def _klast(pipe, cacher):
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    config = KlastConfig()
    config["cacher"] = cacher
    if cacher == "adaptive":
        config["adaptive_threshold"] = 0.2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse's
        return klast(pipe, config)


class Runs:
    """Counts the runs of one module of the backbone (served calls and served blocks skip it)."""

    def __init__(self, module):
        self.count = 0
        module.register_forward_pre_hook(lambda *_: setattr(self, "count", self.count + 1))

    def take(self):
        count, self.count = self.count, 0
        return count


def ramp(attribute):
    def callback(pipe, step_index, timestep, callback_kwargs):
        setattr(pipe, attribute, {"scale": (step_index + 1) / pipe.num_timesteps})
        return callback_kwargs

    return callback


def ramped_and_unramped(pipe, cacher, runs, call, attribute):
    """(ramped images, unramped images, ramped work, unramped work, plain work), all from a scale of 0 on."""
    start = attribute.lstrip("_")
    pipe(**call(**{start: {"scale": 0.0}}))
    plain_work = runs.take()
    model = _klast(pipe, cacher)
    runs.take()
    ramped = model(**call(**{start: {"scale": 0.0}}, callback_on_step_end=ramp(attribute))).images
    work = runs.take()
    unramped = model(**call(**{start: {"scale": 0.0}})).images
    return ramped, unramped, work, runs.take(), plain_work


@pytest.mark.parametrize("steps", [10, 110])
@pytest.mark.parametrize("cacher", SD_CACHERS)
def test_sd_lora_ramp_is_served_as_without_it(cacher, steps):
    # With a text encoder: SD's prompt encoding scales the encoder's LoRA layers by the call's scale.
    pipe = tiny_models.make_tiny_sd_pipeline()

    def call(**extra):
        return tiny_models.sd_call_kwargs(pipe, steps, 32, 32, output_type="latent", **extra)

    runs = Runs(pipe.unet.conv_in)
    ramped, unramped, work, unramped_work, plain_work = ramped_and_unramped(
        pipe, cacher, runs, call, "_cross_attention_kwargs")
    assert work == unramped_work < plain_work
    assert torch.equal(ramped, unramped)


@pytest.mark.parametrize("cacher", SD_CACHERS + ["block_reuse"])
def test_flux_lora_ramp_is_served_as_without_it(cacher):
    pipe = tiny_models.make_tiny_flux_pipeline(text_encoders=False)

    def call(**extra):
        return tiny_models.flux_call_kwargs(pipe, 10, output_type="latent", **extra)

    # The first block's norm runs only where the block computes: block_reuse serves blocks, not the transformer.
    runs = Runs(pipe.transformer.transformer_blocks[0].norm1)
    ramped, unramped, work, unramped_work, plain_work = ramped_and_unramped(
        pipe, cacher, runs, call, "_joint_attention_kwargs")
    assert work == unramped_work < plain_work
    assert torch.equal(ramped, unramped)
