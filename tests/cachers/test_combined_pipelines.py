"""A pipeline whose call runs other pipelines: Kandinsky 2.2's combined ones run their prior pipeline, then their
decoder pipeline, each loop under that pipeline's own progress bar. The decoder's loop is the combined pipeline's:
``pipe(...)`` computes as the klasted model and ``pipe.__call__(...)`` do, and the prior runs in full."""

import copy
import pickle
import warnings

import pytest
import torch
import tqdm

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


# ---------------------------------------------------------------- each loop on its own pipeline's plan
# A loop that a pipeline held as an attribute runs within the klasted call is planned from that pipeline (its step
# count, its scheduler's start), exactly as that pipeline klasted on its own plans it.


class CallLog:
    """Per backbone call (served or computed), whether it was computed: a pre-hook on the backbone sees every call,
    a hook on its first layer only the computed ones."""

    def __init__(self, backbone, first_layer):
        self.computed = []
        self._handles = [backbone.register_forward_pre_hook(lambda *_: self.computed.append(0)),
                         first_layer.register_forward_hook(lambda *_: self.computed.__setitem__(-1, 1))]

    def remove(self):
        for handle in self._handles:
            handle.remove()


def logged(backbone, call, kwargs):
    log = CallLog(backbone, backbone.conv_in)
    try:
        with torch.no_grad():
            images = call(**kwargs).images
    finally:
        log.remove()
    return images, log.computed


@pytest.mark.parametrize("cacher", ["periodic", "auto"])
@pytest.mark.parametrize("steps", [8, 12])
@pytest.mark.parametrize("strength", [0.3, 0.75])
def test_the_image_to_image_decoder_runs_on_its_own_plan(zil, make_config, strength, steps, cacher):
    """Below full strength the decoder runs the last steps of its schedule: the combined pipeline's call computes
    and serves them as the combined pipeline with only its ``decoder_pipe`` klasted does, images bit for bit."""
    kind = "kandinsky22_img2img_combined"
    make = extra.make_tiny_kandinsky22_img2img_combined_pipeline
    call_kwargs = lambda p: extra.kandinsky22_img2img_combined_call_kwargs(p, steps, strength=strength)
    alone = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        zil.klast(alone.decoder_pipe, make_config(cacher, **CACHERS[cacher]))
    expected, plan = logged(alone.unet, alone, call_kwargs(alone))
    # A run of two steps computes both: its first, and the schedule's last.
    assert len(plan) == int(steps * strength) and (0 in plan or len(plan) == 2)
    pipe = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zil.klast(pipe, make_config(cacher, **CACHERS[cacher]))
    for call in (model, pipe, model):
        images, computed = logged(pipe.unet, call, call_kwargs(pipe))
        assert computed == plan
        assert torch.equal(images, expected)


# Kandinsky 2.1's image-to-image decoder keeps no step count and its DDIM scheduler no begin index: its loop's own
# bar, given the timesteps the loop runs, says the run is the last of its schedule.
K21_STEPS = 12


@pytest.mark.parametrize("cacher", ["periodic", "auto"])
@pytest.mark.parametrize("strength", [0.3, 0.75])
@pytest.mark.parametrize("combined", [True, False], ids=["combined", "decoder"])
def test_kandinsky21_image_to_image_runs_the_end_of_its_schedule(zil, make_config, combined, strength, cacher):
    """The combined pipeline, and its decoder klasted alone, compute each iteration where the plan of the whole
    schedule says for the run laid over its end, with the images of the plain pipeline under a per-position cache
    following that plan."""
    from test_cacher_loop_iterations import PerPositionCache

    name = "kandinsky21_img2img_combined" if combined else "kandinsky21_img2img"
    make = getattr(extra, f"make_tiny_{name}_pipeline")
    call_kwargs = lambda p, **kw: getattr(extra, f"{name}_call_kwargs")(p, K21_STEPS, strength=strength, **kw)
    run = int(K21_STEPS * strength)
    pipe = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zil.klast(pipe, make_config(cacher, **CACHERS[cacher]))
    for call in (model, pipe):
        images, computed = logged(pipe.unet, call, call_kwargs(pipe))
        plan = [int(bool(entry)) for entry in pipe.skip_hook.schedule.schedule]
        assert len(plan) == K21_STEPS and computed == plan[K21_STEPS - run:]
        assert computed[0] == 1 and 0 in computed
        if cacher == "periodic":
            assert computed == [1, 0] * (run // 2) + [1] * (run % 2)
        twin = make()
        cache = PerPositionCache(twin.unet, computed)
        with torch.no_grad():
            reference = twin(**call_kwargs(twin, callback=lambda i, t, latents: cache.step_end(twin, i, t, {}))).images
        assert torch.equal(images, reference)


def with_euler(pipe):
    from diffusers import EulerDiscreteScheduler

    pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)
    return pipe


