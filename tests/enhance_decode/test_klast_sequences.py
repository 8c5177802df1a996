"""Klasts one after another on one pipeline, without destroy, run what one klast of them all runs on a freshly
loaded pipeline, whatever their order; what one klast would refuse is refused before anything changes; the model of
the newest klast is the one that runs, saves and destroys the pipeline; call wrappers that loop raise instead of
crashing the process."""

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tiny_models
from klast_choices import AUTO, BLOCKS, BOTTLENECK, COARSE, DENOISE, HYPER, PERIODIC, PRUNE, PRUNE_64, UPSCALE
from tiny_models import assert_plain_pipeline

STEPS = 4
SIZE = 64
UPSCALED_SIZE = 32  # the upscaler's full-size network is slow on the CPU

KINDS = {"cacher": PERIODIC, "block_reuse": BLOCKS, "resampler": COARSE, "prompt_trim": PRUNE, "denoise": DENOISE,
         "upscale": UPSCALE, "hyper": HYPER}
# One klast refuses these together: neither may be applied before the other.
REFUSED = {frozenset(("prompt_trim", "denoise")), frozenset(("prompt_trim", "upscale"))}


def union(klasts):
    """The choices of one klast that runs what ``klasts`` run: of two of one group, the later one."""
    chosen = {}
    for choices in klasts:
        for choice in choices:
            chosen.pop(choice[0], None)
            chosen[choice[0]] = choice
    return list(chosen.values())


def label(klasts):
    return "-then-".join("+".join(name for _, name, _ in choices) for choices in klasts)


PAIRS = [
    pytest.param("flux", [[KINDS[a]], [KINDS[b]]], id=f"{a}-then-{b}")
    for a in KINDS
    for b in KINDS
    if a != b and frozenset((a, b)) not in REFUSED
]
# Stable Diffusion takes the cachers, img2img_denoise and hyper.
SD_ROWS = [
    pytest.param("sd", klasts, id="sd-" + label(klasts))
    for klasts in ([[PERIODIC], [DENOISE]], [[DENOISE], [HYPER]], [[HYPER], [AUTO]], [[AUTO, DENOISE], [HYPER], [PERIODIC]])
]
TRIPLES = [
    pytest.param("flux", klasts, id=label(klasts))
    for klasts in (
        [[COARSE], [HYPER], [PERIODIC]],
        [[DENOISE], [COARSE], [BOTTLENECK]],
        [[PERIODIC, COARSE, DENOISE], [BLOCKS]],
        [[DENOISE], [HYPER], [DENOISE]],
        [[PRUNE], [HYPER], [PRUNE_64]],
        [[BLOCKS], [AUTO], [HYPER, BOTTLENECK]],
        [[HYPER, PERIODIC], [HYPER]],
        [[UPSCALE], [DENOISE], [UPSCALE]],
    )
]


@pytest.fixture
def run(zil, make_config, tmp_path):
    """``run.klast(pipe, choices)`` and ``run.images(model, pipe)``, with one cache folder for the test."""

    class Runner:
        size = SIZE
        kind = "flux"
        # With hyper the calls leave the step count to its call wrapper, so a lost wrapper shows.
        steps = STEPS

        def config(self, pipe, choices):
            cfg = make_config(*choices)
            cfg.cache_dir = tmp_path / "cache"
            if any(name == "prompt_trim" for _, name, _ in choices):
                cfg.tokenizer = pipe.tokenizer_2
            return cfg

        def klast(self, pipe, choices):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse
                return zil.klast(pipe, self.config(pipe, choices))

        def images(self, model, pipe, **extra):
            """The images of one call through ``model.__call__``: for the pipeline itself, its call wrappers."""
            if self.kind == "sd":
                kwargs = tiny_models.sd_call_kwargs(pipe, STEPS, self.size, self.size, output_type="np", **extra)
            else:
                kwargs = tiny_models.flux_call_kwargs(pipe, STEPS, self.size, self.size, output_type="np",
                                                      max_sequence_length=128, **extra)
            if self.steps is None:
                del kwargs["num_inference_steps"]
            return model.__call__(**kwargs).images

    return Runner()


def prepare(request, run, klasts):
    names = {name for choices in klasts for _, name, _ in choices}
    if "realesrgan_upscale" in names:
        request.getfixturevalue("served_weights")
        run.size = UPSCALED_SIZE
    if "hyper" in names:
        request.getfixturevalue("hub")
        run.steps = None


def plain_after_destroy(run, load_from_disk, klasts):
    """A plain call's images on a fresh pipeline given what destroy leaves of ``klasts`` (hyper)."""
    pipe = load_from_disk(run.kind)
    if any(name == "hyper" for choices in klasts for _, name, _ in choices):
        run.klast(pipe, [HYPER]).destroy()
    return run.images(pipe, pipe)


@pytest.mark.parametrize("kind, klasts", PAIRS + TRIPLES + SD_ROWS)
def test_klasts_in_sequence_run_as_one_klast_of_them_all(request, run, load_from_disk, kind, klasts):
    run.kind = kind
    prepare(request, run, klasts)
    pipe = load_from_disk(kind)
    for choices in klasts:
        model = run.klast(pipe, choices)
        run.images(model, pipe)
    fresh = load_from_disk(kind)
    fresh_model = run.klast(fresh, union(klasts))
    for _ in range(2):
        np.testing.assert_array_equal(run.images(model, pipe), run.images(fresh_model, fresh))
    model.destroy()
    assert_plain_pipeline(pipe)
    np.testing.assert_array_equal(run.images(pipe, pipe), plain_after_destroy(run, load_from_disk, klasts))


