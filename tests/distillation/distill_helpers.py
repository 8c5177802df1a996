"""Helpers of the distillation tests: caption data, recorded teacher traces on
tiny pipelines, and configuration views for the finetuners."""

import tiny_models

CAPTIONS = {"train": ["a cat", "a dog", "red photo"], "val": ["a burger"], "test": ["the painting"]}
# Three denoising steps at 32x32 pixels, latents out: one denoiser call per step.
SD_KWARGS = {"num_inference_steps": 3, "height": 32, "width": 32, "output_type": "latent"}
FLUX_KWARGS = {"num_inference_steps": 3, "height": 32, "width": 32, "output_type": "latent", "max_sequence_length": 16}


def caption_module(captions=None):
    from velta.data.velta_datamodule import VeltaDataModule

    captions = captions or CAPTIONS
    return VeltaDataModule(list(captions["train"]), list(captions["val"]), list(captions["test"]))


FAMILIES = {
    "sd": (tiny_models.make_tiny_sd_pipeline, SD_KWARGS),
    "flux": (tiny_models.make_tiny_flux_pipeline, FLUX_KWARGS),
}


class DenoiserRuns:
    """Counts real runs of a pipeline's denoiser by a forward hook on its input
    layer: it fires for every computed call, whoever calls ``forward``, and never
    for a call served from recorded rows."""

    def __init__(self, pipeline):
        denoiser = getattr(pipeline, "unet", None) or pipeline.transformer
        layer = denoiser.conv_in if hasattr(denoiser, "conv_in") else denoiser.x_embedder
        self.count = 0
        layer.register_forward_hook(self._seen)

    def _seen(self, *_):
        self.count += 1


def record(pipeline, path, teacher_kwargs, seed=42, captions=None):
    from velta_zil.data.teacher_trace_data import DiffusionDistillationDataModule

    return DiffusionDistillationDataModule(pipeline, caption_module(captions), path, seed, teacher_kwargs)


def make_view(data, cache_dir, hyperparameters, *, lora_r=None, prefix="x_"):
    """The finetuner's configuration view over a real ``KlastConfig``, with the
    hyperparameters written under the prefix as the recovery driver would have
    them."""
    from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper

    config = KlastConfig()
    config.data = data
    config.cache_dir = cache_dir
    for name, value in hyperparameters.items():
        config._hyperparameters[prefix + name] = value
    if lora_r is not None:
        config._hyperparameters[prefix + "lora_r"] = lora_r
    return KlastConfigPrefixWrapper(config, prefix)


def train_norms_and_biases(denoiser):
    """What the in-place recovery adapters do: freeze all, then train norms and biases."""
    for name, parameter in denoiser.named_parameters():
        parameter.requires_grad_("norm" in name or name.endswith("bias"))
