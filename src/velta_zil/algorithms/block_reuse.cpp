// The Flux block cacher `block_reuse`: instead of the whole backbone's output it
// keeps the output of every (single) transformer block of a Flux transformer and,
// on a step its periodic schedule skips, answers each block's call with the
// block's output of the latest computed step.
//
// FluxCacheHelper tells the pipeline's steps from the marks of its loop and
// the transformer's calls (a new `_current_timestep`, else a move of the
// scheduler's step index or a change of the calls' timestep starts one; more
// calls at the same timestep and latent are further branches of the step,
// such as true CFG's unconditional pass), keeps each branch's block outputs
// apart, and follows the length of the pipeline scheduler's timesteps;
// FluxCaching is the (deprecated) algorithm class that installs it as
// `flux_skip_hook`.
#include "zilkit.hpp"
#include "cacher_common.hpp"
#include "global_utils/caching/helper/cache_calls.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDeprecated =
    "`block_reuse` is deprecated and will be removed in future versions.Please use the `periodic` cacher instead.";
const char* const kIntervalDesc = "How many model steps to skip in a row. Higher is faster, but reduces quality.";
const char* const kStartDesc = "How many steps to wait before starting to cache.";

// The wrappers run on every block call: their state (helper, index, replaced
// forward) lives in the wrapper's own globals dict, which the garbage collector
// sees, so pipeline -> wrapper -> helper -> pipeline cycles are collectable.
// Each is a closure of a module-level template, so a deep copy or pickle of
// the pipeline gives wrappers that point into the copy.
nb::dict wrapper_globals(Call& c) {
    nb::dict g;
    g["__name__"] = c.g(KIT_ID("__name__"));
    return g;
}

// mapping.get(key) with presence told apart from a stored None.
bool lookup(handle mapping, handle key, object& out) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) {
            out = nb::borrow(v);
            return true;
        }
        if (PyErr_Occurred()) rethrow();
        return false;
    }
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) rethrow();
    if (!has) return false;
    out = steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
    return true;
}

// The schedule factory called for the helper's current step count.
object build_schedule(handle self) {
    return get_attr(self, KIT_ID("scheduler"))(get_attr(self, KIT_ID("num_steps")));
}

// ---------------------------------------------------------------- wrappers

// Whether two arguments of a backbone call hold the same value: the same
// object, or equal tensors or numbers. Anything else counts as different.
bool same_value(handle a, handle b, handle torch_module, handle tensor_type) {
    if (a.ptr() == b.ptr()) return true;
    if (instance_of(a, tensor_type) && instance_of(b, tensor_type))
        return truthy(get_attr(torch_module, KIT_ID("equal"))(a, b));
    auto number = [](handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); };
    if (!number(a) || !number(b)) return false;
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) rethrow();
    return same == 1;
}

// The latent of a transformer call: `hidden_states`, else its first positional argument.
handle latent_of(handle args, handle kwargs) {
    handle v = kwarg(kwargs, KIT_ID("hidden_states"));
    if (!v.is_valid() && PyTuple_GET_SIZE(args.ptr()) > 0) v = PyTuple_GET_ITEM(args.ptr(), 0);
    return v;
}

// Whether a call hands the transformer the very objects an earlier call of the
// step got (its timestep aside): a pipeline makes no such call twice in a step,
// so it is the next step's.
bool repeats(handle record, handle args, handle kwargs) {
    PyObject* r_args = PyTuple_GET_ITEM(record.ptr(), 0);
    PyObject* r_kwargs = PyTuple_GET_ITEM(record.ptr(), 1);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (PyTuple_GET_SIZE(r_args) != n || PyDict_GET_SIZE(r_kwargs) != PyDict_GET_SIZE(kwargs.ptr())) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(r_args, i) != PyTuple_GET_ITEM(args.ptr(), i)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        PyObject* other = PyDict_GetItemWithError(r_kwargs, key);
        if (!other) {
            if (PyErr_Occurred()) rethrow();
            return false;
        }
        if (other != value && !compare(handle(key), KIT_ID("timestep"), Py_EQ)) return false;
    }
    return true;
}

// Whether a call starts a new step. A change of the timestep the transformer
// gets starts one; the same timestep with the same latent is another branch of
// the step (true CFG's unconditional pass), unless it repeats a call the step
// made. A call without a `timestep` keyword is a step of its own, as is the
// first call of a run. Where the pipeline marks its loop's step (`t` as
// `_current_timestep`, a new object every step), that mark tells the steps
// apart without comparing timesteps on the device; else a move of its
// scheduler's step index (`index`, which every `step` moves) starts one, so a
// repeated value in custom sigmas, which leaves the latent where it was, is
// two steps.
bool starts_step(handle helper, handle mark, handle index, handle args, handle kwargs, handle torch_module,
                 handle tensor_type) {
    object calls = get_attr(helper, KIT_ID("_step_calls"));
    if (length(calls) == 0) return true;
    object first = get_item(calls, nb::int_(0));
    handle first_args = PyTuple_GET_ITEM(first.ptr(), 0), first_kwargs = PyTuple_GET_ITEM(first.ptr(), 1);
    handle timestep = kwarg(kwargs, KIT_ID("timestep"));
    handle step_timestep = kwarg(first_kwargs, KIT_ID("timestep"));
    handle latent = latent_of(args, kwargs), step_latent = latent_of(first_args, first_kwargs);
    if (!timestep.is_valid() || !step_timestep.is_valid() || !latent.is_valid() || !step_latent.is_valid())
        return true;
    object step_mark = get_attr(helper, KIT_ID("_step_mark"));
    if (!is_none(mark) && !is_none(step_mark)) {
        if (mark.ptr() != step_mark.ptr()) return true;
    } else if (compare(index, get_attr(helper, KIT_ID("_step_index_mark")), Py_NE) ||
               !same_value(timestep, step_timestep, torch_module, tensor_type)) {
        return true;
    }
    if (!same_value(latent, step_latent, torch_module, tensor_type)) return true;
    for (handle record : calls)
        if (repeats(record, args, kwargs)) return true;
    return false;
}

