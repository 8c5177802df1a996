"""The img2img_denoise enhancer: declarations, the model check and `_apply`
against real image-to-image pipelines, and the call wrapper against a
recording refiner."""

import types
import warnings

import pytest
import torch
from PIL import Image

from velta_zil.algorithms.denoise import DenoiseHelper, Img2ImgDenoise


class Pipeline:
    """A pipeline-like object whose class call returns ``result`` (or an object
    holding ``images``)."""

    def __init__(self, images=None, result=...):
        self.images = images
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, dict(kwargs)))
        kwargs.clear()  # the callee may change its keywords: the wrapper's own set must not change
        if self.result is not ...:
            return self.result
        return types.SimpleNamespace(images=self.images)


class Refiner:
    """Records every refining call; returns ``per_call`` tagged images per call,
    or what ``answer`` gives."""

    def __init__(self, per_call=1, answer=None, fail_at=None):
        self.calls = []
        self.per_call = per_call
        self.answer = answer
        self.fail_at = fail_at
        self.progress = None

    def set_progress_bar_config(self, **kwargs):
        self.progress = kwargs

    def __call__(self, prompt=None, image=None, strength=None, negative_prompt=None, prompt_embeds=None,
                 generator=None, guidance_scale=None, num_images_per_prompt=None):
        call = dict(prompt=prompt, image=image, strength=strength, negative_prompt=negative_prompt,
                    prompt_embeds=prompt_embeds, generator=generator, guidance_scale=guidance_scale,
                    num_images_per_prompt=num_images_per_prompt)
        self.calls.append(call)
        if self.fail_at == len(self.calls):
            raise RuntimeError("refining failed")
        if self.answer is not None:
            return self.answer(call)
        return types.SimpleNamespace(images=[("refined", image, k) for k in range(self.per_call)])


class SkipHook:
    def __init__(self, methods=("disable", "enable")):
        self.log = []
        for name in methods:
            setattr(self, name, lambda name=name: self.log.append(name))


def wrap(pipe, refiner=None, strength=0.25):
    helper = DenoiseHelper(pipe, refiner or Refiner(), strength=strength)
    helper.enable()
    return helper


def test_declarations(algorithm):
    from velta.algorithms.base.tags import AlgorithmTag
    from velta.engine.save import SAVE_FUNCTIONS

    denoise = algorithm("img2img_denoise")
    assert isinstance(denoise, Img2ImgDenoise)
    assert denoise.group_tags == [AlgorithmTag.ENHANCER] and denoise.save_fn is SAVE_FUNCTIONS.reapply
    assert list(denoise.references) == ["Diffusers"] and denoise.runs_on == ["cpu", "cuda"]
    assert type(denoise).compatible_before == [
        AlgorithmTag.CACHER, AlgorithmTag.RESAMPLER, "hyper", "torch_compile", "stable_fast", "hqq_diffusers",
        "diffusers_int8", "diffusers_higgs", "torchao", "fp8", "qkv_diffusers", "ring_attn",
    ]
    (strength,) = denoise.get_hyperparameters()
    assert (strength.name, strength.lower, strength.upper, strength.default_value, strength.log) == (
        "strength", 0.0, 1.0, 0.02, False)
    assert strength.meta["desc"].startswith("Strength of the denoising/refinement.")
    assert denoise.import_algorithm_packages() == {}


# ---------------------------------------------------------------- model check and _apply on real pipelines


HUB_ID = "org/a-checkpoint-not-on-this-machine"


