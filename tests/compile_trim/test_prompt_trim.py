"""prompt_trim: the length-trimming call wrapper, and the pruner on a real Flux pipeline."""

import inspect
import json
import types

import pytest
import torch

from tiny_models import flux_call_kwargs


class WordTokenizer:
    """Counts one token per word."""

    def encode(self, text):
        return text.split()


class RecordingPipe:
    """A pipeline-shaped callable that records what reaches it."""

    def __init__(self):
        self.calls = []

    def __call__(self, prompt=None, *args, negative_prompt=None, max_sequence_length: int = 512, **kwargs):
        self.calls.append({"prompt": prompt, "args": args, "max_sequence_length": max_sequence_length, **kwargs})
        return "result"


def words(n):
    return " ".join(["w"] * n)


@pytest.fixture
def helper_cls(zil):
    from velta_zil.algorithms.prompt_trim import PromptTrimHelper

    return PromptTrimHelper


@pytest.fixture
def trimmed(helper_cls):
    pipe = RecordingPipe()
    helper = helper_cls(pipe, 64, WordTokenizer())
    helper.enable()
    return pipe, helper


MISSING = object()


@pytest.mark.parametrize(
    "tokens, asked, expected",
    [
        (30, MISSING, 64),
        (64, MISSING, 64),
        (65, MISSING, 128),
        (150, MISSING, 256),
        (600, MISSING, 512),  # 1024 clamped to the pipeline's default
        (150, 200, 200),  # the caller's length caps the doubling
        (3, 32, 32),  # ... even below min_tokens
        (600, None, 1024),  # an explicit None leaves the length uncapped
    ],
)
def test_length_is_min_tokens_doubled_until_the_longest_prompt_fits(trimmed, tokens, asked, expected):
    pipe, _ = trimmed
    kwargs = {"negative_prompt": "short"}
    if asked is not MISSING:
        kwargs["max_sequence_length"] = asked
    given = dict(kwargs)
    assert pipe.__call__(words(tokens), **kwargs) == "result"
    assert pipe.calls[-1]["max_sequence_length"] == expected
    assert kwargs == given  # the caller's mapping is left alone


def test_every_prompt_of_the_call_counts(trimmed):
    pipe, _ = trimmed
    pipe.__call__(prompt=["a b", words(70)], negative_prompt=words(10), prompt_2="x")
    assert pipe.calls[-1]["max_sequence_length"] == 128
    pipe.__call__("a", negative_prompt=words(200))
    assert pipe.calls[-1]["max_sequence_length"] == 256


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("A", 5, "B"), {}, ["A"]),  # a non-prompt value ends the positional scan
        ((["A", "B"], "C"), {}, ["A", "B", "C"]),
        (([], "C"), {}, ["C"]),
        (([1, "x"], "C"), {}, ["C"]),
        ((), {"negative_prompt": None, "prompt_2": "P2", "prompt": ["a", "b"], "prompt_embeds": torch.zeros(1)},
         ["P2", "a", "b"]),
        (("A",), {"negative_prompt_2": "N", "guidance": "not a prompt"}, ["A", "N"]),
    ],
)
def test_extract_prompts(trimmed, args, kwargs, expected):
    _, helper = trimmed
    assert helper._extract_prompts(args, kwargs) == expected


def test_a_call_with_embeddings_only_reaches_the_pipeline_unchanged(trimmed):
    pipe, _ = trimmed
    embeds = torch.zeros(1, 4, 8)
    assert pipe.__call__(prompt_embeds=embeds, height=32) == "result"
    assert pipe.calls[-1]["max_sequence_length"] == 512  # the pipeline's own default: nothing was passed
    assert pipe.calls[-1]["prompt_embeds"] is embeds


@pytest.mark.parametrize("value, error", [(0, ValueError), (-64, ValueError), ("64", TypeError), (None, TypeError)])
def test_min_tokens_is_checked_at_construction(helper_cls, value, error):
    pipe = RecordingPipe()
    with pytest.raises(error, match="min_tokens"):
        helper_cls(pipe, value, WordTokenizer())
    assert not pipe.calls and "__call__" not in vars(pipe)


