# Installs the fake CUDA machine of fake_cuda.py in interpreters started by
# the distributed tests (their worker processes). Inert unless the tests set
# the environment variable.
import os

if os.environ.get("VELTA_ZIL_TEST_FAKE_CUDA_DEVICES"):
    import fake_cuda

    fake_cuda.install(int(os.environ["VELTA_ZIL_TEST_FAKE_CUDA_DEVICES"]))
