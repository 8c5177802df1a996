import pytest
from aenum import extend_enum

from velta.algorithms.base.tags import AlgorithmTag
from velta.algorithms.base.velta_base import VeltaAlgorithmBase


@pytest.fixture
def extended_tag():
    """Adds a test-only member to AlgorithmTag with aenum and removes it afterwards."""
    extend_enum(AlgorithmTag, "PLATFORM_TEST_GROUP", "platform_test_group", "A group used by the tests only.")
    yield AlgorithmTag.PLATFORM_TEST_GROUP
    member = AlgorithmTag._member_map_.pop("PLATFORM_TEST_GROUP")
    del AlgorithmTag._value2member_map_[member.value]
    AlgorithmTag._member_names_.remove("PLATFORM_TEST_GROUP")
    delattr(AlgorithmTag, "PLATFORM_TEST_GROUP")


def test_base_tags_have_text_values_and_descriptions():
    assert [(t.name, t.value) for t in AlgorithmTag][:4] == [
        ("CACHER", "cacher"),
        ("COMPILER", "compiler"),
        ("PRUNER", "pruner"),
        ("QUANTIZER", "quantizer"),
    ]
    assert all(isinstance(t.description, str) and t.description for t in AlgorithmTag)
    for zil_value in ("distiller", "recoverer", "enhancer", "distributer", "decoder", "resampler"):
        # These belong to the zil extension, unless it has already run in this process.
        member = AlgorithmTag._value2member_map_.get(zil_value)
        assert member is None or member.name == zil_value.upper()


def test_extend_enum_adds_a_member_found_by_name_and_value(extended_tag):
    assert type(extended_tag.value) is str
    assert extended_tag.value == "platform_test_group"
    assert extended_tag.description == "A group used by the tests only."
    assert AlgorithmTag("platform_test_group") is extended_tag
    assert AlgorithmTag["PLATFORM_TEST_GROUP"] is extended_tag
    assert AlgorithmTag._value2member_map_["platform_test_group"] is extended_tag
    assert extended_tag in list(AlgorithmTag)


def test_registry_tags_names_and_duplicates(registry, make_algorithm, extended_tag):
    registry.register_algorithm(make_algorithm("a", [AlgorithmTag.CACHER]))
    registry.register_algorithm(make_algorithm("b", [AlgorithmTag.COMPILER, extended_tag]))
    registry.register_algorithm(make_algorithm("c", [AlgorithmTag.CACHER]))
    assert list(registry._registry) == ["a", "b", "c"]
    assert isinstance(registry._registry["a"], VeltaAlgorithmBase)
    assert registry.get_algorithms_by_tag(AlgorithmTag.CACHER) == ["a", "c"]
    assert registry.get_algorithms_by_tag(extended_tag) == ["b"]
    assert registry.get_algorithms_by_tag(AlgorithmTag.PRUNER) == []
    with pytest.raises(ValueError, match="'a'"):
        registry.register_algorithm(make_algorithm("a", [AlgorithmTag.PRUNER]))
    assert registry.get_algorithms_by_tag(AlgorithmTag.PRUNER) == []


def test_each_instance_owns_its_compatibility_lists():
    # Built through the metaclass, as the compiled algorithm modules do; the
    # lists mix names and tags.
    cls = type(VeltaAlgorithmBase)("Algo", (VeltaAlgorithmBase,), {"compatible_before": ["x", AlgorithmTag.CACHER]})
    first, second, plain = cls(), cls(), VeltaAlgorithmBase()
    first.compatible_before.append("mirrored")
    first.compatible_after.append("mirrored")
    plain.compatible_after.append("mirrored")
    assert second.compatible_before == ["x", AlgorithmTag.CACHER]
    assert cls.compatible_before == ["x", AlgorithmTag.CACHER]
    assert second.compatible_after == [] and VeltaAlgorithmBase.compatible_after == []
    assert VeltaAlgorithmBase().compatible_after == []


def test_base_defaults_and_hooks():
    algorithm = VeltaAlgorithmBase()
    assert (algorithm.group_tags, algorithm.references, algorithm.save_fn, algorithm.runs_on) == ([], {}, None, ["cpu", "cuda"])
    assert not (algorithm.tokenizer_required or algorithm.processor_required or algorithm.dataset_required)
    assert algorithm.get_hyperparameters() == []
    assert algorithm.import_algorithm_packages() == {}
    assert algorithm.get_model_dependent_hyperparameter_defaults(None, None) is None
    assert algorithm.pre_klast_hook(None, None) is None
    for hook in (algorithm.model_check_fn, lambda m: algorithm._apply(m, None)):
        with pytest.raises(NotImplementedError):
            hook(object())


def test_placeholder_base_algorithms(registry):
    from velta.algorithms.base_catalogue import register_base_algorithms

    register_base_algorithms()
    names = [
        "qkv_diffusers", "hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8", "flash_attn3",
        "torch_compile", "stable_fast", "half", "quanto", "torch_dynamic", "deepcache",
    ]  # fmt: skip
    assert list(registry._registry) == names
    base_tags = {AlgorithmTag.CACHER, AlgorithmTag.COMPILER, AlgorithmTag.PRUNER, AlgorithmTag.QUANTIZER}
    for algorithm in registry._registry.values():
        assert len(algorithm.group_tags) == 1 and algorithm.group_tags[0] in base_tags
        # Counted as a framework algorithm, not a zil one, by the compatibility mirroring.
        assert algorithm.__module__.startswith("velta.") and not algorithm.__module__.startswith("velta_zil")
        with pytest.raises(NotImplementedError, match=algorithm.algorithm_name):
            algorithm._apply(object(), None)
    assert registry.get_algorithms_by_tag(AlgorithmTag.CACHER) == ["deepcache"]
    # Distinct instances, distinct lists.
    registry._registry["torch_compile"].compatible_after.append("zil_algo")
    assert registry._registry["stable_fast"].compatible_after == []
