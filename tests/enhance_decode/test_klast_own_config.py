"""klast runs with a configuration of its own: changing the caller's object afterwards changes neither what the
model runs nor what it saves, also with a later klast between. klast takes the model it returned, or one loaded,
and adds to it as a later klast of its pipeline; a destroyed or superseded one is refused."""

import numpy as np
import pytest

from klast_choices import BLOCKS, BOTTLENECK, COARSE, DENOISE, HYPER, PERIODIC, PRUNE
from tiny_models import assert_plain_pipeline
from test_klast_sequences import prepare, run, union  # noqa: F401  (run is a fixture)


def change_everything(cfg):
    """What a user might do to a configuration after klast: another setting, another group."""
    cfg["periodic_cache_interval"] = 4
    cfg["resampler"] = "bottleneck"
    cfg["coarse_first_scale_factor"] = 0.75


def assert_runs_and_saves(run, model, pipe, expected, tmp_path):
    """``model`` runs what ``expected`` runs, describes and saves it, and its reload runs it too."""
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    fresh = expected.klast_config
    assert model.klast_config.get_active_algorithms() == fresh.get_active_algorithms()
    assert model.klast_config._hyperparameters == fresh._hyperparameters
    images = run.images(model, pipe)
    np.testing.assert_array_equal(images, run.images(expected, expected))
    model.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "saved")
    np.testing.assert_array_equal(run.images(loaded, loaded), images)


@pytest.mark.parametrize("later", [None, [DENOISE]], ids=["alone", "later-klast-between"])
def test_a_configuration_changed_after_klast_changes_nothing_klast_made(
    zil, run, flux_from_disk, load_from_disk, tmp_path, later
):
    pipe = flux_from_disk
    first = run.config(pipe, [PERIODIC, COARSE])
    model = zil.klast(pipe, first)
    before = repr(first)
    change_everything(first)
    klasts = [[PERIODIC, COARSE]]
    if later:
        # The resampler group the caller added to the first configuration is no group of the pipeline's.
        second = run.config(pipe, later)
        model = zil.klast(pipe, second)
        change_everything(second)
        klasts.append(later)
    assert model.klast_config["periodic_cache_interval"] == 2 and model.klast_config["resampler"] == "coarse_first"
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, model, pipe, run.klast(fresh, union(klasts)), tmp_path)
    assert repr(first) != before  # the changes were made, and reached nothing


@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_the_models_own_configuration_refuses_changes(run, flux_from_disk, load_from_disk, tmp_path, source):
    """A change would reach what the model saves but not what it runs."""
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model = run.klast(flux_from_disk, [PERIODIC, COARSE])
    if source == "loaded":
        model.save_pretrained(tmp_path / "first")
        model = VeltaZilModel.from_pretrained(tmp_path / "first")
    for key, value in (("periodic_cache_interval", 4), ("resampler", "bottleneck"), ("cacher", None)):
        with pytest.raises(ValueError, match=rf"^This configuration is the one a klasted model runs and saves, so "
                                             rf"'{key}' cannot change on it\. .*model = klast\(model, config\)"):
            model.klast_config[key] = value
    model.klast_config.copy()["periodic_cache_interval"] = 4  # a copy is the caller's own
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, model, flux_from_disk, run.klast(fresh, [PERIODIC, COARSE]), tmp_path)


@pytest.mark.parametrize("source, klasts", [
    ("returned", [[COARSE, HYPER], [PERIODIC]]),
    # The loaded pipeline's own tokenizer serves prompt_trim, and is saved by name again.
    ("loaded", [[PRUNE, COARSE, HYPER], [PERIODIC]]),
    # A plain pipeline that no klast returned.
    ("wrapped-by-hand", [[], [COARSE, PERIODIC]]),
])
def test_klast_of_a_returned_or_loaded_model_adds_to_its_pipeline(
    request, run, flux_from_disk, load_from_disk, tmp_path, source, klasts
):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    prepare(request, run, klasts)
    if source == "wrapped-by-hand":
        model = VeltaZilModel(flux_from_disk)
    else:
        model = run.klast(flux_from_disk, klasts[0])
    if source == "loaded":
        model.save_pretrained(tmp_path / "first")
        model = VeltaZilModel.from_pretrained(tmp_path / "first")
    pipe = model.__dict__["_VeltaZilModel__internal_model_ref"]
    newest = run.klast(model, klasts[1])
    assert isinstance(newest, VeltaZilModel) and newest.klast_config["cacher"] == "periodic"
    # The model it was given is superseded: it refuses calls and another klast alike, before anything changes.
    for act in (lambda: run.images(model, pipe), lambda: run.klast(model, [DENOISE])):
        with pytest.raises(ValueError, match="klasted again.*cacher='periodic'.*Use that model"):
            act()
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, newest, pipe, run.klast(fresh, union(klasts)), tmp_path)
    newest.destroy()
    for destroyed in (newest, model):
        with pytest.raises(ValueError, match="No more model available"):
            run.klast(destroyed, [DENOISE])


