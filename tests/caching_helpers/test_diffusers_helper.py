"""DiffusersHelper on real diffusers pipelines, and the helper factory."""

import contextlib

import pytest
import torch
from diffusers.models.modeling_outputs import Transformer2DModelOutput
from helper_doubles import PatternSchedule
from tiny_models import flux_call_kwargs

from velta_zil.algorithms.global_utils.caching.helper.diffusers_helper import DiffusersHelper
from velta_zil.algorithms.global_utils.caching.helper.factory import create_skip_hook
from velta_zil.algorithms.global_utils.caching.helper.half_step_hook import MidpointHelper
from velta_zil.algorithms.global_utils.caching.helper.manual_hook import CustomHelper
from velta_zil.algorithms.global_utils.caching.helper.node_graph_hook import ComfyHelper
from velta_zil.algorithms.global_utils.caching.helper.skip_hook import CacheHelper
from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache
from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache
from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule

NO_ENCODERS = [{"text_encoders": False}]


def count_real_runs(transformer):
    """Counts the transformer's real evaluations: its output projection runs
    only inside the real forward, never for a served call."""
    runs = []
    transformer.proj_out.register_forward_hook(lambda *_: runs.append(1))
    return runs


@pytest.mark.parametrize("flux_pipe", NO_ENCODERS, indirect=True)
@pytest.mark.parametrize("true_cfg", [False, True], ids=["one_call_per_step", "true_cfg_two_calls"])
def test_flux_generation_skips_exactly_the_scheduled_calls(flux_pipe, true_cfg):
    transformer = flux_pipe.transformer
    original_forward = transformer.forward
    runs = count_real_runs(transformer)
    reference = flux_pipe(**flux_call_kwargs(flux_pipe, steps=7, true_cfg=true_cfg)).images
    calls_per_step = 2 if true_cfg else 1
    assert len(runs) == 7 * calls_per_step

    schedule = PeriodicSchedule(start_step=1, cache_interval=3)
    helper = create_skip_hook(flux_pipe, schedule, ReuseCache(), False)
    assert type(helper) is DiffusersHelper and not helper.enabled and helper.backbone is transformer
    helper.enable()
    runs.clear()
    cached = flux_pipe(**flux_call_kwargs(flux_pipe, steps=7, true_cfg=true_cfg)).images

    assert schedule.schedule == [1, 1, 0, 0, 1, 0, 1]
    assert len(runs) == 4 * calls_per_step
    assert helper.num_backbone_calls_per_step == calls_per_step and helper.step == 7
    assert cached.shape == reference.shape and torch.isfinite(cached).all()
    assert not torch.equal(cached, reference)

    helper.disable()
    assert transformer.forward == original_forward
    assert transformer.forward.__func__ is type(transformer).forward
    runs.clear()
    again = flux_pipe(**flux_call_kwargs(flux_pipe, steps=7, true_cfg=true_cfg)).images
    assert torch.equal(again, reference) and len(runs) == 7 * calls_per_step


@pytest.mark.parametrize("flux_pipe", NO_ENCODERS, indirect=True)
def test_flux_with_every_step_computed_matches_the_plain_generation(flux_pipe):
    reference = flux_pipe(**flux_call_kwargs(flux_pipe, steps=3)).images
    helper = DiffusersHelper(PatternSchedule([1, 1, 1]), ReuseCache(), flux_pipe, flux_pipe.transformer)
    helper.enable()
    assert torch.equal(flux_pipe(**flux_call_kwargs(flux_pipe, steps=3)).images, reference)
    # A second generation of another length starts a new run.
    flux_pipe(**flux_call_kwargs(flux_pipe, steps=2))
    assert helper.schedule.events.count(("reset", 3)) == 1 and ("reset", 2) in helper.schedule.events


