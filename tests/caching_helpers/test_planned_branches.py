"""A branch is a backbone call's structure: per-step numbers, wherever they sit,
never make a new one; flags and the arguments a call gets do. A run of more
branches than the helper has cache modes computes the rest; a served call is
given its own branch's output form; calls alike but for their latent at one
timestep (MultiDiffusion's views) are branches of one step, whether the loop
keeps `_current_timestep` or hands its `t` to each call, and so is a look-ahead
call at the next timestep before the scheduler steps. Checked on a loop of
the tests' own (planned_loop) against what a cache keeping one output per
branch serves."""

import dataclasses
import warnings

import pytest
from diffusers.models.modeling_outputs import Transformer2DModelOutput
from helper_doubles import PatternSchedule
from planned_loop import MARK, Planned, expected_outcome, make_planned_loop, outcome

from velta_zil.algorithms.global_utils.caching.helper.diffusers_helper import DiffusersHelper
from velta_zil.algorithms.global_utils.caching.helper.half_step_hook import MidpointHelper
from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache
from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache


def every_third(n):
    return [1 if i % 3 == 0 else 0 for i in range(n)]


def scale(i, ramp):
    return 0.5 + 0.01 * i if ramp else 0.5


# Each plan is (steps, ramp) -> one list of calls per step; `ramp` changes only
# the per-step numbers, which must not matter.
def ramped_scale(n, ramp):
    def step(i):
        s = scale(i, ramp)
        return [Planned("cond", kwargs={"attention_kwargs": {"scale": s}, "weights": [s, 2 * s]}),
                Planned("uncond", kwargs={"attention_kwargs": {"scale": s}, "weights": [s, 2 * s]})]

    return [step(i) for i in range(n)]


def skip_layers_from_step_two(n, ramp):
    # SD3's skip-layer call: the guided calls' structure plus `skip_layers`, in some steps only.
    def step(i):
        calls = [Planned("cond", kwargs={"scale": scale(i, ramp)}), Planned("uncond", kwargs={"scale": scale(i, ramp)})]
        if 2 <= i < 8:
            calls.append(Planned("skip", kwargs={"scale": scale(i, ramp), "skip_layers": [1 + i % 2]}))
        return calls

    return [step(i) for i in range(n)]


def string_flags_in_either_order(n, ramp):
    x = Planned("x", kwargs={"mode": "x", "weight": scale(0, ramp)})
    y = Planned("y", kwargs={"mode": "y", "weight": scale(0, ramp)})
    return [[x, y] if i % 2 == 0 else [y, x] for i in range(n)]


def return_dict_in_either_order(n, ramp):
    as_tuple, as_object = Planned("tuple", return_dict=False), Planned("object", return_dict=True)
    return [[as_tuple, as_object] if i % 2 == 0 else [as_object, as_tuple] for i in range(n)]


def new_shape_every_step(n, ramp):
    return [[Planned("main"), Planned(f"shape{i}", shape=(1, 9 + i, 4))] for i in range(n)]


def views_at_one_timestep(n, ramp, by_keyword=False):
    # MultiDiffusion: one call per view of the step's latent, alike but for the latent.
    return [[Planned(f"view{v}", kwargs={"scale": scale(i, ramp)}, latent_shift=float(v), by_keyword=by_keyword)
             for v in range(3)] for i in range(n)]


def views_by_keyword(n, ramp):
    return views_at_one_timestep(n, ramp, by_keyword=True)


PLANS = [
    (ramped_scale, 12),
    (ramped_scale, 110),
    (skip_layers_from_step_two, 12),
    (string_flags_in_either_order, 12),
    (return_dict_in_either_order, 12),
    (new_shape_every_step, 120),
    (views_at_one_timestep, 12),
    (views_by_keyword, 12),
]


def run(plan, pattern, cls=DiffusersHelper, cache=None, t_form="current_timestep", steps_scheduler=True):
    loop = make_planned_loop(t_form, steps_scheduler)
    helper = cls(PatternSchedule(pattern), cache or ReuseCache(), loop, loop.transformer)
    helper.enable()
    loop(plan)
    return loop


# The loop's `t` kept as `_current_timestep` or handed on as it is; or converted (a new object every call) with no
# `_current_timestep`, where the scheduler's step index, which has not moved since the iteration's first call,
# tells the iteration.
@pytest.mark.parametrize("t_form", ["current_timestep", "loop_t", "t_times_1000", "float_t"])
@pytest.mark.parametrize("make_plan, steps", PLANS, ids=[f"{p.__name__}-{n}" for p, n in PLANS])
def test_each_call_is_computed_or_served_its_own_branch_as_planned(make_plan, steps, t_form):
    plan, pattern = make_plan(steps, ramp=True), every_third(steps)
    loop = run(plan, pattern, t_form=t_form)
    expected = expected_outcome(plan, pattern)
    assert outcome(loop) == expected
    assert loop.transformer.runs == [(step, branch) for step, branch, at in expected if at == step]
    for seen in loop.seen:
        assert seen.form is (tuple if seen.planned.return_dict is False else Transformer2DModelOutput)
    # The per-step numbers change nothing of what is computed or served.
    assert outcome(run(make_plan(steps, ramp=False), pattern, t_form=t_form)) == expected