# ---------------------------------------------------------------- what a model's configuration names, and its copies


def klasted(run, pipe, choices, tmp_path, source):
    """The model klast returns for ``choices``, or ("loaded") the one loading its save gives."""
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model = run.klast(pipe, choices)
    if source == "loaded":
        model.save_pretrained(tmp_path / "first")
        model = VeltaZilModel.from_pretrained(tmp_path / "first")
    return model


def saved_config(folder):
    return (folder / "klast_config.json").read_bytes()


@pytest.mark.parametrize("klasted", [[PERIODIC, COARSE], [PRUNE, COARSE, HYPER]], ids=["helpers", "snapshot"])
def test_a_loaded_models_configuration_reads_as_the_returned_models(
    request, run, flux_from_disk, load_from_disk, tmp_path, klasted
):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    prepare(request, run, [klasted])
    returned = run.klast(flux_from_disk, klasted)
    returned.save_pretrained(tmp_path / "first")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "first", klast_cache_dir=returned.klast_config.cache_dir)
    mine, theirs = loaded.klast_config, returned.klast_config
    assert mine.get_active_algorithms() == theirs.get_active_algorithms() != {}
    assert repr(mine) == repr(theirs) and mine["cacher" if PERIODIC in klasted else "pruner"] is not None
    # What it keeps for loading again: it saves what the returned model saved, and that loads and runs the same.
    assert mine.reapply_after_load == theirs.get_active_algorithms()
    loaded.save_pretrained(tmp_path / "again")
    assert saved_config(tmp_path / "again") == saved_config(tmp_path / "first")
    images = run.images(returned, flux_from_disk)
    np.testing.assert_array_equal(run.images(loaded, loaded), images)
    again = VeltaZilModel.from_pretrained(tmp_path / "again")
    np.testing.assert_array_equal(run.images(again, again), images)


@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_a_copy_of_a_models_configuration_klasts_what_the_model_runs(
    zil, run, flux_from_disk, load_from_disk, tmp_path, source
):
    model = klasted(run, flux_from_disk, [PERIODIC, COARSE], tmp_path, source)
    # The same algorithms on another pipeline.
    other = load_from_disk("flux")
    on_other = zil.klast(other, model.klast_config.copy())
    fresh = load_from_disk("flux")
    expected = run.klast(fresh, [PERIODIC, COARSE])
    assert on_other.klast_config.get_active_algorithms() == expected.klast_config.get_active_algorithms()
    np.testing.assert_array_equal(run.images(on_other, other), run.images(expected, fresh))
    # Another setting, on the model itself.
    changed = model.klast_config.copy()
    changed["periodic_cache_interval"] = 4
    newest = zil.klast(model, changed)
    assert newest.klast_config["periodic_cache_interval"] == 4
    fresh = load_from_disk("flux")
    every_4 = run.klast(fresh, [("cacher", "periodic", {"cache_interval": 4, "start_step": 1}), COARSE])
    np.testing.assert_array_equal(run.images(newest, newest), run.images(every_4, fresh))


def test_a_group_cleared_on_a_loaded_models_copy_is_not_applied_again_on_loading(
    zil, run, flux_from_disk, load_from_disk, tmp_path
):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    run.klast(flux_from_disk, [PERIODIC, COARSE]).save_pretrained(tmp_path / "first")
    copied = VeltaZilModel.from_pretrained(tmp_path / "first").klast_config.copy()
    copied["cacher"] = None
    other = load_from_disk("flux")
    zil.klast(other, copied).save_pretrained(tmp_path / "other")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "other")
    assert loaded.klast_config.get_active_algorithms() == {"resampler": "coarse_first"}
    fresh = load_from_disk("flux")
    np.testing.assert_array_equal(run.images(loaded, loaded), run.images(run.klast(fresh, [COARSE]), fresh))