// Point the helper's caches at those of the call's branch: its position within
// the step, with the kind of call its outputs were computed for. A branch met
// as another kind (another batch or token count) starts with nothing cached. The
// caches in use go back to the table first, so that caches set on the helper
// since count; after a reset they are no branch's yet, and the first one takes them.
void select_branch(handle helper, handle position, handle key) {
    object branches = get_attr(helper, KIT_ID("_branches"));
    object current = get_attr(helper, KIT_ID("_branch"));
    object transformer_cache = get_attr(helper, KIT_ID("cache_transformer"));
    object single_cache = get_attr(helper, KIT_ID("cache_single"));
    if (!is_none(current)) {
        object back = nb::make_tuple(get_item(current, nb::int_(1)), transformer_cache, single_cache);
        if (PyObject_SetItem(branches.ptr(), get_item(current, nb::int_(0)).ptr(), back.ptr()) < 0) rethrow();
    }
    object entry;
    bool known = lookup(branches, position, entry);
    if (known && compare(get_item(entry, nb::int_(0)), key, Py_EQ)) {
        transformer_cache = get_item(entry, nb::int_(1));
        single_cache = get_item(entry, nb::int_(2));
    } else if (known || !is_none(current)) {
        transformer_cache = nb::dict();
        single_cache = nb::dict();
    }
    object kept = nb::make_tuple(key, transformer_cache, single_cache);
    if (PyObject_SetItem(branches.ptr(), position.ptr(), kept.ptr()) < 0) rethrow();
    set_attr(helper, KIT_ID("cache_transformer"), transformer_cache);
    set_attr(helper, KIT_ID("cache_single"), single_cache);
    set_attr(helper, KIT_ID("_branch"), nb::make_tuple(position, key));
}

// A transformer call that needs its graph counts no step, and its blocks
// compute and store nothing while it runs (they read `_graph_call`).
object graph_forward(Call& c, handle helper) {
    object before = get_attr(helper, KIT_ID("_graph_call"), Py_False);
    set_attr(helper, KIT_ID("_graph_call"), Py_True);
    object result;
    try {
        result = call_obj(c.g(KIT_ID("forward")), c.varargs(), c.varkw());
    } catch (nb::python_error&) {
        set_attr(helper, KIT_ID("_graph_call"), before);
        throw;
    }
    set_attr(helper, KIT_ID("_graph_call"), before);
    return result;
}

