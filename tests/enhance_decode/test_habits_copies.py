"""Copies of a klasted model or pipeline: a deep copy computes with its own weights and helpers, whatever happens to
the original afterwards (its weights changed, a later klast, destroy()), and the other way round; pickle gives a
model that runs as the original does, in whatever order its parts are pickled; a copy made while a call of the
original runs is no part of that call."""

import contextlib
import copy
import functools
import pickle
import threading

import numpy as np
import pytest
import torch

from habit_cases import HABIT_CASES, HABIT_CONFIGURATIONS
from klast_choices import DENOISE, HYPER, PRUNE, UPSCALE
from test_klast_sequences import prepare, run  # noqa: F401  (run: a fixture)
from tiny_models import HELPERS, assert_plain_pipeline

# Beside the habit configurations: the helpers no habit configuration installs.
CASES = [(kind, choices) for kind, choices in ((k, HABIT_CONFIGURATIONS[n][0]) for k, n in HABIT_CASES)] + [
    ("flux", [PRUNE]), ("flux", [UPSCALE]), ("sd", [DENOISE])
]
IDS = [f"{kind}-{'+'.join(name for _, name, _ in choices)}" for kind, choices in CASES]


def pipeline_of(obj):
    """The pipeline behind a returned model, or the pipeline itself."""
    return vars(obj).get("_VeltaZilModel__internal_model_ref", obj)


def backbone_of(pipe):
    return pipe.transformer if hasattr(pipe, "transformer") else pipe.unet


@contextlib.contextmanager
def weights_moved(pipe):
    """The first weight of the pipeline's backbone moved by 1.0 within the block, then put back as it was."""
    parameter = next(backbone_of(pipe).parameters())
    kept = parameter.detach().clone()
    with torch.no_grad():
        parameter.add_(1.0)
    try:
        yield
    finally:
        with torch.no_grad():
            parameter.copy_(kept)


def has_hyper(choices):
    return any(name == "hyper" for _, name, _ in choices)


def klast_again(run, pipe, choices):
    """A later klast of ``pipe``; hyper's call wrapper of the klast before gives way to the new one (as on the
    original), rather than staying beneath it."""
    model = run.klast(pipe, choices)
    if has_hyper(choices):
        assert vars(pipe)["__call__"]._hyper_held is None
    return model


@pytest.fixture
def klasted(request, run, load_from_disk):
    """``klasted(kind, choices)``: (pipeline, returned model, the images of its call)."""

    def make(kind, choices):
        run.kind = kind
        prepare(request, run, [choices])
        pipe = load_from_disk(kind)
        model = run.klast(pipe, choices)
        return pipe, model, run.images(model, pipe)

    return make


@pytest.mark.parametrize("acting", ["original", "copy"])
@pytest.mark.parametrize("target", ["model", "pipeline"])
@pytest.mark.parametrize("kind, choices", CASES, ids=IDS)
def test_a_deep_copy_and_its_original_compute_apart(run, klasted, kind, choices, target, acting):
    pipe, model, before = klasted(kind, choices)
    original = model if target == "model" else pipe
    copied = copy.deepcopy(original)
    for side in (copied, original):
        np.testing.assert_array_equal(run.images(side, pipeline_of(side)), before)
    actor, watched = (original, copied) if acting == "original" else (copied, original)
    actor_pipe = pipeline_of(actor)

    def watched_images():
        return run.images(watched, pipeline_of(watched))

    # The actor's weights move its own images only.
    with weights_moved(actor_pipe):
        assert not np.array_equal(run.images(actor, actor_pipe), before)
        np.testing.assert_array_equal(watched_images(), before)

    # A later klast of the actor, then its destroy(), leave the watched side as it was.
    again = klast_again(run, actor_pipe, choices)
    np.testing.assert_array_equal(run.images(again, actor_pipe), before)
    np.testing.assert_array_equal(watched_images(), before)
    again.destroy()
    if not has_hyper(choices):  # hyper's call wrapper stays
        assert_plain_pipeline(actor_pipe)
    np.testing.assert_array_equal(watched_images(), before)


@pytest.mark.parametrize("kind, choices", [case for case in CASES if not has_hyper(case[1])],
                         ids=[i for i, case in zip(IDS, CASES) if not has_hyper(case[1])])
def test_a_deep_copy_of_one_helper_brings_its_own_pipeline(run, klasted, kind, choices):
    pipe, model, before = klasted(kind, choices)
    for name in HELPERS:
        helper = vars(pipe).get(name)
        if helper is None:
            continue
        memo = {}
        copied = copy.deepcopy(helper, memo)
        copied_pipe = memo[id(pipe)]
        assert getattr(copied_pipe, name) is copied and copied_pipe is not pipe
        with weights_moved(pipe):  # the original's, not the copy's
            np.testing.assert_array_equal(run.images(copied_pipe, copied_pipe), before)


