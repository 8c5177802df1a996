"""What the framework reads from the cacher classes: attributes, hyperparameters, model checks."""

import types

import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, OrdinalHyperparameter, UniformFloatHyperparameter

from cacher_cases import CACHERS

COMPATIBLE_BEFORE = [
    "qkv_diffusers", "hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8", "fp4", "hyper",
    "flash_attn3", "prompt_trim",
]  # fmt: skip

# name -> (module, class, first doc line, compatible_after with tags as their values)
CLASSES = {
    "auto": ("budget_skip", "AutoCacher", "Implement auto caching for Image-Gen and Video-Gen models.",
             ["torch_compile", "stable_fast", "ring_attn", "resampler", "enhancer"]),
    "periodic": ("interval_skip", "PeriodicCacher", "Implement periodic caching for Image-Gen and Video-Gen models.",
                 ["torch_compile", "stable_fast", "resampler", "enhancer"]),
    "adaptive": ("drift_skip", "AdaptiveCacher", "Implement adaptive caching for Image-Gen models.",
                 ["torch_compile", "stable_fast", "enhancer", "resampler"]),
    "taylor": ("series_skip", "TaylorCacher",
               "Implement Taylor expansion-based caching for Image-Gen and Video-Gen models.",
               ["torch_compile", "stable_fast", "enhancer", "resampler"]),
    "taylor_auto": ("series_budget", "TaylorAutoCacher", "Implement auto caching for Image-Gen and Video-Gen models.",
                    ["torch_compile", "stable_fast", "ring_attn", "enhancer", "resampler"]),
}  # fmt: skip

CUSTOM_MODEL_DESC = (
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture."
)
MODES_DESC_TAIL = (
    "Default uses a simple caching strategy, while taylor uses Taylor expansion for more accurate approximation, "
    "and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula cache mode, and midpoint "
    "uses a mix of interpolation and extrapolation for better results."
)
SPEED_FACTOR_DESC = "Controls inference latency. Lower values yield faster inference but may compromise quality."
INTERVAL_DESC = "How many model steps to skip in a row. Higher is faster, but reduces quality."
START_DESC = "How many steps to wait before starting to cache."
MAX_ORDER_DESC = "Taylor expansion order; higher is more accurate, slower."

# name -> rows of (name, kind, values, default, desc); values: (lower, upper) for floats
HYPERPARAMETERS = {
    "auto": [
        ("speed_factor", UniformFloatHyperparameter, (0.0, 1.0), 0.5, SPEED_FACTOR_DESC),
        ("cache_mode", CategoricalHyperparameter, ("default", "taylor", "ab", "bdf", "midpoint"), "default",
         "Controls caching mode. " + MODES_DESC_TAIL),
        ("objective", CategoricalHyperparameter, ("fidelity", "quality"), "fidelity",
         "Controls the objective of the caching schedule. Fidelity yields high similarity to the outputs of the "
         "base model, while quality objective prioritizes quality."),
        ("custom_model", CategoricalHyperparameter, (True, False), False, CUSTOM_MODEL_DESC),
    ],
    "periodic": [
        ("cache_interval", OrdinalHyperparameter, (1, 2, 3, 4, 5, 6, 7), 2, INTERVAL_DESC),
        ("start_step", OrdinalHyperparameter, tuple(range(11)), 2, START_DESC),
        ("cache_mode", CategoricalHyperparameter, ("default", "taylor", "ab", "bdf", "midpoint"), "default",
         "Controls cache mode. " + MODES_DESC_TAIL),
        ("custom_model", CategoricalHyperparameter, (True, False), False, CUSTOM_MODEL_DESC),
    ],
    "adaptive": [
        ("threshold", UniformFloatHyperparameter, (0.001, 0.2), 0.01,
         "How much the difference between the current and previous latent can be before caching. Higher is "
         "faster, but reduces quality."),
        ("max_skip_steps", OrdinalHyperparameter, (1, 2, 3, 4, 5), 4,
         "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality."),
        ("cache_mode", CategoricalHyperparameter, ("default", "taylor", "ab", "bdf"), "default",
         "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a "
         "more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
         "Differentiation Formula cache mode."),
        ("custom_model", CategoricalHyperparameter, (True, False), False, CUSTOM_MODEL_DESC),
    ],
    "taylor": [
        ("max_order", OrdinalHyperparameter, (1, 2, 3, 4), 2, MAX_ORDER_DESC),
        ("cache_interval", OrdinalHyperparameter, (1, 2, 3, 4, 5, 6, 7), 2, INTERVAL_DESC),
        ("start_step", OrdinalHyperparameter, tuple(range(11)), 2, START_DESC),
    ],
    "taylor_auto": [
        ("speed_factor", UniformFloatHyperparameter, (0.0, 1.0), 0.5, SPEED_FACTOR_DESC),
        ("max_order", OrdinalHyperparameter, (1, 2, 3, 4), 1, MAX_ORDER_DESC),
    ],
}  # fmt: skip


