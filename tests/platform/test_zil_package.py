"""Package start-up and klast, over fake compiled modules (the fakes stand for tags, compatibility and the model wrapper)."""

import logging
import sys

import pytest

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig

ALGORITHM_MODULE = """
from velta.algorithms.base.tags import AlgorithmTag
from velta.algorithms.base.velta_base import VeltaAlgorithmBase
from velta.algorithms.base_catalogue import BaseAlgorithmPlaceholder  # imported, not defined here

fake_log.append("import " + __name__)
# The class bodies read the tags, so extend_zil_tags must have run already.
assert "extend_zil_tags" in fake_log

class {cls}(VeltaAlgorithmBase):
    algorithm_name = "{name}"
    group_tags = [AlgorithmTag.CACHER]

class Helper(VeltaAlgorithmBase):
    '''No algorithm_name: not an algorithm.'''

class NotAnAlgorithm:
    algorithm_name = "not_an_algorithm"
"""


def test_fake_start_up_order_and_registration(fake_zil, caplog):
    caplog.set_level(logging.WARNING, logger="velta")
    package, log = fake_zil(
        {
            "velta_zil.algorithms.budget_skip": ALGORITHM_MODULE.format(cls="Auto", name="auto"),
            "velta_zil.algorithms.zipar.zipar": ALGORITHM_MODULE.format(cls="ZipAR", name="zipar"),
        }
    )
    assert log[:3] == ["extend_zil_tags", "import velta_zil.algorithms.budget_skip", "import velta_zil.algorithms.zipar.zipar"]
    assert len(log) == 4 and log[3][:2] == ("extend_compatibility", AlgorithmRegistry)
    # Everything is registered when the compatibility is mirrored: base placeholders first.
    registered = log[3][2]
    assert registered[-2:] == ["auto", "zipar"] and "torch_compile" in registered and len(registered) == 15
    assert list(AlgorithmRegistry._registry) == registered
    assert type(AlgorithmRegistry._registry["zipar"]).__module__ == "velta_zil.algorithms.zipar.zipar"

    # The sixteen modules not built are skipped, each with a warning naming it.
    skipped = [r.getMessage() for r in caplog.records if r.name == "velta"]
    assert len(skipped) == 16 and any("velta_zil.algorithms.ring_attn.ring" in m for m in skipped)

    # The package attribute is the function; the submodule stays in sys.modules.
    from velta_zil import klast

    klast_module = sys.modules["velta_zil.klast"]
    assert klast is package.klast is klast_module.klast and callable(klast) and klast is not klast_module
    assert "velta_zil.algorithms.global_utils.quantization.vllm.nibble_serving" not in sys.modules


@pytest.mark.parametrize(
    "failing_source, error",
    [
        ("import some_missing_dependency\n", ModuleNotFoundError),  # not a velta_zil module: propagates
        ("from velta.algorithms.base.tags import AlgorithmTag\nAlgorithmTag.NOT_A_TAG\n", AttributeError),
    ],
)
def test_fake_start_up_errors_propagate(fake_zil, failing_source, error):
    with pytest.raises(error):
        fake_zil({"velta_zil.algorithms.drift_skip": failing_source})


@pytest.fixture
def zil(fake_zil, make_algorithm):
    """A freshly started package over fakes, plus a factory registering fake algorithms."""
    fake_zil()
    klast_module = sys.modules["velta_zil.klast"]

    def register(*args, **kwargs):
        cls = make_algorithm(*args, **kwargs)
        AlgorithmRegistry.register_algorithm(cls)
        return AlgorithmRegistry._registry[cls.algorithm_name]

    register.calls = make_algorithm.calls
    return klast_module, register


def configured(**groups):
    config = KlastConfig()
    for group, name in groups.items():
        config[group] = name
    return config


C, Q, P, K = AlgorithmTag.CACHER, AlgorithmTag.QUANTIZER, AlgorithmTag.PRUNER, AlgorithmTag.COMPILER


@pytest.mark.parametrize(
    "c_before, c_after, q_before, q_after, expected",
    [
        (["q"], [], [], [], ["q", "c"]),  # the cacher accepts q before it
        ([], [], [], ["c"], ["q", "c"]),  # q declares that c may follow
        ([Q], [], [], [], ["q", "c"]),  # by tag
        ([], [Q], [], [], ["c", "q"]),
        ([], [Q], [C], [], ["c", "q"]),  # both sides agree
        ([Q], [Q], [], [], ["c", "q"]),  # allowed both ways: the configured order stays
    ],
)
def test_klast_orders_by_compatibility(zil, recording_model, c_before, c_after, q_before, q_after, expected):
    klast_module, register = zil
    register("c", [C], before=c_before, after=c_after)
    register("q", [Q], before=q_before, after=q_after)
    wrapped = klast_module.klast(recording_model, configured(cacher="c", quantizer="q"))
    assert recording_model.applied == expected
    assert wrapped.model is recording_model


