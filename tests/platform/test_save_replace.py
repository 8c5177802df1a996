"""Saving into a folder that holds an earlier save: the new save replaces the earlier one whole or not at all, and
leaves everything else in the folder alone."""

import errno
import functools
import json
import os

import pytest
import torch

from velta.config.klast_config import KlastConfig
from velta.engine.load import load_velta_model
from velta.engine.save import ADAPTER_DIRNAME, CONFIG_FILENAME, MANIFEST_FILENAME, save_velta_model


def no_reklast(model, config):
    raise AssertionError("nothing to re-apply")


def tree(path):
    """Every file under ``path`` with its bytes, by relative path."""
    return {
        os.path.relpath(os.path.join(root, name), path): open(os.path.join(root, name), "rb").read()
        for root, _, names in os.walk(path)
        for name in names
    }


def tiny_causal_lm(seed):
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(seed)
    config = LlamaConfig(
        vocab_size=32, hidden_size=8, intermediate_size=16, num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=2
    )
    return LlamaForCausalLM(config)


def same_weights(loaded, model):
    expected = model.state_dict()
    return all(torch.equal(tensor, expected[name]) for name, tensor in loaded.state_dict().items())


@pytest.fixture
def folder(tmp_path):
    """A folder of the user's own, about to be saved into."""
    folder = tmp_path / "saved"
    (folder / "mine").mkdir(parents=True)
    (folder / "notes.txt").write_text("my notes")
    (folder / "mine" / "data.bin").write_bytes(b"\x00\x01")
    return folder


@pytest.fixture
def two_pipelines():
    from tiny_models import make_tiny_sd_pipeline

    return make_tiny_sd_pipeline(seed=0), make_tiny_sd_pipeline(seed=1)


@pytest.mark.parametrize("partial_file", [False, True], ids=["nothing-written", "partial-file"])
def test_a_save_failing_part_way_leaves_the_earlier_save_whole(two_pipelines, folder, partial_file):
    first, second = two_pipelines
    save_velta_model(first, folder, KlastConfig())
    before = tree(folder.parent)

    def disk_full(save_directory, *args, **kwargs):
        # The pipeline writes its VAE before its UNet: the failure comes after one component is written.
        if partial_file:
            os.makedirs(save_directory, exist_ok=True)
            with open(os.path.join(save_directory, "diffusion_pytorch_model.safetensors"), "wb") as f:
                f.write(b"\x08\x00\x00\x00")
        raise OSError(errno.ENOSPC, "No space left on device")

    second.unet.save_pretrained = disk_full
    with pytest.raises(OSError) as raised:
        save_velta_model(second, folder, KlastConfig())
    assert raised.value.errno == errno.ENOSPC
    # The earlier save and the user's files as they were, and nothing temporary beside them.
    assert tree(folder.parent) == before
    loaded, _ = load_velta_model(folder, reklast_fn=no_reklast)
    assert same_weights(loaded.unet, first.unet) and same_weights(loaded.vae, first.vae)


def test_the_swap_never_shows_a_mix_and_an_interrupted_swap_is_undone(two_pipelines, folder, monkeypatch):
    first, second = two_pipelines
    save_velta_model(first, folder, KlastConfig())
    state_first = tree(folder)
    real_rename = os.rename
    states = []

    def watched_rename(src, dst):
        states.append(tree(folder))
        real_rename(src, dst)

    monkeypatch.setattr(os, "rename", watched_rename)
    save_velta_model(second, folder, KlastConfig())
    monkeypatch.setattr(os, "rename", real_rename)
    state_second = tree(folder)
    assert state_second != state_first and state_second["notes.txt"] == b"my notes"
    # What a crash at any moment would leave: either save whole, or a folder without configuration (which the loader
    # refuses).
    assert len(states) > 2
    assert all(state in (state_first, state_second) or CONFIG_FILENAME not in state for state in states)

    # A failure at each of those moments puts the folder back as it was.
    for failing in range(len(states)):
        calls = []

        def failing_rename(src, dst):
            calls.append(src)
            if len(calls) == failing + 1:
                raise OSError(errno.EIO, "I/O error")
            real_rename(src, dst)

        monkeypatch.setattr(os, "rename", failing_rename)
        with pytest.raises(OSError, match="I/O error"):
            save_velta_model(first, folder, KlastConfig())
        monkeypatch.setattr(os, "rename", real_rename)
        assert tree(folder.parent) == {os.path.join("saved", name): data for name, data in state_second.items()}


@pytest.mark.parametrize("manifest", [True, False], ids=["with-manifest", "saved-without-manifest"])
def test_a_new_save_replaces_every_entry_of_the_earlier_one_and_nothing_else(folder, manifest):
    from peft import LoraConfig, PeftModel, get_peft_model

    adapted = get_peft_model(tiny_causal_lm(0), LoraConfig(r=2, target_modules=["q_proj"]))
    save_velta_model(adapted, folder, KlastConfig())
    assert (folder / ADAPTER_DIRNAME / "adapter_model.safetensors").is_file() and (folder / "model.safetensors").is_file()
    if not manifest:  # as saves made before the manifest existed
        (folder / MANIFEST_FILENAME).unlink()

    # A larger model saves its weights in shards: the earlier single weights file would win over them.
    plain = tiny_causal_lm(1)
    plain.save_pretrained = functools.partial(type(plain).save_pretrained, plain, max_shard_size="1KB")
    save_velta_model(plain, folder, KlastConfig())

    loaded, _ = load_velta_model(folder, reklast_fn=no_reklast)
    assert not isinstance(loaded, PeftModel) and same_weights(loaded, plain)
    entries = json.loads((folder / MANIFEST_FILENAME).read_text())["entries"]
    assert ADAPTER_DIRNAME not in entries and "model.safetensors" not in entries
    assert {"config.json", "model.safetensors.index.json", CONFIG_FILENAME} <= set(entries)
    assert sorted(os.listdir(folder)) == sorted([*entries, MANIFEST_FILENAME, "mine", "notes.txt"])
    assert tree(folder / "mine") == {"data.bin": b"\x00\x01"}


def test_a_folder_on_a_file_system_of_its_own_keeps_the_renames_inside_it(two_pipelines, folder, monkeypatch):
    import velta.engine.save as save

    first, second = two_pipelines
    save_velta_model(first, folder, KlastConfig())
    # The folder as a mount point: a rename between it and its parent crosses file systems.
    real_rename = os.rename

    def mounted(path):
        return os.path.commonpath([str(path), str(folder)]) == str(folder)

    def mount_rename(src, dst):
        if mounted(src) != mounted(dst):
            raise OSError(errno.EXDEV, "Invalid cross-device link")
        real_rename(src, dst)

    monkeypatch.setattr(os, "rename", mount_rename)
    monkeypatch.setattr(save, "_on_its_own_file_system", lambda target: target == folder)
    save_velta_model(second, folder, KlastConfig())
    loaded, _ = load_velta_model(folder, reklast_fn=no_reklast)
    assert same_weights(loaded.unet, second.unet)
    entries = json.loads((folder / MANIFEST_FILENAME).read_text())["entries"]
    assert sorted(os.listdir(folder)) == sorted([*entries, MANIFEST_FILENAME, "mine", "notes.txt"])
    assert os.listdir(folder.parent) == ["saved"]
