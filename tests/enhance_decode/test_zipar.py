"""The zipar decoder: its declarations, and klast on a tiny Janus model with the
parallel-decoding generator attached, saved, loaded (re-applied) and destroyed."""

import pytest
import torch

import velta_zil.algorithms.zipar.zipar as zipar_module
from velta_zil.algorithms.zipar.utils import JanusZipARGenerator


def test_declarations(algorithm):
    from velta.algorithms.base.tags import AlgorithmTag
    from velta.engine.save import SAVE_FUNCTIONS

    zipar = algorithm("zipar")
    assert type(zipar).__module__ == "velta_zil.algorithms.zipar.zipar"
    assert zipar.group_tags == [AlgorithmTag.DECODER]
    assert zipar.save_fn is SAVE_FUNCTIONS.reapply
    assert list(zipar.references) == ["GitHub", "Paper"]
    assert zipar.runs_on == ["cpu", "cuda"]
    assert not (zipar.tokenizer_required or zipar.processor_required or zipar.dataset_required)
    assert zipar.compatible_before == [] and zipar.compatible_after == []
    (window,) = zipar.get_hyperparameters()
    assert (window.name, window.lower, window.upper, window.default_value) == ("window_size", 1, 24, 8)
    assert set(window.meta) == {"desc"}
    assert zipar.import_algorithm_packages() == {}


@pytest.mark.parametrize("answer", [True, False])
def test_model_check_is_the_framework_predicate(algorithm, monkeypatch, answer):
    seen = []
    monkeypatch.setattr(zipar_module, "is_janus_llamagen_ar", lambda model: seen.append(model) or answer)
    model = object()
    assert algorithm("zipar").model_check_fn(model) is answer
    assert seen == [model]


def test_model_check_on_real_models(algorithm, janus, sd_pipe):
    assert algorithm("zipar").model_check_fn(janus) is True
    assert algorithm("zipar").model_check_fn(sd_pipe) is False


def test_apply_attaches_and_enables_the_generator(algorithm, make_view, monkeypatch):
    enabled = []

    class Recording(JanusZipARGenerator):
        def enable(self):
            enabled.append(self)
            super().enable()

    monkeypatch.setattr(zipar_module, "JanusZipARGenerator", Recording)
    model = torch.nn.Linear(2, 2)
    assert algorithm("zipar")._apply(model, make_view("decoder", "zipar", window_size=3)) is model
    assert isinstance(model.zipar_helper, Recording)
    assert model.zipar_helper.window_size == 3 and model.zipar_helper.model is model
    assert enabled == [model.zipar_helper]


def test_failed_construction_leaves_no_helper(algorithm, make_view, monkeypatch):
    def refuse(model, window_size):
        raise RuntimeError("no parallel decoding for this model")

    monkeypatch.setattr(zipar_module, "JanusZipARGenerator", refuse)
    model = torch.nn.Linear(2, 2)
    with pytest.raises(RuntimeError, match="no parallel decoding"):
        algorithm("zipar")._apply(model, make_view("decoder", "zipar"))
    assert not hasattr(model, "zipar_helper")


def test_klast_save_load_and_destroy(zil, make_config, janus, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model = zil.klast(janus, make_config(("decoder", "zipar", {"window_size": 4})))
    helper = janus.zipar_helper
    assert helper.enabled and helper.window_size == 4
    ids = torch.tensor([[1, 2, 3]])
    model.generate(input_ids=ids, max_new_tokens=2, do_sample=False, generation_mode="text")
    assert helper.parallel_generations == 1  # generation ran through the parallel mode

    model.save_pretrained(str(tmp_path))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path))
    assert loaded.klast_config.reapply_after_load == {"decoder": "zipar"}
    again = loaded.zipar_helper
    assert again is not helper and again.enabled and again.window_size == 4
    assert type(again.model) is type(janus) and again.model is not janus

    loaded.destroy()
    with pytest.raises(ValueError, match="No more model available"):
        loaded.zipar_helper
