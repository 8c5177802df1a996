"""The `block_reuse` cacher: declarations, _apply, deprecation, and klast end to end with save, load and destroy."""
import warnings
from pathlib import Path

import pytest
import torch

import velta_zil
from block_helpers import BlockLog, expected_computed
from tiny_models import flux_call_kwargs
from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta.engine.save import SAVE_FUNCTIONS
from velta_zil.algorithms.block_reuse import FluxCacheHelper, FluxCaching
from velta_zil.engine.velta_zil_model import VeltaZilModel

DEPRECATION = (
    "`block_reuse` is deprecated and will be removed in future versions.Please use the `periodic` cacher instead."
)


def view(**hyperparameters):
    config = KlastConfig()
    config["cacher"] = "block_reuse"
    for name, value in hyperparameters.items():
        config[f"block_reuse_{name}"] = value
    return config, KlastConfigPrefixWrapper(config, "block_reuse_")


def test_registered_with_its_declarations():
    algorithm = AlgorithmRegistry._registry["block_reuse"]
    assert type(algorithm) is FluxCaching
    assert FluxCaching.group_tags == [AlgorithmTag.CACHER]
    assert FluxCaching.save_fn is SAVE_FUNCTIONS.reapply
    assert FluxCaching.runs_on == ["cpu", "cuda", "accelerate"]
    assert FluxCaching.references == {}
    assert not (FluxCaching.tokenizer_required or FluxCaching.processor_required or FluxCaching.dataset_required)
    assert FluxCaching.compatible_before == [
        "qkv_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8", "fp4", "flash_attn3",
        "prompt_trim", "hyper",
    ]
    assert FluxCaching.compatible_after == [
        "torch_compile", "stable_fast", "text_to_image_teacher_recovery", "text_to_image_distillation_lora",
        "text_to_image_distillation_inplace_perp", AlgorithmTag.ENHANCER, AlgorithmTag.RESAMPLER,
        "text_to_image_perp", "text_to_image_inplace_perp", "text_to_image_lora",
    ]


def test_hyperparameters_and_packages():
    algorithm = FluxCaching()
    first, second = algorithm.get_hyperparameters(), algorithm.get_hyperparameters()
    assert first is not second
    interval, start = first
    assert (interval.name, interval.default_value, tuple(interval.sequence)) == ("cache_interval", 2, tuple(range(1, 8)))
    assert (start.name, start.default_value, tuple(start.sequence)) == ("start_step", 2, tuple(range(11)))
    assert interval.meta == {"desc": "How many model steps to skip in a row. Higher is faster, but reduces quality."}
    assert start.meta == {"desc": "How many steps to wait before starting to cache."}
    packages = algorithm.import_algorithm_packages()
    assert packages == {} and packages is not algorithm.import_algorithm_packages()


def test_model_check_is_the_flux_predicate(pipe, scripted_loop):
    algorithm = FluxCaching()
    assert algorithm.model_check_fn(pipe) is True
    assert algorithm.model_check_fn(model=scripted_loop) is False


@pytest.mark.parametrize("interval, start", [(2, 2), (3.0, 4.0), (7, 0)])
def test_apply_installs_an_enabled_helper(pipe, interval, start):
    _, config = view(cache_interval=interval, start_step=start)
    with pytest.warns(DeprecationWarning):
        result = FluxCaching()._apply(pipe, config)
    assert result is pipe
    helper = pipe.flux_skip_hook
    assert type(helper) is FluxCacheHelper and helper.enabled and helper.model is pipe
    keywords = helper.scheduler.keywords
    assert keywords == {"cache_interval": int(interval), "start_step": int(start)}
    assert all(type(v) is int for v in keywords.values())
    assert pipe.transformer.forward.__wrapped__ == helper.original_transformer_forward


def test_apply_again_retires_the_first_helper(pipe):
    transformer_forward = pipe.transformer.forward
    block_forward = pipe.transformer.single_transformer_blocks[0].forward
    _, config = view()
    with pytest.warns(DeprecationWarning):
        FluxCaching()._apply(pipe, config)
        first = pipe.flux_skip_hook
        FluxCaching()._apply(pipe, view(cache_interval=3, start_step=1)[1])
    second = pipe.flux_skip_hook
    assert second is not first and not first.enabled and second.enabled
    # The second helper wraps the pipeline's own forwards, not the first's wrappers.
    assert second.original_transformer_forward == transformer_forward
    assert second.original_single_blocks_forward[0] == block_forward
    second.disable()
    assert pipe.transformer.forward == transformer_forward
    assert pipe.transformer.single_transformer_blocks[0].forward == block_forward


def test_deprecation_warning_points_at_the_caller(pipe):
    _, config = view()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        FluxCaching()._apply(pipe, config)
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATION)]
    assert caught[0].filename == __file__