@pytest.mark.parametrize("cls, cache", [(DiffusersHelper, ReuseCache), (MidpointHelper, MidpointCache)],
                         ids=["diffusers", "midpoint"])
@pytest.mark.parametrize("t_form", ["current_timestep", "loop_t", "float_t"])
@pytest.mark.parametrize("make_plan, steps", PLANS[:3], ids=[f"{p.__name__}-{n}" for p, n in PLANS[:3]])
def test_a_call_that_needs_its_graph_is_computed_and_changes_no_other_outcome(make_plan, steps, t_form, cls, cache):
    # Alike in structure to the step's first call, before it and after it: no branch, step or cache sees it.
    plan, pattern = make_plan(steps, ramp=True), every_third(steps)
    with_graph = []
    for calls in plan:
        graph = dataclasses.replace(calls[0], branch="graph", needs_graph=True)
        with_graph.append([graph, calls[0], graph, *calls[1:]])
    seen = outcome(run(with_graph, pattern, cls, cache(), t_form))
    assert [o for o in seen if o[1] == "graph"] == [(i, "graph", i) for i in range(steps) for _ in range(2)]
    assert [o for o in seen if o[1] != "graph"] == outcome(run(plan, pattern, cls, cache(), t_form))


def test_the_midpoint_helper_computes_the_branches_beyond_its_cache_modes():
    plan = new_shape_every_step(120, ramp=False)
    loop = run(plan, every_third(120), cls=MidpointHelper, cache=MidpointCache())
    assert [(i, f"shape{i}") for i in range(120)] == [run for run in loop.transformer.runs if run[1] != "main"]
    assert len(loop.seen) == 240


@pytest.mark.parametrize("steps_scheduler", [True, False], ids=["steps-scheduler", "never-steps"])
def test_an_unmoved_step_index_is_the_iteration_only_where_the_loop_steps_its_scheduler(steps_scheduler):
    """Views at one timestep, handed `t * 1000` with no `_current_timestep`: a flow-matching scheduler keeps no index
    in the first iteration and moves it at every `step` after. A loop that never steps it leaves the calls after its
    first iteration to the calls' timesteps and latents (nothing tells: None)."""
    loop = make_planned_loop("t_times_1000", steps_scheduler)
    helper = DiffusersHelper(PatternSchedule(every_third(6)), ReuseCache(), loop, loop.transformer)
    marks = []
    own = helper._loop_mark
    helper._loop_mark = lambda timestep: marks.append(own(timestep)) or marks[-1]
    helper.enable()
    loop(views_at_one_timestep(6, ramp=False))
    later = marks[3:]
    if steps_scheduler:
        assert marks[:3] == [None, False, False] and later == [True, False, False] * 5
    else:
        # The first iteration's views are one step's branches; the first call of the next is told by its timestep.
        assert marks[:3] == [None, False, False] and later[1:3] == [None, None]


# ---------------------------------------------------------------- a look-ahead call

T_FORMS = ["current_timestep", "loop_t", "t_times_1", "t_times_1000", "float_t"]


def with_look_ahead(plan, iterations=None, latent_shift=0.0, alike=True):
    """The plan with a preview in the given iterations (every one with a next timestep by default): a call at the
    loop's next timestep, made before the scheduler steps, on the step's latent (or on that plus `latent_shift`),
    alike to the step's first call or with no further arguments (a kind of its own)."""
    chosen = range(len(plan) - 1) if iterations is None else iterations
    look = dict(branch="preview", look_ahead=True, latent_shift=latent_shift)
    return [[*calls, dataclasses.replace(calls[0], **look) if alike else Planned(**look)] if i in chosen else calls
            for i, calls in enumerate(plan)]


def one_call_a_step(n, ramp=False):
    return [[Planned("step")] for _ in range(n)]


# (name, the plan with its previews, schedulers): a preview on another latent is told only by a scheduler index
# that the loop has shown it steps, from its second iteration on.
LOOK_AHEADS = [
    ("every-iteration", lambda plan: with_look_ahead(plan), ["flow_matching", "ddim"]),
    ("first-iteration", lambda plan: with_look_ahead(plan, [0]), ["flow_matching", "ddim"]),
    ("a-kind-of-its-own", lambda plan: with_look_ahead(plan, alike=False), ["flow_matching", "ddim"]),
    ("another-latent-once-stepping", lambda plan: with_look_ahead(plan, range(1, len(plan) - 1), 0.5),
     ["flow_matching"]),
]


