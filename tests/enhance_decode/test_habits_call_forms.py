"""The pipeline's own loop however its call is written: a loop copied into a subclass under another name, decorated
with or without ``functools.wraps``, under ``torch.no_grad`` or ``torch.inference_mode``, compiled; a loop without a
progress bar; a call that ends early or does backbone work of its own before its loop; several loops in one call. The
helpers act on that loop as on the klasted ``FluxPipeline``'s, start afresh with every loop, and leave the code around
it, the progress bar's code and whatever those call to the user."""

import functools
import inspect
import sys
import textwrap
import warnings

import numpy as np
import pytest
import torch
from test_habits_from_pipe import STEPS, backbone_of
from test_habits_from_pipe import run  # noqa: F401 (a fixture)
from test_habits_user_bar import STACKS, UserBar, measured, reference

from klast_choices import PERIODIC


def copied_call(name, *, drop_bar=False):
    """FluxPipeline's own call copied under ``name`` into a user's code, as a subclass that runs its own loop has it:
    undecorated, and with ``drop_bar`` without the progress bar around the loop."""
    from diffusers import FluxPipeline

    source = textwrap.dedent(inspect.getsource(FluxPipeline.__call__))
    source = source[source.index("def __call__"):].replace("def __call__", f"def {name}", 1)
    if drop_bar:
        source = source.replace("with self.progress_bar(total=num_inference_steps) as progress_bar:", "if True:")
        source = source.replace("progress_bar.update()", "pass")
    namespace = {}
    exec(compile(source, f"<copied {name}>", "exec"), vars(sys.modules[FluxPipeline.__module__]), namespace)
    return namespace[name]