// Every call of the transformer belongs to a step; the blocks read the step's
// schedule entry from `cur_timestep` while it runs, which then points past it.
object transformer_call(Call& c) {
    object helper = c.g(KIT_ID("helper"));
    object pipe = c.g(KIT_ID("pipe"));
    if (cache_calls::graph_call(c, c.varargs(), c.varkw())) {
        // Counted for the run, which says so where all it could cache needed its graph.
        if (!helpers::helper_disabled(helper) && within_call_of(pipe))
            cache_calls::graph_run_call(helper, compare(get_attr(helper, KIT_ID("cur_timestep")), nb::int_(1), Py_GT));
        return graph_forward(c, helper);
    }
    // Outside the pipeline's own work, or once the helper is off (this wrapper
    // left beneath one installed over it since), the transformer is the plain
    // one: no step is counted, and its blocks compute (their wrappers pass
    // such calls on too).
    if (helpers::helper_disabled(helper) || !within_call_of(pipe))
        return call_obj(c.g(KIT_ID("forward")), c.varargs(), c.varkw());
    PipelineClaim claim(pipe);
    cache_calls::plain_call(helper);
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // The loop's own pipeline (one the pipeline's call runs, helpers::mark_loop_pipe) marks its steps.
    object loop = get_attr(helper, KIT_ID("_loop_pipe"), nb::none());
    if (is_none(loop)) loop = nb::borrow(pipe);
    object total = nb::int_(length(get_attr(get_attr(loop, KIT_ID("scheduler")), KIT_ID("timesteps"))));
    bool restarted = compare(get_attr(helper, KIT_ID("num_steps")), total, Py_NE);
    if (restarted) {
        set_attr(helper, KIT_ID("num_steps"), total);
        set_attr(helper, KIT_ID("cur_timestep"), nb::int_(0));
        set_attr(helper, KIT_ID("_step_calls"), nb::list());
    }
    object num_steps = get_attr(helper, KIT_ID("num_steps"));
    if (compare(num_steps, nb::int_(length(get_attr(helper, KIT_ID("schedule")))), Py_NE))
        set_attr(helper, KIT_ID("schedule"), get_attr(helper, KIT_ID("scheduler"))(num_steps));
    num_steps = get_attr(helper, KIT_ID("num_steps"));
    object mark = get_attr(loop, KIT_ID("_current_timestep"), nb::none());
    object index = cache_calls::scheduler_step_index(get_attr(loop, KIT_ID("scheduler"), nb::none()));
    object torch_module = import("torch");
    object tensor_type = get_attr(torch_module, KIT_ID("Tensor"));
    bool new_step = restarted || starts_step(helper, mark, index, args, kwargs, torch_module, tensor_type);
    object counted = get_attr(helper, KIT_ID("cur_timestep"));
    object step, position;
    if (new_step) {
        if (compare(counted, num_steps, Py_GE)) set_attr(helper, KIT_ID("cur_timestep"), nb::int_(0));
        step = get_attr(helper, KIT_ID("cur_timestep"));
        position = nb::int_(0);
    } else {
        step = steal(PyNumber_Subtract(counted.ptr(), nb::int_(1).ptr()));
        position = nb::int_(length(get_attr(helper, KIT_ID("_step_calls"))));
        set_attr(helper, KIT_ID("cur_timestep"), step);
    }
    // A branch's calls are alike at its position: the same kind of call.
    select_branch(helper, position, cache_calls::call_kind(tensor_type, args, kwargs));
    // The bound keywords dict is built afresh for this call: the forward gets its own copy.
    object result;
    try {
        result = call_obj(c.g(KIT_ID("forward")), args, kwargs);
    } catch (nb::python_error&) {
        // A failed call counts for nothing: the counter stays where it was, and
        // the step's calls do not include it.
        if (!new_step) set_attr(helper, KIT_ID("cur_timestep"), counted);
        throw;
    }
    set_attr(helper, KIT_ID("cur_timestep"), steal(PyNumber_Add(step.ptr(), nb::int_(1).ptr())));
    object record = nb::make_tuple(args, kwargs);
    if (new_step) {
        nb::list calls;
        calls.append(record);
        set_attr(helper, KIT_ID("_step_calls"), calls);
        set_attr(helper, KIT_ID("_step_mark"), mark);
        set_attr(helper, KIT_ID("_step_index_mark"), index);
    } else {
        get_attr(get_attr(helper, KIT_ID("_step_calls")), KIT_ID("append"))(record);
    }
    return result;
}

// The block's replaced forward, by index at call time: the list entry, not
// the callable seen at wrapping.
object block_forward(handle helper, handle index, handle forwards_name) {
    return steal(PyObject_GetItem(get_attr(helper, forwards_name).ptr(), index.ptr()));
}

object run_block(Call& c, handle helper, handle index, handle forwards_name, handle cache_name) {
    object result = call_obj(block_forward(helper, index, forwards_name), c.varargs(), c.varkw());
    object cache = get_attr(helper, cache_name);
    if (PyObject_SetItem(cache.ptr(), index.ptr(), result.ptr()) != 0) rethrow();
    return result;
}

// Tokens along dim 1 of a tensor (0 for anything else).
long long tokens_of(handle v, handle tensor_type) {
    if (!v.is_valid() || !instance_of(v, tensor_type)) return 0;
    object shape = get_attr(v, KIT_ID("shape"));
    return length(shape) >= 2 ? to_ll(get_item(shape, nb::int_(1))) : 0;
}

// Whether a stored block output has as many tokens as the block's input. A
// resampler changes the image token count mid-run; an output of the old size
// cannot stand for this call's and would break the blocks after it.
bool fits_input(Call& c, handle stored) {
    object tensor_type = get_attr(import("torch"), KIT_ID("Tensor"));
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    long long in = 0;
    const char* names[] = {"hidden_states", "encoder_hidden_states"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        handle v = kwarg(kwargs, nb::str(names[i]));
        if (!v.is_valid() && PyTuple_GET_SIZE(args.ptr()) > i) v = PyTuple_GET_ITEM(args.ptr(), i);
        in += tokens_of(v, tensor_type);
    }
    long long out = 0;
    if (PyTuple_Check(stored.ptr()) || PyList_Check(stored.ptr())) {
        for (handle part : stored) out += tokens_of(part, tensor_type);
    } else {
        out = tokens_of(stored, tensor_type);
    }
    return in == 0 || out == 0 || in == out;
}

object block_call(Call& c, handle forwards_name, handle cache_name) {
    object helper = c.g(KIT_ID("helper"));
    object index = c.g(KIT_ID("layer_idx"));
    // A block called outside the pipeline's own work, within a transformer call
    // that needs its graph, or after the helper is off, computes, and nothing
    // is stored.
    if (truthy(get_attr(helper, KIT_ID("_graph_call"), Py_False)) || helpers::helper_disabled(helper) ||
        !within_call_of(get_attr(helper, KIT_ID("model"))))
        return call_obj(block_forward(helper, index, forwards_name), c.varargs(), c.varkw());
    object schedule = get_attr(helper, KIT_ID("schedule"));
    object entry = steal(PyObject_GetItem(schedule.ptr(), get_attr(helper, KIT_ID("cur_timestep")).ptr()));
    if (!truthy(entry)) {
        object stored;
        if (lookup(get_attr(helper, cache_name), index, stored) && fits_input(c, stored)) return stored;
        // Nothing stored for this block (a schedule that skips before its first
        // computed step, or caches emptied mid-run): None would break the
        // transformer, so the block computes this step and its output is kept.
        // The same holds for an output of another token count.
    }
    return run_block(c, helper, index, forwards_name, cache_name);
}

