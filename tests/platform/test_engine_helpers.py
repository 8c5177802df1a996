import collections
import logging
import warnings

import pytest
import torch

from velta import telemetry
from velta.engine import model_checks
from velta.engine.handler.handler_utils import register_inference_handler
from velta.engine.utils import determine_dtype, get_device, get_device_type, get_nn_modules, set_to_eval
from velta.logging.filter import apply_warning_filter
from velta.logging.logger import velta_logger


class Exploding:
    """Every attribute read fails with something other than AttributeError."""

    def __getattr__(self, name):
        raise RuntimeError(name)


PREDICATES = [
    "is_unet_pipeline", "is_transformer_pipeline", "is_flux_pipeline", "is_sd_pipeline", "is_sdxl_pipeline",
    "is_sd_3_pipeline", "is_sana_pipeline", "is_causal_lm", "is_diffusers_model", "is_diffusers_pipeline",
    "is_janus_llamagen_ar",
]  # fmt: skip


@pytest.mark.parametrize("model", [None, object(), 3, torch.nn.Linear(2, 2), Exploding()], ids=["none", "object", "int", "module", "exploding"])
def test_predicates_answer_false_and_never_raise(model):
    for name in PREDICATES:
        assert getattr(model_checks, name)(model) is False, name


def test_pipeline_predicates(tiny_pipeline):
    assert model_checks.is_unet_pipeline(tiny_pipeline)
    assert model_checks.is_diffusers_model(tiny_pipeline) and model_checks.is_diffusers_model(tiny_pipeline.unet)
    assert model_checks.is_diffusers_pipeline(tiny_pipeline)
    assert not model_checks.is_transformer_pipeline(tiny_pipeline)
    assert not model_checks.is_flux_pipeline(tiny_pipeline) and not model_checks.is_sd_pipeline(tiny_pipeline)


def test_family_predicates_are_mutually_exclusive():
    import diffusers

    family = {
        "StableDiffusionPipeline": "is_sd_pipeline",
        "StableDiffusionXLPipeline": "is_sdxl_pipeline",
        "StableDiffusion3Pipeline": "is_sd_3_pipeline",
        "SanaPipeline": "is_sana_pipeline",
        "FluxPipeline": "is_flux_pipeline",
    }
    for class_name, predicate in family.items():
        # Bare instances: enough for class tests, no weights needed.
        pipeline = object.__new__(getattr(diffusers, class_name))
        answers = {name: getattr(model_checks, name)(pipeline) for name in family.values()}
        assert [name for name, yes in answers.items() if yes] == [predicate], class_name

    video = object.__new__(diffusers.WanPipeline)
    assert not model_checks.is_diffusers_pipeline(video)
    assert model_checks.is_diffusers_pipeline(video, include_video=True)


def test_causal_lm_and_autoregressive_predicates():
    from transformers import LlamaConfig, LlamaForCausalLM, LlamaModel

    config = LlamaConfig(vocab_size=16, hidden_size=8, intermediate_size=8, num_hidden_layers=1, num_attention_heads=2)
    assert model_checks.is_causal_lm(LlamaForCausalLM(config))
    assert not model_checks.is_causal_lm(LlamaModel(config))
    JanusForConditionalGeneration = type("JanusForConditionalGeneration", (torch.nn.Module,), {})
    assert model_checks.is_janus_llamagen_ar(JanusForConditionalGeneration())


@pytest.mark.parametrize(
    "class_name, causal",
    [("GPT2LMHeadModel", True), ("OPTForCausalLM", True), ("GPTNeoXForCausalLM", True), ("CTRLLMHeadModel", True),
     ("GPT2Model", False), ("GPT2DoubleHeadsModel", False), ("GPT2ForSequenceClassification", False),
     ("BertForMaskedLM", False), ("T5ForConditionalGeneration", False)],
)  # fmt: skip
def test_causal_lm_takes_transformers_own_list_of_causal_language_models(class_name, causal):
    import transformers

    cls = getattr(transformers, class_name)
    # Bare instances: the predicate looks at the class only.
    assert model_checks.is_causal_lm(object.__new__(cls)) is causal
    assert model_checks.is_causal_lm(object.__new__(type("Mine", (cls,), {}))) is causal


class Holder:
    def __init__(self):
        self.text_encoder = torch.nn.Linear(2, 2).to(torch.float16)
        self.denoiser = torch.nn.Linear(2, 2)
        self.name = "not a module"