def test_klast_ordering_errors(zil, recording_model):
    klast_module, register = zil
    register("c", [C])
    register("q", [Q])
    with pytest.raises(ValueError, match="'c' and 'q'"):
        klast_module.klast(recording_model, configured(cacher="c", quantizer="q"))
    # A cycle of one-way pairs: a before b before d before a.
    AlgorithmRegistry._registry.clear()
    register("a", [C], after=["b"])
    register("b", [Q], after=["d"])
    register("d", [P], after=["a"])
    with pytest.raises(ValueError, match="cannot be ordered"):
        klast_module.klast(recording_model, configured(cacher="a", quantizer="b", pruner="d"))
    assert recording_model.applied == []


def test_klast_order_of_three_follows_one_way_pairs(zil, recording_model):
    klast_module, register = zil
    register("c", [C], before=[K], after=[Q])
    register("k", [K])
    register("q", [Q], before=["k"])
    klast_module.klast(recording_model, configured(quantizer="q", cacher="c", compiler="k"))
    assert recording_model.applied == ["k", "c", "q"]


@pytest.mark.parametrize(
    "attributes, setting, message",
    [
        ({"tokenizer_required": True}, "tokenizer", "requires a tokenizer"),
        ({"dataset_required": True}, "data", "requires a dataset"),
        ({"check": False}, None, "cannot be applied"),
    ],
)
def test_klast_checks_before_applying_anything(zil, recording_model, attributes, setting, message):
    klast_module, register = zil
    register("first", [C], after=[Q])
    register("second", [Q], runs_on=["cuda"], **attributes)  # runs_on is not enforced
    config = configured(cacher="first", quantizer="second")
    with pytest.raises(ValueError, match=message) as raised:
        klast_module.klast(recording_model, config)
    assert "'second'" in str(raised.value)
    assert register.calls == [] and recording_model.applied == []
    if setting:
        setattr(config, setting, object())
        klast_module.klast(recording_model, config)
        assert recording_model.applied == ["first", "second"]


def test_klast_hooks_views_and_result(zil, recording_model, tmp_path):
    from ConfigSpace import UniformIntegerHyperparameter

    klast_module, register = zil
    seen = {}
    first = register("first", [C], after=[Q], hyperparameters=[UniformIntegerHyperparameter("steps", 1, 9, default_value=3)])
    register("second", [Q])

    def capture(model, view):
        seen["view"] = view
        return model

    first._apply = capture
    config = configured(cacher="first", quantizer="second")
    config["first_steps"] = 5
    config.cache_dir = tmp_path
    before = repr(config), dict(config.reapply_after_load)
    by_keywords = klast_module.klast(model=recording_model, klast_config=config)
    assert register.calls == [
        ("pre_klast_hook", "first", "first_"),
        ("pre_klast_hook", "second", "second_"),
        ("import", "first"),
        ("import", "second"),
        ("apply", "second", "second_"),
    ]
    view = seen["view"]
    # klast runs with a copy of its own, which the returned model keeps: the caller's object is left unchanged,
    # and changing it afterwards reaches neither.
    own = by_keywords.klast_config
    assert view._base_config is own and own is not config and repr(own) == repr(config) and view["steps"] == 5
    assert (repr(config), config.reapply_after_load) == before
    config["first_steps"] = 7
    config["cacher"] = None
    assert own["first_steps"] == 5 and own.get_active_algorithms() == {"cacher": "first", "quantizer": "second"}
    assert type(by_keywords).__name__ == "VeltaZilModel"
    assert by_keywords.model is recording_model
    default = KlastConfig()
    empty = klast_module.klast(recording_model, default)
    assert empty.model is recording_model
    # The default folder is made once and named by both: the caller finds there what klast put there.
    assert empty.klast_config.cache_dir == default.cache_dir and default.cache_dir.is_dir()


RING_WORKER_POOL = """
class DistributedServer:
    def __init__(self, model, klast_config):
        fake_log.append(("server", model, klast_config))

    def start(self):
        fake_log.append("start")
"""


def test_klast_ring_distributer_serves_from_a_fake_worker_pool(fake_zil, make_algorithm, recording_model):
    _, log = fake_zil({"velta_zil.algorithms.ring_attn.utils.worker_pool": RING_WORKER_POOL})
    klast_module = sys.modules["velta_zil.klast"]
    AlgorithmRegistry.register_algorithm(make_algorithm("ring_attn", [K]))
    config = KlastConfig()
    config._groups["distributer"] = "ring_attn"  # the distributer tag comes with the real tag extension
    log.clear()
    wrapped = klast_module.klast(recording_model, config)
    # The server and its workers get klast's own copy of the configuration.
    assert log == [("server", recording_model, wrapped.klast_config), "start"]
    assert wrapped.klast_config is not config and repr(wrapped.klast_config) == repr(config)
    assert type(wrapped.model).__name__ == "DistributedServer"
    assert recording_model.applied == []
    # A worker's copy is marked klasted: the algorithm is applied there, no pool is started.
    recording_model.klasted = True
    log.clear()
    assert klast_module.klast(recording_model, config).model is recording_model
    assert log == [] and recording_model.applied == ["ring_attn"]