def pickled(value):
    import pickle

    return pickle.loads(pickle.dumps(value))


@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_deep_copies_and_pickles_of_a_models_configuration_take_changes(run, flux_from_disk, tmp_path, source):
    import copy

    model = klasted(run, flux_from_disk, [PERIODIC, COARSE], tmp_path, source)
    for clone in (copy.deepcopy(model.klast_config), pickled(model.klast_config)):
        clone["periodic_cache_interval"] = 4
        clone["resampler"] = None
        clone.tokenizer = "a tokenizer of mine"
        assert clone.get_active_algorithms() == {"cacher": "periodic"}
    assert model.klast_config["periodic_cache_interval"] == 2 and model.klast_config.tokenizer is None
    # A copied model's own configuration is what that copy runs and saves: it refuses, as the original's does.
    for copied in (model, copy.deepcopy(model), pickled(model)):
        with pytest.raises(ValueError, match="runs and saves, so 'periodic_cache_interval' cannot change"):
            copied.klast_config["periodic_cache_interval"] = 4
    # A copy of a pipeline carries the configuration its model runs, which stays that model's.
    state = copy.deepcopy(model.__dict__["_VeltaZilModel__internal_model_ref"])._velta_klast_state
    with pytest.raises(ValueError, match="cannot change on it"):
        state.config["cacher"] = None


RUN_SETTINGS = [("tokenizer", "another"), ("data", "data"), ("device", "meta"), ("cache_dir", "elsewhere"),
                ("torch_dynamic", True)]


@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_run_settings_of_a_models_configuration_refuse_changes(run, flux_from_disk, load_from_disk, tmp_path, source):
    """prompt_trim took its tokenizer when applied: another one would reach only what the model saves."""
    model = klasted(run, flux_from_disk, [PRUNE, PERIODIC], tmp_path, source)
    config = model.klast_config
    before = {key: getattr(config, key) for key, _ in RUN_SETTINGS}
    for key, value in RUN_SETTINGS:
        for change in (lambda: setattr(config, key, value), lambda: config.__setitem__(key, value)):
            with pytest.raises(ValueError, match=rf"^This configuration is the one a klasted model runs and saves, "
                                                 rf"so '{key}' cannot change on it\. .*model = klast\(model, config\)"):
                change()
    assert {key: getattr(config, key) for key, _ in RUN_SETTINGS} == before
    copied = config.copy()
    for key, value in RUN_SETTINGS:
        copied[key] = value  # the caller's own
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, model, model, run.klast(fresh, [PRUNE, PERIODIC]), tmp_path)


@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_a_models_configuration_cannot_be_replaced_or_lose_a_setting(
    run, flux_from_disk, load_from_disk, tmp_path, source
):
    """Another configuration, or one without a group or setting, would be saved and loaded in place of what runs."""
    from velta.config.klast_config import KlastConfig

    model = klasted(run, flux_from_disk, [PERIODIC, COARSE], tmp_path, source)
    config = model.klast_config
    model.save_pretrained(tmp_path / "before")
    with pytest.raises(ValueError, match=r"^This model runs and saves the configuration klast gave it, so its "
                                         r"klast_config cannot be replaced\. .*model = klast\(model, changed\)\.$"):
        model.klast_config = run.config(flux_from_disk, [BLOCKS])
    with pytest.raises(ValueError, match=r"klast_config cannot be removed\. .*model = klast\(model, changed\)"):
        del model.klast_config
    for key in [key for key, _ in RUN_SETTINGS] + ["cacher", "resampler", "periodic_cache_interval"]:
        for remove in (lambda: delattr(config, key), lambda: config.__delitem__(key)):
            with pytest.raises(ValueError, match=rf"^This configuration is the one a klasted model runs and saves, so "
                                                 rf"'{key}' cannot be removed from it\. .*klast\(model, changed\)"):
                remove()
    model.klast_config = config  # the same one again: nothing changes
    assert model.klast_config is config
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, model, model, run.klast(fresh, [PERIODIC, COARSE]), tmp_path)
    assert saved_config(tmp_path / "saved") == saved_config(tmp_path / "before")
    model.destroy()
    with pytest.raises(ValueError, match="No more model available"):
        model.klast_config = KlastConfig()
    assert model.klast_config is config
    mine = config.copy()
    del mine.tokenizer, mine.data  # the caller's own, as before
    assert not hasattr(mine, "tokenizer")


