// CacheHelper: the abstract base of every cache helper. It takes over one call
// method of a diffusion backbone, recognises runs and steps in the stream of
// backbone calls, learns the calls per step during the first step, and for
// every call either runs the backbone (storing its output in the cache mode of
// the call's position) or serves the step from that cache mode.
//
// The schedule is one of the pipeline's steps, not of backbone calls: a step
// is one iteration of the pipeline's denoising loop, as the loop marks it
// (`_loop_mark`); where nothing marks it (a backbone without a diffusers
// pipeline, a loop that keeps no mark), a step starts where the timestep the
// backbone gets changes (in a pipeline's loop, not on the latent the step's
// call got: a look-ahead), or else its latent. Every call of an iteration is a branch of its step, and a step that
// makes fewer or more calls than the one before (guidance turned off or on
// mid-run) moves the step counter all the same. A run that starts
// later in its timestep schedule (image-to-image below full strength) starts
// as far into the cache schedule.
//
// `_wrapped_backbone_call` runs on every backbone call of a cached generation,
// so it avoids needless work: interned names, one vectorcall per method, no
// imports. Every stage is still reached through the instance, so overrides on
// subclasses and instances take part in the flow.
#include "zilkit.hpp"
#include "helpers.hpp"
#include "cache_calls.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// Cache modes made at construction, one per branch in the order branches
// first appear in a run; a branch beyond them is computed and not stored.
constexpr int kPositions = 100;
// Step count `disable` resets for: it only gives the schedule some length.
constexpr long kIdleSteps = 42;


// obj.name(*args, **kwargs)
object call_method_star(handle obj, handle name, handle args, handle kwargs) {
    return call_obj(get_attr(obj, name), args, kwargs);
}

object plus_one(handle v) {
    static PyObject* one = PyLong_FromLong(1);
    return steal(PyNumber_Add(v.ptr(), one));
}

object minus_one(handle v) {
    static PyObject* one = PyLong_FromLong(1);
    return steal(PyNumber_Subtract(v.ptr(), one));
}

// Whether the timestep of this call differs from the step's: only tensors and
// plain numbers are compared; anything else tells nothing (false). A call of
// another batch (the skip-layer call beside a guided one, guidance switched
// on or off) hands the same timestep over in another batch: its first row
// tells. Per-token timesteps keep their tokens along the rows.
bool timestep_changed(Call& c, handle previous, handle current) {
    if (!current.is_valid() || is_none(previous) || previous.ptr() == current.ptr()) return false;
    object tensor = c.g("Tensor");
    if (instance_of(current, tensor) && instance_of(previous, tensor)) {
        object equal = get_attr(c.g("torch"), KIT_ID("equal"));
        object now_shape = get_attr(current, KIT_ID("shape"));
        object then_shape = get_attr(previous, KIT_ID("shape"));
        if (compare(now_shape, then_shape, Py_EQ)) return !truthy(equal(current, previous));
        Py_ssize_t dims = length(now_shape);
        if (dims < 1 || dims != length(then_shape)) return true;
        object rest = steal(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None));
        if (compare(get_item(now_shape, rest), get_item(then_shape, rest), Py_NE)) return true;
        object zero = nb::int_(0);
        return !truthy(equal(get_item(current, zero), get_item(previous, zero)));
    }
    auto number = [](handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); };
    if (number(current) && number(previous)) {
        int same = PyObject_RichCompareBool(current.ptr(), previous.ptr(), Py_EQ);
        if (same < 0) rethrow();
        return same == 0;
    }
    return false;
}

// A branch is a kind of backbone call within a step (cache_calls::call_kind:
// its structure, the shapes of its tensors, which arguments it gets and their
// flags, numbers by type wherever they sit), with two calls of one kind in a
// step (the two passes of true guidance) told apart by their order. An output
// is served only to the branch that computed it.

// Whether two latents hold the same values (the helper stacks a list of
// per-image latents into one tensor).
bool same_latent(Call& c, handle a, handle b) {
    if (a.ptr() == b.ptr()) return true;
    object tensor = c.g("Tensor");
    return instance_of(a, tensor) && instance_of(b, tensor) &&
           truthy(get_attr(c.g("torch"), KIT_ID("equal"))(a, b));
}

