"""How the cachers' ``_apply`` wires the caching objects: the calls it makes, the
errors it lets through, the deprecation warnings, the Taylor cachers' factories
and cache-order lookup."""

import importlib
import sys
import types
import warnings
from pathlib import Path

import pytest
import torch

from cacher_cases import CACHERS, DEPRECATED

MODULES = {"auto": "budget_skip", "periodic": "interval_skip", "adaptive": "drift_skip",
           "taylor": "series_skip", "taylor_auto": "series_budget"}  # fmt: skip


def module_of(name):
    return importlib.import_module(f"velta_zil.algorithms.{MODULES[name]}")


class Spy:
    """Stands in for a module global: records each call, then calls the real one."""

    def __init__(self, real, log, label):
        self.real, self.log, self.label = real, log, label

    def __call__(self, *args, **kwargs):
        self.log.append((self.label, args, kwargs))
        return self.real(*args, **kwargs)


@pytest.fixture
def spies(monkeypatch, zil):
    """``spies(name, "create_cache", ...)``: record those globals of the cacher's module, in call order."""
    log = []

    def install(name, *globals_):
        module = module_of(name)
        for global_name in globals_:
            monkeypatch.setattr(module, global_name, Spy(getattr(module, global_name), log, global_name))
        return log

    return install


def quiet_apply(algorithm, model, view):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return algorithm._apply(model, view)


class NodeGraphModel(torch.nn.Module):
    """A node-graph model object: the caching utilities recognise it by its marker."""

    _velta_comfy_model = True

    def forward(self, x, **kwargs):
        return x


# ---------------------------------------------------------------- the current cachers


def test_auto_passes_the_runtime_class_names_of_pipeline_and_scheduler(algorithm, spies, make_view, flux_pipe):
    from diffusers import FluxPipeline

    flux_pipe.__class__ = type("StudioFluxPipeline", (FluxPipeline,), {})
    log = spies("auto", "create_cache", "create_schedule", "create_skip_hook")
    view = make_view("auto", speed_factor=0.25, objective="quality", cache_mode="ab")
    assert algorithm("auto")._apply(flux_pipe, view) is flux_pipe

    assert [entry[0] for entry in log] == ["create_cache", "create_schedule", "create_skip_hook"]
    assert log[0][1:] == (("ab",), {})
    assert log[1][1] == ()
    assert list(log[1][2].items()) == [
        ("schedule_name", "auto"), ("model_name", "StudioFluxPipeline"),
        ("scheduler_name", "FlowMatchEulerDiscreteScheduler"), ("speed_factor", 0.25), ("objective", "quality"),
        ("cache_mode", "ab"),
    ]  # fmt: skip
    schedule, helper = flux_pipe.skip_hook.schedule, flux_pipe.skip_hook
    model, passed_schedule, cache, custom_model = log[2][1]
    assert model is flux_pipe and passed_schedule is schedule and custom_model is False and log[2][2] == {}
    assert type(cache).__name__ == "MultistepCache"
    assert helper.enabled and flux_pipe.transformer.forward.__self__ is helper


def test_auto_on_a_node_graph_model_passes_no_names(algorithm, spies, make_view):
    model = NodeGraphModel()
    log = spies("auto", "create_schedule")
    algorithm("auto")._apply(model, make_view("auto"))
    (_, args, kwargs), = log
    assert args == () and list(kwargs) == ["schedule_name", "speed_factor", "objective", "cache_mode"]
    assert type(model.skip_hook).__name__ == "ComfyHelper" and model.skip_hook.enabled


@pytest.mark.parametrize(
    "name, hp, schedule_keywords, schedule_class",
    [
        ("periodic", {"cache_interval": 5, "start_step": 0, "cache_mode": "bdf"},
         [("schedule_name", "periodic"), ("cache_interval", 5), ("start_step", 0)], "PeriodicSchedule"),
        ("adaptive", {"threshold": 0.05, "max_skip_steps": 1, "cache_mode": "bdf"},
         [("schedule_name", "adaptive"), ("threshold", 0.05), ("max_skip_steps", 1)], "AdaptiveSchedule"),
    ],
)
def test_periodic_and_adaptive_build_the_schedule_first(algorithm, spies, make_view, sd_pipe, name, hp,
                                                        schedule_keywords, schedule_class):
    log = spies(name, "create_cache", "create_schedule", "create_skip_hook")
    assert algorithm(name)._apply(sd_pipe, make_view(name, **hp)) is sd_pipe
    assert [entry[0] for entry in log] == ["create_schedule", "create_cache", "create_skip_hook"]
    assert list(log[0][2].items()) == schedule_keywords and log[0][1] == ()
    assert log[1][1:] == (("bdf",), {})
    helper = sd_pipe.skip_hook
    assert type(helper.schedule).__name__ == schedule_class and helper.enabled
    assert sd_pipe.unet.forward.__self__ is helper


