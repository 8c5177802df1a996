"""Recording teacher traces: the directory layout, seeds and resuming, what the
recorder keeps per denoiser call, and that the user's pipeline survives failures."""

import json
import os
import pickle
from types import SimpleNamespace

import pytest
import torch

from distill_helpers import CAPTIONS, DenoiserRuns, ScriptedPipeline, record


@pytest.fixture(scope="module")
def ttd():
    from velta_zil.data import teacher_trace_data

    return teacher_trace_data


def test_layout_parameters_and_samples(family, tmp_path):
    name, build, kwargs = family
    pipe = build()
    runs = DenoiserRuns(pipe)
    data = record(pipe, tmp_path / "d", kwargs, seed=42)

    text = (tmp_path / "d" / "parameters.json").read_text()
    assert text == json.dumps({"pipeline_kwargs": kwargs, "seed": 42})
    assert not text.endswith("\n")
    for subset, captions in CAPTIONS.items():
        names = [f"{i}.pt" for i in range(len(captions))]
        assert sorted(os.listdir(tmp_path / "d" / subset)) == sorted(names)
        samples = [torch.load(tmp_path / "d" / subset / n, weights_only=True) for n in names]
        assert all(list(sample) == ["caption", "inputs", "outputs", "seed"] for sample in samples)
        assert all(0 <= sample["seed"] < 4294967295 for sample in samples)
        # The training captions come shuffled by the seeded loader; the others in order.
        got = [sample["caption"] for sample in samples]
        assert (sorted(got) == sorted(captions)) if subset == "train" else (got == captions)
    # One recorded row per denoiser call, each shaped like the call's latent (batch dimension included).
    assert runs.count == 3 * 5
    sample = torch.load(tmp_path / "d" / "train" / "0.pt", weights_only=True)
    assert sample["inputs"].shape[0] == sample["outputs"].shape[0] == 3
    latent = (2, 4, 4, 4) if name == "sd" else (1, 4, 64)  # SD runs guided (two halves); Flux packs 2x2 patches
    assert tuple(sample["inputs"].shape[1:]) == latent

    # Served in caption order, batch size 1.
    assert data.pipeline is None and data.collection_helper is None
    captions, inputs, outputs, seeds = next(iter(data.val_dataloader()))
    assert captions == ["a burger"] and inputs.shape[:2] == (1, 3) and len(seeds) == 1
    assert [s[0][0] for s in data.test_dataloader()] == CAPTIONS["test"]


def test_second_construction_runs_nothing_and_repeats_seeds(tmp_path, ttd):
    import tiny_models

    pipe = tiny_models.make_tiny_sd_pipeline()
    from distill_helpers import SD_KWARGS

    first = record(pipe, tmp_path / "d", SD_KWARGS, seed=None)
    stored = json.loads((tmp_path / "d" / "parameters.json").read_text())["seed"]
    assert first.seed == stored
    before = {f: torch.load(tmp_path / "d" / "train" / f, weights_only=True) for f in os.listdir(tmp_path / "d" / "train")}

    runs = DenoiserRuns(pipe)
    again = record(pipe, tmp_path / "d", SD_KWARGS, seed=None)
    assert runs.count == 0 and again.seed == stored
    assert again.seed_making_generators["train"].initial_seed() == first.seed_making_generators["train"].initial_seed()

    # The same root seed in a fresh directory gives the very same traces.
    record(tiny_models.make_tiny_sd_pipeline(), tmp_path / "e", SD_KWARGS, seed=stored)
    for name, sample in before.items():
        other = torch.load(tmp_path / "e" / "train" / name, weights_only=True)
        assert other["seed"] == sample["seed"]
        assert torch.equal(other["outputs"], sample["outputs"])


def test_rerun_with_other_seed_and_kwargs_keeps_files(tmp_path):
    import tiny_models
    from distill_helpers import SD_KWARGS

    pipe = tiny_models.make_tiny_sd_pipeline()
    record(pipe, tmp_path / "d", SD_KWARGS, seed=1, captions={"train": ["a cat"], "val": [], "test": []})
    old = torch.load(tmp_path / "d" / "train" / "0.pt", weights_only=True)
    other = dict(SD_KWARGS, guidance_scale=2.0)
    record(pipe, tmp_path / "d", other, seed=2, captions={"train": ["a cat", "a dog"], "val": [], "test": []})
    assert json.loads((tmp_path / "d" / "parameters.json").read_text()) == {"pipeline_kwargs": other, "seed": 2}
    kept = torch.load(tmp_path / "d" / "train" / "0.pt", weights_only=True)
    assert kept["seed"] == old["seed"] and torch.equal(kept["outputs"], old["outputs"])
    assert (tmp_path / "d" / "train" / "1.pt").exists()


