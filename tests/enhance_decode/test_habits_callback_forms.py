"""A klasted pipeline's callbacks of every form a user writes: the call runs as it runs without one, what they call
(a ``from_pipe`` sibling, the backbone, a block, also from a thread they start and join) computes as the plain
modules, a progress bar they open leaves the running call as it is, and calls from another thread while the pipeline
runs are their own and keep nothing of that thread alive."""

import functools
import gc
import operator
import threading
import warnings
import weakref

import numpy as np
import pytest
import torch
from test_habits_callbacks import Callbacks
from test_habits_from_pipe import STEPS, backbone_of, run  # noqa: F401 (run: fixture)

from klast_choices import BLOCKS, COARSE, DENOISE, MIDPOINT, PERIODIC

WAIT = 120  # seconds; only reached when something is broken

# name: (kind, choices, the callback argument). SD also takes the older per-step `callback`.
STACKS = {
    "periodic": ("flux", [PERIODIC], "step_end"),
    "block_reuse": ("flux", [BLOCKS], "step_end"),
    "midpoint": ("flux", [MIDPOINT], "step_end"),
    "coarse_first": ("flux", [COARSE], "step_end"),
    "periodic_coarse_first": ("flux", [PERIODIC, COARSE], "step_end"),
    "cacher_resampler_enhancer": ("flux", [PERIODIC, COARSE, DENOISE], "step_end"),
    "sd_periodic": ("sd", [PERIODIC], "step_end"),
    "sd_periodic_legacy": ("sd", [PERIODIC], "legacy"),
}


class Own:
    def __init__(self, body):
        self.body = body

    def __call__(self, *args):
        return self.body(*args)

    def method(self, *args):
        return self.body(*args)


class Inherited(Own):
    pass


class Counted(torch.nn.Module):
    def __init__(self, body):
        super().__init__()
        self.body = body

    def forward(self, *args):
        return self.body(*args)


class OwnCallModule(Counted):
    def __call__(self, *args):
        return self.body(*args)


def own_decorator(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)

    return wrapper


def with_class_call(body):
    class ClassCall:
        @classmethod
        def __call__(cls, *args):
            return body(*args)

    return ClassCall()


def pipeline_callback(body, method="callback_fn"):
    """A ``PipelineCallback`` whose ``method`` (its ``callback_fn``, or a ``__call__`` of its own) runs ``body``."""
    from diffusers.callbacks import PipelineCallback

    class Recording(PipelineCallback):
        tensor_inputs = []

    setattr(Recording, method, lambda self, *args: body(*args))
    return Recording()


def multi_callbacks(body):
    from diffusers.callbacks import MultiPipelineCallbacks

    return MultiPipelineCallbacks([pipeline_callback(body)])


def decorated(decorator):
    def make(body):
        @decorator
        def step_end(*args):
            return body(*args)

        return step_end

    return make


def as_function(body):
    def step_end(*args):
        return body(*args)

    return step_end


def late_partial_call(body):
    """An object whose class got its ``__call__`` after it was made, as a ``functools.partial``."""

    class Late:
        pass

    Late.__call__ = functools.partial(lambda _, *args: body(*args), "tag")
    return Late()


def partialmethod_call(body):
    class Partial:
        def run(self, _, *args):
            return body(*args)

        __call__ = functools.partialmethod(run, "tag")

    return Partial()


def single_dispatch(body):
    """Runs ``body`` from an implementation registered for the first argument's type (the pipeline, or the step)."""
    from diffusers import DiffusionPipeline

    @functools.singledispatch
    def step_end(first, *args):
        raise TypeError(f"no implementation for {type(first)}")

    @step_end.register(DiffusionPipeline)
    @step_end.register(int)
    def _(first, *args):
        return body(first, *args)

    return step_end


def work_first_wrapper(body):
    """A ``functools.wraps`` wrapper of the user's own that does the work before it calls the function it wraps."""

    def step_end(*args):
        return args[-1]

    @functools.wraps(step_end)
    def wrapper(*args):
        result = body(*args)
        step_end(*args)
        return result

    return wrapper


class AttributeDict(dict):
    """The attribute-dict idiom: a missing attribute is a ``KeyError``."""

    __getattr__ = dict.__getitem__

    def __call__(self, *args):
        return self["body"](*args)


# Each form runs ``body`` with the arguments the pipeline passes.
FORMS = {
    "function": as_function,
    "lambda": lambda body: lambda *args: body(*args),
    "bound_method": lambda body: Own(body).method,
    "partial": lambda body: functools.partial(lambda _, *args: body(*args), "tag"),
    "own_call": Own,
    "inherited_call": Inherited,
    "classmethod_call": with_class_call,
    "module": Counted,
    "module_partial": lambda body: functools.partial(Counted(lambda _, *args: body(*args)), "tag"),
    "module_own_call": OwnCallModule,
    "no_grad": decorated(torch.no_grad()),
    "inference_mode": decorated(torch.inference_mode()),
    "own_wraps": decorated(own_decorator),
    "pipeline_callback": pipeline_callback,
    "pipeline_callback_own_call": lambda body: pipeline_callback(body, "__call__"),
    "multi_callbacks": multi_callbacks,
    "late_partial_call": late_partial_call,
    "partialmethod_call": partialmethod_call,
    "singledispatch": single_dispatch,
    "work_first_wrapper": work_first_wrapper,
    "operator_call_partial": lambda body: functools.partial(operator.call, as_function(body)),
    "attribute_dict": lambda body: AttributeDict(body=body),
}
STEP_END_ONLY = ("pipeline_callback", "pipeline_callback_own_call", "multi_callbacks")