// A new run of `num_steps` steps, placed where the helper says the run starts
// in its timestep schedule: the cache schedule is built for the whole
// schedule, and the run's steps are its last ones.
void place_run(handle self, handle num_steps, handle args, handle kwargs) {
    object start = call_method_star(self, KIT_ID("_get_start_step"), prepend(num_steps, args), kwargs);
    if (!PyLong_Check(start.ptr()) || compare(start, nb::int_(0), Py_LE)) {
        call_method(KIT_ID("_reset"), {self, num_steps});
        return;
    }
    call_method(KIT_ID("_reset"), {self, steal(PyNumber_Add(num_steps.ptr(), start.ptr()))});
    set_attr(self, KIT_ID("step"), start);
    set_attr(self, KIT_ID("_run_start"), start);
    // Nothing is cached yet: the run's first step is computed, and the schedule
    // says so to those that read it (the cache modes, the midpoint helper). An
    // entry that cannot be set leaves it to the helper's own test of what is
    // cached.
    object entries = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("schedule"), nb::none());
    if (!is_none(entries) && PyObject_SetItem(entries.ptr(), start.ptr(), nb::int_(1).ptr()) < 0) PyErr_Clear();
}

// ---------------------------------------------------------------- construction

object init(Call& c) {
    handle self = c.self();
    object call_method_name = as_str(c["call_method"], "call_method");
    handle backbone = c["backbone"];
    set_attr(self, KIT_ID("schedule"), c["schedule"]);
    set_attr(self, KIT_ID("backbone"), backbone);
    // Whatever the attribute holds now is what really runs the backbone,
    // including a wrapper another component installed before.
    set_attr(self, KIT_ID("backbone_call"), get_attr(backbone, call_method_name));
    set_attr(self, KIT_ID("call_method"), call_method_name);
    // The cache argument is only a prototype: no position shares its state.
    object deepcopy = get_attr(c.g("copy"), KIT_ID("deepcopy"));
    nb::list caches;
    for (int i = 0; i < kPositions; ++i) caches.append(deepcopy(c["cache"]));
    set_attr(self, KIT_ID("cache_list"), caches);
    set_attr(self, KIT_ID("cache_index"), nb::int_(0));
    set_attr(self, KIT_ID("previous_latent"), nb::none());
    set_attr(self, KIT_ID("previous_timestep"), nb::none());
    set_attr(self, KIT_ID("is_first_step"), nb::bool_(false));
    set_attr(self, KIT_ID("num_backbone_calls_per_step"), nb::int_(1));
    set_attr(self, KIT_ID("step"), nb::int_(0));
    set_attr(self, KIT_ID("_run_start"), nb::int_(0));
    set_attr(self, KIT_ID("_stored_positions"), nb::int_(0));
    set_attr(self, KIT_ID("cache_slot"), nb::int_(0));
    set_attr(self, KIT_ID("_branch_slots"), nb::dict());
    set_attr(self, KIT_ID("_step_calls"), nb::dict());
    // Whether each step's first call runs where the schedule serves the step.
    set_attr(self, KIT_ID("_first_call_computed"), nb::bool_(false));
    // Whether the loop's last False mark holds the call in its iteration even
    // at another timestep (`_loop_mark` sets it where a mark says so).
    set_attr(self, KIT_ID("_loop_holds_iteration"), nb::bool_(false));
    // The current run's calls that needed their graph (cache_calls::plain_call).
    set_attr(self, KIT_ID("_graph_run"), nb::none());
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    return nb::none();
}

// ---------------------------------------------------------------- installation