@pytest.mark.parametrize("stored", [None, 1.5, "42", True])
def test_stored_seed_must_be_an_integer(tmp_path, stored):
    import tiny_models

    (tmp_path / "parameters.json").write_text(json.dumps({"pipeline_kwargs": {}, "seed": stored}))
    with pytest.raises(ValueError, match="^Seed must be an integer, but got "):
        record(tiny_models.make_tiny_sd_pipeline(), tmp_path, {}, seed=None)


def test_get_random_seed_follows_its_generator(ttd):
    a, b = torch.Generator().manual_seed(3), torch.Generator().manual_seed(3)
    draws = [ttd._get_random_seed(a) for _ in range(4)]
    assert draws == [ttd._get_random_seed(b) for _ in range(4)]
    assert all(isinstance(d, int) and 0 <= d < 4294967295 for d in draws)
    torch.manual_seed(5)
    first = ttd._get_random_seed()
    torch.manual_seed(5)
    assert ttd._get_random_seed() == first


@pytest.mark.parametrize("style", ["dict", "tuple", "keyword"])
def test_recorder_keeps_each_calls_latents(tmp_path, style):
    pipe = ScriptedPipeline(style)
    record(pipe, tmp_path, {}, seed=0, captions={"train": ["a"], "val": [], "test": []})
    sample = torch.load(tmp_path / "train" / "0.pt", weights_only=True)
    assert torch.equal(sample["outputs"], 2 * sample["inputs"])
    assert sample["inputs"].shape == (3, 1, 2)
    # Settings put back as they were; the denoiser's forward is its own again.
    assert pipe.bar_calls == [{"disable": True}, {"leave": False}]
    assert pipe.unet.forward == pipe.unet.__class__.forward.__get__(pipe.unet)


def test_pipeline_without_bar_settings_gets_an_empty_call(tmp_path):
    pipe = ScriptedPipeline("tuple", with_bar_config=False)
    record(pipe, tmp_path, {}, seed=0, captions={"train": ["a"], "val": [], "test": []})
    assert pipe.bar_calls == [{"disable": True}, {}]


def test_enable_twice_records_each_call_once(ttd):
    pipe = ScriptedPipeline("tuple")
    helper = ttd.InternalStateCollectionHelper(pipe)
    helper.enable()
    helper.enable()
    helper.new_sample()
    pipe("a")
    inputs, outputs = helper.get_sample()
    assert inputs.shape[0] == 3
    helper.disable()
    assert pipe.unet.forward == helper.original_forward


def test_batches_of_pairs_and_plain_lists_number_captions_in_order(tmp_path):
    from velta.data.velta_datamodule import VeltaDataModule
    from velta_zil.data.teacher_trace_data import DiffusionDistillationDataModule

    # A caption loader whose batches are (captions, images) pairs, of sizes 2 and 3.
    pairs = [(["a", "b"], torch.zeros(2)), (["c", "d", "e"], torch.zeros(3))]
    source = SimpleNamespace(
        train_dataloader=lambda generator: pairs,
        val_dataloader=lambda generator: [["f", "g"]],
        test_dataloader=lambda generator: [],
    )
    data = DiffusionDistillationDataModule(ScriptedPipeline("tuple"), source, tmp_path, 0, {})
    assert data.train_ds.filenames == [f"{i}.pt" for i in range(5)]
    assert [data.train_ds[i][0] for i in range(5)] == ["a", "b", "c", "d", "e"]
    assert [data.val_ds[i][0] for i in range(2)] == ["f", "g"]
    assert isinstance(data, VeltaDataModule)


def test_errors(tmp_path, ttd):
    with pytest.raises(ValueError, match="^Could not find a denoiser in the pipeline.$"):
        record(SimpleNamespace(), tmp_path / "a", {})
    assert not (tmp_path / "a").exists()
    data = record(ScriptedPipeline("tuple"), tmp_path / "b", {}, captions={"train": ["a"], "val": [], "test": []})
    with pytest.raises(ValueError, match=r"^prepare_distillation_dataset\(\) can only be called once.$"):
        data.prepare_distillation_dataset()
    with pytest.raises(AssertionError, match=r"prepare_one_sample\(\) can only be called once."):
        data._prepare_one_sample("9.pt", "x", "train")
    pipe = ScriptedPipeline("tuple")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'generator'"):
        record(pipe, tmp_path / "c", {"generator": None})
    assert pipe.unet.forward == pipe.unet.__class__.forward.__get__(pipe.unet)


EVERY_SPLIT = " Every split is recorded: give [] for a split without captions."


