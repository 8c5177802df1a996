"""A backbone that a klasted pipeline's helpers hooked, used outside that pipeline's calls: by a pipeline made with
``from_pipe``, or called directly as a user's own loop does. There it computes as the plain module, call after call,
and the klasted pipeline's own calls stay as they were."""

import copy
import functools
import pickle
import warnings

import numpy as np
import pytest
import torch
from habit_cases import HABIT_CASES, HABIT_CONFIGURATIONS, replacement

import tiny_models
from klast_choices import HYPER, MIDPOINT, PERIODIC
from tiny_models import assert_plain_pipeline

STEPS = 4
SIZE = 64
# The midpoint cache mode takes over the scheduler's `step` as well, which a from_pipe pipeline shares.
CONFIGURATIONS = {**HABIT_CONFIGURATIONS, "midpoint": ([MIDPOINT], ("flux",))}
CASES = HABIT_CASES + [("flux", "midpoint")]


@pytest.fixture
def run(zil, make_config, tmp_path, request):
    """``run.klast(pipe, choices)``, ``run.kwargs(pipe)`` and ``run.fresh(name)``: the reference pipeline of a
    configuration, freshly loaded with what ``destroy`` leaves of it (hyper's adapter)."""
    load_from_disk = request.getfixturevalue("load_from_disk")

    class Runner:
        kind = "flux"

        def klast(self, pipe, choices):
            cfg = make_config(*choices)
            cfg.cache_dir = tmp_path / "cache"
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse
                return zil.klast(pipe, cfg)

        def kwargs(self, pipe, **extra):
            if self.kind == "sd":
                return tiny_models.sd_call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="np", **extra)
            return tiny_models.flux_call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="np", max_sequence_length=128,
                                                **extra)

        def images(self, model, pipe, **extra):
            """One call through ``model.__call__`` (the pipeline's call wrappers, for the pipeline itself)."""
            return model.__call__(**self.kwargs(pipe, **extra)).images

        def fresh(self, name):
            pipe = load_from_disk(self.kind)
            if name == "hyper":
                self.klast(pipe, [HYPER]).destroy()
            return pipe

    return Runner()


def klasted(request, run, kind, name):
    run.kind = kind
    if name == "hyper":
        request.getfixturevalue("hub")
    pipe = run.fresh("plain")
    choices, _ = CONFIGURATIONS[name]
    return pipe, run.klast(pipe, choices)


def backbone_of(pipe):
    return pipe.transformer if hasattr(pipe, "transformer") else pipe.unet


def img2img_class(kind):
    from diffusers import FluxImg2ImgPipeline, StableDiffusionImg2ImgPipeline

    return FluxImg2ImgPipeline if kind == "flux" else StableDiffusionImg2ImgPipeline


# ---------------------------------------------------------------- from_pipe


