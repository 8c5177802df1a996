"""Test doubles for stable-fast.

``SubstituteDynamicGraphs`` stands in for ``sfast.cuda.graphs.make_dynamic_graphed_callable``,
whose CUDA graphs need a GPU: it keeps the call shape (a callable in, a callable
out), looks the device up through ``sfast.cuda.graphs.get_cuda_device_from_tensors``
on every call as the real wrapper does before capturing a graph, and then runs
the callable directly.

``FakeStableFast`` is a recorder in the shape of the five stable-fast objects
``GraphBoosterHelper`` reads from ``imported_modules``, for tests of the
compiler's own decisions without tracing anything.
"""

from __future__ import annotations

import functools
import sys
from types import SimpleNamespace


class SubstituteDynamicGraphs:
    def __init__(self):
        self.wrapped = []
        self.devices = []

    def make_dynamic_graphed_callable(self, func):
        self.wrapped.append(func)

        @functools.wraps(func)
        def dynamic_graphed_callable(*args, **kwargs):
            graphs = sys.modules["sfast.cuda.graphs"]
            self.devices.append(graphs.get_cuda_device_from_tensors((args, kwargs)))
            return func(*args, **kwargs)

        return dynamic_graphed_callable


class FakeCompilationConfig(SimpleNamespace):
    @classmethod
    def Default(cls):
        # None marks a field the compiler has not written
        return cls(memory_format=None, enable_xformers=None, enable_triton=None, enable_cuda_graph=None,
                   enable_cnn_optimization=None)


class FakeStableFast:
    """Records every call the compiler makes; a traced function is tagged, not traced."""

    def __init__(self, fail_on=()):
        self.fail_on = set(fail_on)
        self.tracers = []  # (config, keywords) per tracer built
        self.traced = []  # the functions handed to a tracer
        self.graphed = []
        self.xformers = []
        self.memory_formats = []

    def _build_lazy_trace(self, config, **keywords):
        self.tracers.append((config, dict(keywords), config.enable_cnn_optimization))

        def tracer(function):
            owner = getattr(function, "__self__", None)
            if owner is not None and getattr(owner, "name", None) in self.fail_on:
                raise RuntimeError(f"cannot trace {owner.name}")
            self.traced.append(function)

            @functools.wraps(function)
            def traced(*args, **kwargs):
                return function(*args, **kwargs)

            traced.fake_traced = True
            return traced

        return tracer

    def make_dynamic_graphed_callable(self, function):
        self.graphed.append(function)
        return function

    def _enable_xformers(self, module):
        self.xformers.append(module)

    def apply_memory_format(self, module, *, memory_format):
        self.memory_formats.append((module, memory_format))
        return "not used"

    def imported_modules(self) -> dict:
        return {
            "CompilationConfig": FakeCompilationConfig,
            "_build_lazy_trace": self._build_lazy_trace,
            "_enable_xformers": self._enable_xformers,
            "make_dynamic_graphed_callable": self.make_dynamic_graphed_callable,
            "apply_memory_format": self.apply_memory_format,
        }
