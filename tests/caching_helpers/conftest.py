import pytest
import torch


@pytest.fixture(autouse=True)
def single_thread():
    """The tiny models gain nothing from threads, and on a busy machine torch's
    thread pool makes them hundreds of times slower; restored afterwards."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)