@pytest.mark.parametrize("derive", ["same_class", "img2img"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_from_pipe_pipeline_computes_as_the_plain_one_call_after_call(request, run, kind, name, derive):
    pipe, model = klasted(request, run, kind, name)
    before = run.images(model, pipe)

    def derived_images(source):
        if derive == "same_class":
            derived = type(source).from_pipe(source)
            extra = {}
        else:
            derived = img2img_class(kind).from_pipe(source)
            extra = {"image": torch.full((1, 3, SIZE, SIZE), 0.25), "strength": 0.75}
        derived.set_progress_bar_config(disable=True)
        return [derived(**run.kwargs(derived, **extra)).images for _ in range(2)]

    first, second = derived_images(pipe)
    np.testing.assert_array_equal(first, second)
    np.testing.assert_array_equal(first, derived_images(run.fresh(name))[0])
    # The klasted pipeline's own calls, before and after, are the same.
    np.testing.assert_array_equal(run.images(model, pipe), before)


@pytest.mark.parametrize("kind", ["flux", "sd"])
def test_klasting_a_from_pipe_pipeline_accelerates_it_beside_the_first(request, run, kind):
    pipe, model = klasted(request, run, kind, "cacher")
    before = run.images(model, pipe)
    derived = type(pipe).from_pipe(pipe)
    derived.set_progress_bar_config(disable=True)
    derived_model = run.klast(derived, [PERIODIC])

    runs = []  # the backbone's real evaluations: its output layer runs only in those
    backbone = backbone_of(pipe)
    (backbone.proj_out if kind == "flux" else backbone.conv_out).register_forward_hook(lambda *_: runs.append(1))
    got = run.images(derived_model, derived)
    assert len(runs) < STEPS * (2 if kind == "sd" else 1)  # steps are served from the derived pipeline's cache

    fresh = type(pipe).from_pipe(run.fresh("plain"))
    fresh.set_progress_bar_config(disable=True)
    np.testing.assert_array_equal(got, run.images(run.klast(fresh, [PERIODIC]), fresh))
    np.testing.assert_array_equal(run.images(model, pipe), before)
    np.testing.assert_array_equal(run.images(derived_model, derived), got)
    # Destroyed newest first, they leave the shared components plain.
    derived_model.destroy()
    model.destroy()
    assert_plain_pipeline(pipe)
    assert_plain_pipeline(derived)


# (kind, the first pipeline's configuration, its same-class from_pipe pipeline's): helpers that hook the shared
# backbone, its blocks or the scheduler, the from_pipe pipeline's over the first's.
SHARED = [("flux", "cacher", "cacher"), ("sd", "cacher", "cacher"), ("flux", "midpoint", "midpoint"),
          ("flux", "block_reuse", "block_reuse"), ("flux", "resampler", "resampler"), ("flux", "cacher", "resampler"),
          ("flux", "resampler", "block_reuse"), ("flux", "block_reuse", "cacher")]


def hooked_dicts(pipe):
    """The instance ``__dict__`` keys of the objects the helpers hook: backbone, blocks, scheduler."""
    backbone = backbone_of(pipe)
    owners = [backbone, pipe.scheduler, *getattr(backbone, "transformer_blocks", ()),
              *getattr(backbone, "single_transformer_blocks", ())]
    return [set(vars(owner)) for owner in owners]


@pytest.mark.parametrize("destroyed_first", ["first", "from_pipe"])
@pytest.mark.parametrize("kind, name, derived_name", SHARED)
def test_two_pipelines_klasted_on_one_backbone_come_off_in_either_order(run, kind, name, derived_name,
                                                                        destroyed_first):
    run.kind = kind
    choices = {"first": CONFIGURATIONS[name][0], "from_pipe": CONFIGURATIONS[derived_name][0]}

    def derive(source):
        derived = type(source).from_pipe(source)
        derived.set_progress_bar_config(disable=True)
        return derived

    pipe = run.fresh("plain")
    plain = run.images(pipe, pipe)
    before = hooked_dicts(pipe)  # a call of the pipeline adds diffusers' own hook registry
    fresh = run.fresh("plain")
    alone = {"first": run.images(run.klast(fresh, choices["first"]), fresh)}
    fresh_derived = derive(run.fresh("plain"))
    alone["from_pipe"] = run.images(run.klast(fresh_derived, choices["from_pipe"]), fresh_derived)

    pipes = {"first": pipe}
    models = {"first": run.klast(pipe, choices["first"])}
    pipes["from_pipe"] = derive(pipe)
    models["from_pipe"] = run.klast(pipes["from_pipe"], choices["from_pipe"])
    kept = "from_pipe" if destroyed_first == "first" else "first"

    models[destroyed_first].destroy()
    # The destroyed one computes as the plain pipeline, the other as klasted alone, in either order of calls.
    for _ in range(2):
        np.testing.assert_array_equal(run.images(pipes[destroyed_first], pipes[destroyed_first]), plain)
        np.testing.assert_array_equal(run.images(models[kept], pipes[kept]), alone[kept])

    models[kept].destroy()
    for which in pipes:
        assert_plain_pipeline(pipes[which])
        np.testing.assert_array_equal(run.images(pipes[which], pipes[which]), plain)
    assert [now ^ then for now, then in zip(hooked_dicts(pipe), before)] == [set()] * len(before)


def derive(source):
    derived = type(source).from_pipe(source)
    derived.set_progress_bar_config(disable=True)
    return derived


def own_methods_only(component):
    """The instance entries a hook leaves on ``component`` and its submodules: none once every helper is off."""
    owners = component.modules() if isinstance(component, torch.nn.Module) else [component]
    return [(type(owner).__name__, method) for owner in owners for method in ("forward", "step")
            if method in vars(owner)]


# (kind, the first pipeline's configuration, that of its from_pipe pipeline, klasted before it and given a new
# component of this name): the from_pipe pipeline's hooks on the shared component lie beneath the first one's.
SWAPS = [("flux", "cacher", "cacher", "transformer"), ("sd", "cacher", "cacher", "unet"),
         ("flux", "resampler", "cacher", "transformer"), ("flux", "midpoint", "midpoint", "scheduler"),
         ("flux", "block_reuse", "cacher", "transformer"), ("flux", "cacher", "block_reuse", "transformer"),
         ("flux", "block_reuse", "block_reuse", "transformer")]


@pytest.mark.parametrize("destroyed_first", ["first", "from_pipe"])
@pytest.mark.parametrize("kind, name, derived_name, component", SWAPS)
def test_a_component_replaced_on_a_from_pipe_pipeline_stays_its_own(run, kind, name, derived_name, component,
                                                                    destroyed_first):
    run.kind = kind
    pipe = run.fresh("plain")
    plain = run.images(pipe, pipe)
    before = hooked_dicts(pipe)
    fresh = run.fresh("plain")
    alone = run.images(run.klast(fresh, CONFIGURATIONS[name][0]), fresh)
    fresh_derived = derive(run.fresh("plain"))
    setattr(fresh_derived, component, replacement(fresh_derived, component))
    plain_derived = run.images(fresh_derived, fresh_derived)
    alone_derived = run.images(run.klast(fresh_derived, CONFIGURATIONS[derived_name][0]), fresh_derived)

    derived = derive(pipe)
    models = {"from_pipe": run.klast(derived, CONFIGURATIONS[derived_name][0])}
    models["first"] = run.klast(pipe, CONFIGURATIONS[name][0])
    pipes = {"first": pipe, "from_pipe": derived}
    run.images(models["from_pipe"], derived)
    setattr(derived, component, replacement(derived, component))
    new = getattr(derived, component)
    # The first pipeline computes with its own component, the from_pipe one with the new one, in either order.
    for _ in range(2):
        np.testing.assert_array_equal(run.images(models["first"], pipe), alone)
        np.testing.assert_array_equal(run.images(models["from_pipe"], derived), alone_derived)

    kept = "from_pipe" if destroyed_first == "first" else "first"
    models[destroyed_first].destroy()
    np.testing.assert_array_equal(run.images(models[kept], pipes[kept]), alone if kept == "first" else alone_derived)
    models[kept].destroy()
    np.testing.assert_array_equal(run.images(pipe, pipe), plain)
    np.testing.assert_array_equal(run.images(derived, derived), plain_derived)
    assert_plain_pipeline(pipe)
    assert_plain_pipeline(derived)
    assert [now ^ then for now, then in zip(hooked_dicts(pipe), before)] == [set()] * len(before)
    assert own_methods_only(new) == []


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
@pytest.mark.parametrize("name", ["cacher", "block_reuse", "midpoint"])
def test_a_copy_of_the_from_pipe_model_over_a_destroyed_first_one_is_independent(run, name, how):
    """The from_pipe pipeline's hooks then sit over the first one's, which pass calls on: a copy keeps that chain."""
    choices, _ = CONFIGURATIONS[name]
    pipe = run.fresh("plain")
    plain = run.images(pipe, pipe)
    first = run.klast(pipe, choices)
    derived = type(pipe).from_pipe(pipe)
    derived.set_progress_bar_config(disable=True)
    model = run.klast(derived, choices)
    expected = run.images(model, derived)
    first.destroy()

    copied = copy.deepcopy(model) if how == "deepcopy" else pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(run.images(copied, derived), expected)
    copied.destroy()
    np.testing.assert_array_equal(run.images(model, derived), expected)
    model.destroy()
    assert_plain_pipeline(derived)
    np.testing.assert_array_equal(run.images(pipe, pipe), plain)


# ---------------------------------------------------------------- direct backbone calls


def backbone_inputs(run, pipe):
    """The arguments of the first backbone call of a plain call of ``pipe``, caught as they pass."""
    caught = []
    handle = backbone_of(pipe).register_forward_pre_hook(
        lambda module, args, kwargs: caught.append((args, kwargs)) if not caught else None, with_kwargs=True)
    run.images(pipe, pipe)
    handle.remove()
    return caught[0]


@pytest.mark.parametrize("kind, name", CASES)
def test_direct_backbone_calls_past_the_schedule_compute_as_the_plain_module(request, run, kind, name):
    pipe, model = klasted(request, run, kind, name)
    before = run.images(model, pipe)
    plain = run.fresh(name)
    args, kwargs = backbone_inputs(run, plain)
    latent_key = "hidden_states" if kind == "flux" else "sample"
    latent = kwargs.get(latent_key, args[0] if args else None)

    def call(backbone, shift):
        given = dict(kwargs)
        moved = latent + 0.01 * shift
        if latent_key in given:
            given[latent_key] = moved
            call_args = args
        else:
            call_args = (moved, *args[1:])
        with torch.no_grad():
            out = backbone(*call_args, **given)
        return out[0] if isinstance(out, tuple) else out.sample

    # A new latent per call, three runs' worth of steps, then more calls of one latent than a step may make.
    shifts = list(range(3 * STEPS)) + [0] * 101
    for shift in shifts:
        torch.testing.assert_close(call(backbone_of(pipe), shift), call(backbone_of(plain), shift), rtol=0, atol=0)
    np.testing.assert_array_equal(run.images(model, pipe), before)


# ---------------------------------------------------------------- a user's own wrapper on a shared component


def wrap_as_user(owner, method):
    """``owner.<method> = functools.wraps(f)(mine)``: a wrapper of the user's own, which passes every call on."""
    held = getattr(owner, method)

    @functools.wraps(held)
    def mine(*args, **kwargs):
        return held(*args, **kwargs)

    setattr(owner, method, mine)
    return mine


# (configuration, the shared component replaced on the from_pipe pipeline, where the user's wrapper goes among the two
# klasts' hooks on it, whether that pipeline was klasted first, its hook lying lower, or second, and what its next
# calls do). A cache helper whose hook lies beneath the user's wrapper cannot leave that chain, and its pipeline's
# calls are refused until the component it had is back; block_reuse's wrapper stays there, passing calls on, and the
# helper follows the new transformer.
WRAPPED = [("cacher", "transformer", "beneath", "first", "follows"),
           ("cacher", "transformer", "between", "first", "refused"),
           ("cacher", "transformer", "between", "second", "follows"),
           ("cacher", "transformer", "over", "second", "refused"),
           ("block_reuse", "transformer", "between", "first", "follows"),
           ("block_reuse", "transformer", "over", "second", "follows"),
           ("midpoint", "scheduler", "between", "first", "refused")]
METHOD = {"transformer": "forward", "scheduler": "step"}


@pytest.mark.parametrize("destroyed_first", ["replaced", "other"])
@pytest.mark.parametrize("put_back", [False, True], ids=["kept-new", "put-back"])
@pytest.mark.parametrize("name, component, wrapper, klasted, outcome", WRAPPED)
def test_a_users_wrapper_on_a_shared_component_leaves_each_pipeline_its_own(run, name, component, wrapper, klasted,
                                                                            outcome, put_back, destroyed_first):
    choices = CONFIGURATIONS[name][0]
    fresh = run.fresh("plain")
    plain = run.images(fresh, fresh)
    alone = run.images(run.klast(fresh, choices), fresh)
    fresh = derive(run.fresh("plain"))
    setattr(fresh, component, replacement(fresh, component))
    plain_new = run.images(fresh, fresh)
    alone_new = run.images(run.klast(fresh, choices), fresh)

    a = run.fresh("plain")
    b = derive(a)
    old = getattr(a, component)
    lower, upper = (b, a) if klasted == "first" else (a, b)
    if wrapper == "beneath":
        wrap_as_user(old, METHOD[component])
    models = {lower: run.klast(lower, choices)}
    if wrapper == "between":
        wrap_as_user(old, METHOD[component])
    models[upper] = run.klast(upper, choices)
    if wrapper == "over":
        wrap_as_user(old, METHOD[component])
    for pipe in (a, b):
        run.images(models[pipe], pipe)
    setattr(b, component, replacement(b, component))
    new = getattr(b, component)

    for _ in range(2):
        np.testing.assert_array_equal(run.images(models[a], a), alone)
        if outcome == "refused":
            with pytest.raises(ValueError, match=rf"^The pipeline's '{component}' was replaced after klast, but the "
                                                 rf"algorithm helper '\w+' cannot leave the one it had: .*Put that "
                                                 rf"'{component}' back on the pipeline, or call destroy\(\)"):
                run.images(models[b], b)
        else:
            np.testing.assert_array_equal(run.images(models[b], b), alone_new)
    if put_back:
        setattr(b, component, old)
        for _ in range(2):
            for pipe in (a, b):
                np.testing.assert_array_equal(run.images(models[pipe], pipe), alone)

    first, second = (b, a) if destroyed_first == "replaced" else (a, b)
    models[first].destroy()
    if first is b and outcome == "refused" and not put_back:
        # What the refusal advises runs: klasted again, the pipeline accelerates its new component.
        models[b] = run.klast(b, choices)
        np.testing.assert_array_equal(run.images(models[b], b), alone_new)
        np.testing.assert_array_equal(run.images(models[a], a), alone)
        models[b].destroy()
    models[second].destroy()
    np.testing.assert_array_equal(run.images(a, a), plain)
    np.testing.assert_array_equal(run.images(b, b), plain if put_back else plain_new)
    assert own_methods_only(new) == []