object enable(Call& c) {
    handle self = c.self();
    if (truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    // Bound through the instance, so a subclass override is what gets installed.
    set_attr(get_attr(self, KIT_ID("backbone")), get_attr(self, KIT_ID("call_method")),
             get_attr(self, KIT_ID("_wrapped_backbone_call")));
    set_attr(self, KIT_ID("enabled"), nb::bool_(true));
    return nb::none();
}

object disable(Call& c) {
    handle self = c.self();
    if (!truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    // Only where the wrapper still sits: a later one over it (another
    // pipeline's sharing the backbone) keeps its own, and calls this one,
    // which passes calls on from now.
    helpers::give_back_hook(get_attr(self, KIT_ID("backbone")), get_attr(self, KIT_ID("call_method")),
                            get_attr(self, KIT_ID("_wrapped_backbone_call")), get_attr(self, KIT_ID("backbone_call")));
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    object idle = nb::int_(kIdleSteps);
    call_method(KIT_ID("_reset"), {self, idle});
    return nb::none();
}

// The pipeline's backbone put in since the helper took over its own (the
// helper's `pipe` holds it as `_backbone_name`): the helper moves over to it.
// Its wrapper leaves the old one's chain, so that another pipeline's hooks
// still on the old one call what lay beneath it, never the new backbone; the
// new one is taken over as at `enable`, and a new run starts. A backbone
// removed (None) cannot be followed, nor one whose wrapper a wrapper not ours
// (a user's own) covers on the old one: the call is refused.
object follow_components(Call& c) {
    handle self = c.self();
    object pipe = get_attr(self, KIT_ID("pipe"), nb::none());
    object name = get_attr(self, KIT_ID("_backbone_name"), nb::none());
    if (is_none(pipe) || !PyUnicode_Check(name.ptr()) || !truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    object held = get_attr(self, KIT_ID("backbone"));
    if (helpers::still_held(pipe, name, held)) return nb::none();
    object current = get_attr(pipe, name, nb::none());
    if (is_none(current)) helpers::refuse_replaced(name, "skip_hook");
    object backbone = helpers::compiled_from(current);
    object method = get_attr(self, KIT_ID("call_method"));
    object wrapper = get_attr(self, KIT_ID("_wrapped_backbone_call"));
    if (helpers::covered_by_foreign(held, method, wrapper))
        helpers::refuse_covered(name, "skip_hook", method);
    object taken = get_attr(backbone, method);
    helpers::leave_hook(held, method, wrapper, get_attr(self, KIT_ID("backbone_call")));
    set_attr(self, KIT_ID("backbone"), backbone);
    set_attr(self, KIT_ID("backbone_call"), taken);
    set_attr(backbone, method, wrapper);
    call_method(KIT_ID("_reset"), {self, get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("num_steps"))});
    return nb::none();
}

// ---------------------------------------------------------------- parameters

object set_params(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    PyObject* mode = PyDict_GetItemWithError(kwargs.ptr(), KIT_ID("cache_mode").ptr());
    if (!mode && PyErr_Occurred()) rethrow();
    if (mode) {
        object mode_ref = nb::borrow(mode);
        call_method(KIT_ID("_validate_cache_mode"), {self, mode_ref});
        object create_cache = c.g("create_cache");
        nb::list caches;
        for (int i = 0; i < kPositions; ++i) caches.append(create_cache(mode_ref));
        set_attr(self, KIT_ID("cache_list"), caches);
    }
    PyObject* name = PyDict_GetItemWithError(kwargs.ptr(), KIT_ID("schedule").ptr());
    if (!name && PyErr_Occurred()) rethrow();
    if (name) set_attr(self, KIT_ID("schedule"), c.g("create_schedule")(handle(name)));
    nb::tuple none;
    for (handle cache : get_attr(self, KIT_ID("cache_list"))) call_method_star(cache, KIT_ID("set_params"), none, kwargs);
    call_method_star(get_attr(self, KIT_ID("schedule")), KIT_ID("set_params"), none, kwargs);
    return nb::none();
}

object validate_cache_mode(Call& c) {
    object mode = as_str(c["cache_mode"], "cache_mode");
    // A list: the refusal message shows it in list notation.
    nb::list supported;
    for (const char* name : {"default", "taylor", "ab", "bdf"}) supported.append(nb::str(name));
    if (PySequence_Contains(supported.ptr(), mode.ptr()) == 1) return nb::none();
    if (PyErr_Occurred()) rethrow();
    raise(PyExc_ValueError, cat("Switching to the cache mode ", mode,
                                " is not supported. Use one of the following cache modes: ", supported, "."));
}

// ---------------------------------------------------------------- the backbone call

object wrapped_backbone_call(Call& c) {
    handle self = c.self();
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // Outside its pipeline's own work, or taken off while a later wrapper covers
    // it, the backbone is the plain one, and so it is for a call that needs its
    // graph: nothing of the run sees that one. A helper that knows no pipeline
    // claims the backbone itself.
    object pipe = get_attr(self, KIT_ID("pipe"), nb::none());
    if (cache_calls::graph_call(c, args, kwargs)) {
        // Counted for the run, which says so where all it could cache needed its graph.
        if (!helpers::helper_disabled(self) && within_call_of(pipe))
            cache_calls::graph_run_call(self, !is_none(get_attr(self, KIT_ID("previous_latent"))) &&
                                                  !truthy(get_attr(self, KIT_ID("is_first_step"))));
        return call_obj(get_attr(self, KIT_ID("backbone_call")), args, kwargs);
    }
    if (helpers::helper_disabled(self) || !within_call_of(pipe))
        return call_obj(get_attr(self, KIT_ID("backbone_call")), args, kwargs);
    PipelineClaim claim(is_none(pipe) ? get_attr(self, KIT_ID("backbone")) : pipe);
    cache_calls::plain_call(self);

