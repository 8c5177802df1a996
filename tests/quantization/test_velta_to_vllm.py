"""The checkpoint name patch rewrites "config.json" as the serving engine reads it."""

import json
import os
import stat

import pytest

import velta_zil.algorithms.global_utils.quantization.vllm.velta_to_vllm as patch_module
from velta_zil.algorithms.global_utils.quantization.vllm.velta_to_vllm import patch_quantization_name

NAME = "hqq_velta_torchaoint4"


def write(folder, text):
    path = folder / "config.json"
    path.write_text(text, encoding="utf-8")
    return path


def test_an_existing_name_is_replaced_in_place_and_the_file_is_rewritten_indented(tmp_path):
    text = ('{"architectures": ["LlamaForCausalLM"], "quantization_config": {"quant_method": "hqq", '
            '"nbits": 4, "scale": 0.1, "skip": null, "on": true}, "vocab_size": 32000, "empty": {}, "none": []}')
    path = write(tmp_path, text)
    patch_quantization_name(str(tmp_path), NAME)
    written = path.read_text(encoding="utf-8")
    expected = json.loads(text)
    expected["quantization_config"]["quant_method"] = NAME
    assert written == json.dumps(expected, indent=2)
    assert list(json.loads(written)["quantization_config"]) == ["quant_method", "nbits", "scale", "skip", "on"]
    assert written.startswith('{\n  "architectures": [\n    "LlamaForCausalLM"\n  ],')
    assert '"empty": {},\n  "none": []\n}' in written and not written.endswith("\n")


def test_a_missing_name_is_added_last_and_text_is_escaped(tmp_path):
    path = write(tmp_path, '{"name": "café", "quantization_config": {"bits": 4}}')
    patch_quantization_name(model_path=str(tmp_path) + os.sep, quant_method=NAME)
    raw = path.read_bytes()
    assert raw.isascii() and b'"caf\\u00e9"' in raw
    assert list(json.loads(raw)["quantization_config"].items()) == [("bits", 4), ("quant_method", NAME)]


@pytest.mark.parametrize(
    "text, error",
    [
        ('[{"quantization_config": {}}]', TypeError),
        ('{"quantization_config": null}', TypeError),
        ('{"quantization_config": [1]}', TypeError),
        ('{"other": {}}', KeyError),
        ('{"quantization_config": ', json.JSONDecodeError),
    ],
)
def test_unusable_configurations_are_left_untouched(tmp_path, text, error):
    path = write(tmp_path, text)
    with pytest.raises(error):
        patch_quantization_name(str(tmp_path), NAME)
    assert path.read_text(encoding="utf-8") == text
    assert os.listdir(tmp_path) == ["config.json"]


@pytest.mark.parametrize("args", [(None, NAME), ("folder", 3)])
def test_arguments_must_be_texts(tmp_path, args):
    with pytest.raises(TypeError):
        patch_quantization_name(*args)


def test_a_missing_file_is_the_platform_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        patch_quantization_name(str(tmp_path), NAME)


def test_a_failure_while_writing_keeps_the_old_configuration(tmp_path, monkeypatch):
    text = '{"quantization_config": {"quant_method": "hqq"}}'
    path = write(tmp_path, text)

    class FailingJson:
        load = staticmethod(json.load)

        @staticmethod
        def dump(document, file, **kwargs):
            file.write('{\n  "quantization_config": ')
            raise OSError("disk full")

    monkeypatch.setattr(patch_module, "json", FailingJson)
    with pytest.raises(OSError, match="disk full"):
        patch_quantization_name(str(tmp_path), NAME)
    assert path.read_text(encoding="utf-8") == text
    assert os.listdir(tmp_path) == ["config.json"]


def test_the_rewritten_file_keeps_its_permissions(tmp_path):
    path = write(tmp_path, '{"quantization_config": {}}')
    path.chmod(0o644)
    patch_quantization_name(str(tmp_path), NAME)
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    assert json.loads(path.read_text())["quantization_config"] == {"quant_method": NAME}