def test_flux_with_text_encoders_and_a_wrapper_installed_before(flux_pipe):
    transformer = flux_pipe.transformer
    seen = []
    inner = transformer.forward

    def earlier(*args, **kwargs):
        seen.append(kwargs["hidden_states"].shape)
        return inner(*args, **kwargs)

    transformer.forward = earlier
    helper = DiffusersHelper(PatternSchedule([1, 0, 1]), ReuseCache(), flux_pipe, transformer)
    helper.enable()
    image = flux_pipe(**flux_call_kwargs(flux_pipe, steps=3)).images
    assert image.shape == (1, 3, 32, 32) and len(seen) == 2
    helper.disable()
    assert transformer.forward is earlier


@pytest.mark.parametrize(
    ("output", "packed_type"),
    [
        (torch.ones(2), torch.Tensor),
        ((torch.ones(2),), tuple),
        (Transformer2DModelOutput(sample=torch.ones(2)), Transformer2DModelOutput),
    ],
    ids=["tensor", "tuple", "output_object"],
)
def test_outputs_unpack_and_pack_back_to_their_form(scripted_loop, output, packed_type):
    helper = DiffusersHelper(PatternSchedule(), ReuseCache(), scripted_loop, scripted_loop.transformer)
    assert helper._pack_noise_pred(torch.zeros(2)).shape == (2,)  # nothing recorded yet: a bare tensor
    unpacked = helper._unpack_noise_pred(output)
    assert torch.equal(unpacked, torch.ones(2))
    served = torch.zeros(2)
    packed = helper._pack_noise_pred(served)
    assert type(packed) is packed_type
    inner = packed if packed_type is torch.Tensor else packed[0]
    assert inner is served


def test_output_without_a_tensor_is_refused(scripted_loop):
    helper = DiffusersHelper(PatternSchedule(), ReuseCache(), scripted_loop, scripted_loop.transformer)
    with pytest.raises(ValueError, match=r"^Noise prediction is not a tensor\.$"):
        helper._unpack_noise_pred({"noise": 1})


def test_step_count_comes_from_the_pipeline_then_its_scheduler(scripted_loop):
    helper = DiffusersHelper(PatternSchedule(), ReuseCache(), scripted_loop, scripted_loop.transformer)
    scripted_loop.scheduler.set_timesteps(5)
    assert helper._get_num_steps() == 5  # `_num_timesteps` not set yet
    scripted_loop._num_timesteps = 9
    assert helper._get_num_steps(torch.zeros(1), timestep=1) == 9


@pytest.mark.parametrize(
    ("scheduler", "begin", "first_timestep", "start"),
    [
        ("flow", 4, None, 4),  # image to image: the begin index the pipeline set
        ("flow", None, None, 0),  # a run cut at its end (`denoising_end`) sets none
        ("ddim", None, 7, 4),  # no begin index: a later first timestep
        ("ddim", None, 0, 0),  # ... or the schedule's first one
    ],
)
def test_a_run_of_the_last_steps_starts_as_far_into_the_schedule(scripted_loop, scheduler, begin, first_timestep,
                                                                  start):
    from diffusers import DDIMScheduler

    if scheduler == "ddim":
        scripted_loop.scheduler = DDIMScheduler()
    scripted_loop.scheduler.set_timesteps(10)
    if begin is not None:
        scripted_loop.scheduler.set_begin_index(begin)
    timesteps = scripted_loop.scheduler.timesteps
    args = () if first_timestep is None else (torch.zeros(1), timesteps[first_timestep])
    helper = DiffusersHelper(PatternSchedule(), ReuseCache(), scripted_loop, scripted_loop.transformer)
    assert helper._get_start_step(6, *args) == start
    assert helper._get_start_step(10, *args) == 0  # the whole schedule runs