def test_settings_changed_on_an_enabled_helper_apply_to_the_next_call(trimmed):
    pipe, helper = trimmed
    helper.min_tokens = 32
    helper.tokenizer = type("Chars", (), {"encode": staticmethod(list)})()
    pipe.__call__("abcdefghij" * 5)  # 50 characters
    assert pipe.calls[-1]["max_sequence_length"] == 64
    helper.min_tokens = 0  # the doubling could never reach the prompt
    with pytest.raises(ValueError, match="min_tokens"):
        pipe.__call__("abc")


def test_enable_disable_lifecycle(helper_cls):
    pipe = RecordingPipe()
    helper = helper_cls(pipe, 64, WordTokenizer())
    helper.disable()  # before any enable: nothing to put back
    assert "__call__" not in vars(pipe)

    helper.enable()
    first = pipe.__call__
    signature = inspect.signature(first)
    assert signature.parameters["max_sequence_length"].default == 512
    assert first.__name__ == "__call__" and first.__wrapped__ == pipe.__class__.__call__.__get__(pipe)

    helper.enable()  # wraps the first wrapper
    pipe.__call__(words(100))
    assert [c["max_sequence_length"] for c in pipe.calls] == [128]
    helper.disable()
    assert pipe.__call__ is first  # one wrapper stays
    pipe.__call__(words(100))
    assert pipe.calls[-1]["max_sequence_length"] == 128


def test_wrap_pipe_refuses_a_call_without_max_sequence_length(helper_cls):
    class NoLength:
        def __call__(self, prompt):
            return prompt

    pipe = NoLength()
    helper = helper_cls(pipe, 64, WordTokenizer())
    with pytest.raises(KeyError):
        helper.enable()
    assert "__call__" not in vars(pipe)


# ---------------------------------------------------------------- the algorithm


def test_declarations(algorithm):
    pruner = algorithm("prompt_trim")
    (hp,) = pruner.get_hyperparameters()
    assert (hp.name, hp.default_value, tuple(hp.sequence)) == ("min_sequence_length", 64, (32, 64, 128, 256))
    assert pruner.tokenizer_required and pruner.save_fn.name == "reapply"
    assert pruner.import_algorithm_packages() == {}


def test_model_check(algorithm, flux_pipe, sd_pipe):
    pruner = algorithm("prompt_trim")

    class CallNotRead:
        @property
        def __call__(self):
            raise AssertionError("read")

    assert pruner.model_check_fn(flux_pipe)
    assert not pruner.model_check_fn(sd_pipe)  # no max_sequence_length
    assert not pruner.model_check_fn(CallNotRead())
    assert not pruner.model_check_fn(RecordingPipe())  # not a diffusers pipeline


@pytest.fixture
def t5_lengths(flux_pipe):
    """The sequence lengths the Flux pipeline's T5 encoder is run with."""
    seen = []
    flux_pipe.text_encoder_2.register_forward_hook(lambda m, args, kwargs, out: seen.append(
        (args[0] if args else kwargs["input_ids"]).shape[1]), with_kwargs=True)
    return seen


def klast_prompt_trim(pipe, min_sequence_length=64, tokenizer=None):
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    config = KlastConfig()
    config["pruner"] = "prompt_trim"
    config["prompt_trim_min_sequence_length"] = min_sequence_length
    config.tokenizer = pipe.tokenizer_2 if tokenizer is None else tokenizer
    return klast(pipe, config), config