@pytest.mark.parametrize("splits, problem", [
    ((["a"], ["b"], None), " has no test split (test_dataloader() gave None)." + EVERY_SPLIT),
    ((["a"], None, None),
     " has no validation and test splits (val_dataloader(), test_dataloader() gave None)." + EVERY_SPLIT),
    ((None, [], []), " has no training split (train_dataloader() gave None)." + EVERY_SPLIT),
    # Shuffled, as training captions are by default: torch would refuse the empty list in words of its own.
    (([], ["b"], []), "'s training split has no captions. Distillation trains on them: give at least one training "
                      "caption."),
])  # fmt: skip
def test_a_missing_split_or_no_training_captions_is_refused_before_the_teacher_runs(tmp_path, ttd, splits, problem):
    from velta.data.velta_datamodule import VeltaDataModule

    pipe = ScriptedPipeline("tuple")
    pipe.fail_at = 0  # the teacher must not run at all
    with pytest.raises(ValueError) as refusal:
        ttd.DiffusionDistillationDataModule(pipe, VeltaDataModule(*splits), tmp_path / "d", 0, {})
    assert str(refusal.value) == "Cannot record teacher traces: the caption data module" + problem
    assert not (tmp_path / "d").exists() and pipe.bar_calls == []
    assert pipe.unet.forward == pipe.unet.__class__.forward.__get__(pipe.unet)


def test_failed_run_leaves_pipeline_working_and_no_partial_file(tmp_path):
    pipe = ScriptedPipeline("tuple")
    pipe.fail_at = 1
    with pytest.raises(RuntimeError, match="denoiser exploded"):
        record(pipe, tmp_path, {}, seed=0, captions={"train": ["a", "b"], "val": [], "test": []})
    assert pipe.unet.forward == pipe.unet.__class__.forward.__get__(pipe.unet)
    assert pipe.bar_calls[-1] == {"leave": False}
    assert os.listdir(tmp_path / "train") == []
    assert json.loads((tmp_path / "parameters.json").read_text())["seed"] == 0
    # Resumes: the rerun with the stored seed writes the sample.
    pipe.fail_at = None
    record(pipe, tmp_path, {}, seed=None, captions={"train": ["a", "b"], "val": [], "test": []})
    assert sorted(os.listdir(tmp_path / "train")) == ["0.pt", "1.pt"]


def test_keyword_json_cannot_hold_leaves_nothing_behind(tmp_path):
    pipe = ScriptedPipeline("tuple")
    (tmp_path / "parameters.json").write_text(json.dumps({"pipeline_kwargs": {}, "seed": 7}))
    with pytest.raises(TypeError):
        record(pipe, tmp_path, {"scale": torch.tensor(1.0)}, seed=None)
    assert json.loads((tmp_path / "parameters.json").read_text()) == {"pipeline_kwargs": {}, "seed": 7}
    assert sorted(os.listdir(tmp_path)) == ["parameters.json"]
    assert pipe.unet.forward == pipe.unet.__class__.forward.__get__(pipe.unet)
    assert pipe.bar_calls == []


class _Planted:
    def __reduce__(self):
        return (os.system, ("touch planted_ran",))


def test_planted_file_never_runs_code(tmp_path, ttd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train").mkdir()
    with open(tmp_path / "train" / "0.pt", "wb") as f:
        pickle.dump({"caption": _Planted()}, f)
    dataset = ttd.DiffusionDistillationDataset(tmp_path / "train")
    assert dataset.filenames == ["0.pt"]
    with pytest.raises(pickle.UnpicklingError):
        dataset[0]
    assert not (tmp_path / "planted_ran").exists()


def test_dataset_listing_and_collate(tmp_path, ttd):
    for i in range(3):
        torch.save({"caption": f"c{i}", "inputs": torch.zeros(2, 1, 3), "outputs": torch.ones(2, 1, 3), "seed": i},
                   tmp_path / f"{i}.pt")
    listed = ttd.DiffusionDistillationDataset(tmp_path)
    assert sorted(listed.filenames) == ["0.pt", "1.pt", "2.pt"] and len(listed) == 3
    chosen = ttd.DiffusionDistillationDataset(tmp_path, ["2.pt", "0.pt"])
    captions, inputs, outputs, seeds = chosen.collate_fn([chosen[0], chosen[1]])
    assert captions == ["c2", "c0"] and seeds == [2, 0]
    assert inputs.shape == (2, 2, 1, 3) and torch.equal(outputs, torch.ones(2, 2, 1, 3))
    one = ttd.DiffusionDistillationDataset.collate_fn([chosen[1]])
    assert one[0] == ["c0"] and one[1].shape == (1, 2, 1, 3)
