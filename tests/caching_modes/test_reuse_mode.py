import pytest
import torch

from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache


def test_serves_the_last_stored_object():
    mode = ReuseCache()
    first, second = torch.ones(2), torch.zeros(2)
    mode.put(first)
    mode.put(noise_pred=second, step=3, schedule=[1, 0], latent=torch.ones(1))
    for kwargs in [{}, {"step": 0}, {"step": 99, "latent": torch.ones(1), "schedule": [1]}]:
        assert mode.get(**kwargs) is second
    # no copy: later in-place changes by the caller show through
    second.add_(7)
    assert mode.get().tolist() == [7.0, 7.0]


def test_empty_until_put():
    mode = ReuseCache()
    assert mode.cache is None
    with pytest.raises(ValueError, match=r"^Cache is empty$"):
        mode.get(step=1)
    mode.put(torch.ones(1))
    mode.reset()
    with pytest.raises(ValueError, match=r"^Cache is empty$"):
        mode.get()
    assert mode.cache is None
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        mode.reset(step=1)


def test_class_shape():
    assert ReuseCache.__doc__ == "Simple cache implementation that stores and reuses the last noise prediction."
    with pytest.raises(TypeError):
        ReuseCache(1)