def test_flux_text_encoder_gets_the_trimmed_length(algorithm, flux_pipe, t5_lengths):
    reference = flux_pipe(**flux_call_kwargs(flux_pipe, steps=1, max_sequence_length=64)).images
    t5_lengths.clear()
    model, _ = klast_prompt_trim(flux_pipe)
    assert flux_pipe.prompt_trim_helper.min_tokens == 64
    assert algorithm("prompt_trim").model_check_fn(flux_pipe)  # the wrapper keeps the call's signature

    images = model(**flux_call_kwargs(flux_pipe, steps=1)).images
    assert torch.equal(images, reference)  # the same generation as asking for 64 positions by hand
    long_prompt = " ".join(["cat"] * 100)  # 101 tokens with the end marker
    model(**flux_call_kwargs(flux_pipe, steps=1, prompt=long_prompt))
    model(**flux_call_kwargs(flux_pipe, steps=1, prompt=" ".join(["cat"] * 700)))
    assert t5_lengths == [64, 128, 512]  # the last one doubled up to the pipeline's cap


@pytest.mark.parametrize("earlier", ["coarse_first", "img2img_denoise"])
def test_klast_after_an_earlier_klast_that_wrapped_the_call(zil, flux_pipe, t5_lengths, earlier):
    # The earlier algorithm's call wrapper takes *args and **kwargs: the
    # pipeline's own call names max_sequence_length.
    from velta.config.klast_config import KlastConfig

    config = KlastConfig()
    config["resampler" if earlier == "coarse_first" else "enhancer"] = earlier
    flux_pipe._name_or_path = "flux"  # stands for the checkpoint img2img_denoise needs
    zil.klast(flux_pipe, config).destroy()
    model, _ = klast_prompt_trim(flux_pipe)
    t5_lengths.clear()
    model(**flux_call_kwargs(flux_pipe, steps=1))
    assert t5_lengths[0] == 64


def test_a_second_klast_takes_the_earlier_ones_place_and_destroy_leaves_the_plain_call(zil, flux_pipe, t5_lengths):
    klast_prompt_trim(flux_pipe, 64)
    model, _ = klast_prompt_trim(flux_pipe, 32)
    model(**flux_call_kwargs(flux_pipe, steps=1))
    model.destroy()
    flux_pipe.__call__(**flux_call_kwargs(flux_pipe, steps=1))
    assert t5_lengths == [32, 512]  # the pipeline's own length once destroyed
    assert flux_pipe.__call__ == type(flux_pipe).__call__.__get__(flux_pipe)


def test_a_second_klast_beneath_a_wrapper_installed_since_reaches_every_wrapper_once(algorithm):
    from PIL import Image

    from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
    from velta_zil.algorithms.upscale import UpscaleHelper

    class ImagePipe(RecordingPipe):
        def __call__(self, prompt=None, max_sequence_length: int = 512):
            super().__call__(prompt, max_sequence_length=max_sequence_length)
            return types.SimpleNamespace(images=[Image.new("RGB", (4, 3))])

    class CountingUpsampler:
        runs = 0

        def enhance(self, image):
            CountingUpsampler.runs += 1
            return image, None

    def apply(min_sequence_length):
        config = KlastConfig()
        config["pruner"] = "prompt_trim"
        config["prompt_trim_min_sequence_length"] = min_sequence_length
        config.tokenizer = WordTokenizer()
        algorithm("prompt_trim")._apply(pipe, KlastConfigPrefixWrapper(config, "prompt_trim_"))

    pipe = ImagePipe()
    apply(32)
    pipe.upscale_helper = UpscaleHelper(pipe, CountingUpsampler())  # as an enhancer klasted after it
    pipe.upscale_helper.install_order = pipe.prompt_trim_helper.install_order + 1
    pipe.upscale_helper.enable()
    below, seen = pipe.__call__, []

    def later(*args, **kwargs):  # installed by hand since
        seen.append(args)
        return below(*args, **kwargs)

    pipe.__call__ = later
    apply(64)  # the helpers beneath `later` stay where they are; the new one goes on top
    pipe.__call__(words(40))
    assert seen == [(words(40),)] and CountingUpsampler.runs == 1
    assert [c["max_sequence_length"] for c in pipe.calls] == [64]