def saved_files(folder):
    """Every file of a save; the model has run before each save compared, as the tokenizers keep the padding of
    their last call."""
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


SET_UP_AGAIN = {
    "init": lambda config: config.__init__(),
    "setstate": lambda config: config.__setstate__(config.copy().__getstate__()),
}


@pytest.mark.parametrize("how", list(SET_UP_AGAIN))
@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_a_models_configuration_refuses_to_be_set_up_again_before_anything_changes(
    run, flux_from_disk, load_from_disk, tmp_path, source, how
):
    """Emptied first and refused after, it would save no algorithm, and its reload would compute as a plain
    pipeline."""
    model = klasted(run, flux_from_disk, [PERIODIC, COARSE], tmp_path, source)
    config = model.klast_config
    state = dict(vars(config))
    run.images(model, model)
    model.save_pretrained(tmp_path / "before")
    with pytest.raises(ValueError, match=r"^This configuration is the one a klasted model runs and saves, so .+ "
                                         r"cannot change on it\. .*model = klast\(model, "):
        SET_UP_AGAIN[how](config)
    assert vars(config) == state
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, model, model, run.klast(fresh, [PERIODIC, COARSE]), tmp_path)
    assert saved_files(tmp_path / "saved") == saved_files(tmp_path / "before")


REAPPLY_CHANGES = {
    "item": lambda algorithms: algorithms.__setitem__("enhancer", "img2img_denoise"),
    "update": lambda algorithms: algorithms.update(enhancer="img2img_denoise"),
    "or": lambda algorithms: algorithms.__ior__({"enhancer": "img2img_denoise"}),
    "setdefault": lambda algorithms: algorithms.setdefault("enhancer", "img2img_denoise"),
    "del": lambda algorithms: algorithms.__delitem__("cacher"),
    "pop": lambda algorithms: algorithms.pop("cacher", None),
    "popitem": lambda algorithms: algorithms.popitem(),
    "clear": lambda algorithms: algorithms.clear(),
    "init": lambda algorithms: algorithms.__init__({"enhancer": "img2img_denoise"}),
}


@pytest.mark.parametrize("source", ["returned", "loaded"])
def test_what_loading_applies_again_cannot_change_on_a_models_configuration(
    run, flux_from_disk, load_from_disk, tmp_path, source
):
    """Named there, an algorithm the model never ran would be applied by loading its save, and images would differ."""
    import copy

    model = klasted(run, flux_from_disk, [PERIODIC, COARSE], tmp_path, source)
    config = model.klast_config
    before = dict(config.reapply_after_load)
    run.images(model, model)
    model.save_pretrained(tmp_path / "before")
    refusal = (r"^This configuration is the one a klasted model runs and saves, so 'reapply_after_load' cannot change "
               r"on it\. .*model = klast\(model, config\)")
    with pytest.raises(ValueError, match=refusal):
        config.reapply_after_load = {"enhancer": "img2img_denoise"}
    for change in REAPPLY_CHANGES.values():
        with pytest.raises(ValueError, match=refusal):
            change(config.reapply_after_load)
    with pytest.raises(ValueError, match="'reapply_after_load' cannot be removed from it"):
        del config.reapply_after_load
    assert config.reapply_after_load == before
    fresh = load_from_disk("flux")
    assert_runs_and_saves(run, model, model, run.klast(fresh, [PERIODIC, COARSE]), tmp_path)
    assert saved_files(tmp_path / "saved") == saved_files(tmp_path / "before")
    # Copies are the caller's own: they take changes, and the model's stays as it was.
    for mine in (config.copy(), copy.deepcopy(config), pickled(config)):
        mine.reapply_after_load["enhancer"] = "img2img_denoise"
        assert mine.reapply_after_load == {**before, "enhancer": "img2img_denoise"}
        mine.reapply_after_load = {}
    assert config.reapply_after_load == before