object transformer_block_call(Call& c) {
    return block_call(c, KIT_ID("original_transformer_blocks_forward"), KIT_ID("cache_transformer"));
}

object single_block_call(Call& c) {
    return block_call(c, KIT_ID("original_single_blocks_forward"), KIT_ID("cache_single"));
}

// A closure of the module's `tmpl` around `replaced`, carrying its metadata as functools.wraps copies it.
object make_wrapper(Call& c, const char* tmpl, nb::dict globals, handle replaced) {
    object fn = closure(c.g(tmpl), globals);
    return c.g(KIT_ID("wraps"))(replaced)(fn);
}

// ---------------------------------------------------------------- FluxCacheHelper

// Nothing stored, for no branch, and no step under way.
void clear_branches(handle self) {
    set_attr(self, KIT_ID("cache_transformer"), nb::dict());
    set_attr(self, KIT_ID("cache_single"), nb::dict());
    // Position within the step -> (kind of call, transformer block outputs, single block outputs).
    set_attr(self, KIT_ID("_branches"), nb::dict());
    set_attr(self, KIT_ID("_branch"), nb::none());
    // The current step's calls, (args, kwargs) each: what tells its next call a branch or a new step.
    set_attr(self, KIT_ID("_step_calls"), nb::list());
    set_attr(self, KIT_ID("_step_mark"), nb::none());
    set_attr(self, KIT_ID("_step_index_mark"), nb::none());
}

object helper_init(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("model"), c["model"]);
    set_attr(self, KIT_ID("scheduler"), c["scheduler"]);
    set_attr(self, KIT_ID("num_steps"), nb::int_(50));
    set_attr(self, KIT_ID("cur_timestep"), nb::int_(0));
    set_attr(self, KIT_ID("schedule"), build_schedule(self));
    set_attr(self, KIT_ID("original_transformer_forward"), nb::none());
    // The transformer whose forwards were replaced: they go back to it, and
    // to no transformer put on the pipeline since.
    set_attr(self, KIT_ID("transformer"), nb::none());
    nb::list transformer_forwards, single_forwards;
    set_attr(self, KIT_ID("original_transformer_blocks_forward"), transformer_forwards);
    set_attr(self, KIT_ID("original_single_blocks_forward"), single_forwards);
    nb::list function_dicts;
    function_dicts.append(transformer_forwards);
    function_dicts.append(single_forwards);
    set_attr(self, KIT_ID("function_dicts"), function_dicts);
    clear_branches(self);
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    // The pipeline whose loop the open window runs, where it is one the
    // pipeline's call runs (helpers::mark_loop_pipe); None for the pipeline.
    set_attr(self, KIT_ID("_loop_pipe"), nb::none());
    // Whether a transformer call that needs its graph runs (graph_forward).
    set_attr(self, KIT_ID("_graph_call"), nb::bool_(false));
    // The current run's calls that needed their graph (cache_calls::plain_call).
    set_attr(self, KIT_ID("_graph_run"), nb::none());
    // The pipeline's progress bar and call while enabled (helpers::take_over_bar, take_over_call).
    for (const char* name : {"_pipe_progress_bar", "_held_progress_bar", "_progress_bar_wrapper", "pipe_call",
                             "_held_pipe_call", "_pipe_call_wrapper"})
        set_attr(self, name, nb::none());
    return nb::none();
}