def test_custom_model_reaches_the_helper_factory(algorithm, make_view, sd_pipe):
    algorithm("periodic")._apply(sd_pipe, make_view("periodic", custom_model=True))
    assert type(sd_pipe.skip_hook).__name__ == "CustomHelper"


def test_auto_reads_the_scheduler_after_the_cache_mode(algorithm, spies, monkeypatch, make_view):
    model = types.SimpleNamespace()  # taken for a diffusion pipeline, but without a scheduler
    monkeypatch.setattr(module_of("auto"), "is_diffusers_model", lambda m: True)
    log = spies("auto", "create_cache", "create_schedule")
    with pytest.raises(AttributeError):
        algorithm("auto")._apply(model, make_view("auto"))
    assert [entry[0] for entry in log] == ["create_cache"]
    assert not hasattr(model, "skip_hook")


@pytest.mark.parametrize("name", ["auto", "taylor_auto"])
def test_speed_factor_zero_is_refused_by_the_schedule(zil, make_config, sd_pipe, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError) as excinfo:
            zil.klast(sd_pipe, make_config(name, speed_factor=0.0))
    assert str(excinfo.value) == "The parameter `speed_factor` must be between 0.0 and 1.0."
    assert not hasattr(sd_pipe, "skip_hook")
    assert sd_pipe.unet.forward.__func__ is type(sd_pipe.unet).forward


@pytest.mark.parametrize(
    "name, first_read",
    [("auto", "cache_mode"), ("periodic", "cache_interval"), ("adaptive", "threshold"),
     ("taylor", "cache_interval"), ("taylor_auto", "speed_factor")],
)  # fmt: skip
def test_a_missing_hyperparameter_is_the_views_key_error(zil, algorithm, sd_pipe, name, first_read):
    from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper

    empty = KlastConfigPrefixWrapper(KlastConfig(), name + "_")
    with pytest.raises(KeyError) as excinfo:
        quiet_apply(algorithm(name), sd_pipe, empty)
    assert excinfo.value.args == (first_read,)
    assert not hasattr(sd_pipe, "skip_hook")


@pytest.mark.parametrize("name", CACHERS)
def test_a_failed_helper_build_puts_the_previous_helper_back(algorithm, monkeypatch, make_view, sd_pipe, name):
    quiet_apply(algorithm("periodic"), sd_pipe, make_view("periodic"))
    old = sd_pipe.skip_hook

    def broken(*args, **kwargs):
        raise RuntimeError("no helper today")

    global_name = "TaylorCacheHelper" if name in DEPRECATED else "create_skip_hook"
    monkeypatch.setattr(module_of(name), global_name, broken)
    with pytest.raises(RuntimeError, match="no helper today"):
        quiet_apply(algorithm(name), sd_pipe, make_view(name))
    assert sd_pipe.skip_hook is old and old.enabled and sd_pipe.unet.forward.__self__ is old


def test_a_refused_taylor_order_puts_the_previous_helper_back(algorithm, make_view, sd_pipe):
    quiet_apply(algorithm("auto"), sd_pipe, make_view("auto"))
    old = sd_pipe.skip_hook
    view = {"max_order": 5, "cache_interval": 2, "start_step": 2}  # beyond the declared range
    with pytest.raises(ValueError) as excinfo:
        quiet_apply(algorithm("taylor"), sd_pipe, view)
    assert str(excinfo.value) == "`max_order` must be an integer between 1 and 4."
    assert sd_pipe.skip_hook is old and old.enabled and sd_pipe.unet.forward.__self__ is old


# ---------------------------------------------------------------- the deprecated Taylor cachers


@pytest.mark.parametrize("name", list(DEPRECATED))
def test_deprecated_cachers_warn_once_at_the_callers_line(algorithm, make_view, sd_pipe, name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        algorithm(name)._apply(sd_pipe, make_view(name))
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATED[name])]
    assert caught[0].filename == __file__  # stack level 2: the caller of _apply
    assert type(sd_pipe.skip_hook).__name__ == "TaylorCacheHelper" and sd_pipe.skip_hook.enabled


@pytest.mark.parametrize("name", list(DEPRECATED))
def test_deprecated_cachers_warn_through_klast_and_before_failing(zil, algorithm, make_config, make_view, sd_pipe,
                                                                  name):
    klast_module = sys.modules["velta_zil.klast"]  # the package attribute is the function

    with pytest.warns(DeprecationWarning) as caught:
        zil.klast(sd_pipe, make_config(name))
    assert [str(w.message) for w in caught] == [DEPRECATED[name]]
    assert Path(caught[0].filename) == Path(klast_module.__file__)

    with pytest.warns(DeprecationWarning, match="is deprecated"):
        with pytest.raises(AttributeError):
            algorithm(name)._apply(object(), make_view(name))  # no backbone to take over


