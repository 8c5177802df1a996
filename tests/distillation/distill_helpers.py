"""Helpers of the distillation tests: caption data, recorded teacher traces on
tiny pipelines, and configuration views for the finetuners."""

import torch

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


class ScriptedDenoiser(torch.nn.Module):
    """forward(sample, timestep, return_dict=True): returns 2 * sample, as an output object or a tuple."""

    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(2.0))

    def forward(self, sample, timestep=None, return_dict=True):
        from diffusers.models.unets.unet_2d_condition import UNet2DConditionOutput

        out = sample * self.scale
        return UNet2DConditionOutput(sample=out) if return_dict else (out,)


class ScriptedPipeline:
    """Calls its ``unet`` ``steps`` times (3) per run with the keyword style it is given."""

    def __init__(self, call_style, with_bar_config=True):
        self.unet = ScriptedDenoiser()
        self.call_style = call_style
        self.bar_calls = []
        if with_bar_config:
            self._progress_bar_config = {"leave": False}
        self.fail_at = None
        self.steps = 3

    @property
    def components(self):
        return {"unet": self.unet}

    def to(self, device):
        self.unet.to(device)
        return self

    def set_progress_bar_config(self, **kwargs):
        self.bar_calls.append(kwargs)

    def __call__(self, caption, generator=None, **kwargs):
        latent = torch.randn(1, 2, generator=generator)
        for step in range(self.steps):
            if self.fail_at == step:
                raise RuntimeError("denoiser exploded")
            if self.call_style == "dict":
                out = self.unet(latent, step, return_dict=True).sample
            elif self.call_style == "tuple":
                out = self.unet(latent, step, return_dict=False)[0]
            elif self.call_style == "keyword_tuple":
                out = self.unet(sample=latent, timestep=step, return_dict=False)[0]
            else:  # "keyword": no return_dict, the denoiser's default output object
                out = self.unet(sample=latent, timestep=step)
                out = out.sample
            latent = out - latent
        return latent