def test_model_check(algorithm, sd_from_disk, sd_pipe, no_network, caplog):
    from tiny_models import make_scripted_loop

    check = algorithm("img2img_denoise").model_check_fn
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the checkpoint is read from the configuration, not the deprecated attribute
        assert check(sd_from_disk) is True
    assert check(sd_from_disk.unet) is False  # not a pipeline
    assert caplog.records == []

    assert check(sd_pipe) is False  # built in memory, not loaded from a checkpoint
    (refusal,) = caplog.records
    assert refusal.levelname == "WARNING" and "needs a pipeline loaded from a checkpoint" in refusal.getMessage()
    assert "StableDiffusionPipeline" in refusal.getMessage() and "'_name_or_path'" in refusal.getMessage()

    sd_pipe.register_to_config(_name_or_path=HUB_ID)  # loaded from the Hub: nothing is read from there
    assert check(sd_pipe) is True
    loop = make_scripted_loop()
    loop.register_to_config(_name_or_path=HUB_ID)
    caplog.clear()
    assert check(loop) is False  # no image-to-image variant of its class
    (refusal,) = caplog.records
    assert refusal.getMessage().startswith(f"img2img_denoise cannot make an image-to-image pipeline from this "
                                           f"{type(loop).__name__}: ")
    assert no_network == []


def test_a_pipeline_built_in_code_is_refused_with_the_reason(zil, make_config, sd_pipe, caplog):
    with pytest.raises(ValueError, match="cannot be applied to a model of type"):
        zil.klast(sd_pipe, make_config(("enhancer", "img2img_denoise")))
    assert any("needs a pipeline loaded from a checkpoint" in r.getMessage() for r in caplog.records)
    assert not hasattr(sd_pipe, "denoise_helper")


@pytest.mark.parametrize("pipe_fixture, refiner_class", [("sd_from_disk", "StableDiffusionImg2ImgPipeline"),
                                                         ("flux_from_disk", "FluxImg2ImgPipeline")])
