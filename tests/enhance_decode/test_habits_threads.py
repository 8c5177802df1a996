"""One klasted pipeline called from two threads, as a web server's workers call one global pipeline: a second call
through the returned model or ``pipe.__call__`` is refused before it changes anything of the running call, on every
stack, a cacher alone included, and the running call returns what it returns alone."""

import functools
import re
import threading

import numpy as np
import pytest
from test_habits_callback_forms import STACKS, beside_a_call_waiting_in_its_callback, klasted_stack
from test_habits_from_pipe import run  # noqa: F401 (fixture)

WAIT = 120  # seconds; only reached when something is broken
REFUSED = re.compile(
    r"^Another thread is running a call on this \w+Pipeline; concurrent calls on one pipeline are not supported\.$"
)
# The second call asks for another step count: had it prepared its call, the shared scheduler's timesteps and the
# pipeline's own call settings beneath the running call would be those of another generation.
OTHER_CALL = {"num_inference_steps": 2}
THREAD_STACKS = [stack for stack in STACKS if STACKS[stack][2] == "step_end"]


def second_call(through, model, pipe, run):
    kwargs = run.kwargs(pipe, **OTHER_CALL)
    return model(**kwargs) if through == "model" else pipe.__call__(**kwargs)


@pytest.mark.parametrize("through", ["model", "pipe.__call__"])
@pytest.mark.parametrize("stack", THREAD_STACKS)
def test_a_second_call_from_another_thread_is_refused_before_it_changes_the_running_one(run, stack, through):
    pipe, model, _ = klasted_stack(run, stack)
    alone = run.images(model, pipe)

    def refused():
        with pytest.raises(RuntimeError, match=REFUSED):
            second_call(through, model, pipe, run)

    _, images = beside_a_call_waiting_in_its_callback(run, model, pipe, refused)
    np.testing.assert_array_equal(images, alone)
    assert "_call_owner" not in vars(pipe)


ROUNDS = 25


@pytest.mark.parametrize("stack", ["periodic", "block_reuse", "coarse_first", "periodic_coarse_first", "sd_periodic"])
def test_two_threads_calling_the_model_at_once_get_their_images_or_are_refused(run, stack):
    """Each thread asks for its own step count; whichever order the threads take, every call returns its images
    alone or is refused."""
    pipe, model, _ = klasted_stack(run, stack)
    steps = (2, 3)
    alone = [np.asarray(model(**run.kwargs(pipe, num_inference_steps=n)).images) for n in steps]
    returned = 0
    for _ in range(ROUNDS):
        start = threading.Barrier(len(steps))
        outcome = [None] * len(steps)

        def call(i):
            start.wait(WAIT)
            try:
                outcome[i] = np.asarray(model(**run.kwargs(pipe, num_inference_steps=steps[i])).images)
            except BaseException as error:  # checked below, on the test's thread
                outcome[i] = error

        threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(len(steps))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT)
        for i, got in enumerate(outcome):
            if isinstance(got, BaseException):
                assert isinstance(got, RuntimeError) and REFUSED.match(str(got)), repr(got)
            else:
                np.testing.assert_array_equal(got, alone[i])
                returned += 1
        assert "_call_owner" not in vars(pipe)
    assert returned >= ROUNDS  # a refused call leaves the running one to finish


@pytest.mark.parametrize("stack", ["periodic", "block_reuse"])
def test_a_cachers_call_wrapper_beneath_a_later_one_stays_where_it_is(run, stack):
    """A wrapper of the user's set over the cacher's call wrapper keeps calling it: switched off and on, the cacher
    acts from there (reached once); destroyed, it passes calls on; klasted again, the new one goes on top."""
    pipe, model, _ = klasted_stack(run, stack)
    choices = STACKS[stack][1]
    alone = run.images(model, pipe)
    plain_pipe = run.fresh("plain")
    plain = plain_pipe(**run.kwargs(plain_pipe)).images
    later = functools.wraps(pipe.__call__)(lambda *args, **kwargs: later.__wrapped__(*args, **kwargs))
    pipe.__call__ = later
    helper = pipe.skip_hook if stack == "periodic" else pipe.flux_skip_hook

    helper.disable()
    helper.enable()
    assert pipe.__call__ is later
    np.testing.assert_array_equal(run.images(model, pipe), alone)

    model.destroy()
    np.testing.assert_array_equal(pipe.__call__(**run.kwargs(pipe)).images, plain)
    again = run.klast(pipe, choices)
    np.testing.assert_array_equal(run.images(again, pipe), alone)
    assert "_call_owner" not in vars(pipe)