def callback_argument(argument, form, on_step):
    """The call's keyword arguments for a callback of ``form`` that runs ``on_step(step)`` each step."""
    if argument == "legacy":
        return {"callback": FORMS[form](lambda step, timestep, latents: on_step(step)), "callback_steps": 1}

    def body(pipeline, step, timestep, tensors):
        on_step(step)
        return tensors

    return {"callback_on_step_end": FORMS[form](body)}


def klasted_stack(run, stack):
    kind, choices, argument = STACKS[stack]
    run.kind = kind
    pipe = run.fresh("plain")
    return pipe, run.klast(pipe, choices), argument


def leaf_runs(module):
    """A list that grows by one for each leaf module of ``module`` that computes, and the hook handles."""
    runs = []
    handles = [m.register_forward_pre_hook(lambda *_: runs.append(1)) for m in module.modules()
               if next(m.children(), None) is None]
    return runs, handles


def images_and_runs(run, model, pipe, **extra):
    runs, handles = leaf_runs(backbone_of(pipe))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)  # the older callback is deprecated
            images = run.images(model, pipe, **extra)
    finally:
        for handle in handles:
            handle.remove()
    return images, len(runs)


FORM_CASES = [(stack, form) for stack in STACKS for form in FORMS
              if not (STACKS[stack][2] == "legacy" and form in STEP_END_ONLY)]


@pytest.mark.parametrize("stack, form", FORM_CASES)
def test_a_callback_of_any_form_leaves_the_call_as_it_is_without_one(run, stack, form):
    pipe, model, argument = klasted_stack(run, stack)
    alone, alone_runs = images_and_runs(run, model, pipe)
    steps = []

    images, runs = images_and_runs(run, model, pipe, **callback_argument(argument, form, steps.append))

    np.testing.assert_array_equal(images, alone)
    assert runs == alone_runs
    # The enhancer runs a second, shorter pass with the same callback.
    assert steps[:STEPS] == list(range(STEPS))


class ThreadedCallbacks(Callbacks):
    """What a callback computes on a thread it starts and joins: a ``from_pipe`` sibling's images."""

    def __init__(self, run, pipe, plain):
        super().__init__(run, pipe, plain, "from_pipe")

    def compute(self, pipe, derived, step):
        out = {}
        worker = threading.Thread(target=lambda: out.setdefault("images", super(ThreadedCallbacks, self).compute(
            pipe, derived, step)))
        worker.start()
        worker.join(WAIT)
        return out["images"]


# The forms against what they call, each on a stack with hooks where the call goes: the backbone and the
# scheduler step, or the blocks (a sibling run on a thread goes through them too).
WHAT_STACKS = {"from_pipe": "periodic_coarse_first", "backbone": "periodic_coarse_first", "block": "block_reuse",
               "thread": "block_reuse"}
WHAT_CASES = [(stack, form, what) for what, stack in WHAT_STACKS.items() for form in FORMS] + [
    ("sd_periodic_legacy", form, "backbone") for form in FORMS if form not in STEP_END_ONLY]


@pytest.mark.parametrize("stack, form, what", WHAT_CASES)
def test_what_a_callback_of_any_form_calls_computes_as_the_plain_modules(run, stack, form, what):
    pipe, model, argument = klasted_stack(run, stack)
    alone = run.images(model, pipe)
    plain = run.fresh("plain")
    callbacks = ThreadedCallbacks(run, pipe, plain) if what == "thread" else Callbacks(run, pipe, plain, what)
    got = []

    def on_step(step):
        if step == 1:
            got.append(callbacks.call(step))

    np.testing.assert_array_equal(run.images(model, pipe, **callback_argument(argument, form, on_step)), alone)
    assert len(got) == 1
    np.testing.assert_array_equal(np.asarray(got[0]), np.asarray(callbacks.plain_result(1)))
    np.testing.assert_array_equal(run.images(model, pipe), alone)


def beside_a_call_waiting_in_its_callback(run, model, pipe, work):
    """Runs ``work()`` here while the klasted call, on a thread, waits in its callback at step 1; returns what
    ``work`` returned and the call's images."""
    inside, go_on = threading.Event(), threading.Event()
    outcome = {}

    def wait_inside(pipeline, step, timestep, tensors):
        if step == 1:
            inside.set()
            go_on.wait(WAIT)
        return tensors

    def klasted_call():
        try:
            outcome["images"] = run.images(model, pipe, callback_on_step_end=wait_inside)
        except BaseException as error:  # reported below, on the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=klasted_call, daemon=True)
    thread.start()
    try:
        assert inside.wait(WAIT), "the klasted call never reached its callback"
        done = work()
    finally:
        go_on.set()
        thread.join(WAIT)
    assert "error" not in outcome, outcome.get("error")
    return done, outcome["images"]