def test_taylor_factory_binds_the_configured_periodic_parameters(algorithm, make_view, flux_pipe):
    from velta_zil.algorithms.global_utils.caching.utils import create_interval_plan

    view = make_view("taylor", cache_interval=4, start_step=3, max_order=3)
    quiet_apply(algorithm("taylor"), flux_pipe, view)
    helper = flux_pipe.skip_hook
    factory = helper.schedule_factory
    assert factory.func is create_interval_plan and factory.args == ()
    assert factory.keywords == {"cache_interval": 4, "start_step": 3}
    assert helper.pipe is flux_pipe and helper.backbone is flux_pipe.transformer
    assert {cache.max_order for cache in helper.cache_list} == {3}


def test_taylor_auto_factory_binds_the_speed_factor_and_the_tables_orders(algorithm, make_view, sd_pipe):
    from velta_zil.algorithms.global_utils.caching.schedule.cache_order import FIDELITY_CACHE_ORDERS
    from velta_zil.algorithms.global_utils.caching.utils import create_budget_plan

    view = make_view("taylor_auto", speed_factor=0.3)
    quiet_apply(algorithm("taylor_auto"), sd_pipe, view)
    factory = sd_pipe.skip_hook.schedule_factory
    assert factory.func is create_budget_plan and factory.args == ()
    assert list(factory.keywords) == ["speed_factor", "cache_orders"] and factory.keywords["speed_factor"] == 0.3
    assert factory.keywords["cache_orders"] is FIDELITY_CACHE_ORDERS["StableDiffusionPipeline"]["DDIMScheduler"]
    assert {cache.max_order for cache in sd_pipe.skip_hook.cache_list} == {1}


ORDERS_A_A, ORDERS_A_B, ORDERS_B_B, ORDERS_B_E = ({20: [i]} for i in range(1, 5))


@pytest.fixture
def tables(monkeypatch, zil):
    """Small fidelity tables in place of the real ones, read by ``get_cache_orders`` at call time."""
    module = module_of("taylor_auto")
    orders = {
        "PipeA": {"SchedA": ORDERS_A_A, "SchedB": ORDERS_A_B},
        "PipeB": {"SchedB": ORDERS_B_B, "EulerDiscreteScheduler": ORDERS_B_E},
    }
    default_scheduler = {"PipeA": "SchedA", "PipeB": "SchedB"}
    default_model = {"SchedA": "PipeA", "SchedB": "PipeB", "EulerDiscreteScheduler": "PipeB"}
    monkeypatch.setattr(module, "FIDELITY_CACHE_ORDERS", orders)
    monkeypatch.setattr(module, "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL", default_scheduler)
    monkeypatch.setattr(module, "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER", default_model)
    return types.SimpleNamespace(orders=orders, default_scheduler=default_scheduler, default_model=default_model)


def fake_pipeline(model_name, scheduler_name):
    pipe = type(model_name, (), {})()
    pipe.scheduler = type(scheduler_name, (), {})()
    return pipe


@pytest.mark.parametrize(
    "model_name, scheduler_name, expected",
    [
        ("PipeA", "SchedB", ORDERS_A_B),  # both listed
        ("PipeA", "SchedX", ORDERS_A_A),  # the pipeline's default scheduler
        ("PipeX", "SchedB", ORDERS_B_B),  # the scheduler's default pipeline
        ("PipeX", "SchedX", ORDERS_B_E),  # EulerDiscreteScheduler under its default pipeline
    ],
)
def test_get_cache_orders_lookup(algorithm, tables, model_name, scheduler_name, expected):
    assert algorithm("taylor_auto").get_cache_orders(fake_pipeline(model_name, scheduler_name)) is expected


def test_get_cache_orders_errors(algorithm, tables):
    get_cache_orders = algorithm("taylor_auto").get_cache_orders
    with pytest.raises(AttributeError):
        get_cache_orders(type("PipeA", (), {})())  # no scheduler
    del tables.default_scheduler["PipeA"]
    with pytest.raises(KeyError):
        get_cache_orders(fake_pipeline("PipeA", "SchedX"))
    tables.orders["PipeB"]["SchedB"] = [1, 2, 3]
    with pytest.raises(TypeError, match="must be a mapping"):
        get_cache_orders(fake_pipeline("PipeB", "SchedB"))
    tables.orders["PipeB"]["SchedB"] = None
    assert get_cache_orders(fake_pipeline("PipeB", "SchedB")) is None


def test_taylor_auto_asks_for_the_orders_through_the_instance(algorithm, monkeypatch, make_view, sd_pipe):
    orders = {8: [4, 2, 6, 1, 3, 5, 7]}
    instance = algorithm("taylor_auto")
    monkeypatch.setattr(instance, "get_cache_orders", lambda model: orders, raising=False)
    quiet_apply(instance, sd_pipe, make_view("taylor_auto"))
    assert sd_pipe.skip_hook.schedule_factory.keywords["cache_orders"] is orders