class RefinedSD:
    """A Stable Diffusion subclass whose call refines its images with an image-to-image pipeline it holds as
    ``refiner`` (made with ``from_pipe``, sharing the UNet and the scheduler) after its own call: its own loop runs
    ``passes`` times, each on the same arguments, then the refiner ``refines`` times, each on the images before."""

    @staticmethod
    def make(euler=False, passes=1, refines=1):
        from diffusers import StableDiffusionImg2ImgPipeline, StableDiffusionPipeline

        class Refined(StableDiffusionPipeline):
            def __call__(self, *args, refine_steps=10, refine_strength=0.6, **kwargs):
                for _ in range(passes):
                    out = super().__call__(*args, **kwargs)
                for seed in range(5, 5 + refines):
                    out = self.refiner(prompt=kwargs["prompt"], image=out.images, strength=refine_strength,
                                       num_inference_steps=refine_steps, generator=torch.Generator().manual_seed(seed),
                                       output_type="pt")
                return out

        pipe = Refined(**tiny_models.make_tiny_sd_pipeline().components)
        pipe.set_progress_bar_config(disable=True)
        if euler:
            with_euler(pipe)
        pipe.refiner = StableDiffusionImg2ImgPipeline.from_pipe(pipe)
        pipe.refiner.set_progress_bar_config(disable=True)
        return pipe


# The midpoint mode (which needs a scheduler with sigmas) also takes over the scheduler the refiner shares.
REFINER_CASES = [(name, settings) for name, settings in CACHERS.items()] + [
    ("periodic", {"cache_interval": 3}), ("periodic", {"cache_interval": 2, "start_step": 1, "cache_mode": "midpoint"})]


@pytest.mark.parametrize("cacher, settings", REFINER_CASES, ids=[f"{n}-{len(s)}" for n, s in REFINER_CASES])
def test_a_refiner_held_by_the_pipeline_runs_on_its_own_plan(zil, make_config, cacher, settings):
    """The base loop runs as Stable Diffusion klasted alone, the refiner's loop as the refiner klasted alone."""
    from diffusers import StableDiffusionImg2ImgPipeline

    euler = settings.get("cache_mode") == "midpoint"
    config = lambda: make_config(cacher, **settings)
    base_kwargs = lambda p: tiny_models.sd_call_kwargs(p, 10)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base = tiny_models.make_tiny_sd_pipeline()
        zil.klast(with_euler(base) if euler else base, config())
        base_images, base_plan = logged(base.unet, base, base_kwargs(base))
        refiner = StableDiffusionImg2ImgPipeline(**tiny_models.make_tiny_sd_pipeline().components)
        refiner.set_progress_bar_config(disable=True)
        zil.klast(with_euler(refiner) if euler else refiner, config())
        refine = lambda p: dict(prompt=tiny_models.SD_PROMPT, image=base_images, strength=0.6, num_inference_steps=10,
                                generator=torch.Generator().manual_seed(5), output_type="pt")
        expected, refine_plan = logged(refiner.unet, refiner, refine(refiner))
        assert len(refine_plan) == 6 and 0 in base_plan + refine_plan
        pipe = RefinedSD.make(euler)
        model = zil.klast(pipe, config())
    for call in (model, pipe.__call__, model):
        images, computed = logged(pipe.unet, call, base_kwargs(pipe))
        assert computed == base_plan + refine_plan
        assert torch.equal(images, expected)


def users_bar(target, opens):
    """A bar of the user's set on ``target``, which records the length of each loop it opens and opens a disabled bar
    of its own (``opens`` "own"), the bar it replaced ("replaced"), or that one as the loop iterates it, a generator
    ("replaced-lazily"): the bar and its record."""
    replaced, opened = target.progress_bar, []

    def iterated(iterable, total):
        yield from replaced(iterable, total)

    def mine(iterable=None, total=None):
        opened.append(total if iterable is None else len(iterable))
        if opens == "replaced":
            return replaced(iterable, total)
        if opens == "replaced-lazily":
            return iterated(iterable, total)
        return tqdm.tqdm(iterable, total=total, disable=True)

    target.progress_bar = mine
    return mine, opened


class ServedByPlan:
    """The plain UNet as a cache following ``plan`` runs it (an entry a call, one call a step): computed where the
    plan says so, else served the output it last computed."""

    def __init__(self, unet, plan):
        self.plan, self.forward = iter(plan), unet.forward
        unet.forward = self._call

    def _call(self, *args, **kwargs):
        if next(self.plan):
            self.last = self.forward(*args, **kwargs)
        return self.last


