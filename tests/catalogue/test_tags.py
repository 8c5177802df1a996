from enum import Enum

import pytest

from velta.algorithms.base.tags import AlgorithmTag
from velta_zil.algorithms.base import tags

ZIL = ["distiller", "recoverer", "enhancer", "distributer", "decoder", "resampler"]


def make_enum(*extra):
    members = {"CACHER": ("cacher", "base"), **{name.upper(): (name, "own") for name in extra}}

    def __new__(cls, value, description):
        member = object.__new__(cls)
        member._value_ = value
        member.description = description
        return member

    return type(AlgorithmTag)("FreshTag", (Enum,), _namespace(members, __new__))


def _namespace(members, new):
    ns = type(AlgorithmTag).__prepare__("FreshTag", (Enum,))
    ns["__new__"] = new
    for key, value in members.items():
        ns[key] = value
    return ns


def test_table_order_and_texts():
    assert list(tags.zil_tags) == ZIL
    assert tags.zil_tags["resampler"] == (
        "Resamplers change the shape of image or video latents during generation to speed up inference."
    )


def test_package_start_up_extended_the_framework_enum():
    member = AlgorithmTag("resampler")
    assert member is AlgorithmTag.RESAMPLER and member.value == "resampler"
    assert type(member.value) is str
    assert AlgorithmTag.DISTRIBUTER.description.startswith("Distributors distribute")


def test_extend_adds_six_members_and_is_idempotent(monkeypatch):
    fresh = make_enum()
    monkeypatch.setattr(tags, "AlgorithmTag", fresh)
    assert tags.extend_zil_tags() is None
    for value in ZIL:
        member = fresh[value.upper()]
        assert fresh(value) is member and fresh._value2member_map_[value] is member
        assert member.description == tags.zil_tags[value]
    count = len(fresh.__members__)
    tags.extend_zil_tags()
    assert len(fresh.__members__) == count == 7


def test_existing_value_is_left_alone(monkeypatch):
    fresh = make_enum("enhancer")
    monkeypatch.setattr(tags, "AlgorithmTag", fresh)
    tags.extend_zil_tags()
    assert fresh("enhancer").description == "own"
    assert {m.value for m in fresh} == {"cacher", *ZIL}


def test_extend_enum_error_propagates_and_keeps_earlier_members(monkeypatch):
    fresh = make_enum()
    calls = []

    def failing(enum, name, value, description):
        if value == "enhancer":
            raise RuntimeError("no room")
        calls.append(value)
        from aenum import extend_enum

        extend_enum(enum, name, value, description)

    monkeypatch.setattr(tags, "AlgorithmTag", fresh)
    monkeypatch.setattr(tags, "extend_enum", failing)
    with pytest.raises(RuntimeError, match="no room"):
        tags.extend_zil_tags()
    assert calls == ["distiller", "recoverer"] and "DECODER" not in fresh.__members__
