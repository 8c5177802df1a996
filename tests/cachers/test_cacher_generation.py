"""The cachers end to end on real tiny pipelines: klast, generate, save and load, destroy."""

import warnings

import pytest
import torch

from cacher_cases import CACHERS, DEPRECATED

STEPS = 8

# Hyperparameters away from the defaults, so a loaded model shows they came back.
CASES = [
    ("auto", {"speed_factor": 0.4, "cache_mode": "taylor"}),
    ("periodic", {"cache_interval": 3, "start_step": 1}),
    ("adaptive", {"threshold": 0.2, "max_skip_steps": 2}),
    ("taylor", {"cache_interval": 3, "start_step": 1, "max_order": 1}),
    ("taylor_auto", {"speed_factor": 0.4, "max_order": 2}),
]
# The periodic plan for 8 and 6 steps, warm-up 1, interval 3 (the last step of a
# run of more than six steps is always computed).
PERIODIC_1_3 = {8: [1, 1, 0, 0, 1, 0, 0, 1], 6: [1, 1, 0, 0, 1, 0]}


def klast_quietly(zil, pipe, cfg):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return zil.klast(pipe, cfg)


def planned(name, hp, pipe, steps):
    """The schedule the cacher's configuration gives for a run of ``steps``, built
    apart from the helper; None for the change-driven schedule, decided while running."""
    from velta_zil.algorithms.global_utils.caching.schedule.cache_order import FIDELITY_CACHE_ORDERS
    from velta_zil.algorithms.global_utils.caching.schedule.factory import create_schedule
    from velta_zil.algorithms.global_utils.caching.utils import create_budget_plan

    model_name, scheduler_name = type(pipe).__name__, type(pipe.scheduler).__name__
    if name in ("periodic", "taylor"):
        return PERIODIC_1_3[steps]
    if name == "auto":
        schedule = create_schedule(schedule_name="auto", model_name=model_name, scheduler_name=scheduler_name,
                                   speed_factor=hp["speed_factor"], objective="fidelity", cache_mode=hp["cache_mode"])
        schedule.reset(steps)
        return schedule.schedule
    if name == "taylor_auto":
        orders = FIDELITY_CACHE_ORDERS[model_name][scheduler_name]
        return create_budget_plan(steps, speed_factor=hp["speed_factor"], cache_orders=orders).schedule
    return None


def own_forward(backbone) -> bool:
    forward = backbone.forward
    return getattr(forward, "__func__", None) is type(backbone).forward and forward.__self__ is backbone


@pytest.mark.parametrize("name, hp", CASES, ids=[case[0] for case in CASES])
def test_klast_runs_the_backbone_as_often_as_the_schedule_says(zil, make_config, count_runs, pipe_and_call, name, hp):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe, call = pipe_and_call
    model = klast_quietly(zil, pipe, make_config(name, **hp))
    assert isinstance(model, VeltaZilModel) and model.is_instance(type(pipe))
    helper = pipe.skip_hook
    assert helper.enabled and model.skip_hook is helper

    runs = count_runs(pipe)
    for steps in (STEPS, 6):  # the helper follows the step count of every run
        runs.count = 0
        images = model(**call(steps)).images
        assert images.shape == (1, 3, 32, 32) and torch.isfinite(images).all()
        schedule = list(helper.schedule.schedule)
        assert len(schedule) == steps
        assert runs.count == sum(schedule)
        expected = planned(name, hp, pipe, steps)
        if expected is not None:
            assert schedule == list(expected)
        assert runs.count < steps  # some steps really were served from the cache