object helper_enable(Call& c) {
    handle self = c.self();
    // A second enable would wrap the wrappers (two steps counted per call) and
    // leave one behind on disable.
    if (truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    get_attr(self, KIT_ID("reset_states"))();
    // Set before wrapping: if wrapping fails part-way, disable still puts back
    // what was replaced so far.
    set_attr(self, KIT_ID("enabled"), nb::bool_(true));
    get_attr(self, KIT_ID("wrap_modules"))();
    // The pipeline opens its progress bar once per call, before its loop: the
    // mark of a new run, which counting transformer calls alone cannot give.
    object model = get_attr(self, KIT_ID("model"));
    helpers::take_over_bar(self, model);
    helpers::take_over_call(self, model, c.g(KIT_ID("_pipe_call_wrapper")));
    return nb::none();
}

// This helper's block wrapper on `block`, covered by another pipeline's
// (sharing the transformer): that one passes calls on to what lies beneath it
// from now, the forward this helper kept at `index` in `forwards_name`.
void leave_block(handle self, handle block, handle index, handle forwards_name) {
    object hook = get_attr(block, KIT_ID("forward"), nb::none());
    for (int depth = 0; depth < 64; ++depth) {
        object state = helpers::closure_hook_state(hook);
        if (!state.is_valid()) return;
        handle helper(PyDict_GetItemString(state.ptr(), "helper"));
        if (helper.is(self)) return;  // on top: given back with the others
        object forwards = get_attr(helper, forwards_name, nb::none());
        if (!PyList_Check(forwards.ptr()) || !contains(state, nb::str("layer_idx"))) return;
        object beneath = get_item(forwards, state["layer_idx"]);
        object below = helpers::closure_hook_state(beneath);
        if (below.is_valid() && PyDict_GetItemString(below.ptr(), "helper") == self.ptr()) {
            object kept = get_item(get_attr(self, forwards_name), index);
            if (PyObject_SetItem(forwards.ptr(), state["layer_idx"].ptr(), kept.ptr()) < 0) rethrow();
            set_attr(hook, KIT_ID("__wrapped__"), kept);
            return;
        }
        hook = beneath;
    }
}

// This helper's wrappers on the transformer it leaves and its blocks, where
// another pipeline's hooks cover them: they leave those chains, so that the
// hooks above go on calling the old transformer's own methods.
void leave_covered(handle self, handle transformer) {
    object hook = get_attr(transformer, KIT_ID("forward"), nb::none());
    object held, key;
    for (int depth = 0; depth < 64; ++depth) {
        object beneath = helpers::held_by_hook(hook, held, key);
        if (!beneath.is_valid()) break;
        object state = helpers::closure_hook_state(beneath);
        if (state.is_valid() && PyDict_GetItemString(state.ptr(), "helper") == self.ptr()) {
            helpers::leave_hook(transformer, KIT_ID("forward"), beneath, state["forward"]);
            break;
        }
        hook = beneath;
    }
    static const std::pair<const char*, const char*> kinds[] = {
        {"transformer_blocks", "original_transformer_blocks_forward"},
        {"single_transformer_blocks", "original_single_blocks_forward"}};
    for (const auto& [blocks, forwards] : kinds) {
        object kept = get_attr(self, forwards);
        Py_ssize_t n = PyObject_Length(kept.ptr());
        if (n < 0) rethrow();
        Py_ssize_t i = 0;
        for (handle block : get_attr(transformer, blocks)) {
            if (i >= n) break;
            leave_block(self, block, nb::int_(i++), nb::str(forwards));
        }
    }
}

// This helper's transformer wrapper on `transformer` beneath a wrapper not
// ours (a user's own), which goes on calling it: it stays there, and from now
// passes every call on to what lay beneath it, as a disabled one does, while
// the helper wraps another transformer.
void leave_in_place(handle self, handle transformer) {
    object hook = helpers::beneath_foreign(transformer, KIT_ID("forward"), [&](handle h) {
        object state = helpers::closure_hook_state(h);
        return state.is_valid() && PyDict_GetItemString(state.ptr(), "helper") == self.ptr();
    });
    if (!hook.is_valid()) return;
    object state = helpers::closure_hook_state(hook);
    state["helper"] = get_attr(import("types"), KIT_ID("SimpleNamespace"))("enabled"_a = false);
    state["pipe"] = nb::none();
}

// A transformer put on the pipeline since the helper wrapped its own: the old
// one and its blocks get their forwards back (another pipeline's hooks over
// them call what lay beneath this helper's), the new one and its blocks are
// wrapped, and the run starts afresh. A removed one (None) refuses the call.
void follow_transformer(handle self) {
    object held = get_attr(self, KIT_ID("transformer"), nb::none());
    object model = get_attr(self, KIT_ID("model"));
    object name = nb::str("transformer");
    if (is_none(held) || !truthy(get_attr(self, KIT_ID("enabled"))) || helpers::still_held(model, name, held)) return;
    if (is_none(get_attr(model, name, nb::none()))) helpers::refuse_replaced(name, "flux_skip_hook");
    leave_covered(self, held);
    leave_in_place(self, held);
    get_attr(self, KIT_ID("unwrap_modules"))();
    set_attr(self, KIT_ID("original_transformer_forward"), nb::none());
    // The block wrappers call the forwards kept at their index: those of the
    // new blocks, not the old ones'.
    for (handle forwards : {get_attr(self, KIT_ID("original_transformer_blocks_forward")),
                            get_attr(self, KIT_ID("original_single_blocks_forward"))})
        if (PyList_Check(forwards.ptr()) && PyList_SetSlice(forwards.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) rethrow();
    get_attr(self, KIT_ID("reset_states"))();
    get_attr(self, KIT_ID("wrap_modules"))();
}

// Each window of the pipeline's own work starts a run afresh: a run that ended
// early (an exception, the pipeline's interrupt flag) left the step counter and
// the stored outputs in the middle of it; a finished run is left to the
// transformer wrapper's own counting. A transformer put on the pipeline since
// is followed.
object helper_start_run(Call& c) {
    handle self = c.self();
    // A run its window's end did not end (left by an exception) ends here.
    call_method(KIT_ID("_end_run"), {self});
    follow_transformer(self);
    if (compare(get_attr(self, KIT_ID("cur_timestep")), get_attr(self, KIT_ID("num_steps")), Py_LT)) {
        set_attr(self, KIT_ID("cur_timestep"), nb::int_(0));
        clear_branches(self);
    }
    // The loop's first call starts a step whatever the last run's calls were.
    set_attr(self, KIT_ID("_step_calls"), nb::list());
    return nb::none();
}

object helper_end_run(Call& c) {
    cache_calls::end_graph_run(c.self(), get_attr(c.self(), KIT_ID("model")));
    return nb::none();
}

// The bar spans the denoising loop: the pipeline stays claimed until it ends.
object helper_wrapped_progress_bar(Call& c) {
    handle self = c.self();
    return helpers::open_bar(c, get_attr(self, KIT_ID("model")), [&] { call_method(KIT_ID("_start_run"), {self}); });
}

// A second call from another thread is refused before the pipeline prepares
// it; the helper itself acts from the denoising loop on.
object helper_wrapped_pipe_call(Call& c) {
    return helpers::pass_pipe_call(c, get_attr(c.self(), KIT_ID("model")), "flux_skip_hook");
}

object helper_disable(Call& c) {
    handle self = c.self();
    object model = get_attr(self, KIT_ID("model"));
    helpers::give_back_call(self, model);
    helpers::give_back_bar(self, model);
    get_attr(self, KIT_ID("unwrap_modules"))();
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    get_attr(self, KIT_ID("reset_states"))();
    return nb::none();
}

object helper_reset_states(Call& c) {
    handle self = c.self();
    clear_branches(self);
    set_attr(self, KIT_ID("num_steps"), nb::int_(50));
    set_attr(self, KIT_ID("cur_timestep"), nb::int_(0));
    set_attr(self, KIT_ID("schedule"), build_schedule(self));
    return nb::none();
}

object helper_set_params(Call& c) {
    handle self = c.self();
    object cache_interval = as_int(c["cache_interval"], "cache_interval", true);
    object start_step = as_int(c["start_step"], "start_step", true);
    if (is_none(cache_interval) && is_none(start_step))
        raise(PyExc_ValueError, "Either cache_interval or start_step must be provided.");
    if (!is_none(cache_interval)) {
        if (to_ll(cache_interval) < 1) raise(PyExc_ValueError, "cache_interval must be at least 1.");
        get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("keywords"))["cache_interval"] = cache_interval;
    }
    if (!is_none(start_step)) {
        if (to_ll(start_step) < 0) raise(PyExc_ValueError, "start_step must be non-negative.");
        get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("keywords"))["start_step"] = start_step;
    }
    set_attr(self, KIT_ID("schedule"), build_schedule(self));
    return nb::none();
}

