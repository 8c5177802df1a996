"""klast runs with a configuration of its own: changing the caller's object afterwards changes neither what the
model runs nor what it saves, also with a later klast between. klast takes the model it returned, or one loaded,
and adds to it as a later klast of its pipeline; a destroyed or superseded one is refused."""

import numpy as np
import pytest

from klast_choices import COARSE, DENOISE, HYPER, PERIODIC, PRUNE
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
    expected = run.images(run.klast(fresh, [PERIODIC, COARSE]), fresh)
    np.testing.assert_array_equal(run.images(model, flux_from_disk), expected)
    model.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "saved")
    np.testing.assert_array_equal(run.images(loaded, loaded), expected)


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