class Counted(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.runs = 0

    def forward(self, hidden_states, **kwargs):
        self.runs += 1
        return hidden_states * 0.5


class CallingBackbone:
    """A step-end callback that runs the backbone itself (or, with ``backbone`` None, nothing)."""

    tensor_inputs = []

    def __init__(self, backbone=None):
        self.backbone = backbone

    def __call__(self, pipeline, step, timestep, tensors):
        if self.backbone is not None:
            self.backbone(hidden_states=torch.ones(2))
        return tensors


class HandsItsCallbackOn:
    """A pipeline whose denoising step runs in a call that is handed the callback (by position, by keyword, one of
    its attributes, a test of its type) without calling it; it calls the callback after each step."""

    def __init__(self, backbone, shape):
        self.backbone, self.shape = backbone, shape
        self._num_timesteps = 4

    def progress_bar(self, total=None):
        return contextlib.nullcontext()

    def step(self, x, *passed, **named):
        return self.backbone(hidden_states=x)

    def __call__(self, x, callback_on_step_end=None):
        with self.progress_bar(total=self._num_timesteps):
            for i in range(self._num_timesteps):
                if self.shape == "position":
                    x = self.step(x, callback_on_step_end)
                elif self.shape == "keyword":
                    x = self.step(x, hook=callback_on_step_end)
                elif self.shape == "attribute":
                    x = self.step(x, callback_on_step_end.tensor_inputs)
                else:
                    x = self.step(x, isinstance(callback_on_step_end, CallingBackbone))
                callback_on_step_end(self, i, None, {})
        return x


@pytest.mark.parametrize("shape", ["position", "keyword", "attribute", "isinstance"])
def test_only_the_pipelines_call_of_its_callback_is_the_callbacks(shape):
    backbone = Counted()
    pipe = HandsItsCallbackOn(backbone, shape)
    helper = DiffusersHelper(PatternSchedule([1, 0, 1, 0]), ReuseCache(), pipe, backbone)
    helper.enable()

    def runs_and_state(callback):
        backbone.runs = 0
        with torch.no_grad():
            out = pipe(torch.ones(2), callback_on_step_end=callback)
        return backbone.runs, helper.step, out

    alone = runs_and_state(CallingBackbone())
    assert alone[0] < pipe._num_timesteps  # the helper served steps
    # The callback's calls compute as the plain backbone's and leave the run as it was.
    runs, step, out = runs_and_state(CallingBackbone(backbone))
    assert (runs, step) == (alone[0] + pipe._num_timesteps, alone[1])
    assert torch.equal(out, alone[2])


def test_constructor_leaves_the_helper_disabled_and_untouched(scripted_loop):
    class Watching(DiffusersHelper):
        def _reset(self, num_steps):  # must not run during construction
            raise AssertionError("reset during construction")

    helper = Watching(PatternSchedule(), ReuseCache(), scripted_loop, scripted_loop.transformer)
    assert isinstance(helper, CacheHelper) and helper.pipe is scripted_loop
    assert helper.call_method == "forward" and not helper.enabled
    assert "forward" not in vars(scripted_loop.transformer)


class NodeGraphModel:
    _velta_comfy_model = True

    def forward(self, x, timestep, **kwargs):
        return x


@pytest.mark.parametrize(
    ("model", "cache", "custom", "expected"),
    [
        ("loop", ReuseCache(), True, CustomHelper),
        ("comfy", ReuseCache(), False, ComfyHelper),
        ("loop", MidpointCache(), False, MidpointHelper),
        ("loop", ReuseCache(), False, DiffusersHelper),
    ],
)
def test_factory_picks_the_helper_class(scripted_loop, model, cache, custom, expected):
    target = scripted_loop if model == "loop" else NodeGraphModel()
    schedule = PatternSchedule()
    helper = create_skip_hook(target, schedule, cache, custom)
    assert type(helper) is expected and not helper.enabled and helper.schedule is schedule
    if expected is not CustomHelper:
        assert helper.backbone is (scripted_loop.transformer if model == "loop" else target)
        assert all(type(c) is type(cache) and c is not cache for c in helper.cache_list)