@pytest.mark.parametrize("t_form", T_FORMS)
@pytest.mark.parametrize("make_plan", [one_call_a_step, ramped_scale], ids=["one-call", "guided"])
@pytest.mark.parametrize("name, look_ahead, scheduler",
                         [(n, f, s) for n, f, schedulers in LOOK_AHEADS for s in schedulers],
                         ids=[f"{n}-{s}" for n, _, schedulers in LOOK_AHEADS for s in schedulers])
def test_a_look_ahead_call_is_a_branch_of_its_iteration(name, look_ahead, scheduler, make_plan, t_form):
    """A call at the loop's next timestep before `scheduler.step` is its iteration's: it gets its own branch's output
    or is computed, and every other call is computed or served as in the loop without it."""
    pattern = [1, 0, 1, 0, 0, 1, 0, 1]
    plain = make_plan(len(pattern), ramp=False)
    plan = look_ahead(plain)
    loop = make_planned_loop(t_form, scheduler=scheduler)
    helper = DiffusersHelper(PatternSchedule(pattern), ReuseCache(), loop, loop.transformer)
    helper.enable()
    loop(plan)
    expected = expected_outcome(plan, pattern)
    assert outcome(loop) == expected
    assert loop.transformer.runs == [(step, branch) for step, branch, at in expected if at == step]
    assert [o for o in outcome(loop) if o[1] != "preview"] == expected_outcome(plain, pattern)


@pytest.mark.parametrize("scheduler", ["flow_matching", "ddim"])
@pytest.mark.parametrize("cacher", ["periodic", "auto", "adaptive", "taylor", "taylor_auto"])
def test_the_cachers_give_a_look_ahead_call_its_own_branch(cacher, scheduler):
    """Klasted, with the cacher's own plan: each call gets its own branch's output (an extrapolation of it for the
    taylor modes), the backbone runs at the steps the plan computes, and the plan is the loop's without previews."""
    from velta.config.klast_config import KlastConfig

    import velta_zil

    def klasted_run(plan):
        loop = make_planned_loop("t_times_1", scheduler=scheduler)
        config = KlastConfig()
        config["cacher"] = cacher
        velta_zil.klast(loop, config)(plan)
        return loop, [bool(entry) for entry in loop.skip_hook.schedule.schedule]

    plain = one_call_a_step(12)
    loop, computed = klasted_run(with_look_ahead(plain))
    assert not all(computed) and computed == klasted_run(plain)[1]
    codes = loop.transformer.codes
    assert [codes[round(s.value) // MARK] for s in loop.seen] == [s.planned.branch for s in loop.seen]
    assert loop.transformer.runs == [(s.step, s.planned.branch) for s in loop.seen if computed[s.step]]
    if not cacher.startswith("taylor"):
        assert outcome(loop) == expected_outcome(with_look_ahead(plain), computed)


# Plans of calls that need their graph ("G") and ordinary ones ("o"), per step, and whether the run says that nothing
# of it could be cached: where its calls after its first step all needed their graph.
GRAPH_PLANS = {
    "every-call": ([["G"]] * 8, True),
    "after-the-first-step": ([["o", "o"]] + [["G", "G"]] * 7, True),
    "beside-each-step": ([["G", "G", "o"]] * 8, False),
    "after-the-last-step": ([["o"]] * 7 + [["o", "G"]], False),
    "one-step": ([["G", "o"]], False),
}


@pytest.mark.parametrize("cls, cache", [(DiffusersHelper, ReuseCache), (MidpointHelper, MidpointCache)],
                         ids=["diffusers", "midpoint"])
@pytest.mark.parametrize("name", list(GRAPH_PLANS))
def test_a_run_whose_calls_after_its_first_step_all_need_their_graph_says_so_once(name, cls, cache):
    kinds, says = GRAPH_PLANS[name]
    plan = [[Planned(f"{kind}{k}", needs_graph=kind == "G") for k, kind in enumerate(step)] for step in kinds]
    loop = make_planned_loop()
    helper = cls(PatternSchedule(every_third(len(plan))), cache(), loop, loop.transformer)
    # Where klast puts it: the end of the loop's bar ends the runs of the helpers the pipeline carries.
    loop.skip_hook = helper
    helper.enable()
    said = []
    for _ in range(2):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            loop(plan)
        said.append([(w.category, w.filename) for w in record if "needed its graph" in str(w.message)])
        assert [o for o in outcome(loop) if o[1][0] == "G"] == [(i, c.branch, i) for i, calls in enumerate(plan)
                                                                  for c in calls if c.needs_graph]
    assert said == ([[(UserWarning, __file__)], []] if says else [[], []])