@pytest.mark.parametrize("name, hp", CASES, ids=[case[0] for case in CASES])
def test_saved_model_gets_its_cacher_back_after_loading(zil, make_config, count_runs, pipe_and_call, tmp_path,
                                                         name, hp):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe, call = pipe_and_call
    cfg = make_config(name, **hp)
    model = klast_quietly(zil, pipe, cfg)
    runs = count_runs(pipe)
    reference = model(**call(STEPS)).images
    reference_runs, reference_schedule = runs.count, list(pipe.skip_hook.schedule.schedule)

    model.save_pretrained(str(tmp_path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded = VeltaZilModel.from_pretrained(str(tmp_path))
    deprecations = [str(w.message) for w in caught if w.category is DeprecationWarning]
    # a deprecated cacher warns again when it is applied after loading
    assert deprecations == ([DEPRECATED[name]] if name in DEPRECATED else [])

    assert loaded.klast_config.reapply_after_load == {"cacher": name}
    helper = loaded.skip_hook
    assert type(helper) is type(pipe.skip_hook) and helper.enabled
    loaded_runs = count_runs(loaded)
    images = loaded(**call(STEPS)).images
    # same weights, same cacher, same hyperparameters: the same run
    assert list(helper.schedule.schedule) == reference_schedule
    assert loaded_runs.count == reference_runs < STEPS
    torch.testing.assert_close(images, reference)


@pytest.mark.parametrize("name", CACHERS)
def test_destroy_gives_the_backbone_its_own_forward_back(zil, make_config, count_runs, pipe_and_call, name):
    from velta_zil.algorithms.global_utils.caching.utils import get_model_backbone

    pipe, call = pipe_and_call
    backbone = get_model_backbone(pipe)
    model = klast_quietly(zil, pipe, make_config(name))
    assert backbone.forward.__self__ is pipe.skip_hook
    model.destroy()
    assert not hasattr(pipe, "skip_hook")
    assert own_forward(backbone)
    runs = count_runs(pipe)
    pipe(**call(6))
    assert runs.count == 6


# A second cacher on a pipeline that already carries one takes its place: the
# first helper is disabled before the second is built, so the second calls the
# backbone itself and `destroy` leaves nothing behind.
@pytest.mark.parametrize(
    "first, second",
    [("auto", "periodic"), ("periodic", "taylor"), ("taylor", "taylor_auto"), ("taylor_auto", "adaptive")],
)
def test_second_cacher_replaces_the_first(zil, make_config, count_runs, pipe_and_call, first, second):
    from velta_zil.algorithms.global_utils.caching.utils import get_model_backbone

    pipe, call = pipe_and_call
    backbone = get_model_backbone(pipe)
    klast_quietly(zil, pipe, make_config(first))
    old = pipe.skip_hook
    model = klast_quietly(zil, pipe, make_config(second))
    new = pipe.skip_hook

    assert new is not old and new.enabled and not old.enabled
    assert backbone.forward.__self__ is new
    # the new helper runs the backbone's own forward, not the first helper
    assert new.backbone_call.__func__ is type(backbone).forward and new.backbone_call.__self__ is backbone

    runs = count_runs(pipe)
    model(**call(STEPS))
    assert runs.count == sum(new.schedule.schedule)
    assert old.previous_latent is None and old.step == 0  # the first helper saw nothing of the run

    model.destroy()
    assert own_forward(backbone) and not hasattr(pipe, "skip_hook")


def test_second_cacher_failing_on_its_schedule_leaves_the_first_in_place(zil, make_config, flux_pipe):
    from velta_zil.algorithms.global_utils.caching.utils import get_model_backbone

    klast_quietly(zil, flux_pipe, make_config("periodic"))
    old = flux_pipe.skip_hook
    with pytest.raises(ValueError) as excinfo:
        zil.klast(flux_pipe, make_config("auto", speed_factor=0.0))
    assert str(excinfo.value) == "The parameter `speed_factor` must be between 0.0 and 1.0."
    assert flux_pipe.skip_hook is old and old.enabled
    assert get_model_backbone(flux_pipe).forward.__self__ is old


@pytest.mark.parametrize("name", ["auto", "periodic"])
def test_midpoint_mode_is_refused_for_a_scheduler_without_sigmas(zil, make_config, count_runs, name):
    import tiny_models
    from velta_zil.algorithms.global_utils.caching.utils import get_model_backbone

    pipe = tiny_models.make_tiny_sd_pipeline()  # DDIM
    with pytest.raises(ValueError, match="DDIMScheduler"):
        zil.klast(pipe, make_config(name, cache_mode="midpoint"))
    assert not hasattr(pipe, "skip_hook") and own_forward(get_model_backbone(pipe))
    runs = count_runs(pipe)
    pipe(**tiny_models.sd_call_kwargs(pipe, 4, 32, 32))
    assert runs.count == 4