@pytest.mark.parametrize("name", CACHERS)
def test_class_attributes(zil, algorithm, name):
    from velta.engine.save import SAVE_FUNCTIONS

    module_name, class_name, first_line, after = CLASSES[name]
    instance = algorithm(name)
    cls = type(instance)
    assert cls.__name__ == class_name and cls.__module__ == f"velta_zil.algorithms.{module_name}"
    declared = [key for key in vars(cls) if key in (
        "algorithm_name", "group_tags", "save_fn", "references", "tokenizer_required", "processor_required",
        "runs_on", "dataset_required", "compatible_before", "compatible_after")]  # fmt: skip
    assert declared == [
        "algorithm_name", "group_tags", "save_fn", "references", "tokenizer_required", "processor_required",
        "runs_on", "dataset_required", "compatible_before", "compatible_after",
    ]
    assert cls.algorithm_name == name
    assert [tag.value for tag in cls.group_tags] == ["cacher"]
    assert cls.save_fn is SAVE_FUNCTIONS.reapply
    assert cls.references == {}
    assert (cls.tokenizer_required, cls.processor_required, cls.dataset_required) == (False, False, False)
    assert cls.runs_on == ["cpu", "cuda", "accelerate"]
    assert cls.compatible_before == COMPATIBLE_BEFORE
    # tags are enumeration members, not their texts
    assert [getattr(entry, "value", entry) for entry in cls.compatible_after] == after
    assert sum(not isinstance(entry, str) for entry in cls.compatible_after) == 2
    assert cls.__doc__.splitlines()[0] == first_line


def test_taylor_auto_doc_names_its_expansion(algorithm):
    assert type(algorithm("taylor_auto")).__doc__.endswith(
        "This version uses Taylor expansion for more accurate approximation."
    )


@pytest.mark.parametrize("name", CACHERS)
def test_hyperparameters(algorithm, name):
    instance = algorithm(name)
    got = instance.get_hyperparameters()
    assert got is not instance.get_hyperparameters()
    assert [h.name for h in got] == [row[0] for row in HYPERPARAMETERS[name]]
    for h, (_, kind, values, default, desc) in zip(got, HYPERPARAMETERS[name]):
        assert isinstance(h, kind), h.name
        assert h.default_value == default and type(h.default_value) is type(default), h.name
        assert dict(h.meta) == {"desc": desc}, h.name
        if kind is UniformFloatHyperparameter:
            assert (h.lower, h.upper) == values
        elif kind is OrdinalHyperparameter:
            assert tuple(h.sequence) == values
        else:
            assert tuple(h.choices) == values


def test_configured_values_are_checked_against_the_declared_ranges(make_config):
    cfg = make_config("periodic")
    with pytest.raises(ValueError):
        cfg["periodic_cache_interval"] = 8
    cfg = make_config("adaptive")
    with pytest.raises(ValueError):
        cfg["adaptive_cache_mode"] = "midpoint"
    make_config("auto", cache_mode="midpoint", speed_factor=0.0)


@pytest.mark.parametrize("name", CACHERS)
def test_import_algorithm_packages_is_a_new_empty_mapping(algorithm, name):
    instance = algorithm(name)
    first = instance.import_algorithm_packages()
    assert first == {} and first is not instance.import_algorithm_packages()


class NodeGraphModel(torch.nn.Module):
    """A node-graph model object, as the caching utilities recognise one."""

    _velta_comfy_model = True


@pytest.fixture
def ask_log(monkeypatch, zil):
    """Replaces the model predicates of every cacher module by recorders that
    answer from ``answers`` (name -> truth value)."""
    import importlib

    log, answers = [], {}
    for module_name, *_ in CLASSES.values():
        module = importlib.import_module(f"velta_zil.algorithms.{module_name}")
        for predicate in ("is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"):
            if hasattr(module, predicate):

                def fake(model, _name=predicate):
                    log.append(_name)
                    return answers[_name]

                monkeypatch.setattr(module, predicate, fake)
    return types.SimpleNamespace(log=log, answers=answers)


@pytest.mark.parametrize(
    "answers, current_asked, current_result",
    [
        ((True, True, True), ["is_unet_pipeline"], True),
        ((False, True, True), ["is_unet_pipeline", "is_transformer_pipeline"], True),
        ((False, False, True), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], True),
        ((False, False, False), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], False),
    ],
)
@pytest.mark.parametrize("name", CACHERS)
def test_model_check_asks_in_order_and_stops_at_the_first_yes(algorithm, ask_log, name, answers, current_asked,
                                                              current_result):
    ask_log.answers.update(zip(("is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"), answers))
    result = algorithm(name).model_check_fn(object())
    if name.startswith("taylor"):
        # the Taylor cachers never ask about node-graph models
        assert ask_log.log == [p for p in current_asked if p != "is_comfy_model"]
        assert result is any(answers[:2])
    else:
        assert ask_log.log == current_asked
        assert result is current_result


@pytest.mark.parametrize("name", CACHERS)
def test_model_check_on_real_models(algorithm, name, sd_pipe, flux_pipe):
    check = algorithm(name).model_check_fn
    assert check(sd_pipe) is True and check(flux_pipe) is True
    assert check(torch.nn.Linear(2, 2)) is False
    assert check(NodeGraphModel()) is (not name.startswith("taylor"))