# Periodic (interval 2 from step 1) computes a run's first step and every other one from its second, and the last of
# a run of more than six: the base loop's 10 steps so, and a refining run's 6, the last of its 10-step schedule.
BASE_PLAN, REFINE_PLAN = [1, 1, 0, 1, 0, 1, 0, 1, 0, 1], [1, 1, 0, 1, 0, 1]


@pytest.mark.parametrize("opens", ["own", "replaced"])
@pytest.mark.parametrize("on, passes, refines", [("refiner", 1, 2), (None, 2, 0)], ids=["refiner-twice", "own-twice"])
def test_a_bar_of_the_users_opens_at_every_loop_of_its_pipeline(zil, make_config, on, passes, refines, opens):
    """A bar set after klast on a pipeline whose loop the call runs twice (the refiner, or the pipeline itself): the
    model and ``pipe.__call__`` open it at both loops, as the plain pipeline does, and each loop computes and serves
    as planned, images as the plain pipeline's served so."""
    make = lambda: RefinedSD.make(passes=passes, refines=refines)
    call_kwargs = lambda p: tiny_models.sd_call_kwargs(p, 10)
    plan = BASE_PLAN * passes + REFINE_PLAN * refines
    plain = make()
    ServedByPlan(plain.unet, plan)
    _, expected_opened = users_bar(getattr(plain, on) if on else plain, opens)
    with torch.no_grad():
        expected = plain(**call_kwargs(plain)).images
    assert len(expected_opened) == 2
    pipe = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zil.klast(pipe, make_config("periodic", **CACHERS["periodic"]))
    mine, opened = users_bar(getattr(pipe, on) if on else pipe, opens)
    for call in (model, pipe.__call__):
        images, computed = logged(pipe.unet, call, call_kwargs(pipe))
        assert opened == expected_opened and computed == plan and torch.equal(images, expected)
        assert (getattr(pipe, on) if on else pipe).progress_bar is mine
        opened.clear()


@pytest.mark.parametrize("opens", ["own", "replaced", "replaced-lazily"])
def test_a_bar_of_the_users_on_the_decoder_pipeline(zil, make_config, opens):
    """A bar set on ``pipe.decoder_pipe`` after klast: the model and ``pipe.__call__`` open it in place of the one it
    replaced and run the loop as before; ``pipe(...)`` reaches the helpers only through a bar that opens the one it
    replaced (as it opens, or as the loop iterates it), and otherwise computes as the plain pipeline and warns once."""
    kind = "kandinsky22_combined"
    pipe, model, (plain, plain_decoder, _) = klasted(zil, make_config, kind, "periodic")
    expected, decoder_work, _ = measured(pipe, model, kind)
    mine, opened = users_bar(pipe.decoder_pipe, opens)
    opens_replaced = opens != "own"
    for call in (model, pipe.__call__):
        images, work, _ = measured(pipe, call, kind)
        assert torch.equal(images, expected) and work == decoder_work
        assert pipe.decoder_pipe.progress_bar is mine
    assert opened == [STEPS, STEPS]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            images, work, _ = measured(pipe, pipe, kind)
            assert torch.equal(images, expected if opens_replaced else plain)
            assert work == (decoder_work if opens_replaced else plain_decoder)
    warned = [w for w in caught if "'decoder_pipe'" in str(w.message)]
    assert len(warned) == (0 if opens_replaced else 1) and all(w.filename == __file__ for w in warned)
    assert opened == [STEPS] * 4


def test_a_copy_made_during_the_call_gets_the_users_decoder_bar_back(zil, make_config):
    """A copy made while the call's opener stands over the user's bar on ``decoder_pipe`` gets that bar back at its
    first call, and computes as the original."""
    kind = "kandinsky22_combined"
    pipe, model, _ = klasted(zil, make_config, kind, "periodic")
    expected, decoder_work, _ = measured(pipe, model, kind)
    mine, _ = users_bar(pipe.decoder_pipe, "own")
    copies = []

    def step_end(pipeline, step, timestep, tensors):
        if step == 1:
            copies.append(copy.deepcopy(pipe))
        return tensors

    images, work, _ = measured(pipe, model, kind, callback_on_step_end=step_end)
    assert torch.equal(images, expected) and work == decoder_work
    (twin,) = copies
    assert vars(twin.decoder_pipe)["progress_bar"] is not mine
    images, work, _ = measured(twin, twin.__call__, kind)
    assert torch.equal(images, expected) and work == decoder_work
    assert vars(twin.decoder_pipe)["progress_bar"] is mine and pipe.decoder_pipe.progress_bar is mine