def test_the_refiner_shares_every_component_and_reads_nothing(zil, make_config, request, no_network, pipe_fixture,
                                                             refiner_class):
    import tiny_models

    pipe = request.getfixturevalue(pipe_fixture)
    pipe.register_to_config(_name_or_path=HUB_ID)  # as if loaded from the Hub
    own_call = pipe.__call__
    cfg = make_config(("cacher", "periodic", {"cache_interval": 2}), ("enhancer", "img2img_denoise", {"strength": 0.5}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = zil.klast(pipe, cfg)
    assert not [w for w in caught if "_name_or_path" in str(w.message)]
    helper = pipe.denoise_helper
    refiner = helper.refiner
    assert type(refiner).__name__ == refiner_class
    # No second copy of anything, the text encoders and tokenizers included.
    shared = {name for name, component in pipe.components.items() if component is not None}
    assert {"text_encoder", "tokenizer", "vae", "scheduler"} <= shared
    assert all(refiner.components[name] is pipe.components[name] for name in shared)
    # The wrappers and helpers on the pipeline's instance stay with it.
    assert not {"__call__", "skip_hook", "denoise_helper"} & set(vars(refiner))
    # Beneath it the cacher's call wrapper, which claims the pipeline at entry, then the pipeline's own call.
    assert helper.strength == 0.5 and helper.original_pipe_call == pipe.skip_hook._wrapped_pipe_call
    assert pipe.skip_hook.pipe_call == own_call
    assert pipe.__call__ == helper._wrapped_pipe_call and hasattr(pipe, "skip_hook")

    call = (tiny_models.sd_call_kwargs(pipe, 4, output_type="pil") if hasattr(pipe, "unet")
            else tiny_models.flux_call_kwargs(pipe, 4, output_type="pil", max_sequence_length=16))
    unrefined = helper.original_pipe_call(**dict(call, generator=torch.Generator().manual_seed(0))).images
    (refined,) = model(**call).images
    assert refined.size == unrefined[0].size and refined.tobytes() != unrefined[0].tobytes()
    assert no_network == []


# ---------------------------------------------------------------- the wrapper


def test_every_image_is_refined_at_the_helpers_strength():
    pipe, refiner = Pipeline(images=("a", "b")), Refiner(per_call=2)
    hook = pipe.skip_hook = SkipHook()
    helper = wrap(pipe, refiner)
    assert refiner.progress == {"disable": True}
    out = pipe.__call__("a prompt", guidance_scale=3.0, num_images_per_prompt=2)

    assert pipe.calls == [(("a prompt",), {"guidance_scale": 3.0, "num_images_per_prompt": 2})]
    assert [(c["prompt"], c["image"], c["strength"], c["guidance_scale"]) for c in refiner.calls] == [
        ("a prompt", "a", 0.25, 3.0), ("a prompt", "b", 0.25, 3.0)]
    assert all(c["num_images_per_prompt"] is None for c in refiner.calls)  # reached the pipeline only
    # all images of each refining call, in order; a tuple comes back as a list
    assert out.images == [("refined", "a", 0), ("refined", "a", 1), ("refined", "b", 0), ("refined", "b", 1)]
    assert hook.log == ["disable", "enable"]
    assert helper.strength == 0.25


@pytest.mark.parametrize("result", [None, types.SimpleNamespace(), types.SimpleNamespace(images=[]), ([], None)])
def test_outputs_without_images_pass_through_untouched(result):
    pipe, refiner = Pipeline(result=result), Refiner()
    hook = pipe.skip_hook = SkipHook()
    wrap(pipe, refiner)
    assert pipe.__call__() is result
    assert refiner.calls == [] and hook.log == []


class StepRefiner(Refiner):
    """A refiner whose call takes ``num_inference_steps`` (50 by default) and that has no step rule of its own."""

    def __call__(self, prompt=None, image=None, strength=None, num_inference_steps=50, output_type=None):
        return super().__call__(prompt=prompt, image=image, strength=strength)


NO_STEP = ("img2img_denoise: strength × num_inference_steps = {} is below one step, so the refining pass would not "
           "denoise and the images are given back as the pipeline made them. Raise {}.")


@pytest.mark.parametrize("strength, steps, text", [
    (0.26, 3, NO_STEP.format("0.26 × 3 = 0.78", "num_inference_steps to at least 4 or the strength "
                                                "(img2img_denoise_strength) to at least 0.3334")),
    # 1 / 49 × 49 rounds below one: the strength it names does give a step
    (0.02, 49, NO_STEP.format("0.02 × 49 = 0.98", "num_inference_steps to at least 50 or the strength "
                                                  "(img2img_denoise_strength) to at least 0.0205")),
    (0.0, 4, NO_STEP.format("0.0 × 4 = 0.0", "the strength (img2img_denoise_strength) to at least 0.25")),
    (0.01, None, NO_STEP.format("0.01 × 50 = 0.5", "num_inference_steps to at least 100 or the strength "
                                                   "(img2img_denoise_strength) to at least 0.02")),  # the default
])
def test_a_pass_without_a_step_leaves_the_images_with_one_warning(caplog, strength, steps, text):
    images = ("a", "b")
    pipe, refiner = Pipeline(images=images), StepRefiner()
    hook = pipe.skip_hook = SkipHook()
    wrap(pipe, refiner, strength=strength)
    out = pipe.__call__("p", **({} if steps is None else {"num_inference_steps": steps}))
    assert out.images is images and refiner.calls == [] and hook.log == []
    (warning,) = caplog.records
    assert warning.levelname == "WARNING" and warning.getMessage() == text


@pytest.mark.parametrize("methods", [(), ("disable",), ("enable",)])
def test_a_cache_helper_without_the_methods_is_skipped(methods):
    pipe = Pipeline(images=["a"])
    pipe.skip_hook = SkipHook(methods)
    wrap(pipe)
    assert pipe.__call__().images == [("refined", "a", 0)]
    assert pipe.skip_hook.log == list(methods)


@pytest.mark.parametrize("answer", [lambda call: None, lambda call: types.SimpleNamespace()])
def test_an_image_the_refiner_gives_nothing_for_keeps_its_place(answer):
    pipe = Pipeline(images=["a", "b"])
    refiner = Refiner(answer=lambda call: answer(call) if call["image"] == "a" else types.SimpleNamespace(images=["B"]))
    wrap(pipe, refiner)
    assert pipe.__call__().images == ["a", "B"]


def test_a_failed_refining_call_switches_the_cache_helper_on_again():
    images = ["a", "b"]
    pipe = Pipeline(images=images)
    hook = pipe.skip_hook = SkipHook()
    wrap(pipe, Refiner(fail_at=2))
    with pytest.raises(RuntimeError, match="refining failed"):
        pipe.__call__()
    assert hook.log == ["disable", "enable"]


def test_a_failed_pipeline_call_leaves_the_cache_helper_alone():
    class Failing:
        def __call__(self):
            raise ValueError("pipeline failed")

    pipe = Failing()
    hook = pipe.skip_hook = SkipHook()
    wrap(pipe)
    with pytest.raises(ValueError, match="pipeline failed"):
        pipe.__call__()
    assert hook.log == []


def test_each_image_is_refined_with_its_own_prompt():
    pipe, refiner = Pipeline(images=["c1", "c2", "d1", "d2"]), Refiner()
    generators = [torch.Generator().manual_seed(i) for i in range(4)]
    wrap(pipe, refiner)
    out = pipe.__call__(["a cat", "a dog"], negative_prompt=["blurry", "dark"], num_images_per_prompt=2,
                        generator=generators)
    assert len(out.images) == 4
    assert [(c["prompt"], c["negative_prompt"], c["image"]) for c in refiner.calls] == [
        ("a cat", "blurry", "c1"), ("a cat", "blurry", "c2"), ("a dog", "dark", "d1"), ("a dog", "dark", "d2")]
    assert [c["generator"] for c in refiner.calls] == generators


def test_prompt_embeddings_are_split_by_prompt():
    embeds = torch.arange(6.0).reshape(2, 3, 1)
    pipe, refiner = Pipeline(images=["x", "y"]), Refiner()
    wrap(pipe, refiner)
    pipe.__call__(prompt_embeds=embeds)
    assert [c["prompt_embeds"].tolist() for c in refiner.calls] == [embeds[:1].tolist(), embeds[1:].tolist()]


def test_keywords_the_refiner_does_not_take_stay_with_the_pipeline():
    pipe, refiner = Pipeline(images=["a"]), Refiner()
    wrap(pipe, refiner)
    pipe.__call__(prompt="p", rank=0, height=64, width=64)
    assert pipe.calls == [((), {"prompt": "p", "rank": 0, "height": 64, "width": 64})]
    assert refiner.calls[0]["prompt"] == "p"  # and no error for rank, height or width


@pytest.mark.parametrize("keyword", ["image", "strength"])
def test_a_caller_keyword_colliding_with_the_wrappers_fails(keyword):
    pipe = Pipeline(images=["a"])
    wrap(pipe)
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{keyword}'"):
        pipe.__call__(**{keyword: 1})


def test_constructor_checks():
    assert DenoiseHelper(Pipeline(), Refiner(), strength=1).strength == 1.0
    assert type(DenoiseHelper(Pipeline(), Refiner(), strength=1).strength) is float
    with pytest.raises(TypeError, match="strength"):
        DenoiseHelper(Pipeline(), Refiner(), strength="strong")

    class NoCall:
        __call__ = None

    with pytest.raises(TypeError, match=r"^Model must have a callable __call__ method to be wrapped\.$"):
        DenoiseHelper(NoCall(), Refiner(), strength=0.1)


def test_enable_twice_then_disable_restores_the_saved_call():
    pipe = Pipeline(images=["a"])
    original = pipe.__call__
    helper = wrap(pipe)
    helper.enable()
    helper.disable()
    assert pipe.__call__ == original
    assert pipe.__call__().images == ["a"]
