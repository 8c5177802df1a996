"""A recording adapter for the scripted denoising loop of ``tiny_models``.

The loop's latent is (batch, tokens, channels); at scale factor s the adapter
works with ``int(8 * s)`` tokens and resizes along the token axis. Every
operation the resampler calls is appended to ``ops``.
"""

import torch

from velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base import PipelineHelper

FULL_TOKENS = 8


def tokens(scale_factor):
    return int(FULL_TOKENS * scale_factor)


class RecordingAdapter(PipelineHelper):
    def __init__(self, pipe, sampling_mode="linear", valid_sampling_modes=None):
        super().__init__(pipe, sampling_mode, valid_sampling_modes or ["linear", "nearest"])
        self.ops = []
        self.scheduler_args = []

    def reset(self, *args, **kwargs):
        self.ops.append(("reset", args, dict(kwargs)))
        super().reset(*args, **kwargs)

    def generate_first_latent(self, scale_factor, generator, kwargs):
        self.ops.append(("generate_first_latent", scale_factor))
        channels = kwargs["hidden_states"].shape[-1]
        self.latent = torch.randn(1, tokens(scale_factor), channels, generator=torch.Generator().manual_seed(1))

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        self.ops.append(("overwrite_kwargs", step, scale_factor))
        if step == 0:
            kwargs["hidden_states"] = self.latent
        kwargs["timestep"] = self.timesteps[step].expand(kwargs["hidden_states"].shape[0]) / 1000
        return kwargs

    def scale(self, latent, scale_factor, scale_factor_next):
        self.ops.append(("scale", scale_factor, scale_factor_next))
        resized = torch.nn.functional.interpolate(
            latent.transpose(1, 2), size=tokens(scale_factor_next), mode=self.sampling_mode
        )
        return resized.transpose(1, 2).contiguous()

    def change_scheduler_timesteps(self, scale_factor):
        self.ops.append(("change_scheduler_timesteps", scale_factor))
        self.scheduler.set_timesteps(self.num_steps)

    def generate_noise(self, latent, scale_factor):
        self.ops.append(("generate_noise", scale_factor))
        return super().generate_noise(latent, scale_factor)

    def pad_scheduler_args(self, scale_factor, args):
        self.ops.append(("pad_scheduler_args", scale_factor))
        self.scheduler_args.append(tuple(args))
        return args

    def names(self):
        return [op[0] for op in self.ops]