@pytest.mark.parametrize("stack, sibling", [("periodic", None), ("block_reuse", None), ("coarse_first", None),
                                            ("cacher_resampler_enhancer", None), ("block_reuse", [BLOCKS])])
def test_calls_from_another_thread_while_the_pipeline_waits_in_its_callback_are_their_own(run, stack, sibling):
    """The sibling has a scheduler of its own; with ``sibling`` it is klasted too and runs with its own helpers."""
    pipe, model, _ = klasted_stack(run, stack)
    alone = run.images(model, pipe)
    plain = run.fresh("plain")
    checks = {what: Callbacks(run, pipe, plain, what) for what in ("from_pipe", "backbone", "block")}
    derived = checks["from_pipe"].derived
    expected = {what: np.asarray(check.plain_result(1)) for what, check in checks.items()}
    if sibling is not None:
        derived_model = run.klast(derived, sibling)
        expected["from_pipe"] = run.images(derived_model, derived)
        checks["from_pipe"].compute = lambda *_: run.images(derived_model, derived)

    got, images = beside_a_call_waiting_in_its_callback(
        run, model, pipe, lambda: {what: np.asarray(check.call(1)) for what, check in checks.items()})
    np.testing.assert_array_equal(images, alone)
    for what, result in got.items():
        np.testing.assert_array_equal(result, expected[what], err_msg=what)
    assert "_call_owner" not in vars(pipe)


def test_a_call_from_another_thread_keeps_no_local_of_its_frames_alive(run):
    pipe, model, _ = klasted_stack(run, "periodic")
    alone = run.images(model, pipe)
    derived = Callbacks.from_pipe(pipe)
    plain = run.images(derived, derived)

    class Server:
        def __call__(self):
            held = torch.zeros(1024)
            freed = weakref.ref(held)
            images = derived(**run.kwargs(derived)).images
            del held
            return freed() is None, images

    (freed, images), klasted_images = beside_a_call_waiting_in_its_callback(run, model, pipe, Server())
    assert freed
    np.testing.assert_array_equal(images, plain)
    np.testing.assert_array_equal(klasted_images, alone)


# A callback's own loop opens the klasted pipeline's progress bar in the middle of the run; a pipeline called again
# through its class opens it too (on the last step: it resets the scheduler the two calls share, as plain ones do).
# Neither is the running call's loop: its helpers keep their state, and the inner work computes as the plain modules.
@pytest.mark.parametrize("stack, opens", [("periodic", "own_loop"), ("block_reuse", "own_loop"),
                                          ("periodic_coarse_first", "own_loop"), ("periodic", "class_call"),
                                          ("block_reuse", "class_call")])
def test_a_progress_bar_opened_from_a_callback_leaves_the_running_call_as_it_is(run, stack, opens):
    pipe, model, _ = klasted_stack(run, stack)
    alone, alone_runs = images_and_runs(run, model, pipe)
    plain = run.fresh("plain")
    callbacks = Callbacks(run, pipe, plain, "backbone")
    got = []

    def step_end(pipeline, step, timestep, tensors):
        if opens == "own_loop" and step == 1:
            with pipe.progress_bar(total=1):
                got.append(callbacks.call(step))
        elif opens == "class_call" and step == STEPS - 1:
            got.append(type(pipe).__call__(pipe, **run.kwargs(pipe)).images)
        return tensors

    # A callable without a Python frame of its own.
    callback = functools.partial(operator.call, step_end)
    np.testing.assert_array_equal(run.images(model, pipe, callback_on_step_end=callback), alone)
    expected = callbacks.plain_result(1) if opens == "own_loop" else run.images(plain, plain)
    assert len(got) == 1
    np.testing.assert_array_equal(np.asarray(got[0]), np.asarray(expected))
    after, after_runs = images_and_runs(run, model, pipe)
    np.testing.assert_array_equal(after, alone)
    assert after_runs == alone_runs
    assert "_call_owner" not in vars(pipe)


@pytest.mark.parametrize("left", ["released_on_another_thread", "open_in_a_local"])
def test_a_call_keeps_nothing_once_it_returns(run, left):
    pipe, model, _ = klasted_stack(run, "periodic")

    def __call__(self, callback_on_step_end=None):  # opens the bar as a pipeline's own call does
        held = torch.zeros(1024)
        bar = self.progress_bar(total=1)
        # Left open, the bar goes with the call's locals.
        return bar if left == "released_on_another_thread" else None, weakref.ref(held)

    bar, held = __call__(pipe, callback_on_step_end=lambda *args: args[-1])
    if bar is not None:
        releasing = threading.Thread(target=bar.close)
        releasing.start()
        releasing.join(WAIT)
    del bar
    gc.collect()
    assert held() is None
    assert "_call_owner" not in vars(pipe)
