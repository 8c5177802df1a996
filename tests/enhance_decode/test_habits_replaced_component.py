"""A component replaced on the pipeline behind the returned model: the next call follows it (the images of a freshly
loaded pipeline carrying that component, klasted the same way) or is refused before anything runs, naming the
component and the remedy; destroy() then gives methods back only to the objects they were taken from, and the
pipeline computes as a plain one with that component."""

import contextlib
import copy

import numpy as np
import pytest
import torch

from habit_cases import HABIT_CASES, HABIT_CONFIGURATIONS, replacement
from klast_choices import BLOCKS, COARSE, DENOISE, MIDPOINT, PERIODIC, PRUNE
from test_klast_sequences import prepare, run  # noqa: F401 (the run fixture)
from tiny_models import assert_plain_pipeline

# What each configuration's helpers do with a component put on the pipeline after klast. The resampler's plan, its
# adapter and the cache schedule sit on the transformer and scheduler found at klast: it refuses. hyper's helpers
# hold no component (its LoRA stays in the one it was loaded into): the VAE stands for one nothing holds.
REPLACED = {
    "cacher": {"backbone": "follows"},
    "block_reuse": {"transformer": "follows"},
    "resampler": {"transformer": "refused", "scheduler": "refused"},
    "stack": {"transformer": "refused", "scheduler": "refused"},
    "hyper": {"vae": "follows"},
}

ROWS = [
    pytest.param(kind, HABIT_CONFIGURATIONS[name][0], component, outcome, id=f"{kind}-{name}-{component}")
    for kind, name in HABIT_CASES
    for component, outcome in REPLACED[name].items()
]
# Beyond the table: the refining pass on SD's new UNet (alone and under a cacher), and the midpoint cache mode,
# which takes over the scheduler's step as well.
MORE_ROWS = [
    pytest.param("sd", [DENOISE], "backbone", "follows", id="sd-denoise-backbone"),
    pytest.param("sd", [PERIODIC, DENOISE], "backbone", "follows", id="sd-cacher+denoise-backbone"),
    pytest.param("flux", [MIDPOINT], "scheduler", "follows", id="flux-midpoint-scheduler"),
    pytest.param("flux", [MIDPOINT], "backbone", "follows", id="flux-midpoint-backbone"),
]


def component_name(pipe, component):
    if component == "backbone":
        return "transformer" if getattr(pipe, "transformer", None) is not None else "unet"
    return component


def assert_own_methods(component):
    """Every method of ``component`` (and of its submodules) that an instance attribute holds is bound to it."""
    owners = component.modules() if isinstance(component, torch.nn.Module) else [component]
    for owner in owners:
        for method in ("forward", "step"):
            held = vars(owner).get(method)
            assert held is None or getattr(held, "__self__", None) is owner, (type(owner).__name__, method)


@contextlib.contextmanager
def none_of_them_run(modules):
    """Fails when any of ``modules`` (or their submodules) runs within the block."""
    calls = []
    handles = [sub.register_forward_pre_hook(lambda m, args: calls.append(type(m).__name__))
               for module in modules for sub in module.modules()]
    try:
        yield
    finally:
        for handle in handles:
            handle.remove()
    assert calls == []


def plain_images(run, plain, choices):
    """A plain call of ``plain``, given what destroy leaves of ``choices`` (hyper's LoRA and call defaults)."""
    if any(choice[1] == "hyper" for choice in choices):
        run.klast(plain, choices).destroy()
    return run.images(plain, plain)


# The component is set on the pipeline, or on the returned model, which sets it on the pipeline alike.
@pytest.mark.parametrize("via", ["pipeline", "model"])
@pytest.mark.parametrize("kind, choices, component, outcome", ROWS + MORE_ROWS)
def test_a_replaced_component_is_followed_or_refused_and_destroy_leaves_it_its_own(
        request, run, load_from_disk, kind, choices, component, outcome, via):
    run.kind = kind
    prepare(request, run, [choices])
    pipe = load_from_disk(kind)
    model = run.klast(pipe, choices)
    run.images(model, pipe)  # the helpers' state comes from a run on the old component
    name = component_name(pipe, component)
    old = getattr(pipe, name)
    setattr(pipe if via == "pipeline" else model, name, replacement(pipe, name))
    new = getattr(pipe, name)
    assert getattr(model, name) is new

    if outcome == "refused":
        modules = [m for m in [*pipe.components.values(), old] if isinstance(m, torch.nn.Module)]
        with none_of_them_run(modules), pytest.raises(
                ValueError, match=rf"The pipeline's '{name}' was replaced after klast, but the algorithm helper "
                                  rf"'\w+' .*Set '{name}' on the pipeline before klast, or call destroy\(\) on the "
                                  rf"klasted model and klast again\."):
            run.images(model, pipe)  # refused before any module ran
    else:
        fresh = load_from_disk(kind)
        setattr(fresh, name, replacement(fresh, name))
        expected = run.images(run.klast(fresh, choices), fresh)
        for _ in range(2):
            np.testing.assert_array_equal(run.images(model, pipe), expected)

    model.destroy()
    assert getattr(pipe, name) is new
    assert_plain_pipeline(pipe)
    assert_own_methods(new)
    assert_own_methods(old)
    plain = load_from_disk(kind)
    setattr(plain, name, replacement(plain, name))
    np.testing.assert_array_equal(run.images(pipe, pipe), plain_images(run, plain, choices))