object helper_wrap_modules(Call& c) {
    handle self = c.self();
    object model = get_attr(self, KIT_ID("model"));
    object transformer = get_attr(model, KIT_ID("transformer"));
    set_attr(self, KIT_ID("transformer"), transformer);
    get_attr(self, KIT_ID("wrap_transformer_forward"))(model);
    long long i = 0;
    for (handle block : get_attr(transformer, KIT_ID("transformer_blocks")))
        get_attr(self, KIT_ID("wrap_block_forward_transformer"))(block, i++);
    i = 0;
    for (handle block : get_attr(transformer, KIT_ID("single_transformer_blocks")))
        get_attr(self, KIT_ID("wrap_block_forward_single"))(block, i++);
    return nb::none();
}

// module.forward = kept, where the forward is still this helper's wrapper
// (of block `index`, for a block). One installed over it since (another
// pipeline's sharing the transformer) stays, and reaches the wrapper, which
// passes calls on once the helper is off.
void give_back_forward(handle self, handle module, handle kept, handle index = handle()) {
    object current = get_attr(module, KIT_ID("forward"), nb::none());
    object globals = helpers::closure_hook_state(current);
    if (!globals.is_valid() || PyDict_GetItemString(globals.ptr(), "helper") != self.ptr()) return;
    if (index.is_valid()) {
        PyObject* at = PyDict_GetItemString(globals.ptr(), "layer_idx");
        if (!at || !compare(handle(at), index, Py_EQ)) return;
    }
    // The transformer's wrapper calls what its globals hold: a helper beneath
    // it that moved to another pipeline's new transformer re-pointed it there.
    PyObject* held = index.is_valid() ? nullptr : PyDict_GetItemString(globals.ptr(), "forward");
    helpers::give_back_hook(module, KIT_ID("forward"), current, held ? handle(held) : kept);
}

void restore_blocks(handle self, handle blocks, handle forwards) {
    Py_ssize_t kept = PyObject_Length(forwards.ptr());
    if (kept < 0) rethrow();
    Py_ssize_t i = 0;
    for (handle block : blocks) {
        if (i < kept) give_back_forward(self, block, steal(PySequence_GetItem(forwards.ptr(), i)), nb::int_(i));
        ++i;
    }
}

object helper_unwrap_modules(Call& c) {
    handle self = c.self();
    object transformer = get_attr(self, KIT_ID("transformer"), nb::none());
    if (is_none(transformer)) transformer = get_attr(get_attr(self, KIT_ID("model")), KIT_ID("transformer"));
    object original = get_attr(self, KIT_ID("original_transformer_forward"));
    if (truthy(original)) give_back_forward(self, transformer, original);
    restore_blocks(self, get_attr(transformer, KIT_ID("transformer_blocks")),
                   get_attr(self, KIT_ID("original_transformer_blocks_forward")));
    restore_blocks(self, get_attr(transformer, KIT_ID("single_transformer_blocks")),
                   get_attr(self, KIT_ID("original_single_blocks_forward")));
    return nb::none();
}

