"""Helpers for the Flux block cacher tests: schedule factories, direct
transformer calls and a log of which blocks really ran at which step."""
import functools

import torch

from tiny_models import within_pipeline_call


def interval_factory(cache_interval=2, start_step=2):
    """The periodic schedule factory the cacher binds, with its mutable keywords."""
    from velta_zil.algorithms.global_utils.caching.utils import create_interval_plan

    return functools.partial(create_interval_plan, cache_interval=cache_interval, start_step=start_step)


def expected_computed(cache_interval, start_step, n):
    """Steps at which the periodic schedule runs the blocks."""
    steps = {i for i in range(n) if i < start_step or (i - start_step) % cache_interval == 0}
    if n > 6:
        steps.add(n - 1)
    return sorted(steps)


class TransformerDriver:
    """Calls ``pipe.transformer`` directly, as one denoising step of a pipeline call would (within its claim), with
    ``pipe.scheduler.timesteps`` set to ``timesteps`` entries (the helper's step count)."""

    def __init__(self, pipe):
        self.pipe = pipe
        g = torch.Generator().manual_seed(0)
        cfg = pipe.transformer.config
        # 32x32 pixels: 2x2 packed latent tokens of 64 channels, 8 text tokens.
        self.inputs = dict(
            hidden_states=torch.randn(1, 4, cfg.in_channels, generator=g),
            encoder_hidden_states=torch.randn(1, 8, cfg.joint_attention_dim, generator=g),
            pooled_projections=torch.randn(1, cfg.pooled_projection_dim, generator=g),
            timestep=torch.tensor([0.5]),
            guidance=torch.tensor([3.5]),
            img_ids=torch.zeros(4, 3),
            txt_ids=torch.zeros(8, 3),
            return_dict=False,
        )

    def set_timesteps(self, n):
        self.pipe.scheduler.timesteps = torch.linspace(1000, 0, n)

    def __call__(self, calls=1):
        with torch.no_grad(), within_pipeline_call(self.pipe):
            return [self.pipe.transformer(**self.inputs)[0] for _ in range(calls)]

    def branches(self):
        """Inputs of the branches a step may make: "cond" (the driver's own), "uncond" (other text embeddings,
        the same latent) and "cond2" (the conditional one for a batch of two)."""
        base = self.inputs
        batch2 = {k: base[k].repeat(2, *[1] * (base[k].dim() - 1)) for k in
                  ("hidden_states", "encoder_hidden_states", "pooled_projections", "guidance")}
        return {
            "cond": base,
            "uncond": dict(base, encoder_hidden_states=-base["encoder_hidden_states"],
                           pooled_projections=-base["pooled_projections"]),
            "cond2": dict(base, **batch2),
        }

    def step(self, index, branches):
        """One denoising step: every branch's call, at a timestep of the step's own."""
        t = torch.tensor([1.0 - index / 100])
        with torch.no_grad(), within_pipeline_call(self.pipe):
            return [self.pipe.transformer(**dict(b, timestep=t.repeat(b["hidden_states"].shape[0])))[0]
                    for b in branches]


class BlockLog:
    """Records, per block, the helper's step index whenever the block really
    computes (a hook on a module inside the block, which a served step never
    reaches) and every output the block's call returned."""

    def __init__(self, pipe, helper_of):
        self.helper_of = helper_of
        self.computed = {}
        self.outputs = {}
        t = pipe.transformer
        blocks = [("double", i, b, b.norm1) for i, b in enumerate(t.transformer_blocks)]
        blocks += [("single", i, b, b.norm) for i, b in enumerate(t.single_transformer_blocks)]
        for kind, i, block, inner in blocks:
            key = (kind, i)
            self.computed[key] = []
            self.outputs[key] = []
            inner.register_forward_pre_hook(functools.partial(self._computed, key))
            block.register_forward_hook(functools.partial(self._output, key))

    def _computed(self, key, module, args):
        self.computed[key].append(self.helper_of().cur_timestep)

    def _output(self, key, module, args, output):
        self.outputs[key].append(output)

    def steps(self):
        """The computed steps, checked to be the same for every block."""
        all_steps = list(self.computed.values())
        assert all(s == all_steps[0] for s in all_steps), self.computed
        return all_steps[0]

    def clear(self):
        for v in self.computed.values():
            v.clear()
        for v in self.outputs.values():
            v.clear()