    object num_steps = call_method_star(self, KIT_ID("_get_num_steps"), args, kwargs);
    bool past_end;
    {
        object length = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("num_steps"));
        object expected = steal(PyNumber_Add(num_steps.ptr(), get_attr(self, KIT_ID("_run_start")).ptr()));
        past_end = compare(get_attr(self, KIT_ID("step")), length, Py_GE);
        if (compare(expected, length, Py_NE)) {
            place_run(self, num_steps, args, kwargs);
            past_end = false;
        }
    }

    object latent = call_method_star(self, KIT_ID("_extract_latent"), args, kwargs);
    object kind = call_method_star(self, KIT_ID("_call_kind"), args, kwargs);
    // The timestep tells the steps apart where the latent cannot (the same
    // latent again). Where it stays, a call of a kind the step made already
    // starts the next step when its latent moved, as for schedulers that
    // evaluate one timestep twice in a row; a kind new to the step (the
    // skip-layer call) is one more branch of it.
    object timestep_given = call_method_star(self, KIT_ID("_extract_timestep"), args, kwargs);
    handle timestep = is_none(timestep_given) ? handle() : handle(timestep_given);
    // What the pipeline's own loop says of the call (`_loop_mark`): True, it
    // is the next iteration's; False, it is the iteration's that made the
    // call before; None, nothing tells, and the call's timestep and latent
    // are read as above.
    object loop = call_method(KIT_ID("_loop_mark"), {self, timestep_given});
    // The latent the call's kind got last in this step; invalid where the step made none of its kind.
    auto kind_latent = [&]() -> object {
        PyObject* found = PyDict_GetItemWithError(get_attr(self, KIT_ID("_step_calls")).ptr(), kind.ptr());
        if (!found && PyErr_Occurred()) rethrow();
        return found ? nb::borrow(PyList_GET_ITEM(found, 1)) : object();
    };
    auto first_call = [&]() -> object {
        bool running = !is_none(get_attr(self, KIT_ID("previous_latent")));
        if (running && loop.ptr() == Py_True) return nb::bool_(true);
        if (timestep.is_valid() && running) {
            if (timestep_changed(c, get_attr(self, KIT_ID("previous_timestep")), timestep)) {
                // A look-ahead, a call at another timestep before the loop
                // steps (a preview of the next timestep), is a branch of the
                // iteration's step: where the loop's mark holds whatever the
                // timestep (`_loop_holds_iteration`), or where the call gets the
                // very latent its kind got in this iteration (a kind new to it:
                // the iteration's first call's), which a loop steps before its
                // next one. A backbone driven by hand, with no loop to mark it,
                // may call one latent at its timesteps in turn: each starts a
                // step.
                if (loop.ptr() == Py_False && truthy(get_attr(self, KIT_ID("_loop_holds_iteration"), Py_False)))
                    return nb::bool_(false);
                if (loop.ptr() != Py_False && is_none(pipe)) return nb::bool_(true);
                object seen = kind_latent();
                if (!seen.is_valid()) seen = get_attr(self, KIT_ID("previous_latent"));
                return nb::bool_(!same_latent(c, latent, seen));
            }
            if (loop.ptr() == Py_False) return nb::bool_(false);
            object seen = kind_latent();
            if (!seen.is_valid()) return nb::bool_(false);
            return nb::bool_(!same_latent(c, latent, seen));
        }
        if (running && loop.ptr() == Py_False) return nb::bool_(false);
        return call_method(KIT_ID("_is_first_backbone_call_in_step"), {self, latent});
    };
    object first = first_call();
    // Past the schedule's end the run is over, unless the call goes on with
    // the last step (more calls in it than counted).
    if (past_end && truthy(first)) {
        place_run(self, num_steps, args, kwargs);
        first = first_call();
    }
    call_method(KIT_ID("_update_state"), {self, latent, first});
    bool is_first = truthy(first);
    // A step's first call can move `step` past the schedule's end: two one-step
    // runs in a row (step 0 of a run only ends when the next latent arrives).
    // Such a call starts a new run instead of indexing past the schedule.
    if (is_first) {
        object length = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("num_steps"));
        if (compare(get_attr(self, KIT_ID("step")), length, Py_GE)) {
            place_run(self, num_steps, args, kwargs);
            first = first_call();
            call_method(KIT_ID("_update_state"), {self, latent, first});
            is_first = truthy(first);
        }
        set_attr(self, KIT_ID("previous_timestep"), timestep.is_valid() ? timestep : handle(Py_None));
        set_attr(self, KIT_ID("_step_calls"), nb::dict());
    }