def pickled_helpers_first(pipe):
    """The pipeline's helpers, then the pipeline, in one pickle: each helper is saved before the objects whose
    methods it took over."""
    return tuple(vars(pipe)[name] for name in HELPERS if name in vars(pipe)) + (pipe,)


@pytest.mark.parametrize("target", ["model", "pipeline", "helpers first"])
@pytest.mark.parametrize("kind, choices", CASES, ids=IDS)
def test_pickle_gives_a_model_that_runs_as_the_original(run, klasted, kind, choices, target):
    pipe, model, before = klasted(kind, choices)
    original = {"model": model, "pipeline": pipe, "helpers first": pickled_helpers_first(pipe)}[target]
    loaded = pickle.loads(pickle.dumps(original))
    if target == "helpers first":
        loaded = loaded[-1]
    np.testing.assert_array_equal(run.images(loaded, pipeline_of(loaded)), before)
    np.testing.assert_array_equal(run.images(loaded, pipeline_of(loaded)), before)
    # What the helpers took over comes back as the loaded pipeline's own.
    loaded_pipe = pipeline_of(loaded)
    klast_again(run, loaded_pipe, choices).destroy()
    if not has_hyper(choices):
        assert_plain_pipeline(loaded_pipe)


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_a_copy_of_a_parallel_decoding_model_decodes_with_its_own_weights(how):
    from test_zipar import LanguageModelCalls, enabled, expected_passes, image_kwargs, make_janus

    model = make_janus(4)
    enabled(model, 2)
    expected = model.generate(**image_kwargs(do_sample=False))
    copied = copy.deepcopy(model) if how == "deepcopy" else pickle.loads(pickle.dumps(model))
    on_copy, on_original = LanguageModelCalls(copied), LanguageModelCalls(model)
    assert torch.equal(copied.generate(**image_kwargs(do_sample=False)), expected)
    assert (len(on_copy), len(on_original)) == (expected_passes(4, 4, 2), 0)


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
@pytest.mark.parametrize("kind", ["flux", "sd"])
def test_a_copy_of_a_hyper_model_saves_after_the_original_is_destroyed(run, klasted, tmp_path, kind, how):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe, model, before = klasted(kind, [HYPER])
    copied = copy.deepcopy(model) if how == "deepcopy" else pickle.loads(pickle.dumps(model))
    model.destroy()  # removes the original's snapshot of the pipeline from before hyper
    copied.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "saved")
    np.testing.assert_array_equal(run.images(loaded, loaded), before)


WAIT = 120  # seconds; only reached when something is broken
COPIES = {"deepcopy": copy.deepcopy, "pickle": lambda obj: pickle.loads(pickle.dumps(obj))}


def on_a_new_thread(work):
    """What ``work()`` returns, run on a thread of its own; what it raised, raised here."""
    outcome = {}

    def body():
        try:
            outcome["value"] = work()
        except BaseException as error:  # raised below, on the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive(), "the thread's work hung"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("made", ["in the callback", "on another thread"])
@pytest.mark.parametrize("how", list(COPIES))
@pytest.mark.parametrize("kind, choices", CASES, ids=IDS)
def test_a_copy_made_while_a_call_waits_in_its_callback_runs_as_a_fresh_one(run, klasted, kind, choices, how, made):
    """A snapshot from a callback, or a copy per worker made meanwhile: it is no part of the running call, which
    holds the pipeline on its thread, so it runs on a new thread while that call waits, and on the call's own
    thread once the call has returned. With img2img_denoise the callback is also called in the refining pass,
    while the cache helper is switched off for it: a copy made there runs cached as well."""
    pipe, model, before = klasted(kind, choices)
    copies, on_new_thread = [], []

    def waits(pipeline, step, timestep, tensors):
        if step == 1:
            make = functools.partial(COPIES[how], pipe)
            copies.append(make() if made == "in the callback" else on_a_new_thread(make))
            copied = copies[-1]
            on_new_thread.append(on_a_new_thread(lambda: run.images(copied, copied)))
        return tensors

    np.testing.assert_array_equal(run.images(model, pipe, callback_on_step_end=waits), before)
    assert len(copies) == (2 if DENOISE in choices else 1)
    for copied, images in zip(copies, on_new_thread):
        np.testing.assert_array_equal(images, before)
        np.testing.assert_array_equal(run.images(copied, copied), before)
        assert "_call_owner" not in vars(copied)
    assert "_call_owner" not in vars(pipe)