@pytest.mark.parametrize("first, second", [
    pytest.param(KINDS[a], KINDS[b], id=f"{a}-then-{b}") for pair in sorted(map(sorted, REFUSED)) for a in pair for b in pair if a != b
])
def test_a_klast_one_klast_would_refuse_changes_nothing(request, run, flux_from_disk, first, second):
    prepare(request, run, [[first, second]])
    pipe = flux_from_disk
    model = run.klast(pipe, [first])
    before = run.images(model, pipe)
    with pytest.raises(ValueError, match=rf"'{second[1]}'.*'{first[1]}', which an earlier klast applied.*destroy\(\)"):
        run.klast(pipe, [second])
    np.testing.assert_array_equal(run.images(model, pipe), before)
    model.destroy()
    assert_plain_pipeline(pipe)


def test_the_newest_model_runs_saves_and_destroys_the_pipeline(zil, run, flux_from_disk, load_from_disk, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = flux_from_disk
    first = run.klast(pipe, [COARSE])
    second = run.klast(pipe, [PERIODIC])
    assert second.klast_config.get_active_algorithms() == {"resampler": "coarse_first", "cacher": "periodic"}
    # The earlier model refuses everything it could do to the pipeline, naming the newer one.
    for act in (lambda: run.images(first, pipe), lambda: first.save_pretrained(tmp_path / "old"), first.destroy,
                lambda: first.scheduler):
        with pytest.raises(ValueError, match="klasted again.*cacher='periodic'.*Use that model"):
            act()
    assert hasattr(pipe, "resampling_helper") and hasattr(pipe, "skip_hook")

    expected = run.images(second, pipe)
    second.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "saved")
    np.testing.assert_array_equal(run.images(loaded, loaded), expected)

    second.destroy()
    assert_plain_pipeline(pipe)
    for model in (first, second):
        with pytest.raises(ValueError, match="No more model available"):
            run.images(model, pipe)
    # The pipeline takes the next klast as a fresh one.
    third = run.klast(pipe, [BOTTLENECK])
    fresh = load_from_disk("flux")
    np.testing.assert_array_equal(run.images(third, pipe), run.images(run.klast(fresh, [BOTTLENECK]), fresh))


def test_settings_come_from_the_klast_that_chose_the_algorithm(zil, run, flux_from_disk, load_from_disk):
    pipe = flux_from_disk
    run.klast(pipe, [("resampler", "coarse_first", {"scale_factor": 0.75})])
    # The second configuration carries coarse_first's defaults and a setting of its own for it, unchosen.
    cfg = run.config(pipe, [PERIODIC])
    cfg["coarse_first_scale_factor"] = 0.5
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the unchosen setting
        model = zil.klast(pipe, cfg)
    assert model.klast_config["coarse_first_scale_factor"] == 0.75
    fresh = load_from_disk("flux")
    expected = run.klast(fresh, [("resampler", "coarse_first", {"scale_factor": 0.75}), PERIODIC])
    np.testing.assert_array_equal(run.images(model, pipe), run.images(expected, fresh))


def test_a_failed_klast_onto_a_live_pipeline_leaves_its_algorithms(run, flux_from_disk, monkeypatch):
    import velta_zil.algorithms.bottleneck as bottleneck

    pipe = flux_from_disk
    model = run.klast(pipe, [PERIODIC, COARSE])
    before = run.images(model, pipe)

    def broken(**kwargs):
        raise RuntimeError("broken schedule")

    # Fails in the middle of the klast, after the live helpers came off.
    monkeypatch.setattr(bottleneck, "get_bottleneck_sampling_schedule", broken)
    with pytest.raises(RuntimeError, match="broken schedule"):
        run.klast(pipe, [BOTTLENECK, DENOISE])
    np.testing.assert_array_equal(run.images(model, pipe), before)
    model.destroy()
    assert_plain_pipeline(pipe)


# ---------------------------------------------------------------- call loops

LOOP_PROGRAM = textwrap.dedent(
    """
    import sys, warnings
    sys.path.insert(0, {tests!r})
    from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas
    define_missing_torchvision_schemas()
    import tiny_models
    import velta_zil
    from velta.config.klast_config import KlastConfig

    from diffusers import DiffusionPipeline

    tiny_models.make_tiny_flux_pipeline().save_pretrained({folder!r})
    pipe = DiffusionPipeline.from_pretrained({folder!r}, local_files_only=True)
    pipe.set_progress_bar_config(disable=True)
    config = KlastConfig()
    config["resampler"] = "coarse_first"
    config["enhancer"] = "img2img_denoise"
    model = velta_zil.klast(pipe, config)
    # By hand: the resampler passes calls on to the enhancer's wrapper above it.
    pipe.resampling_helper.pipe_call = pipe.__call__
    try:
        model(**tiny_models.flux_call_kwargs(pipe, 2, 64, 64))
    except RuntimeError as error:
        print("RAISED", error)
    """
)


def test_a_call_wrapper_reached_again_within_its_own_call_raises_in_a_child_process(zil, tmp_path):
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    program = tmp_path / "loop.py"
    program.write_text(LOOP_PROGRAM.format(tests=tests, folder=str(tmp_path / "flux")))
    # Its temporary folder is the test's: a program that crashes or is killed at
    # the bound leaves its klast's cache folder there.
    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert "RAISED The pipeline's call wrappers form a loop: 'denoise_helper' was reached again" in done.stdout
    assert "(denoise_helper -> resampling_helper -> denoise_helper)" in done.stdout
