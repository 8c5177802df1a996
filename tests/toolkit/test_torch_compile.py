"""torch.compile takes a torch module whose forward is a native function bound to another object, the way helpers
install their calls: the native call runs as it is, opaque to the compiler, and the Python code it calls is
compiled as usual."""

import pytest
import torch

from velta_zil.engine.velta_zil_model import VeltaZilModel

# The model wrapper's own call (under its usage-tracking wrapper): a native function that calls the wrapped model.
NATIVE_CALL = VeltaZilModel.__call__.__wrapped__


class Scaled(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.linear = torch.nn.Linear(4, 4)

    def forward(self, x):
        return torch.tanh(self.linear(x)) * 2


@pytest.fixture(autouse=True)
def fresh_compiler():
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def with_native_forward(inner):
    module = torch.nn.Module()
    module.forward = NATIVE_CALL.__get__(VeltaZilModel(inner))
    return module


def test_a_module_with_a_native_forward_compiles_around_the_native_call():
    from torch._dynamo.testing import CompileCounter

    inner = Scaled()
    module = with_native_forward(inner)
    assert type(module.forward.__func__) is type(VeltaZilModel.__dict__["is_instance"])
    counter = CompileCounter()
    compiled = torch.compile(module, backend=counter)
    x = torch.randn(2, 4)
    for _ in range(2):
        torch.testing.assert_close(compiled(x), inner(x), rtol=0, atol=0)
    # The wrapped model's forward, below the native call, is compiled once.
    assert counter.frame_count == 1

