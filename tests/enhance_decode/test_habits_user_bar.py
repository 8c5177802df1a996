"""A progress bar of the user's on a klasted pipeline, set before klast or after it: one that never opens the
pipeline's own bar, a tqdm subclass made through ``functools.partial``, or a context manager over the bar it
replaces (a generator one, a class, an ``ExitStack``). The helpers still find the pipeline's own work: the images
and the backbone's work are those of the same klast under the pipeline's own bar, the user's bar opens once and
stays the pipeline's after the call."""

import contextlib
import functools
import types

import numpy as np
import pytest
import torch
from test_habits_from_pipe import STEPS, backbone_of
from test_habits_from_pipe import run  # noqa: F401 (a fixture)
from tqdm.auto import tqdm

from klast_choices import AUTO, BLOCKS, COARSE, PERIODIC

# name: (kind, choices)
STACKS = {
    "periodic": ("flux", [PERIODIC]),
    "auto": ("flux", [AUTO]),
    "block_reuse": ("flux", [BLOCKS]),
    "coarse_first": ("flux", [COARSE]),
    "periodic_coarse_first": ("flux", [PERIODIC, COARSE]),
    "sd_periodic": ("sd", [PERIODIC]),
}
# The forms that open the bar they were set over; "own" and "tqdm_partial" open one of their own alone.
OVER = ["contextmanager", "class", "exit_stack"]
FORMS = ["own", "tqdm_partial", *OVER]


def user_bar(form, replaced, opened):
    """The user's progress bar of ``form``, ``replaced`` the one it was set over; each opening appends what it
    gives the loop to ``opened``."""
    if form == "own":

        @contextlib.contextmanager
        def own(iterable=None, total=None):
            shown = types.SimpleNamespace(update=lambda n=1: None)
            opened.append(shown)
            yield shown

        return own
    if form == "tqdm_partial":

        class Bar(tqdm):
            def __enter__(self):
                opened.append(self)
                return super().__enter__()

        return functools.partial(Bar, disable=True)
    if form == "contextmanager":

        @contextlib.contextmanager
        def over(iterable=None, total=None):
            with replaced(iterable=iterable, total=total) as shown:
                opened.append(shown)
                yield shown

        return over
    if form == "class":

        class Over:
            def __init__(self, iterable=None, total=None):
                self.given = {"iterable": iterable, "total": total}

            def __enter__(self):
                self.inner = replaced(**self.given)
                opened.append(self.inner.__enter__())
                return opened[-1]

            def __exit__(self, *exc):
                return self.inner.__exit__(*exc)

        return Over

    @contextlib.contextmanager
    def stacked(iterable=None, total=None):
        with contextlib.ExitStack() as stack:
            opened.append(stack.enter_context(replaced(iterable=iterable, total=total)))
            yield opened[-1]

    return stacked


def measured(pipe, call):
    """``call()``'s images and the backbone's work in it: the rows its Linear layers took in."""
    rows = [0]

    def count(module, args):
        rows[0] += args[0].shape[:-1].numel()

    handles = [m.register_forward_pre_hook(count) for m in backbone_of(pipe).modules()
               if isinstance(m, torch.nn.Linear)]
    try:
        images = call().images
    finally:
        for handle in handles:
            handle.remove()
    return images, rows[0]


_references = {}


def reference(run, stack):
    """The images and backbone work of a call of ``stack``'s klast under the pipeline's own bar, made once per
    stack."""
    if stack not in _references:
        pipe = run.fresh("plain")
        plain_images, plain_work = measured(pipe, lambda: pipe(**run.kwargs(pipe)))
        model = run.klast(pipe, STACKS[stack][1])
        images, work = measured(pipe, lambda: model(**run.kwargs(pipe)))
        # What the helpers do shows in both.
        assert not np.array_equal(images, plain_images) and work < plain_work
        _references[stack] = images, work
    return _references[stack]


class UserBar:
    """Sets the user's progress bar of form ``name`` on ``pipe``, over the one it has; ``opened`` lists what each
    opening gave the loop."""

    def __init__(self, pipe, name):
        self.name, self.opened = name, []
        pipe.progress_bar = user_bar(name, pipe.progress_bar, self.opened)


