import types

import pytest

from velta.algorithms.base.tags import AlgorithmTag
from velta_zil.algorithms.base import compatibility
from velta_zil.algorithms.base.compatibility import _resolve_compatibility_target, extend_compatibility


def algorithm(module, tags=(), before=(), after=()):
    return types.SimpleNamespace(__module__=module, group_tags=list(tags), compatible_before=list(before),
                                 compatible_after=list(after))


class Registry:
    def __init__(self, **algorithms):
        self._registry = dict(algorithms)

    def get_algorithms_by_tag(self, tag):
        return [name for name, alg in self._registry.items() if tag in alg.group_tags]


@pytest.fixture
def registry():
    return Registry(
        torch_compile=algorithm("velta.algorithms.compile", [AlgorithmTag.COMPILER]),
        deepcache=algorithm("velta.algorithms.deepcache", [AlgorithmTag.CACHER]),
        fp8=algorithm("velta.algorithms.fp8", [AlgorithmTag.QUANTIZER], after=["zil_cache"]),
        zil_cache=algorithm("velta_zil.algorithms.budget_skip", [AlgorithmTag.CACHER],
                            before=["torch_compile", "not_registered", "zil_other", "zil_cache"],
                            after=[AlgorithmTag.CACHER, "deepcache", AlgorithmTag.QUANTIZER]),
        zil_other=algorithm("velta_zil.algorithms.upscale", [AlgorithmTag.ENHANCER], before=["torch_compile"]),
    )


def test_mirrors_names_and_tags_once(registry):
    zil_before = list(registry._registry["zil_cache"].compatible_before)
    assert extend_compatibility(registry) is None
    r = registry._registry
    assert r["torch_compile"].compatible_after == ["zil_cache", "zil_other"]
    # reached through the tag and by name: appended once
    assert r["deepcache"].compatible_before == ["zil_cache"]
    assert r["fp8"].compatible_after == ["zil_cache"] and r["fp8"].compatible_before == ["zil_cache"]
    # zil lists never change; zil algorithms named by zil algorithms are skipped
    assert r["zil_cache"].compatible_before == zil_before
    assert r["zil_other"].compatible_after == []
    snapshot = {name: (list(a.compatible_before), list(a.compatible_after)) for name, a in r.items()}
    extend_compatibility(registry)
    assert snapshot == {name: (a.compatible_before, a.compatible_after) for name, a in r.items()}


def test_registry_without_zil_algorithms_is_unchanged():
    registry = Registry(torch_compile=algorithm("velta.x", after=["deepcache"]), deepcache=algorithm("velta.y"))
    extend_compatibility(registry)
    assert registry._registry["deepcache"].compatible_before == []


def test_resolution():
    registry = Registry(a=algorithm("velta.a", [AlgorithmTag.CACHER]), b=algorithm("velta.b"))
    assert _resolve_compatibility_target(registry, registry._registry, "b") == [registry._registry["b"]]
    assert _resolve_compatibility_target(registry, registry._registry, "zzz") == []
    assert _resolve_compatibility_target(registry=registry, registry_map=registry._registry,
                                         target=AlgorithmTag.CACHER) == [registry._registry["a"]]
    assert _resolve_compatibility_target(registry, registry._registry, 42) == []
    with pytest.raises(TypeError):
        _resolve_compatibility_target(registry, list(registry._registry.items()), "a")


def test_errors_propagate_and_keep_what_was_done():
    registry = Registry(
        a=algorithm("velta.a"),
        frozen=types.SimpleNamespace(__module__="velta.f", group_tags=[], compatible_before=(),
                                     compatible_after=()),
        z=algorithm("velta_zil.z", before=["a", "frozen"]),
    )
    with pytest.raises(AttributeError):
        extend_compatibility(registry)
    assert registry._registry["a"].compatible_after == ["z"]
    bad = Registry(z=algorithm("velta_zil.z", before=["a"]))
    bad._registry = types.MappingProxyType(bad._registry)
    with pytest.raises(TypeError):
        extend_compatibility(bad)  # refused when the first entry is resolved


def test_resolver_is_looked_up_at_call_time(monkeypatch, registry):
    seen = []
    monkeypatch.setattr(compatibility, "_resolve_compatibility_target",
                        lambda registry, registry_map, target: seen.append(target) or [])
    extend_compatibility(registry)
    assert "torch_compile" in seen and AlgorithmTag.CACHER in seen


def test_framework_placeholders_mirror_the_real_registry():
    import velta_zil  # noqa: F401  (start-up ran the mirroring)
    from velta.algorithms.base.registry import AlgorithmRegistry

    for name, alg in AlgorithmRegistry._registry.items():
        if alg.__module__.startswith("velta_zil"):
            for target in alg.compatible_before:
                if isinstance(target, str) and target in AlgorithmRegistry._registry:
                    other = AlgorithmRegistry._registry[target]
                    if other.__module__.startswith("velta_zil"):
                        continue  # the package's own lists are never changed
                    assert name in other.compatible_after