def logged(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


def timed(fn):  # a decorator written without functools.wraps
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


# name: how a subclass of FluxPipeline binds its call; "compile" compiles `pipe.__call__` after klast.
FORMS = {
    "alias": lambda: torch.no_grad()(copied_call("generate")),
    "wraps": lambda: logged(torch.no_grad()(copied_call("generate"))),
    "no_wraps": lambda: timed(torch.no_grad()(copied_call("generate"))),
    "no_grad": lambda: torch.no_grad()(copied_call("__call__")),
    "inference_mode": lambda: torch.inference_mode()(copied_call("generate")),
    "partialmethod": lambda: functools.partialmethod(torch.no_grad()(copied_call("generate")), max_sequence_length=128),
    "compile": None,
}


def subclass(call, name="FluxMine"):  # block_reuse takes pipelines whose class is named Flux...
    from diffusers import FluxPipeline

    return type(name, (FluxPipeline,), {} if call is None else {"__call__": call})


def as_class(pipe, cls):
    pipe.__class__ = cls
    return pipe


def form_cases():
    for stack in ["periodic", "block_reuse", "auto"]:
        for form in FORMS:
            for how in ["model", "users_bar", "pipe_call"]:
                # pipe(...) calls the class, not a compiled `pipe.__call__`; compiling takes long: fewer cases.
                if form != "compile" or how == "model" or (how == "users_bar" and stack == "periodic"):
                    yield stack, form, how


@pytest.mark.parametrize("stack, form, how", form_cases())
def test_the_loop_is_found_however_the_call_is_written(run, stack, form, how):
    run.kind, choices = STACKS[stack]
    expected_images, expected_work = reference(run, stack)
    make = FORMS[form]
    pipe = as_class(run.fresh("plain"), subclass(None if make is None else make()))
    model = run.klast(pipe, choices)
    if form == "compile":
        pipe.__call__ = torch.compile(pipe.__call__, backend="eager")
    if how == "users_bar":
        UserBar(pipe, "contextmanager")
    call = (lambda: pipe(**run.kwargs(pipe))) if how == "pipe_call" else (lambda: model(**run.kwargs(pipe)))
    images, work = measured(pipe, call)
    np.testing.assert_array_equal(images, expected_images)
    assert work == expected_work


# ---------------------------------------------------------------- the user's code in a call


@pytest.mark.parametrize("how", ["model", "pipe_call"])
@pytest.mark.parametrize("stack", ["periodic", "periodic_coarse_first", "sd_periodic"])
def test_a_users_bar_that_calls_the_backbone_leaves_the_call_as_it_is(run, stack, how):
    """A bar of the user's over the one it replaces, whose `update` shows a preview: the backbone called directly, and
    a plain `from_pipe` pipeline sharing it. Both compute as the plain backbone, and the klasted call as without the
    bar."""
    import copy

    if how == "pipe_call" and "coarse_first" in stack:
        pytest.skip("the resampler acts through its call wrapper alone")
    run.kind, choices = STACKS[stack]
    expected_images, _ = reference(run, stack)
    pipe = run.fresh("plain")
    sibling = type(pipe).from_pipe(pipe, scheduler=copy.deepcopy(pipe.scheduler))
    sibling.set_progress_bar_config(disable=True)
    sibling_images = sibling(**run.kwargs(sibling)).images
    direct = first_backbone_call(run, pipe)
    direct_output = direct()
    model = run.klast(pipe, choices)
    replaced, previews = pipe.progress_bar, []

    class Preview:
        def __init__(self, *args, **kwargs):
            previews.append(direct())
            self.held = replaced(*args, **kwargs)

        def __enter__(self):
            self.bar = self.held.__enter__()
            return self

        def __exit__(self, *exc):
            return self.held.__exit__(*exc)

        def update(self, n=1):
            previews.append(direct())
            if len(previews) == 3:
                np.testing.assert_array_equal(sibling(**run.kwargs(sibling)).images, sibling_images)
            self.bar.update(n)

    pipe.progress_bar = Preview
    call = model if how == "model" else pipe
    for _ in range(2):
        np.testing.assert_array_equal(call(**run.kwargs(pipe)).images, expected_images)
    assert len(previews) == 2 * (STEPS + 1)
    for output in previews:
        torch.testing.assert_close(output, direct_output, rtol=0, atol=0)


def test_a_call_the_helpers_cannot_reach_says_so_once(run):
    """`pipe(...)` under a bar of the user's set after klast that never opens the one it replaced."""
    import copy

    from diffusers import FluxPipeline
    from tqdm.auto import tqdm

    run.kind = "flux"
    pipe = run.fresh("plain")
    direct = first_backbone_call(run, pipe)
    model = run.klast(pipe, [PERIODIC])
    sibling = FluxPipeline.from_pipe(pipe, scheduler=copy.deepcopy(pipe.scheduler))
    sibling.set_progress_bar_config(disable=True)

    def said(calls):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            calls()
        return [w for w in caught if "cannot reach" in str(w.message)]

    def plain_work():  # the pipeline's own bar in place: plain computation by rule, nothing said
        sibling(**run.kwargs(sibling))
        direct()
        with pipe.progress_bar(total=2):
            direct()
        model(**run.kwargs(pipe))
        pipe(**run.kwargs(pipe))

    assert said(plain_work) == []
    pipe.progress_bar = lambda *args, **kwargs: tqdm(*args, disable=True, **kwargs)
    assert said(lambda: model(**run.kwargs(pipe))) == []  # reached: the call wrapper covers the bar
    (warning,) = said(lambda: [pipe(**run.kwargs(pipe)) for _ in range(3)])
    assert warning.category is UserWarning and warning.filename == __file__
    assert "FluxPipeline" in str(warning.message) and "pipe.__call__" in str(warning.message)


def test_a_generator_call_the_helpers_cannot_reach_says_so_once(run):
    """A subclass whose `__call__` is a generator runs its loop as it is iterated, after the call wrappers returned:
    its own bar reaches the helpers, a bar of the user's that never opens the one it replaced does not, and says so."""
    from tqdm.auto import tqdm

    run.kind, choices = STACKS["periodic"]
    expected_images, _ = reference(run, "periodic")
    loop = torch.no_grad()(copied_call("generate"))

    def streamed(self, *args, **kwargs):
        yield loop(self, *args, **kwargs)

    pipe = as_class(run.fresh("plain"), subclass(streamed))
    model = run.klast(pipe, choices)
    (output,) = model(**run.kwargs(pipe))
    np.testing.assert_array_equal(output.images, expected_images)
    pipe.progress_bar = lambda *args, **kwargs: tqdm(*args, disable=True, **kwargs)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            list(model(**run.kwargs(pipe)))
    assert len([w for w in caught if "cannot reach" in str(w.message)]) == 1


# ---------------------------------------------------------------- a loop without a bar


class StopAt(Exception):
    pass


def stopper(kind, at):
    """A step-end callback that ends the call after step ``at``: by an exception, Ctrl-C or the interrupt flag."""

    def callback(pipe, step, timestep, kwargs):
        if step == at:
            if kind == "flag":
                pipe._interrupt = True
            else:
                raise KeyboardInterrupt if kind == "ctrl_c" else StopAt
        return {}

    return callback


def first_backbone_call(run, pipe):
    """A backbone call of the user's own: the first backbone call of a plain call of ``pipe``, replayed; it returns
    the output tensor."""
    seen = {}

    def keep(module, args, kwargs):
        seen.setdefault("call", (args, kwargs))

    handle = backbone_of(pipe).register_forward_pre_hook(keep, with_kwargs=True)
    try:
        pipe(**run.kwargs(pipe))
    finally:
        handle.remove()
    args, kwargs = seen["call"]
    return lambda: backbone_of(pipe)(*args, **kwargs)[0]


@pytest.mark.parametrize("stack", ["periodic", "auto", "block_reuse"])
@pytest.mark.parametrize("stop", [("error", 0), ("error", 2), ("ctrl_c", 1), ("flag", 1), ("flag", 2)])
def test_a_loop_without_a_bar_starts_afresh_after_a_call_ended_early(run, stack, stop):
    run.kind, choices = STACKS[stack]
    expected_images, expected_work = reference(run, stack)
    # A FluxPipeline subclass whose own call runs its loop without a bar: its whole call is the loop's window.
    pipe = as_class(run.fresh("plain"), subclass(torch.no_grad()(copied_call("__call__", drop_bar=True))))
    model = run.klast(pipe, choices)
    try:
        model(**run.kwargs(pipe, callback_on_step_end=stopper(*stop)))
    except (StopAt, KeyboardInterrupt):
        pass
    for _ in range(3):
        images, work = measured(pipe, lambda: model(**run.kwargs(pipe)))
        np.testing.assert_array_equal(images, expected_images)
        assert work == expected_work


@pytest.mark.parametrize("stack", ["periodic", "auto"])
@pytest.mark.parametrize("base_bar", [False, True], ids=["base_without_bar", "base_with_bar"])
@pytest.mark.parametrize("when", ["before", "after"])
def test_a_subclass_backbone_call_around_its_super_call_is_the_users(run, stack, base_bar, when):
    run.kind, choices = STACKS[stack]
    expected_images, expected_work = reference(run, stack)
    base = subclass(None if base_bar else torch.no_grad()(copied_call("__call__", drop_bar=True)), "FluxBase")
    pipe = run.fresh("plain")
    warm_up = first_backbone_call(run, pipe)
    plain_warm_up = warm_up()

    class FluxWarmUp(base):
        def __call__(self, *args, **kwargs):
            if when == "before":
                warmed.append(warm_up())
            output = super().__call__(*args, **kwargs)
            if when == "after":
                warmed.append(warm_up())
            return output

    warmed = []
    model = run.klast(as_class(pipe, FluxWarmUp), choices)
    for _ in range(3):
        images, _ = measured(pipe, lambda: model(**run.kwargs(pipe)))
        np.testing.assert_array_equal(images, expected_images)
    for output in warmed:  # the subclass's own backbone call computes as the plain backbone
        torch.testing.assert_close(output, plain_warm_up, rtol=0, atol=0)


# ---------------------------------------------------------------- a call that hands on in one branch


class Refused(Exception):
    pass


def branching(form):
    """A FluxPipeline subclass whose `__call__` runs FluxPipeline's loop, copied into a function with the pipeline's
    bar, unless ``library=True`` hands the call on to ``super().__call__``: as an option ("option"), only in the
    ``except`` of a loop of its own that refuses ("except"), or as the other side of an ``or`` ("fallback")."""
    from diffusers import FluxPipeline

    my_loop = copied_call("my_loop")

    class FluxOption(FluxPipeline):
        @torch.no_grad()
        def __call__(self, *args, library=False, **kwargs):
            if library:
                return super().__call__(*args, **kwargs)
            return my_loop(self, *args, **kwargs)

    def refusing(self, *args, library=False, **kwargs):
        if library:
            raise Refused
        return my_loop(self, *args, **kwargs)

    class FluxExcept(FluxPipeline):
        @torch.no_grad()
        def __call__(self, *args, library=False, **kwargs):
            try:
                return refusing(self, *args, library=library, **kwargs)
            except Refused:
                return super().__call__(*args, **kwargs)

    class FluxFallback(FluxPipeline):
        @torch.no_grad()
        def __call__(self, *args, library=False, **kwargs):
            own = None if library else functools.partial(my_loop, self)
            return (own or super().__call__)(*args, **kwargs)

    return {"option": FluxOption, "except": FluxExcept, "fallback": FluxFallback}[form]


@pytest.mark.parametrize("how", ["model", "pipe_call"])
@pytest.mark.parametrize("form", ["option", "except", "fallback"])
@pytest.mark.parametrize("stack", ["periodic", "auto"])
def test_a_call_hands_on_only_in_the_branch_that_calls_its_super(run, stack, form, how):
    """Either branch is the pipeline's call: its own loop as the library's, also after its own loop stopped early."""
    run.kind, choices = STACKS[stack]
    expected_images, expected_work = reference(run, stack)
    pipe = as_class(run.fresh("plain"), branching(form))
    model = run.klast(pipe, choices)
    call = pipe if how == "pipe_call" else model
    with pytest.raises(StopAt):
        call(**run.kwargs(pipe, callback_on_step_end=stopper("error", 1)))
    for library in [False, True, False, True]:
        images, work = measured(pipe, lambda: call(**run.kwargs(pipe), library=library))
        np.testing.assert_array_equal(images, expected_images)
        assert work == expected_work, library


@pytest.mark.parametrize("how", ["model", "pipe_call"])
def test_an_own_loop_without_a_bar_beside_a_super_call_says_so_once(run, how):
    """A subclass's `__call__` that runs a loop of its own without the pipeline's bar unless it hands the call on:
    the helpers cannot reach that loop, which computes as the plain pipeline and says so, once per pipeline, at the
    line that runs it; the branch that hands on is accelerated and says nothing."""
    from diffusers import FluxPipeline

    run.kind, choices = STACKS["periodic"]
    expected_images, expected_work = reference(run, "periodic")
    plain = run.fresh("plain")
    plain_images, plain_work = measured(plain, lambda: plain(**run.kwargs(plain)))
    my_loop = torch.no_grad()(copied_call("my_loop", drop_bar=True))

    class FluxOwnLoop(FluxPipeline):
        def __call__(self, *args, library=False, **kwargs):
            if library:
                return super().__call__(*args, **kwargs)
            return my_loop(self, *args, **kwargs)  # the loop the helpers cannot reach

    pipe = as_class(run.fresh("plain"), FluxOwnLoop)
    model = run.klast(pipe, choices)
    call = pipe if how == "pipe_call" else model
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for library in [True, False, False, True]:
            images, work = measured(pipe, lambda: call(**run.kwargs(pipe), library=library))
            np.testing.assert_array_equal(images, expected_images if library else plain_images)
            assert work == (expected_work if library else plain_work), library
    (warning,) = [w for w in caught if "cannot reach" in str(w.message)]
    assert warning.category is UserWarning and warning.filename == __file__
    assert "FluxOwnLoop" in str(warning.message) and "progress_bar" in str(warning.message)
    assert "the loop the helpers cannot reach" in open(__file__).read().splitlines()[warning.lineno - 1]


@pytest.mark.parametrize("stack", ["periodic", "auto"])
def test_a_subclass_bar_around_its_super_calls_leaves_each_call_its_own_loop(run, stack):
    """A bar of a subclass's own over a batch of calls of its super: each call starts afresh, as one alone."""
    import types

    from diffusers import FluxPipeline

    run.kind, choices = STACKS[stack]
    expected_images, expected_work = reference(run, stack)

    class FluxBatch(FluxPipeline):
        def __call__(self, calls):
            images = []
            with self.progress_bar(total=len(calls)) as bar:
                for kwargs in calls:
                    images.append(super().__call__(**kwargs).images)
                    bar.update()
            return types.SimpleNamespace(images=np.stack(images))

    pipe = as_class(run.fresh("plain"), FluxBatch)
    model = run.klast(pipe, choices)
    for call in (model, pipe):
        images, work = measured(pipe, lambda: call([run.kwargs(pipe) for _ in range(3)]))
        for each in images:
            np.testing.assert_array_equal(each, expected_images)
        assert work == 3 * expected_work


# ---------------------------------------------------------------- several loops in one call


def test_each_loop_of_a_call_starts_a_run_of_its_own(run, zil, make_config, tmp_path):
    """TextToVideoZeroPipeline runs three loops per call, each with a bar of its own, from a method of its own."""
    from diffusers import TextToVideoZeroPipeline

    run.kind = "sd"
    sd = run.fresh("plain")
    pipe = TextToVideoZeroPipeline(sd.vae, sd.text_encoder, sd.tokenizer, sd.unet, sd.scheduler, None, None,
                                   requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)

    def kwargs():
        return dict(prompt="a cat", video_length=2, height=64, width=64, num_inference_steps=4, t0=1, t1=2,
                    generator=torch.Generator().manual_seed(0), output_type="np")

    plain = pipe(**kwargs()).images
    # Per loop, whether each backbone call computed.
    loops = []
    kept_loop = pipe.backward_loop

    def backward_loop(*args, **loop_kwargs):
        loops.append([])
        return kept_loop(*args, **loop_kwargs)

    def computed(module, args):
        loops[-1][-1] = True

    pipe.backward_loop = backward_loop
    pipe.unet.register_forward_pre_hook(lambda module, args: loops[-1].append(False))
    next(m for m in pipe.unet.modules() if isinstance(m, torch.nn.Linear)).register_forward_pre_hook(computed)
    cfg = make_config(PERIODIC)
    cfg.cache_dir = tmp_path / "cache"
    model = zil.klast(pipe, cfg)
    for call in (model, pipe.__call__, pipe, model):
        loops.clear()
        images = call(**kwargs()).images
        # The last loop runs the schedule's last three steps: the end of the plan, its last step computed.
        assert loops == [[True], [True], [True, False, True]]
        assert np.abs(images - plain).max() < 0.05