def check_call(run, stack, pipe, bar, call, held=None):
    """``call()`` computes as the reference, opening the user's bar once, which is the pipeline's after it (``held``,
    else the one it has before)."""
    expected_images, expected_work = reference(run, stack)
    held = vars(pipe)["progress_bar"] if held is None else held
    images, work = measured(pipe, call)
    np.testing.assert_array_equal(images, expected_images)
    assert work == expected_work
    (shown,) = bar.opened
    if bar.name != "own":  # a bar of the loop's length: the user's tqdm, or beneath the forms over one the pipeline's
        assert shown.total == STEPS and (type(shown) is tqdm) == (bar.name in OVER)
    assert vars(pipe)["progress_bar"] is held


@pytest.mark.parametrize("when", ["before_klast", "after_klast"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("stack", STACKS)
def test_a_users_bar_leaves_the_helpers_the_pipelines_own_work(run, stack, form, when):
    run.kind, choices = STACKS[stack]
    pipe = run.fresh("plain")
    if when == "before_klast":
        bar = UserBar(pipe, form)
    model = run.klast(pipe, choices)
    if when == "after_klast":
        bar = UserBar(pipe, form)
    check_call(run, stack, pipe, bar, lambda: model(**run.kwargs(pipe)))


# A call through the pipeline's class passes no call wrapper: the helpers find the pipeline's call from its bar,
# reached through the user's. A resampler needs its call wrapper, so cache helpers only.
@pytest.mark.parametrize("form", OVER)
@pytest.mark.parametrize("stack", ["periodic", "sd_periodic"])
def test_a_users_bar_over_the_helpers_leaves_a_direct_call_its_acceleration(run, stack, form):
    run.kind, choices = STACKS[stack]
    pipe = run.fresh("plain")
    run.klast(pipe, choices)  # the helpers stay on the pipeline
    bar = UserBar(pipe, form)
    check_call(run, stack, pipe, bar, lambda: pipe(**run.kwargs(pipe)))


# A copy made while the call stands in for the user's bar holds the helpers' opener where the user's bar was: its
# first call puts the user's bar back, and computes as the original.
@pytest.mark.parametrize("stack", ["periodic", "periodic_coarse_first"])
def test_a_copy_made_during_the_call_gets_the_users_bar_back(run, stack):
    import copy

    run.kind, choices = STACKS[stack]
    pipe = run.fresh("plain")
    model = run.klast(pipe, choices)
    bar = UserBar(pipe, "own")
    copies = []

    def step_end(pipeline, step, timestep, tensors):
        if step == 1:
            copies.append(copy.deepcopy(pipe))
        return tensors

    check_call(run, stack, pipe, bar, lambda: model(**run.kwargs(pipe), callback_on_step_end=step_end))
    (twin,) = copies
    assert vars(twin)["progress_bar"].__name__ == "_wrapped_progress_bar"
    bar.opened.clear()
    # A function copies as itself.
    check_call(run, stack, twin, bar, lambda: twin.__call__(**run.kwargs(twin)), held=vars(pipe)["progress_bar"])


# Klasted again over the user's bar, with or without destroy() between: the newer helpers take that bar over as
# what lies beneath them, and the stack computes as one klast of all of it, call after call.
@pytest.mark.parametrize("form", ["own", "contextmanager"])
@pytest.mark.parametrize("between", ["nothing", "destroy"])
def test_a_klast_again_over_the_users_bar_runs_the_whole_stack(run, form, between):
    run.kind = "flux"
    pipe = run.fresh("plain")
    model = run.klast(pipe, [PERIODIC])
    bar = UserBar(pipe, form)
    if between == "destroy":
        model.destroy()
        model = run.klast(pipe, [PERIODIC, COARSE])
    else:
        model = run.klast(pipe, [COARSE])
    for _ in range(2):
        bar.opened.clear()
        check_call(run, "periodic_coarse_first", pipe, bar, lambda: model(**run.kwargs(pipe)))


def test_a_call_that_fails_gives_the_users_bar_back(run):
    run.kind = "flux"
    pipe = run.fresh("plain")
    model = run.klast(pipe, [PERIODIC])
    bar = UserBar(pipe, "own")
    held = vars(pipe)["progress_bar"]

    def fails(pipeline, step, timestep, tensors):
        raise KeyError("the callback failed")

    with pytest.raises(KeyError, match="the callback failed"):
        model(**run.kwargs(pipe), callback_on_step_end=fails)
    assert vars(pipe)["progress_bar"] is held and "_call_owner" not in vars(pipe)
    bar.opened.clear()
    check_call(run, "periodic", pipe, bar, lambda: model(**run.kwargs(pipe)))