    // The call's branch: its kind and how many calls of that kind the step
    // made before it. Each branch keeps its own cache mode, taken in the order
    // branches first appear in the run, so a pipeline whose calls do not
    // change keeps one per call position.
    object slot;
    {
        object step_calls = get_attr(self, KIT_ID("_step_calls"));
        PyObject* seen = PyDict_GetItemWithError(step_calls.ptr(), kind.ptr());
        if (!seen && PyErr_Occurred()) rethrow();
        object order = seen ? nb::borrow(PyList_GET_ITEM(seen, 0)) : object(nb::int_(0));
        nb::list entry;
        entry.append(plus_one(order));
        entry.append(latent);
        if (PyDict_SetItem(step_calls.ptr(), kind.ptr(), entry.ptr()) < 0) rethrow();
        object branch = nb::make_tuple(kind, order);
        object slots = get_attr(self, KIT_ID("_branch_slots"));
        PyObject* known = PyDict_GetItemWithError(slots.ptr(), branch.ptr());
        if (!known && PyErr_Occurred()) rethrow();
        if (known) {
            slot = nb::borrow(known);
        } else {
            slot = nb::int_(PyDict_GET_SIZE(slots.ptr()));
            if (PyDict_SetItem(slots.ptr(), branch.ptr(), slot.ptr()) < 0) rethrow();
        }
        set_attr(self, KIT_ID("cache_slot"), slot);
    }

    object schedule = get_attr(self, KIT_ID("schedule"));
    object step = get_attr(self, KIT_ID("step"));
    if (is_first)
        call_method(KIT_ID("adapt_before_step"), {schedule, step, latent}, KIT_KWNAMES("step", "latent"));

    object noise_pred;
    // A branch that holds nothing of this run yet (the run's first step, a
    // branch the steps before did not run) is computed whatever the schedule
    // says. So is one beyond the cache modes (a run of more branches than
    // there are, a new shape every step), with nothing stored for it.
    Py_ssize_t modes = PyObject_Length(get_attr(self, KIT_ID("cache_list")).ptr());
    if (modes < 0) rethrow();
    object stored = get_attr(self, KIT_ID("_stored_positions"));
    bool fresh = compare(slot, stored, Py_GE);
    // Computed as plain work, stored nowhere: a branch beyond the cache modes,
    // and on a served step a first call whose stored state the loop reads
    // besides its output (SAG's attention map), which runs for this step alone.
    auto plain_work = [&] {
        object output = call_obj(get_attr(self, KIT_ID("backbone_call")), args, kwargs);
        return call_method(KIT_ID("_unpack_noise_pred"), {self, output});
    };
    if (compare(slot, nb::int_(modes), Py_GE)) {
        noise_pred = plain_work();
    } else if (fresh || truthy(steal(PyObject_GetItem(schedule.ptr(), step.ptr())))) {
        object forwarded = prepend(latent, args);
        noise_pred = call_method_star(self, KIT_ID("_compute_step"), forwarded, kwargs);
        if (fresh) set_attr(self, KIT_ID("_stored_positions"), plus_one(slot));
    } else if (is_first && truthy(get_attr(self, KIT_ID("_first_call_computed"), Py_False))) {
        noise_pred = plain_work();
    } else {
        object cache = steal(PyObject_GetItem(get_attr(self, KIT_ID("cache_list")).ptr(), slot.ptr()));
        object entries = get_attr(schedule, KIT_ID("copy"));
        noise_pred = call_method(KIT_ID("get"), {cache, step, latent, entries}, KIT_KWNAMES("step", "latent", "schedule"));
    }

    if (is_first) {
        schedule = get_attr(self, KIT_ID("schedule"));
        step = get_attr(self, KIT_ID("step"));
        call_method(KIT_ID("adapt_after_step"), {schedule, step, latent, noise_pred},
                    KIT_KWNAMES("step", "latent", "noise_pred"));
    }

    object packed = call_method(KIT_ID("_pack_noise_pred"), {self, noise_pred});

    object index = get_attr(self, KIT_ID("cache_index"));
    if (!truthy(get_attr(self, KIT_ID("is_first_step")))) {
        static PyObject* one = PyLong_FromLong(1);
        object last = steal(PyNumber_Subtract(get_attr(self, KIT_ID("num_backbone_calls_per_step")).ptr(), one));
        if (compare(index, last, Py_EQ)) set_attr(self, KIT_ID("step"), plus_one(get_attr(self, KIT_ID("step"))));
    }
    set_attr(self, KIT_ID("cache_index"), plus_one(index));
    return packed;
}

object end_run(Call& c) {
    handle self = c.self();
    cache_calls::end_graph_run(self, get_attr(self, KIT_ID("pipe"), nb::none()));
    return nb::none();
}

