"""The cachers on a pipeline with a second denoiser (Wan 2.2: `transformer` runs the steps at or above the
boundary, `transformer_2` the rest): only `transformer` is accelerated, klast says so, and the steps each runs
stay sound."""

import sys
import warnings
from pathlib import Path

import pytest
import torch

from cacher_cases import CACHERS

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "resampling_adapters"))
try:
    from tiny_pipelines import make_tiny_wan_pipeline, wan_call_kwargs
finally:
    del sys.path[0]

STEPS = 10
BOUNDARY = 0.6
SECOND_DENOISER = (
    "This pipeline has a second denoiser ('transformer_2'); the cacher accelerates only 'transformer': the steps "
    "'transformer_2' runs are computed in full."
)


def klast_recording(zil, pipe, cfg):
    """The klasted model and the texts of the user warnings klast gave, each checked to name this file's line."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = zil.klast(pipe, cfg)
    user = [w for w in caught if w.category is UserWarning]
    assert all(w.filename == __file__ for w in user)  # the caller's frame, not ours
    return model, [str(w.message) for w in user]


def count_calls(transformer) -> list:
    """A one-item list counting the real forwards of ``transformer`` (its patch embedding runs once in each)."""
    count = [0]
    transformer.patch_embedding.register_forward_hook(lambda *_: count.__setitem__(0, count[0] + 1))
    return count


def own_forward(module) -> bool:
    return "forward" not in vars(module)


def first_expert_steps(pipe) -> int:
    """How many steps of the last call ran on `transformer`: those at or above the boundary timestep."""
    boundary = BOUNDARY * pipe.scheduler.config.num_train_timesteps
    return int((pipe.scheduler.timesteps >= boundary).sum())


def replay(transformer, schedule):
    """`transformer` computing the steps `schedule` marks and serving each other one the last computed output
    of the same call (conditional or unconditional): what the default cache mode gives."""
    forward, outputs, calls = transformer.forward, {}, [0]

    def served(*args, **kwargs):
        step, position = divmod(calls[0], 2)
        calls[0] += 1
        if schedule[step]:
            outputs[position] = forward(*args, **kwargs)
        return outputs[position]

    transformer.forward = served


@pytest.mark.parametrize("name", CACHERS)
@pytest.mark.parametrize("boundary", [BOUNDARY, None], ids=["two_denoisers", "one_denoiser"])
def test_klast_warns_once_only_where_a_second_denoiser_is_left_plain(zil, make_config, name, boundary):
    pipe = make_tiny_wan_pipeline(boundary_ratio=boundary)
    _, texts = klast_recording(zil, pipe, make_config(name))
    assert texts == ([SECOND_DENOISER] if boundary else [])
    if boundary:
        assert pipe.skip_hook.backbone is pipe.transformer and own_forward(pipe.transformer_2)


def test_a_helper_configured_by_hand_is_not_warned_about(zil, make_config):
    # it takes the backbone the user names, which may be either denoiser
    pipe = make_tiny_wan_pipeline(boundary_ratio=BOUNDARY)
    _, texts = klast_recording(zil, pipe, make_config("periodic", custom_model=True))
    assert texts == []


@pytest.mark.parametrize("name", ["periodic", "auto"])
def test_the_first_expert_is_cached_and_the_second_computed_in_full(zil, make_config, name):
    pipe = make_tiny_wan_pipeline(boundary_ratio=BOUNDARY)
    reference = make_tiny_wan_pipeline(boundary_ratio=BOUNDARY)  # the same weights, left plain
    first, second = count_calls(pipe.transformer), count_calls(pipe.transformer_2)
    plain = reference(**wan_call_kwargs(reference, STEPS)).frames
    model, texts = klast_recording(zil, pipe, make_config(name))
    assert texts == [SECOND_DENOISER]
    helper = pipe.skip_hook

    frames = [model(**wan_call_kwargs(pipe, STEPS)).frames]
    k = first_expert_steps(pipe)
    assert 2 <= k < STEPS
    schedule = list(helper.schedule.schedule)
    assert len(schedule) == STEPS and helper.step == k
    # two calls a step (guidance); the second expert's steps all computed, the first's as the schedule says
    assert second[0] == 2 * (STEPS - k)
    assert first[0] == 2 * sum(schedule[:k]) < 2 * k

    # every served step got its own expert's last output: the same frames as that replayed by hand
    replay(reference.transformer, schedule)
    torch.testing.assert_close(frames[0], reference(**wan_call_kwargs(reference, STEPS)).frames, rtol=0, atol=0)

    first[0] = second[0] = 0
    frames.append(model(**wan_call_kwargs(pipe, STEPS)).frames)
    assert torch.equal(frames[0], frames[1])
    assert (first[0], second[0]) == (2 * sum(schedule[:k]), 2 * (STEPS - k))

    model.destroy()
    assert own_forward(pipe.transformer) and own_forward(pipe.transformer_2)
    assert torch.equal(pipe(**wan_call_kwargs(pipe, STEPS)).frames, plain)


def test_a_saved_two_expert_pipeline_computes_the_same_after_loading(zil, make_config, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = make_tiny_wan_pipeline(boundary_ratio=BOUNDARY)
    model, _ = klast_recording(zil, pipe, make_config("periodic", cache_interval=3, start_step=1))
    expected = model(**wan_call_kwargs(pipe, STEPS)).frames
    model.save_pretrained(str(tmp_path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # the tiny pipeline has no text encoder (its calls pass prompt embeddings)
        loaded = VeltaZilModel.from_pretrained(str(tmp_path), text_encoder=None, tokenizer=None)
    # the cacher applied again on loading says so again
    assert [str(w.message) for w in caught if w.category is UserWarning] == [SECOND_DENOISER]
    assert loaded.transformer_2 is not None and loaded.config.boundary_ratio == BOUNDARY
    first, second = count_calls(loaded.transformer), count_calls(loaded.transformer_2)
    frames = loaded(**wan_call_kwargs(loaded, STEPS)).frames
    torch.testing.assert_close(frames, expected, rtol=0, atol=0)
    k = first_expert_steps(loaded)
    assert second[0] == 2 * (STEPS - k) and first[0] == 2 * sum(loaded.skip_hook.schedule.schedule[:k]) < 2 * k
