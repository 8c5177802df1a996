"""A pipeline whose call runs other pipelines: Kandinsky 2.2's combined ones run their prior pipeline, then their
decoder pipeline, each loop under that pipeline's own progress bar. The decoder's loop is the combined pipeline's:
``pipe(...)`` computes as the klasted model and ``pipe.__call__(...)`` do, and the prior runs in full."""

import copy
import pickle
import warnings

import pytest
import torch

import tiny_extra_pipelines as extra
import tiny_models
from test_pipeline_families import CACHERS

STEPS = 8
KINDS = ["kandinsky22_combined", "kandinsky22_img2img_combined", "kandinsky22_inpaint_combined"]


class Work:
    """Counts the Linear and Conv calls inside a module."""

    def __init__(self, module):
        self.count = 0
        layers = [m for m in module.modules() if isinstance(m, (torch.nn.Linear, torch.nn.Conv2d))]
        self._handles = [m.register_forward_hook(self._seen) for m in layers]

    def _seen(self, *_):
        self.count += 1

    def remove(self):
        for handle in self._handles:
            handle.remove()


def measured(pipe, call, kind, **kwargs):
    """The images of ``call`` on ``pipe``'s call keywords, with the decoder's and the prior's work."""
    decoder, prior = Work(pipe.unet), Work(pipe.prior_prior)
    try:
        with torch.no_grad():
            images = call(**getattr(extra, f"{kind}_call_kwargs")(pipe, STEPS, **kwargs)).images
    finally:
        decoder.remove()
        prior.remove()
    return images, decoder.count, prior.count


def klasted(zil, make_config, kind, cacher, **settings):
    pipe = getattr(extra, f"make_tiny_{kind}_pipeline")()
    plain = measured(pipe, pipe, kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zil.klast(pipe, make_config(cacher, **CACHERS[cacher], **settings))
    return pipe, model, plain


# Each class under the default cache mode, the text-to-image one under the others too.
CASES = [(kind, "default") for kind in KINDS] + [(KINDS[0], mode) for mode in ["taylor", "ab", "bdf"]]


@pytest.mark.parametrize("cacher", list(CACHERS))
@pytest.mark.parametrize("kind, mode", CASES)
def test_a_direct_call_runs_the_decoder_loop_as_the_model_does(zil, make_config, kind, mode, cacher):
    pipe, model, (plain, plain_decoder, plain_prior) = klasted(zil, make_config, kind, cacher, cache_mode=mode)
    expected, decoder_work, prior_work = measured(pipe, model, kind)
    assert not torch.equal(expected, plain)
    assert 0 < decoder_work < plain_decoder
    # The prior is computed in full.
    assert prior_work == plain_prior
    for call in (pipe.__call__, pipe, pipe, model):
        images, work, _ = measured(pipe, call, kind)
        assert torch.equal(images, expected) and work == decoder_work
    model.destroy()
    tiny_models.assert_plain_pipeline(pipe)
    images, work, _ = measured(pipe, pipe, kind)
    assert torch.equal(images, plain) and work == plain_decoder


def test_the_decoder_pipeline_called_on_its_own_is_the_users(zil, make_config):
    """Outside a call of the combined pipeline its decoder is a pipeline of the user's, as a ``from_pipe`` one is:
    it computes as the plain one, and the combined pipeline's next call as before."""
    kind = "kandinsky22_combined"
    pipe = getattr(extra, f"make_tiny_{kind}_pipeline")()
    decoder_call = extra.kandinsky22_call_kwargs
    with torch.no_grad():
        plain = pipe.decoder_pipe(**decoder_call(pipe.decoder_pipe, STEPS)).images
    pipe, model, (_, plain_decoder, _) = klasted(zil, make_config, kind, "periodic")
    expected, decoder_work, _ = measured(pipe, pipe, kind)
    assert decoder_work < plain_decoder
    with torch.no_grad():
        assert torch.equal(pipe.decoder_pipe(**decoder_call(pipe.decoder_pipe, STEPS)).images, plain)
    images, work, _ = measured(pipe, pipe, kind)
    assert torch.equal(images, expected) and work == decoder_work


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_a_copy_runs_the_decoder_loop_with_its_own_helpers(zil, make_config, how):
    kind = "kandinsky22_combined"
    pipe, model, (plain, plain_decoder, _) = klasted(zil, make_config, kind, "auto")
    expected, decoder_work, _ = measured(pipe, model, kind)
    assert decoder_work < plain_decoder
    other = copy.deepcopy(pipe) if how == "deepcopy" else pickle.loads(pickle.dumps(pipe))
    images, work, _ = measured(other, other, kind)
    assert torch.equal(images, expected) and work == decoder_work
    # Destroying the original leaves the copy's helpers on the copy.
    model.destroy()
    images, work, _ = measured(other, other, kind)
    assert torch.equal(images, expected) and work == decoder_work
    images, work, _ = measured(pipe, pipe, kind)
    assert torch.equal(images, plain) and work == plain_decoder


@pytest.mark.parametrize("destroyed", [False, True], ids=["klasted-over", "after-destroy"])
def test_a_second_klast_runs_the_decoder_loop_as_one_klast_does(zil, make_config, destroyed):
    """A later klast, over the first or after its destroy(), leaves ``pipe(...)`` running what a fresh klast of the
    later cacher runs: the earlier helper's openers on the sub-pipelines neither act nor count twice."""
    kind = "kandinsky22_combined"
    fresh, fresh_model, _ = klasted(zil, make_config, kind, "auto")
    expected, decoder_work, _ = measured(fresh, fresh_model, kind)
    pipe, model, (plain, plain_decoder, _) = klasted(zil, make_config, kind, "periodic")
    measured(pipe, pipe, kind)
    if destroyed:
        model.destroy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zil.klast(model if not destroyed else pipe, make_config("auto", **CACHERS["auto"]))
    for call in (pipe, pipe.__call__, model):
        images, work, _ = measured(pipe, call, kind)
        assert torch.equal(images, expected) and work == decoder_work
    model.destroy()
    tiny_models.assert_plain_pipeline(pipe)
    images, work, _ = measured(pipe, pipe, kind)
    assert torch.equal(images, plain) and work == plain_decoder
