import copy
import itertools

import pytest
import torch

from velta_zil.algorithms.global_utils.caching.schedule.drift_plan import AdaptiveSchedule

THRESHOLD_ERROR = "The parameter `threshold` must be non-negative."
MAX_SKIP_ERROR = "The parameter `max_skip_steps` must be non-negative."
NO_LATENT = "Model does not support adaptive caching"


def latents_from_changes(changes, shape=(2, 3)):
    """Latents whose mean absolute change from one step to the next is `changes[k]` (float64)."""
    values = [0.0] + list(itertools.accumulate(changes))
    return [torch.full(shape, v, dtype=torch.float64) for v in values]


def run(sched, latents):
    """Drive the schedule as the cache helper does: reset, then per step the hook before reading the entry."""
    sched.reset(len(latents))
    entries = []
    for step, latent in enumerate(latents):
        sched.adapt_before_step(step=step, latent=latent)
        entries.append(sched[step])
    return entries


def computed_steps(entries):
    return [step for step, entry in enumerate(entries) if entry]


def test_worked_example_ten_steps():
    sched = AdaptiveSchedule()
    changes = [0.60, 0.50, 0.40, 0.30, 0.20, 0.15, 0.12, 0.10, 0.09]
    assert run(sched, latents_from_changes(changes)) == [1, 1, 1, 1, 1, 0, 0, 1, 1, 1]
    assert [bool(d) for d in sched.mask] == [False, False, True, True, True, True]
    assert len(sched.prev_latents) == 10 and len(sched.diff_list) == 11 and len(sched.mask) == 6
    assert sched.diff_list[:2] == [0, 0]
    assert [round(float(d), 6) for d in sched.diff_list[2:]] == changes


# Changes shrinking by the same amount every step: every deviation is exactly 0.
EVEN_CHANGES = [float(40 - k) for k in range(19)]


@pytest.mark.parametrize(
    "max_skip_steps, computed",
    [
        (4, [0, 1, 2, 3, 4, 10, 15]),
        (1, [0, 1, 2, 3, 4, 10, 12, 14, 16, 18]),
        (0, [0, 1, 2, 3, 4, 10]),
        (100, [0, 1, 2, 3, 4, 10]),  # a window longer than the mask takes it whole
    ],
)
def test_run_length_rule(max_skip_steps, computed):
    sched = AdaptiveSchedule(max_skip_steps=max_skip_steps)
    assert computed_steps(run(sched, latents_from_changes(EVEN_CHANGES))) == computed


def test_threshold_zero_keeps_steps_after_any_bend_computed():
    # A slight bend (1/32, exact in binary) at the 7th change: the 6th to 8th changes deviate from
    # their neighbours' mean by 1/64, 1/32, 1/64, decided at steps 7 to 9 for steps 8 to 10.
    changes = [10.0, 9.0, 8.0, 7.0, 6.0, 5.0, 4.03125, 3.0, 2.0, 1.0]
    entries = run(AdaptiveSchedule(threshold=0), latents_from_changes(changes))
    assert computed_steps(entries) == [0, 1, 2, 3, 4, 8, 9, 10]
    # the default threshold tolerates that bend; only the run-length rule computes step 10
    assert computed_steps(run(AdaptiveSchedule(), latents_from_changes(changes))) == [0, 1, 2, 3, 4, 10]


# Token latents (Amused's integer ids) are measured as floats: no mean refused,
# no unsigned difference wrapping around. Falling values make every difference
# negative; the bend gives the decisions something to tell apart.
@pytest.mark.parametrize("dtype", [torch.int64, torch.uint8])
def test_integer_latents_are_measured_as_their_float_values(dtype):
    changes = [10.0, 9.0, 8.0, 7.0, 6.0, 5.0, 3.0, 3.0, 2.0, 1.0]
    floats = [100 - latent for latent in latents_from_changes(changes)]
    tokens, reference = AdaptiveSchedule(threshold=0), AdaptiveSchedule(threshold=0)
    assert run(tokens, [latent.to(dtype) for latent in floats]) == run(reference, floats)
    assert [float(d) for d in tokens.diff_list] == [float(d) for d in reference.diff_list]
    assert [latent.dtype for latent in tokens.prev_latents] == [dtype] * len(floats)


def test_first_five_steps_never_cached():
    sched = AdaptiveSchedule(threshold=1e9)
    entries = run(sched, latents_from_changes([1.0] * 7))
    assert entries[:5] == [1] * 5 and entries[5:] == [0, 0, 0]


def test_a_latent_of_another_size_starts_the_history_again():
    # Flux 2 Klein KV's first latent holds a reference image's tokens too: the run is measured from the second.
    latents = latents_from_changes([1.0] * 9)
    sched = AdaptiveSchedule(threshold=1e9)
    entries = run(sched, [torch.zeros(2, 5, dtype=torch.float64)] + latents[1:])
    assert computed_steps(entries) == [0, 1, 2, 3, 4, 5]
    assert len(sched.prev_latents) == 9 and len(sched.mask) == 5
    # Another batch of the same latent (guidance switched on) is no other size: measured on the rows both hold.
    doubled = latents[:3] + [latent.repeat(2, 1) for latent in latents[3:]]
    assert computed_steps(run(AdaptiveSchedule(threshold=1e9), doubled)) == [0, 1, 2, 3, 4]