object helper_wrap_transformer_forward(Call& c) {
    handle self = c.self();
    handle pipe = c["pipe"];
    object transformer = get_attr(pipe, KIT_ID("transformer"));
    object replaced = get_attr(transformer, KIT_ID("forward"));
    set_attr(self, KIT_ID("original_transformer_forward"), replaced);
    nb::dict g = wrapper_globals(c);
    g["helper"] = self;
    g["pipe"] = pipe;
    g["forward"] = replaced;
    object wrapper = make_wrapper(c, "_transformer_forward", g, replaced);
    set_attr(transformer, KIT_ID("forward"), wrapper);
    return nb::none();
}

object wrap_block(Call& c, handle forwards_name, const char* tmpl) {
    handle self = c.self();
    handle block = c["block"];
    object index = as_int(c["layer_idx"], "layer_idx");
    object replaced = get_attr(block, KIT_ID("forward"));
    get_attr(get_attr(self, forwards_name), KIT_ID("append"))(replaced);
    nb::dict g = wrapper_globals(c);
    g["helper"] = self;
    g["layer_idx"] = index;
    object wrapper = make_wrapper(c, tmpl, g, replaced);
    set_attr(block, KIT_ID("forward"), wrapper);
    return nb::none();
}

object helper_wrap_block_forward_transformer(Call& c) {
    return wrap_block(c, KIT_ID("original_transformer_blocks_forward"), "_transformer_block_forward");
}

object helper_wrap_block_forward_single(Call& c) {
    return wrap_block(c, KIT_ID("original_single_blocks_forward"), "_single_block_forward");
}

object helper_save_cache_transformer(Call& c) {
    object index = as_int(c["layer_idx"], "layer_idx");
    object pair = nb::make_tuple(c["img_output"], c["txt_output"]);
    if (PyObject_SetItem(get_attr(c.self(), KIT_ID("cache_transformer")).ptr(), index.ptr(), pair.ptr()) != 0)
        rethrow();
    return nb::none();
}

object helper_retrieve_cache_transformer(Call& c) {
    object index = as_int(c["layer_idx"], "layer_idx");
    object stored;
    if (!lookup(get_attr(c.self(), KIT_ID("cache_transformer")), index, stored)) return nb::none();
    if (!PyTuple_CheckExact(stored.ptr()))
        raise(PyExc_TypeError, cat("The cached output of transformer block ", index, " must be a tuple, got ",
                                   handle((PyObject*)Py_TYPE(stored.ptr()))));
    return stored;
}

object helper_save_cache_single(Call& c) {
    object index = as_int(c["layer_idx"], "layer_idx");
    if (PyObject_SetItem(get_attr(c.self(), KIT_ID("cache_single")).ptr(), index.ptr(), c["result"].ptr()) != 0)
        rethrow();
    return nb::none();
}

object helper_retrieve_cache_single(Call& c) {
    object index = as_int(c["layer_idx"], "layer_idx");
    object stored;
    if (!lookup(get_attr(c.self(), KIT_ID("cache_single")), index, stored)) return nb::none();
    return stored;
}

// ---------------------------------------------------------------- FluxCaching

object get_hyperparameters(Call& c) {
    object ordinal = c.g("OrdinalHyperparameter");
    object range = c.g("range");
    nb::dict interval_meta, start_meta;
    interval_meta["desc"] = nb::str(kIntervalDesc);
    start_meta["desc"] = nb::str(kStartDesc);
    nb::list result;
    result.append(ordinal("cache_interval", "sequence"_a = range(1, 8), "default_value"_a = 2,
                          "meta"_a = interval_meta));
    result.append(ordinal("start_step", "sequence"_a = range(11), "default_value"_a = 2, "meta"_a = start_meta));
    return result;
}

object model_check_fn(Call& c) { return c.g("is_flux_pipeline")(c["model"]); }

object import_algorithm_packages(Call&) { return nb::dict(); }

object apply(Call& c) {
    handle model = c["model"], config = c["klast_config"];
    warn(handle(PyExc_DeprecationWarning), kDeprecated, 2);
    object cache_interval = steal(PyNumber_Long(config["cache_interval"].ptr()));
    object start_step = steal(PyNumber_Long(config["start_step"].ptr()));
    object factory = c.g("partial")(c.g("create_interval_plan"), "cache_interval"_a = cache_interval,
                                    "start_step"_a = start_step);
    cacher::install_helper(model, KIT_ID("flux_skip_hook"), [&] {
        return c.g("FluxCacheHelper")("model"_a = model, "scheduler"_a = factory);
    });
    return nb::borrow(model);
}

}  // namespace