def test_device_and_module_helpers(tiny_pipeline):
    module = torch.nn.Linear(2, 2)
    assert get_device(module) == "cpu" and get_device(tiny_pipeline) == "cpu"
    assert get_device(None) == "cpu" and get_device(object()) == "cpu"
    assert type(get_device(tiny_pipeline)) is str
    assert get_nn_modules(None) == {} and get_nn_modules(module) == {None: module}
    assert get_nn_modules(tiny_pipeline) == {"unet": tiny_pipeline.unet}
    holder = Holder()
    assert list(get_nn_modules(holder)) == ["text_encoder", "denoiser"]
    assert get_device_type(holder) == "cpu" and get_device_type(None) == "cpu"
    holder.hf_device_map = {"": 0}
    assert get_device_type(holder) == "accelerator"
    assert determine_dtype(holder) == torch.float16 and determine_dtype(object()) == torch.float32
    set_to_eval(holder)
    set_to_eval(None)
    assert not holder.text_encoder.training and not holder.denoiser.training


def test_inference_handler():
    handler = register_inference_handler(object(), None)
    assert handler is not register_inference_handler(object(), None)
    assert (handler.inference_function_name, handler.model_args) == ("__call__", {})
    Pair = collections.namedtuple("Pair", "x y")
    batch = (torch.zeros(1), {"k": [torch.ones(1), "text"]}, Pair(torch.zeros(1), 3))
    moved = handler.move_inputs_to_device(batch, "cpu")
    assert type(moved) is tuple and type(moved[2]) is Pair and moved[1]["k"][1] == "text"
    assert torch.equal(moved[1]["k"][0], torch.ones(1))
    assert handler.prepare_inputs((None, {})) is None
    assert handler.prepare_inputs(({"prompt": "p"}, {})) == {"prompt": "p"}
    assert handler.process_output("out") == "out"


def test_track_usage_keeps_behaviour_for_methods_and_staticmethods():
    def call(self, x, *, y=1):
        """Doc."""
        if x is None:
            raise KeyError("x")
        return (self, x, y)

    def build(value):
        return ("built", value)

    Wrapped = type("Wrapped", (), {"__call__": telemetry.track_usage(call), "build": telemetry.track_usage(staticmethod(build))})
    obj = Wrapped()
    assert obj(2, y=3) == (obj, 2, 3)
    assert Wrapped.build(5) == obj.build(5) == ("built", 5)
    assert isinstance(Wrapped.__dict__["build"], staticmethod)
    assert Wrapped.__call__.__name__ == "call" and Wrapped.__call__.__doc__ == "Doc."
    with pytest.raises(KeyError):
        obj(None)


def test_increment_counter_records_in_memory(monkeypatch):
    monkeypatch.setattr(telemetry, "recorded_counters", [])
    assert telemetry.increment_counter("velto_save_pretrained", success=True, klast_config="cfg") is None
    assert telemetry.recorded_counters == [("velto_save_pretrained", True, "cfg")]


def test_warning_filter_quiets_libraries_but_never_deprecations():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        apply_warning_filter()
        apply_warning_filter()
        for category in (FutureWarning, UserWarning, DeprecationWarning):
            warnings.warn_explicit("library noise", category, "x.py", 1, module="diffusers.models")
        warnings.warn_explicit("own", UserWarning, "x.py", 1, module="mypackage")
        warnings.warn("deprecated here", DeprecationWarning)
        # Only the filter's own entries: libraries imported earlier (Lightning) add filters of their own.
        ignores = [f for f in warnings.filters if f[0] == "ignore" and f[2] is FutureWarning and f[3] is not None
                   and f[3].pattern.startswith("(diffusers|")]
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "library noise"),
        (UserWarning, "own"),
        (DeprecationWarning, "deprecated here"),
    ]
    assert len(ignores) == 1  # calling twice adds no duplicate


def test_logger_propagates_with_format_arguments(caplog):
    assert isinstance(velta_logger, logging.Logger) and velta_logger.name == "velta" and velta_logger.propagate
    with caplog.at_level(logging.INFO):
        velta_logger.warning("%s then %d", "a", 2)
        velta_logger.info("plain")
    assert [r.getMessage() for r in caplog.records] == ["a then 2", "plain"]