def test_counts_while_a_run_progresses():
    sched = AdaptiveSchedule()
    sched.reset(8)
    for k, latent in enumerate(latents_from_changes([1.0] * 7), start=1):
        sched.adapt_before_step(k - 1, latent, unused=True)
        assert len(sched.prev_latents) == k
        assert len(sched.diff_list) == (k if k <= 4 else k + 1)
        assert len(sched.mask) == max(0, k - 4)
    assert sched.prev_latents[3] is not None


def test_missing_latent_raises_and_records_nothing():
    sched = AdaptiveSchedule()
    latents = latents_from_changes([1.0] * 5)
    sched.reset(6)
    for step in range(5):
        sched.adapt_before_step(step=step, latent=latents[step])
    lists = (list(sched.prev_latents), list(sched.diff_list), list(sched.mask), list(sched.schedule))
    with pytest.raises(ValueError) as info:
        sched.adapt_before_step(step=5)
    assert str(info.value) == NO_LATENT
    assert (sched.prev_latents, sched.diff_list, sched.mask, sched.schedule) == lists


def test_rescale_keeps_histories_reset_clears_them():
    sched = AdaptiveSchedule(threshold=1e9)
    run(sched, latents_from_changes([1.0] * 7))
    histories = (sched.prev_latents, sched.diff_list, sched.mask)
    sched.rescale(3, extra=1)
    assert sched.schedule == [1, 1, 1] and (sched.prev_latents, sched.diff_list, sched.mask) == histories
    sched.reset(4)
    assert sched.schedule == [1] * 4 and sched.prev_latents == [] and sched.diff_list == [] and sched.mask == []


def test_reset_goes_through_the_instance_rescale():
    sched = AdaptiveSchedule()
    calls = []
    original = sched.rescale

    def wrapper(num_steps, **kwargs):
        calls.append(num_steps)
        original(num_steps)
        sched.schedule[0] = 7

    sched.rescale = wrapper
    sched.prev_latents.append(torch.zeros(1))
    sched.reset(3.2)
    assert calls == [3] and sched.schedule == [7, 1, 1] and sched.prev_latents == []


def test_set_params_mid_run_keeps_histories():
    sched = AdaptiveSchedule()
    latents = latents_from_changes(EVEN_CHANGES)
    sched.reset(len(latents))
    for step in range(6):
        sched.adapt_before_step(step=step, latent=latents[step])
    histories = [list(sched.prev_latents), list(sched.diff_list), list(sched.mask)]
    sched.set_params(max_skip_steps=1, speed_factor=0.4)
    assert [sched.prev_latents, sched.diff_list, sched.mask] == histories
    with pytest.raises(ValueError) as info:
        sched.set_params(threshold=-0.1, max_skip_steps=7)
    assert str(info.value) == THRESHOLD_ERROR
    assert (sched.threshold, sched.max_skip_steps) == (0.01, 1)
    for step in range(6, len(latents)):
        sched.adapt_before_step(step=step, latent=latents[step])
    assert computed_steps(sched.schedule) == [0, 1, 2, 3, 4, 10, 12, 14, 16, 18]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"threshold": -0.01}, THRESHOLD_ERROR),
        ({"threshold": -1, "max_skip_steps": -1}, THRESHOLD_ERROR),
        ({"max_skip_steps": -1}, MAX_SKIP_ERROR),
    ],
)
def test_validation_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        AdaptiveSchedule(**kwargs)
    assert str(info.value) == message
    sched = AdaptiveSchedule(threshold=0.5, max_skip_steps=2)
    with pytest.raises(ValueError) as info:
        sched.set_params(**kwargs)
    assert str(info.value) == message and (sched.threshold, sched.max_skip_steps) == (0.5, 2)


def test_typed_parameters_and_conversions():
    sched = AdaptiveSchedule(threshold=1, max_skip_steps=2.9)
    assert sched.threshold == 1.0 and type(sched.threshold) is float
    assert sched.max_skip_steps == 2 and type(sched.max_skip_steps) is int
    assert sched.schedule == [] and sched.MIN_HISTORY_LENGTH == 4
    sched.set_params(threshold=0, max_skip_steps=3.5)
    assert type(sched.threshold) is float and sched.max_skip_steps == 3
    for kwargs, param in [({"threshold": None}, "threshold"), ({"threshold": "x"}, "threshold"),
                          ({"max_skip_steps": None}, "max_skip_steps")]:
        with pytest.raises(TypeError, match=param):
            AdaptiveSchedule(**kwargs)
    with pytest.raises(TypeError):
        AdaptiveSchedule(cache_interval=2)
    with pytest.raises(TypeError, match="step"):
        sched.adapt_before_step(step="0", latent=torch.zeros(1))


def test_step_past_the_end_raises_when_a_write_is_due():
    sched = AdaptiveSchedule(threshold=1e9)
    latents = latents_from_changes([1.0] * 6)
    sched.reset(5)
    for step in range(5):
        sched.adapt_before_step(step=step, latent=latents[step])
    with pytest.raises(IndexError):
        sched.adapt_before_step(step=5, latent=latents[5])


def test_deep_copy_is_independent():
    sched = AdaptiveSchedule(threshold=1e9)
    latents = latents_from_changes([1.0] * 7)
    run(sched, latents)
    clone = copy.deepcopy(sched)
    clone.reset(2)
    clone.set_params(threshold=0.2)
    assert len(sched.prev_latents) == 8 and sched.schedule == [1] * 5 + [0] * 3 and sched.threshold == 1e9
    assert clone.prev_latents == [] and clone.schedule == [1, 1]