NB_MODULE(block_reuse, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.from("functools", {"partial", "wraps"})
        .from("torch", {"Tensor", "is_grad_enabled"})
        .from("ConfigSpace", {"OrdinalHyperparameter"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.model_checks", {"is_flux_pipeline"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta_zil.algorithms.global_utils.caching.utils", {"create_interval_plan"});
    // The templates of the wrappers FluxCacheHelper installs.
    mod.def("_transformer_forward", "*args, **kwargs", transformer_call)
        .def("_transformer_block_forward", "*args, **kwargs", transformer_block_call)
        .def("_single_block_forward", "*args, **kwargs", single_block_call);

    ClassDef helper(mod, "FluxCacheHelper", {},
                    "Caches the output of every transformer block and single transformer block of a Flux "
                    "pipeline's transformer, and answers the blocks' calls from those outputs on the steps its "
                    "schedule skips.");
    helper.def("__init__", "self, model, scheduler", helper_init)
        .def("enable", "self", helper_enable,
             "Reset the state, wrap the transformer and its blocks, and take over the pipeline's `progress_bar` "
             "and `__call__`; does nothing when already enabled.")
        .def("disable", "self", helper_disable,
             "Put the replaced forwards and the pipeline's `__call__` and `progress_bar` back and reset the state.")
        .def("_start_run", "self", helper_start_run,
             "Start a new run: end the last one, follow a transformer replaced on the pipeline, and drop a run "
             "that did not finish.")
        .def("_end_run", "self", helper_end_run,
             "End the current run: where its transformer calls after its first step all needed their graph (grad "
             "enabled on an input that requires grad), so that nothing of it could be cached, say so once per "
             "pipeline.")
        .def("_wrapped_progress_bar", "self, /, *args, **kwargs", helper_wrapped_progress_bar,
             "The pipeline's `progress_bar` while enabled: each loop's bar starts a new run.")
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs", helper_wrapped_pipe_call,
             "The pipeline's `__call__` while enabled: claims the pipeline for the call, so that a call from "
             "another thread is refused before anything of the running one changes, and passes it on.")
        .def("reset_states", "self", helper_reset_states,
             "Drop the stored outputs and start over with a schedule for 50 steps.")
        .def("set_params", "self, cache_interval=None, start_step=None", helper_set_params,
             "Change the schedule factory's cache_interval and/or start_step and rebuild the schedule.")
        .def("wrap_modules", "self", helper_wrap_modules,
             "Wrap the transformer's forward, then every transformer block, then every single block.")
        .def("unwrap_modules", "self", helper_unwrap_modules,
             "Assign the replaced forwards back to the transformer they came from and its blocks, where the "
             "helper's wrappers still sit.")
        .def("wrap_transformer_forward", "self, pipe", helper_wrap_transformer_forward,
             "Install the step-counting wrapper on pipe.transformer.")
        .def("wrap_block_forward_transformer", "self, block, layer_idx", helper_wrap_block_forward_transformer,
             "Install the caching wrapper on one transformer block.")
        .def("wrap_block_forward_single", "self, block, layer_idx", helper_wrap_block_forward_single,
             "Install the caching wrapper on one single transformer block.")
        .def("save_cache_transformer", "self, layer_idx, img_output, txt_output", helper_save_cache_transformer,
             "Store the pair (img_output, txt_output) for one transformer block.")
        .def("retrieve_cache_transformer", "self, layer_idx", helper_retrieve_cache_transformer,
             "The stored tuple of one transformer block, or None when nothing is stored.")
        .def("save_cache_single", "self, layer_idx, result", helper_save_cache_single,
             "Store the output of one single transformer block.")
        .def("retrieve_cache_single", "self, layer_idx", helper_retrieve_cache_single,
             "The stored output of one single transformer block, or None when nothing is stored.");
    helper.build();

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "CACHER"));
    nb::list after = str_list({"torch_compile", "stable_fast", "text_to_image_teacher_recovery",
                                "text_to_image_distillation_lora", "text_to_image_distillation_inplace_perp"});
    after.append(get_attr(tag, "ENHANCER"));
    after.append(get_attr(tag, "RESAMPLER"));
    for (const char* n : {"text_to_image_perp", "text_to_image_inplace_perp", "text_to_image_lora"})
        after.append(nb::str(n));

    ClassDef cls(mod, "FluxCaching", {mod.get("VeltaAlgorithmBase")},
                 "Implement block-level caching for Flux models (deprecated: use the `periodic` cacher).\n\n"
                 "Stores the output of every transformer block and answers the blocks from it on the steps a "
                 "periodic schedule skips.");
    cls.attr("algorithm_name", nb::str("block_reuse"))
        .attr("group_tags", group_tags)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("references", nb::dict())
        .attr("tokenizer_required", nb::bool_(false))
        .attr("processor_required", nb::bool_(false))
        .attr("dataset_required", nb::bool_(false))
        .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}))
        .attr("compatible_before", str_list({"qkv_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8",
                                              "fp4", "flash_attn3", "prompt_trim", "hyper"}))
        .attr("compatible_after", after);
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The cache_interval and start_step hyperparameters.")
        .def("model_check_fn", "self, model", model_check_fn, "Whether the model is a Flux pipeline.")
        .def("import_algorithm_packages", "self", import_algorithm_packages, "No packages to import.")
        .def("_apply", "self, model, klast_config: KlastConfigPrefixWrapper", apply,
             "Attach an enabled FluxCacheHelper to the pipeline as `flux_skip_hook`.",
             {{"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}});
    cls.build();
}