def test_deprecation_as_error_leaves_the_pipeline_unchanged(pipe):
    _, config = view()
    forward = pipe.transformer.forward
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="deprecated"):
            FluxCaching()._apply(pipe, config)
    assert not hasattr(pipe, "flux_skip_hook") and pipe.transformer.forward == forward


def test_missing_configuration_key_fails_before_the_pipeline_changes(pipe):
    config = KlastConfigPrefixWrapper(KlastConfig(), "block_reuse_")
    with pytest.warns(DeprecationWarning), pytest.raises(KeyError, match="cache_interval"):
        FluxCaching()._apply(pipe, config)
    assert not hasattr(pipe, "flux_skip_hook")


# ---------------------------------------------------------------- klast end to end


@pytest.mark.parametrize("flux_pipe", [{"text_encoders": True}], indirect=True)
def test_klast_save_load_reapply_and_destroy(flux_pipe, tmp_path):
    pipe = flux_pipe
    plain = pipe(**flux_call_kwargs(pipe, steps=8, max_sequence_length=32)).images
    config, _ = view(cache_interval=3, start_step=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = velta_zil.klast(pipe, config)
    assert [str(w.message) for w in caught if w.category is DeprecationWarning] == [DEPRECATION]
    assert Path(caught[0].filename).name == "klast.py"  # stack level 2: the caller of _apply
    assert isinstance(model, VeltaZilModel) and model.flux_skip_hook.enabled

    log = BlockLog(pipe, lambda: pipe.flux_skip_hook)
    images = model(**flux_call_kwargs(pipe, steps=8, max_sequence_length=32)).images
    assert images.shape == (1, 3, 32, 32) and torch.isfinite(images).all()
    computed = expected_computed(3, 1, 8)
    assert log.steps() == computed == [0, 1, 4, 7]

    model.save_pretrained(str(tmp_path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded = VeltaZilModel.from_pretrained(str(tmp_path), verbose=True)
    assert [str(w.message) for w in caught if w.category is DeprecationWarning] == [DEPRECATION]
    assert loaded.klast_config.reapply_after_load == {"cacher": "block_reuse"}
    loaded_pipe = loaded._VeltaZilModel__internal_model_ref
    assert loaded_pipe is not pipe
    helper = loaded_pipe.flux_skip_hook
    assert helper.enabled and helper.model is loaded_pipe
    assert helper.scheduler.keywords == {"cache_interval": 3, "start_step": 1}
    loaded_log = BlockLog(loaded_pipe, lambda: helper)
    again = loaded(**flux_call_kwargs(loaded_pipe, steps=8, max_sequence_length=32)).images
    assert loaded_log.steps() == computed
    torch.testing.assert_close(again, images)

    # destroy takes the block cache off the caller's pipeline: it computes every block again
    original = helper.original_transformer_forward
    loaded.destroy()
    with pytest.raises(ValueError, match="No more model available, this model is likely destroyed."):
        loaded(**flux_call_kwargs(loaded_pipe, steps=2))
    assert not hasattr(loaded_pipe, "flux_skip_hook") and not helper.enabled
    assert loaded_pipe.transformer.forward == original
    loaded_log.clear()
    kwargs = flux_call_kwargs(loaded_pipe, steps=8, max_sequence_length=32)
    torch.testing.assert_close(loaded_pipe(**kwargs).images, plain, rtol=0, atol=0)
    assert len(loaded_log.steps()) == 8


def test_klast_with_true_cfg_computes_the_planned_steps_for_both_passes_and_errs_as_periodic_does():
    from tiny_models import make_tiny_flux_pipeline

    def generate(name=None, calls=1):
        """Latents of ``calls`` true-CFG calls on a fresh tiny pipeline (the same seeded weights every time),
        with ``name``'s cacher at interval 3 from step 1; the block log of a block_reuse pipeline."""
        pipe = make_tiny_flux_pipeline(text_encoders=False)
        model, log = pipe, None
        if name is not None:
            config = KlastConfig()
            config["cacher"] = name
            config[f"{name}_cache_interval"], config[f"{name}_start_step"] = 3, 1
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                model = velta_zil.klast(pipe, config)
            if name == "block_reuse":
                log = BlockLog(pipe, lambda: pipe.flux_skip_hook)
        latents = []
        for _ in range(calls):
            latents.append(model(**flux_call_kwargs(pipe, steps=8, true_cfg=True, output_type="latent")).images)
            if log is not None:
                assert log.steps() == [s for s in expected_computed(3, 1, 8) for _ in range(2)]
                log.clear()
        return latents

    plain = generate()[0]
    first, second = generate("block_reuse", calls=2)
    periodic = generate("periodic")[0]
    assert torch.equal(first, second)

    def error(latent):
        return ((latent - plain).abs().mean() / plain.abs().mean()).item()

    assert 0 < error(first) < 1.2 * error(periodic)