class WithoutSigmas:
    """A scheduler without `sigmas`: a front over a flow-matching one that hides them."""

    def __init__(self, inner):
        self.inner = inner

    def __getattr__(self, name):
        if name == "sigmas":
            raise AttributeError(name)
        return getattr(self.inner, name)


def test_midpoint_refuses_a_scheduler_without_sigmas_and_says_what_runs(run, flux_from_disk):
    pipe = flux_from_disk
    model = run.klast(pipe, [MIDPOINT])
    expected = run.images(model, pipe)
    scheduler = pipe.scheduler
    pipe.scheduler = WithoutSigmas(replacement(pipe, "scheduler"))
    with none_of_them_run([pipe.transformer]), pytest.raises(
            ValueError, match=r"^The pipeline's 'scheduler' was replaced after klast by WithoutSigmas, which has no "
                              r"`sigmas`: the `midpoint` cache_mode cannot run without them\. Put a scheduler with "
                              r"`sigmas` on the pipeline, or call destroy\(\) on the klasted model and klast again "
                              r"with another cache_mode\.$"):
        run.images(model, pipe)  # refused before the transformer ran
    # What the refusal advises runs: a scheduler with `sigmas` on the pipeline.
    pipe.scheduler = scheduler
    np.testing.assert_array_equal(run.images(model, pipe), expected)
    model.destroy()
    assert_plain_pipeline(pipe)


@pytest.mark.parametrize("choices", [pytest.param([BLOCKS], id="block_reuse"), pytest.param([PERIODIC], id="cacher")])
def test_destroy_without_a_call_gives_back_to_the_old_transformer_only(run, flux_from_disk, choices):
    pipe = flux_from_disk
    model = run.klast(pipe, choices)
    old = pipe.transformer
    pipe.transformer = new = replacement(pipe, "transformer")
    model.destroy()
    assert pipe.transformer is new and "forward" not in vars(new)
    assert all("forward" not in vars(block) for block in new.modules())
    assert_own_methods(old)
    assert_plain_pipeline(pipe)


class CompiledLike(torch.nn.Module):
    """The shape of torch.compile's wrapper: `_orig_mod`, calls and attribute reads go through to it."""

    def __init__(self, mod):
        super().__init__()
        self._orig_mod = mod

    def forward(self, *args, **kwargs):
        return self._orig_mod(*args, **kwargs)

    def __getattr__(self, name):
        try:
            return super().__getattr__(name)
        except AttributeError:
            return getattr(self._orig_mod, name)


def peft_wrapped(transformer):
    """What a recoverer's adapters put on the pipeline: a PEFT model around the denoiser (fresh LoRA: no change)."""
    from peft import LoraConfig, get_peft_model

    return get_peft_model(transformer, LoraConfig(r=2, target_modules=["to_q"]))


@pytest.mark.parametrize("wrap", [CompiledLike, peft_wrapped], ids=["compiled", "peft"])
def test_a_wrapper_of_the_held_transformer_is_the_same_component(run, flux_from_disk, wrap):
    """``pipe.transformer = torch.compile(pipe.transformer)`` (a stand-in of the same shape: the real compiler is not
    what this checks) and a PEFT model around it: calls through either reach the held module, which the resampler
    goes on resampling."""
    pipe = flux_from_disk
    model = run.klast(pipe, [COARSE])
    expected = run.images(model, pipe)
    held = pipe.transformer
    pipe.transformer = wrap(held)
    np.testing.assert_array_equal(run.images(model, pipe), expected)
    model.destroy()
    assert held.forward == type(held).forward.__get__(held)


def test_prompt_trim_counts_tokens_with_the_tokenizer_put_on_the_pipeline(run, flux_from_disk, monkeypatch):
    pipe = flux_from_disk
    model = run.klast(pipe, [PRUNE])
    lengths = []
    encode_prompt = pipe.encode_prompt
    monkeypatch.setattr(pipe, "encode_prompt", lambda *a, **kw: lengths.append(kw["max_sequence_length"])
                        or encode_prompt(*a, **kw))
    new = copy.deepcopy(pipe.tokenizer_2)
    # The new tokenizer counts 40 tokens in the prompt, more than min_sequence_length (32).
    new.encode = lambda text, **kw: list(range(40))
    pipe.tokenizer_2 = new
    run.images(model, pipe)
    assert lengths == [64]
    assert pipe.prompt_trim_helper.tokenizer is new
    model.destroy()