object get_num_steps(Call&) {
    raise(PyExc_NotImplementedError, "CacheHelper._get_num_steps must be implemented by a subclass.");
}

object get_start_step(Call&) { return nb::int_(0); }

// Where the backbone's call gives its latent and its timestep, read once from
// the signature of the method the helper calls (again when a new one is
// taken over): (method, positional names, latent name, timestep name). The
// latent is the first positional parameter, whatever its name (`sample`,
// `hidden_states`, `x`); the timestep is named `timestep`, `timesteps` or `t`.
// A method that names no positional parameter (a wrapper taking *args) keeps
// the diffusers convention: latent first or `hidden_states`, timestep second
// or `timestep`.
object backbone_arguments(handle self) {
    object call = get_attr(self, KIT_ID("backbone_call"));
    object known = get_attr(self, KIT_ID("_backbone_arguments"), nb::none());
    if (PyTuple_Check(known.ptr()) && PyTuple_GET_SIZE(known.ptr()) == 4 && PyTuple_GET_ITEM(known.ptr(), 0) == call.ptr())
        return known;
    nb::list names = positional_names(call);
    if (PyList_GET_SIZE(names.ptr()) == 0) {
        names.append(KIT_ID("hidden_states"));
        names.append(KIT_ID("timestep"));
    }
    object latent_name = nb::borrow(PyList_GET_ITEM(names.ptr(), 0));
    object timestep_name = nb::borrow(KIT_ID("timestep"));
    for (handle candidate : {KIT_ID("timestep"), KIT_ID("timesteps"), KIT_ID("t")}) {
        if (PySequence_Contains(names.ptr(), candidate.ptr()) == 1) {
            timestep_name = nb::borrow(candidate);
            break;
        }
        if (PyErr_Occurred()) rethrow();
    }
    object resolved = nb::make_tuple(call, names, latent_name, timestep_name);
    set_attr(self, KIT_ID("_backbone_arguments"), resolved);
    return resolved;
}