def t5_lengths_of(pipe, encoder="text_encoder_2"):
    seen = []
    getattr(pipe, encoder).register_forward_hook(lambda m, a, kw, out: seen.append(
        (a[0] if a else kw["input_ids"]).shape[1]), with_kwargs=True)
    return seen


def test_flux_save_load_and_destroy(zil, flux_pipe, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model, _ = klast_prompt_trim(flux_pipe, 32)
    model.save_pretrained(str(tmp_path / "saved"))
    # The run's tokenizer is the pipeline's own: the saved configuration names that component, not the tokenizer,
    # and loading takes it from the loaded pipeline.
    assert json.loads((tmp_path / "saved" / "klast_config.json").read_text())["tokenizer_component"] == "tokenizer_2"
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    helper = loaded.prompt_trim_helper
    assert helper.min_tokens == 32 and helper.pipe is not flux_pipe
    assert loaded.klast_config.tokenizer is helper.pipe.tokenizer_2

    seen = t5_lengths_of(helper.pipe)
    loaded(**flux_call_kwargs(helper.pipe, steps=1))
    loaded(**flux_call_kwargs(helper.pipe, steps=1, prompt=" ".join(["cat"] * 100)))
    assert seen == [32, 128]
    loaded.save_pretrained(str(tmp_path / "again"))  # and it saves again the same way
    assert json.loads((tmp_path / "again" / "klast_config.json").read_text())["tokenizer_component"] == "tokenizer_2"

    loaded.destroy()
    with pytest.raises(ValueError, match="destroyed"):
        loaded(**flux_call_kwargs(helper.pipe, steps=1))


@pytest.mark.parametrize("given", [False, True], ids=["component", "klast_tokenizer"])
def test_a_loaded_model_saves_again_the_tokenizer_component_it_was_saved_with(zil, flux_pipe, tmp_path, given):
    """A tokenizer given at loading stands in for the saved component: the re-save names that component again,
    also after a later klast, and loads on its own."""
    from velta.config.klast_config import KlastConfig
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    klast_prompt_trim(flux_pipe, 32)[0].save_pretrained(str(tmp_path / "saved"))
    original = (tmp_path / "saved" / "klast_config.json").read_bytes()
    keywords = {"klast_tokenizer": WordTokenizer()} if given else {}
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"), **keywords)
    loaded.save_pretrained(str(tmp_path / "again"))
    assert (tmp_path / "again" / "klast_config.json").read_bytes() == original
    again = VeltaZilModel.from_pretrained(str(tmp_path / "again"))
    assert again.klast_config.tokenizer is again.prompt_trim_helper.pipe.tokenizer_2

    later = KlastConfig()
    later["cacher"] = "periodic"
    newest = zil.klast(loaded, later)
    newest.save_pretrained(str(tmp_path / "later"))
    assert json.loads((tmp_path / "later" / "klast_config.json").read_text())["tokenizer_component"] == "tokenizer_2"
    # Another tokenizer set on a copy stands for no component.
    mine = newest.klast_config.copy()
    mine.tokenizer = WordTokenizer()
    zil.klast(newest, mine).save_pretrained(str(tmp_path / "mine"))
    assert "tokenizer_component" not in json.loads((tmp_path / "mine" / "klast_config.json").read_text())


def test_a_tokenizer_of_the_callers_own_is_given_back_at_load(zil, flux_pipe, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model, _ = klast_prompt_trim(flux_pipe, 32, tokenizer=WordTokenizer())
    model.save_pretrained(str(tmp_path))
    config_file = tmp_path / "klast_config.json"
    assert "tokenizer_component" not in json.loads(config_file.read_text())
    with pytest.raises(ValueError, match="'prompt_trim' requires a tokenizer.*holds no tokenizer.*'klast_tokenizer'"):
        VeltaZilModel.from_pretrained(str(tmp_path))

    loaded = VeltaZilModel.from_pretrained(str(tmp_path), klast_tokenizer=WordTokenizer())
    seen = t5_lengths_of(loaded.prompt_trim_helper.pipe)
    loaded(**flux_call_kwargs(loaded.prompt_trim_helper.pipe, steps=1, prompt=" ".join(["w"] * 32)))
    assert seen == [32]  # 32 words by the word tokenizer; the pipeline's T5 tokenizer counts 33 tokens

    # A saved component name that the loaded pipeline lacks: the keyword is still the way.
    config_file.write_text(json.dumps({**json.loads(config_file.read_text()), "tokenizer_component": "tokenizer_3"}))
    with pytest.raises(ValueError, match="'tokenizer_3', which the loaded model does not have.*'klast_tokenizer'"):
        VeltaZilModel.from_pretrained(str(tmp_path))


def make_tiny_sd3_pipeline():
    """A real ``StableDiffusion3Pipeline``: one-block transformer, two tiny CLIPs with projection, a tiny T5."""
    from diffusers import FlowMatchEulerDiscreteScheduler, SD3Transformer2DModel, StableDiffusion3Pipeline
    from tiny_models import (TEXT_DIM, _clip_text_encoder, _seeded, _t5_encoder, _tiny_vae, make_clip_tokenizer,
                             make_t5_tokenizer)

    with _seeded(0):
        transformer = SD3Transformer2DModel(
            sample_size=4, patch_size=1, in_channels=4, out_channels=4, num_layers=1, attention_head_dim=8,
            num_attention_heads=2, joint_attention_dim=TEXT_DIM, caption_projection_dim=16,
            pooled_projection_dim=2 * TEXT_DIM,  # the two CLIPs' pooled outputs side by side
        ).eval()
        tokenizer, tokenizer_2, tokenizer_3 = make_clip_tokenizer(77), make_clip_tokenizer(77), make_t5_tokenizer(512)
        pipe = StableDiffusion3Pipeline(
            transformer=transformer,
            scheduler=FlowMatchEulerDiscreteScheduler(),
            vae=_tiny_vae(4, scaling_factor=1.5035, shift_factor=0.0609),
            text_encoder=_clip_text_encoder(tokenizer, with_projection=True),
            tokenizer=tokenizer,
            text_encoder_2=_clip_text_encoder(tokenizer_2, with_projection=True),
            tokenizer_2=tokenizer_2,
            text_encoder_3=_t5_encoder(tokenizer_3),
            tokenizer_3=tokenizer_3,
        )
    pipe.set_progress_bar_config(disable=True)
    return pipe


@pytest.mark.parametrize(
    "embedded, t5_expected",
    [
        (None, [64, 64]),  # texts only: both trimmed
        ("negative", [256]),  # the caller's negative embeddings were made at the pipeline's full length ...
        ("prompt", [256]),  # ... and so were the prompt's: the texts beside them are embedded at that length too
    ],
)
def test_sd3_with_a_text_beside_precomputed_embeddings(zil, embedded, t5_expected):
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    pipe = make_tiny_sd3_pipeline()
    embeds, _, pooled, _ = pipe.encode_prompt("blurry", "blurry", "blurry", do_classifier_free_guidance=False)
    assert embeds.shape[1] == 77 + 256
    config = KlastConfig()
    config["pruner"] = "prompt_trim"
    config.tokenizer = pipe.tokenizer_3
    model = klast(pipe, config)
    call = {"num_inference_steps": 1, "height": 32, "width": 32, "output_type": "pt"}
    if embedded == "negative":
        call.update(prompt="a cat", negative_prompt_embeds=embeds, negative_pooled_prompt_embeds=pooled)
    elif embedded == "prompt":
        call.update(prompt_embeds=embeds, pooled_prompt_embeds=pooled, negative_prompt="a dog")
    else:
        call.update(prompt="a cat", negative_prompt="a dog")
    seen = t5_lengths_of(pipe, "text_encoder_3")
    images = model(**call).images
    assert images.shape == (1, 3, 32, 32) and torch.isfinite(images).all()
    assert seen == t5_expected