def test_an_enhancer_put_back_by_a_later_klast_moves_to_the_device_the_model_saves(
    zil, run, flux_from_disk, load_from_disk, tmp_path, monkeypatch
):
    """On the CPU alone "cpu" and "cpu:0" are two device settings for one device: what the refiner is moved to
    shows which of them it runs with."""
    import json

    from diffusers import DiffusionPipeline

    moved_to, to = [], DiffusionPipeline.to
    monkeypatch.setattr(DiffusionPipeline, "to", lambda pipe, *a, **k: moved_to.append((pipe, a)) or to(pipe, *a, **k))
    pipe = flux_from_disk
    first = run.config(pipe, [DENOISE])
    first.device = "cpu"
    zil.klast(pipe, first)
    later = run.config(pipe, [PERIODIC])
    later.device = "cpu:0"
    model = zil.klast(pipe, later)
    model.save_pretrained(tmp_path / "saved")
    assert json.loads((tmp_path / "saved" / "klast_config.json").read_text())["device"] == "cpu:0"
    refiner = pipe.denoise_helper.refiner
    assert [args for target, args in moved_to if target is refiner] == [("cpu:0",)]
    fresh = load_from_disk("flux")
    once = run.config(fresh, [DENOISE, PERIODIC])
    once.device = "cpu:0"
    np.testing.assert_array_equal(run.images(model, pipe), run.images(zil.klast(fresh, once), fresh))


def test_a_shallow_copy_is_one_more_model_of_the_klast(run, flux_from_disk, tmp_path):
    import copy

    pipe = flux_from_disk
    model = run.klast(pipe, [PERIODIC, COARSE])
    shallow = copy.copy(model)
    assert shallow.klast_config is model.klast_config
    np.testing.assert_array_equal(run.images(shallow, pipe), run.images(model, pipe))
    shallow.destroy()
    assert_plain_pipeline(pipe)
    for act in (lambda: run.images(model, pipe), lambda: model.save_pretrained(tmp_path / "saved"),
                lambda: model.scheduler, lambda: run.klast(model, [DENOISE])):
        with pytest.raises(ValueError, match="No more model available"):
            act()
    model.destroy()  # as for a destroyed model: nothing left to release
    assert not (tmp_path / "saved").exists()


def test_a_model_wrapped_by_hand_after_destroy_runs_on_when_a_klast_of_it_fails(run, flux_from_disk, monkeypatch):
    import velta_zil.algorithms.bottleneck as bottleneck
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = flux_from_disk
    run.klast(pipe, [PERIODIC]).destroy()
    wrapped = VeltaZilModel(pipe)
    plain = run.images(wrapped, pipe)

    def broken(**kwargs):
        raise RuntimeError("broken schedule")

    monkeypatch.setattr(bottleneck, "get_bottleneck_sampling_schedule", broken)
    with pytest.raises(RuntimeError, match="broken schedule"):
        run.klast(wrapped, [BOTTLENECK])
    np.testing.assert_array_equal(run.images(wrapped, pipe), plain)
    monkeypatch.undo()
    newest = run.klast(wrapped, [COARSE])
    with pytest.raises(ValueError, match="klasted again"):
        run.images(wrapped, pipe)
    newest.destroy()
    assert_plain_pipeline(pipe)


@pytest.mark.parametrize("rechosen", [False, True], ids=["pruner-kept", "pruner-chosen-again"])
def test_a_later_klast_names_the_tokenizer_its_pruner_runs_with(zil, run, flux_from_disk, tmp_path, rechosen):
    import json

    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = flux_from_disk
    run.klast(pipe, [PRUNE])  # with tokenizer_2
    later = run.config(pipe, [PERIODIC, PRUNE] if rechosen else [PERIODIC])
    later.tokenizer = pipe.tokenizer
    newest = zil.klast(pipe, later)
    runs_with = pipe.tokenizer if rechosen else pipe.tokenizer_2
    assert pipe.prompt_trim_helper.tokenizer is runs_with and newest.klast_config.tokenizer is runs_with
    newest.save_pretrained(tmp_path / "saved")
    saved = json.loads((tmp_path / "saved" / "klast_config.json").read_text())
    assert saved["tokenizer_component"] == ("tokenizer" if rechosen else "tokenizer_2")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "saved")
    assert loaded.prompt_trim_helper.tokenizer is loaded.klast_config.tokenizer is getattr(
        loaded.__dict__["_VeltaZilModel__internal_model_ref"], saved["tokenizer_component"]
    )