object extract_latent(Call& c) {
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    object known = backbone_arguments(c.self());
    handle latent = PyTuple_GET_SIZE(args.ptr()) > 0 ? handle(PyTuple_GET_ITEM(args.ptr(), 0))
                                                     : kwarg(kwargs, PyTuple_GET_ITEM(known.ptr(), 2));
    if (!latent.is_valid()) latent = kwarg(kwargs, KIT_ID("hidden_states"));
    if (!latent.is_valid()) raise(PyExc_ValueError, "Model does not support caching.");
    // A latent handed over as one tensor per image (Z-Image) is compared and
    // cached as their stack. Z-Image Omni hands over a list per image: its
    // clean condition latents, then the noisy target, the one it predicts.
    if (PyList_Check(latent.ptr()) || PyTuple_Check(latent.ptr())) {
        object items = steal(PySequence_Fast(latent.ptr(), "a list of latents"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        object tensor = c.g("Tensor");
        nb::list tensors;
        for (Py_ssize_t i = 0; i < n; ++i) {
            handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
            Py_ssize_t parts = PyList_Check(item.ptr()) ? PyList_GET_SIZE(item.ptr()) : -1;
            if (parts > 0) item = PyList_GET_ITEM(item.ptr(), parts - 1);
            if (!instance_of(item, tensor)) raise(PyExc_ValueError, "Model does not support caching.");
            tensors.append(item);
        }
        if (n == 0) raise(PyExc_ValueError, "Model does not support caching.");
        return get_attr(c.g("torch"), KIT_ID("stack"))(tensors);
    }
    return nb::borrow(latent);
}

object backbone_argument_names(Call& c) {
    object known = backbone_arguments(c.self());
    return steal(PyTuple_GetSlice(known.ptr(), 1, 4));
}

object extract_timestep(Call& c) {
    object known = backbone_arguments(c.self());
    handle timestep = call_argument(PyTuple_GET_ITEM(known.ptr(), 1), c.varargs(), c.varkw(), PyTuple_GET_ITEM(known.ptr(), 3));
    return timestep.is_valid() ? nb::borrow(timestep) : nb::none();
}

object call_kind(Call& c) { return cache_calls::call_kind(c.g("Tensor"), c.varargs(), c.varkw()); }

// Only a diffusers pipeline's loop has marks to read (DiffusersHelper): here
// the calls tell the steps.
object loop_mark(Call&) { return nb::none(); }

object is_first_backbone_call_in_step(Call& c) {
    object previous = get_attr(c.self(), KIT_ID("previous_latent"));
    if (is_none(previous)) return nb::bool_(true);
    // Latents of different shapes are unequal: a change of resolution starts a step.
    object same = get_attr(c.g("torch"), KIT_ID("equal"))(c["latent"], previous);
    return nb::bool_(!truthy(same));
}

object update_state(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    bool first = truthy(as_bool(c["is_first_backbone_call_in_step"], "is_first_backbone_call_in_step"));
    if (is_none(get_attr(self, KIT_ID("previous_latent")))) {
        // First call of a run; the counters stay as the reset left them.
        set_attr(self, KIT_ID("is_first_step"), nb::bool_(true));
        set_attr(self, KIT_ID("previous_latent"), latent);
    } else if (first) {
        object made = get_attr(self, KIT_ID("cache_index"));
        object calls = get_attr(self, KIT_ID("num_backbone_calls_per_step"));
        set_attr(self, KIT_ID("cache_index"), nb::int_(0));
        set_attr(self, KIT_ID("previous_latent"), latent);
        // Step 0 only ends here, when the first call of step 1 arrives.
        if (truthy(get_attr(self, KIT_ID("is_first_step")))) {
            set_attr(self, KIT_ID("step"), plus_one(get_attr(self, KIT_ID("step"))));
            set_attr(self, KIT_ID("is_first_step"), nb::bool_(false));
        } else if (compare(made, calls, Py_LT)) {
            // The step that ended made fewer calls than counted (guidance
            // turned off): the counter did not move at its end, so it moves
            // now, and the steps from here are counted by its calls.
            set_attr(self, KIT_ID("step"), plus_one(get_attr(self, KIT_ID("step"))));
            set_attr(self, KIT_ID("num_backbone_calls_per_step"), made);
        }
    } else if (truthy(get_attr(self, KIT_ID("is_first_step")))) {
        set_attr(self, KIT_ID("num_backbone_calls_per_step"),
                 plus_one(get_attr(self, KIT_ID("num_backbone_calls_per_step"))));
    } else if (compare(get_attr(self, KIT_ID("cache_index")), get_attr(self, KIT_ID("num_backbone_calls_per_step")),
                       Py_GE)) {
        // More calls in this step than counted (guidance turned on): the counter
        // moved on at the counted end, but the call is still this step's.
        set_attr(self, KIT_ID("step"), minus_one(get_attr(self, KIT_ID("step"))));
        set_attr(self, KIT_ID("num_backbone_calls_per_step"), plus_one(get_attr(self, KIT_ID("cache_index"))));
    }
    return nb::none();
}

object reset(Call& c) {
    handle self = c.self();
    object num_steps = as_int(c["num_steps"], "num_steps");
    for (handle cache : get_attr(self, KIT_ID("cache_list"))) call_method(KIT_ID("reset"), {cache});
    set_attr(self, KIT_ID("cache_index"), nb::int_(0));
    set_attr(self, KIT_ID("step"), nb::int_(0));
    set_attr(self, KIT_ID("num_backbone_calls_per_step"), nb::int_(1));
    set_attr(self, KIT_ID("previous_latent"), nb::none());
    set_attr(self, KIT_ID("previous_timestep"), nb::none());
    set_attr(self, KIT_ID("is_first_step"), nb::bool_(false));
    set_attr(self, KIT_ID("_run_start"), nb::int_(0));
    set_attr(self, KIT_ID("_stored_positions"), nb::int_(0));
    set_attr(self, KIT_ID("cache_slot"), nb::int_(0));
    set_attr(self, KIT_ID("_branch_slots"), nb::dict());
    set_attr(self, KIT_ID("_step_calls"), nb::dict());
    call_method(KIT_ID("reset"), {get_attr(self, KIT_ID("schedule")), num_steps});
    return nb::none();
}

object compute_step(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    // The backbone gets exactly the pipeline's arguments, not the latent again.
    object output = call_obj(get_attr(self, KIT_ID("backbone_call")), c.varargs(), c.varkw());
    object noise_pred = call_method(KIT_ID("_unpack_noise_pred"), {self, output});
    object cache = steal(PyObject_GetItem(get_attr(self, KIT_ID("cache_list")).ptr(),
                                          get_attr(self, KIT_ID("cache_slot")).ptr()));
    object entries = get_attr(get_attr(self, KIT_ID("schedule")), KIT_ID("copy"));
    call_method(KIT_ID("put"), {cache, noise_pred, get_attr(self, KIT_ID("step")), entries, latent},
                KIT_KWNAMES("noise_pred", "step", "schedule", "latent"));
    return noise_pred;
}

object unpack_noise_pred(Call& c) {
    handle noise_pred = c["noise_pred"];
    if (!instance_of(noise_pred, c.g("Tensor"))) raise(PyExc_ValueError, "Noise prediction is not a tensor.");
    return nb::borrow(noise_pred);
}

object pack_noise_pred(Call& c) { return nb::borrow(c["noise_pred"]); }

}  // namespace

NB_MODULE(skip_hook, m) {
    Module mod(m);
    mod.import("copy")
        .from("abc", {"ABC", "abstractmethod"})
        .from("typing", {"Any", "Tuple"})
        .import("torch")
        .from("torch", {"Tensor", "is_grad_enabled"})
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"})
        .from("velta_zil.algorithms.global_utils.caching.mode.factory", {"create_cache"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.factory", {"create_schedule"});

    ClassDef cls(mod, "CacheHelper", {mod.get("ABC")},
                 "Takes over a diffusion backbone's call method and, per denoising step, runs the backbone or "
                 "serves the step from one cache mode per call position, as the cache schedule says.");
    cls.def("__init__", "self, schedule, cache, backbone, call_method", init)
        .def("enable", "self", enable, "Install `_wrapped_backbone_call` as the backbone's call method.")
        .def("disable", "self", disable,
             "Put the backbone's own call method back where the helper's wrapper still sits (a wrapper installed "
             "over it since stays, and the helper passes calls on), and reset the run state (42 placeholder steps).")
        .def("_follow_components", "self", follow_components,
             "Where the pipeline's backbone was replaced since the helper took it over, take over the new one "
             "instead and start a new run; a removed one refuses the call.")
        .def("set_params", "self, **kwargs", set_params,
             "Switch the cache mode or the schedule, and hand every keyword to each cache mode and the schedule.")
        .def("_wrapped_backbone_call", "self, /, *args, **kwargs", wrapped_backbone_call,
             "The backbone's call method while the helper is enabled.")
        .def("_end_run", "self", end_run,
             "End the current run: where its calls after its first step all needed their graph (grad enabled on an "
             "input that requires grad), so that nothing of it could be cached, say so once per pipeline.")
        .def("_get_num_steps", "self, /, *args, **kwargs", get_num_steps,
             "Number of denoising steps of the current run, from a backbone call's arguments.")
        .abstract("_get_num_steps")
        .def("_get_start_step", "self, num_steps, /, *args, **kwargs", get_start_step,
             "Where a run of `num_steps` steps starts in its timestep schedule (0 here: at the start).")
        .def("_extract_latent", "self, /, *args, **kwargs", extract_latent,
             "The latent of a backbone call: the argument of the backbone's first positional parameter, by "
             "position or keyword, else `hidden_states`; a list of tensors (one per image) as their stack.")
        .def("_backbone_argument_names", "self", backbone_argument_names,
             "Where the backbone's call gives its arguments, from its signature: (positional names, the latent's "
             "name, the timestep's name).")
        .def("_extract_timestep", "self, /, *args, **kwargs", extract_timestep,
             "The timestep of a backbone call: the argument the backbone names `timestep`, `timesteps` or `t`, "
             "by position or keyword; None when the call gives none.")
        .def("_call_kind", "self, /, *args, **kwargs", call_kind,
             "What tells a backbone call's branch apart: its structure, the shapes of the tensors it is handed, "
             "which other arguments it gets and their flags (bools, strings, None), numbers by type wherever they "
             "sit.")
        .def("_loop_mark", "self, timestep", loop_mark,
             "Whether the pipeline's own loop marks this call as the next iteration's (True) or as the one's "
             "that made the call before (False); None here, where the calls' timesteps and latents tell.")
        .def("_is_first_backbone_call_in_step", "self, latent", is_first_backbone_call_in_step,
             "Whether a call with this latent starts a new denoising step (a change of the call's timestep "
             "starts one before this is asked).")
        .def("_update_state", "self, latent, is_first_backbone_call_in_step", update_state,
             "Advance the step and call-position counters for a call; a step with fewer or more calls than "
             "counted moves the step counter all the same.")
        .def("_reset", "self, num_steps", reset, "Start a new run of `num_steps` steps.")
        .def("_compute_step", "self, latent, /, *args, **kwargs", compute_step,
             "Run the backbone and store its output in the cache mode of the current call's branch "
             "(`cache_slot`).")
        .def("_unpack_noise_pred", "self, noise_pred", unpack_noise_pred, "The backbone's output as a tensor.")
        .def("_pack_noise_pred", "self, noise_pred", pack_noise_pred,
             "A tensor in the form the backbone's caller expects.")
        .def("_validate_cache_mode", "self, cache_mode", validate_cache_mode,
             "Refuse a cache mode that `set_params` cannot switch to.");
    cls.build();
}
