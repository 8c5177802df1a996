"""A pipeline whose denoising loop hands its backbone a planned sequence of calls.

A plan is one list of ``Planned`` calls per step. Each call names the branch a
cacher should take it for (a branch calls at most once a step: two calls of one
kind in a step are two branches); the backbone's output marks that branch and
the step it was computed at, so a test reads off every call whether it was
computed or served, and from which branch's output. The arguments a call gets
are the plan's alone: per-step numbers (a LoRA scale in a dict), shapes, flags,
``return_dict``.
"""

from __future__ import annotations

from contextlib import nullcontext
from dataclasses import dataclass, field

import torch
from diffusers import DDIMScheduler, DiffusionPipeline, FlowMatchEulerDiscreteScheduler
from diffusers.models.modeling_outputs import Transformer2DModelOutput

LATENT_SHAPE = (1, 8, 4)
# An output's value is branch * MARK + step computed: plans stay below MARK steps.
MARK = 1000


@dataclass(frozen=True)
class Planned:
    """One backbone call: the branch it belongs to, its latent's shape, its
    further keywords, and ``return_dict`` (not passed when None)."""

    branch: str
    shape: tuple[int, ...] = LATENT_SHAPE
    kwargs: dict = field(default_factory=dict)
    return_dict: bool | None = None
    # A latent other than the step's (MultiDiffusion's view of it): the step's plus this.
    latent_shift: float = 0.0
    # The latent and timestep handed by keyword, not by position.
    by_keyword: bool = False
    # Made with grad on, on a latent that requires it (Attend-and-Excite's calls whose graph its loop differentiates).
    needs_graph: bool = False
    # A look-ahead: made on the step's latent at the loop's next timestep, before the scheduler steps.
    look_ahead: bool = False


@dataclass
class Seen:
    """What the loop got back from one call: its output's mark (``value``) and form."""

    step: int
    planned: Planned
    value: float
    form: type


class MarkingBackbone(torch.nn.Module):
    """Returns a tensor of the call's latent shape filled with its branch's code
    and the step, as an output object (``return_dict``, the default) or a
    one-tuple. The loop says which call it makes in ``current``; every real run
    is logged in ``runs`` as (step, branch)."""

    def __init__(self):
        super().__init__()
        self.anchor = torch.nn.Parameter(torch.zeros(1), requires_grad=False)
        self.current: tuple[int, int] = (0, 0)
        self.codes: list[str] = []
        self.runs: list[tuple[int, str]] = []

    @property
    def device(self):
        return self.anchor.device

    @property
    def dtype(self):
        return self.anchor.dtype

    def forward(self, hidden_states, timestep, return_dict=True, **kwargs):
        code, step = self.current
        self.runs.append((step, self.codes[code]))
        out = torch.full(hidden_states.shape, float(code * MARK + step))
        return Transformer2DModelOutput(sample=out) if return_dict else (out,)


class PlannedLoop(DiffusionPipeline):
    """A diffusers pipeline with a real flow-matching scheduler whose loop makes
    the plan's calls, step by step, inside its progress bar. The scheduler
    steps with a fixed velocity, so the latents move alike whatever is served.
    ``seen`` holds a ``Seen`` per call of the last run."""

    def __init__(self, transformer, scheduler, t_form="current_timestep", steps_scheduler=True):
        super().__init__()
        self.register_modules(transformer=transformer, scheduler=scheduler)
        self._num_timesteps = None
        self._current_timestep = None
        # How the loop hands its `t` on (T_FORMS): keeping `_current_timestep` and handing each call `t / 1000`
        # (Flux's way), or keeping none and handing `t` itself (Stable Diffusion's way) or a conversion of it.
        self.t_form = t_form
        # False: the loop moves its latent itself and never steps the scheduler.
        self.steps_scheduler = steps_scheduler
        self.seen: list[Seen] = []

    @torch.no_grad()
    def __call__(self, plan: list[list[Planned]]):
        backbone = self.transformer
        for calls in plan:
            for call in calls:
                if call.branch not in backbone.codes:
                    backbone.codes.append(call.branch)
        self.scheduler.set_timesteps(len(plan))
        timesteps = self.scheduler.timesteps
        self._num_timesteps = len(timesteps)
        latents = torch.randn(LATENT_SHAPE, generator=torch.Generator().manual_seed(0))
        self.seen = []
        with self.progress_bar(total=len(plan)) as bar:
            for i, t in enumerate(timesteps):
                if self.t_form == "current_timestep":
                    self._current_timestep = t
                for call in plan[i]:
                    # A latent of another shape is made from this step's.
                    hidden = latents if call.shape == LATENT_SHAPE else latents.mean() + torch.zeros(call.shape)
                    if call.latent_shift:
                        hidden = hidden + call.latent_shift
                    at = timesteps[i + 1] if call.look_ahead else t
                    timestep = T_FORMS[self.t_form](at, call.shape[0])
                    extra = dict(call.kwargs)
                    if call.return_dict is not None:
                        extra["return_dict"] = call.return_dict
                    backbone.current = (backbone.codes.index(call.branch), i)
                    with torch.enable_grad() if call.needs_graph else nullcontext():
                        if call.needs_graph:
                            hidden = hidden.detach().requires_grad_(True)
                        if call.by_keyword:
                            out = backbone(hidden_states=hidden, timestep=timestep, **extra)
                        else:
                            out = backbone(hidden, timestep, **extra)
                    sample = out[0] if isinstance(out, tuple) else out.sample
                    assert sample.shape == call.shape
                    self.seen.append(Seen(i, call, sample.flatten()[0].item(), type(out)))
                if self.steps_scheduler:
                    latents = self.scheduler.step(torch.ones_like(latents), t, latents, return_dict=False)[0]
                else:
                    latents = latents - 0.1
                bar.update()
        self._current_timestep = None
        return latents


# The timestep a call gets from the loop's `t`, by the loop's `t_form`.
T_FORMS = {
    "current_timestep": lambda t, batch: t.expand(batch) / 1000,
    "loop_t": lambda t, batch: t,
    "t_times_1000": lambda t, batch: t * 1000,
    "t_times_1": lambda t, batch: t * 1,
    "float_t": lambda t, batch: float(t),
}


SCHEDULERS = {"flow_matching": FlowMatchEulerDiscreteScheduler, "ddim": DDIMScheduler}


def make_planned_loop(t_form="current_timestep", steps_scheduler=True, scheduler="flow_matching") -> PlannedLoop:
    loop = PlannedLoop(MarkingBackbone(), SCHEDULERS[scheduler](), t_form, steps_scheduler)
    loop.set_progress_bar_config(disable=True)
    return loop


def expected_outcome(plan, pattern):
    """(step, branch, step computed at) per call, as a cache that keeps one
    output per branch serves the plan: a step the pattern computes computes
    every call, a served step serves each branch its last computed output,
    and a branch with nothing computed yet is computed."""
    last = {}
    outcome = []
    for i, calls in enumerate(plan):
        computed = i >= len(pattern) or pattern[i]
        for call in calls:
            if computed or call.branch not in last:
                last[call.branch] = i
            outcome.append((i, call.branch, last[call.branch]))
    return outcome


def outcome(loop):
    """(step, branch, step computed at) per call of the loop's last run, with
    the branch its output came from."""
    codes = loop.transformer.codes
    return [(s.step, codes[int(s.value) // MARK], int(s.value) % MARK) for s in loop.seen]
