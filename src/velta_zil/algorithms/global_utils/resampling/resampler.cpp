// Resampler: runs the denoising steps of one pipeline call at the scale
// factors of a stage plan. It takes over the pipeline's `__call__` and
// `progress_bar`, the backbone's `forward` and the scheduler's `step` (and,
// with a cache helper on the pipeline, its schedule's `rescale`); everything
// that depends on the pipeline family goes through the adapter.
//
// At a change of stage the clean latent is estimated from the flow-matching
// prediction, resized, and re-noised to the next timestep of a table made for
// the new size; the kept scheduler step then gets a zero prediction, so it
// hands the re-noised latent back unchanged while its own index advances.
// A run stopped early by the pipeline's interrupt flag gets the same change
// to full size through the step-end callback, so the pipeline decodes what
// it was asked for.
//
// The transformer and scheduler are the ones found at construction: a call
// after another was put on the pipeline is refused, and `disable` gives their
// methods back to those it took them from.
//
// The backbone, scheduler and cache-schedule replacements act only while a
// call through the pipeline's `__call__` attribute runs (`in_call`); any
// other call reaching them (the pipeline's class call, a pipeline that shares
// the backbone or scheduler, a call after the run) gets what they replaced.
// `disable` takes off the wrappers that still sit on top; one a later
// component keeps beneath its own passes every call on.
//
// The progress bar only claims the pipeline for its denoising loop, as a
// cache helper's does: a call through the pipeline's class, which passes no
// call wrapper, from another thread while a call runs is refused there; on
// this thread it runs as a plain call.
#include "zilkit.hpp"
#include "helpers.hpp"

#include <optional>

using namespace kit;
namespace nb = nanobind;

namespace {

// The flow-matching timesteps are noise levels scaled by this constant.
constexpr long kTimestepScale = 1000;

object add_int(handle v, long k) { return steal(PyNumber_Add(v.ptr(), nb::int_(k).ptr())); }
object mul(handle a, handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
object sub(handle a, handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
object add(handle a, handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
object div(handle a, handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
object item(handle seq, handle idx) { return steal(PyObject_GetItem(seq.ptr(), idx.ptr())); }

object adapter(handle self) { return get_attr(self, KIT_ID("geometry_base")); }

// The default of a pipeline-call parameter: `fallback` when the parameter is
// missing, has no default, or (with `truthy_only`) a default that tests false.
object call_default(handle params, const char* name, handle fallback, handle empty, bool truthy_only) {
    object key = nb::str(name);
    if (!contains(params, key)) return nb::borrow(fallback);
    object dflt = get_attr(get_item(params, key), KIT_ID("default"));
    if (dflt.is(empty)) return nb::borrow(fallback);
    if (truthy_only && !truthy(dflt)) return nb::borrow(fallback);
    return dflt;
}

// ---------------------------------------------------------------- construction

object skip_schedule(handle self) {
    return get_attr(get_attr(get_attr(self, KIT_ID("pipe")), KIT_ID("skip_hook")), KIT_ID("schedule"));
}

// What the resampler passes calls on to, as it stands now: the backbone's
// `forward`, the pipeline's `__call__`, the scheduler's `step` and, with a
// cache helper on the pipeline, its schedule's `rescale`.
void capture(handle self) {
    object pipe = get_attr(self, KIT_ID("pipe"));
    set_attr(self, KIT_ID("backbone_call"), get_attr(get_attr(self, KIT_ID("backbone")), KIT_ID("forward")));
    set_attr(self, KIT_ID("pipe_call"), get_attr(pipe, KIT_ID("__call__")));
    set_attr(self, KIT_ID("scheduler_step"), get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("step")));
    bool use_caching = has_attr(pipe, KIT_ID("skip_hook"));
    set_attr(self, KIT_ID("use_caching"), nb::bool_(use_caching));
    if (use_caching) set_attr(self, KIT_ID("rescale"), get_attr(skip_schedule(self), KIT_ID("rescale")));
}

object init(Call& c) {
    handle self = c.self();
    handle pipe = c["pipe"];
    set_attr(self, KIT_ID("pipe"), pipe);
    set_attr(self, KIT_ID("stage_plan"), c["stage_plan"]);
    set_attr(self, KIT_ID("geometry_base"), c["geometry_base"]);
    set_attr(self, KIT_ID("backbone"), get_attr(pipe, KIT_ID("transformer")));
    set_attr(self, KIT_ID("scheduler"), get_attr(pipe, KIT_ID("scheduler")));
    capture(self);

    // The class's own call: a `__call__` installed on the instance is a wrapper.
    object inspect = c.g("inspect");
    object cls = nb::borrow((PyObject*)Py_TYPE(pipe.ptr()));
    object params = get_attr(get_attr(inspect, KIT_ID("signature"))(get_attr(cls, KIT_ID("__call__"))),
                             KIT_ID("parameters"));
    object empty = get_attr(get_attr(inspect, KIT_ID("Parameter")), KIT_ID("empty"));
    set_attr(self, KIT_ID("default_height"), call_default(params, "height", nb::int_(1024), empty, true));
    set_attr(self, KIT_ID("default_width"), call_default(params, "width", nb::int_(1024), empty, true));
    set_attr(self, KIT_ID("default_num_inference_steps"),
             call_default(params, "num_inference_steps", nb::int_(50), empty, true));
    set_attr(self, KIT_ID("default_num_frames"), call_default(params, "num_frames", nb::none(), empty, false));

    set_attr(self, KIT_ID("generator"), nb::none());
    set_attr(self, KIT_ID("step"), nb::int_(0));
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    set_attr(self, KIT_ID("in_call"), nb::bool_(false));
    set_attr(self, KIT_ID("step_velocity"), nb::none());
    set_attr(self, KIT_ID("step_output"), nb::none());
    // The pipeline's progress bar while enabled (helpers::kProgressBar), taken
    // as it stands at `enable`.
    set_attr(self, KIT_ID("_pipe_progress_bar"), nb::none());
    set_attr(self, KIT_ID("_held_progress_bar"), nb::none());
    set_attr(self, KIT_ID("_progress_bar_wrapper"), nb::none());
    return nb::none();
}

// ---------------------------------------------------------------- properties

object prop_t(Call& c) {
    handle self = c.self();
    return item(get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("timesteps")), get_attr(self, KIT_ID("step")));
}

object prop_t_next(Call& c) {
    handle self = c.self();
    return item(get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("timesteps")),
                add_int(get_attr(self, KIT_ID("step")), 1));
}

object prop_scale_factor(Call& c) {
    handle self = c.self();
    return item(get_attr(self, KIT_ID("stage_plan")), get_attr(self, KIT_ID("step")));
}

object prop_scale_factor_next(Call& c) {
    handle self = c.self();
    object plan = get_attr(self, KIT_ID("stage_plan"));
    object next = add_int(get_attr(self, KIT_ID("step")), 1);
    object n = get_attr(plan, KIT_ID("num_steps"));
    // The last step has no successor: it keeps its own factor.
    if (compare(next, n, Py_GE)) return item(plan, add_int(n, -1));
    return item(plan, next);
}

object prop_change_resolution(Call& c) {
    handle self = c.self();
    return call_method(KIT_ID("is_stage_change"), {get_attr(self, KIT_ID("stage_plan")), get_attr(self, KIT_ID("step"))});
}

// ---------------------------------------------------------------- installation

object enable(Call& c) {
    handle self = c.self();
    if (truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    object pipe = get_attr(self, KIT_ID("pipe"));
    set_attr(pipe, KIT_ID("__call__"),
             helpers::wrap_pipe_call(self, c.g(KIT_ID("_pipe_call_wrapper")), get_attr(self, KIT_ID("pipe_call"))));
    set_attr(get_attr(self, KIT_ID("backbone")), KIT_ID("forward"), get_attr(self, KIT_ID("_wrapped_backbone_call")));
    set_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("step"), get_attr(self, KIT_ID("_wrapped_scheduler_step")));
    if (truthy(get_attr(self, KIT_ID("use_caching"))))
        set_attr(skip_schedule(self), KIT_ID("rescale"), get_attr(self, KIT_ID("_wrapped_rescale")));
    helpers::take_over_bar(self, pipe);
    set_attr(self, KIT_ID("enabled"), nb::bool_(true));
    return nb::none();
}

// owner.name = kept, where the resampler's own wrapper still sits. A later
// component's wrapper over it stays (and calls it, which then passes calls
// on), and so does one that replaced it: a cache helper's `disable` puts its
// own kept call back over the resampler's, and a newer cache helper built on
// that must not lose its wrapper to the resampler's old kept call.
void give_back(handle self, handle owner, handle name, handle wrapper, handle kept) {
    helpers::give_back(owner, name, get_attr(self, wrapper), get_attr(self, kept));
}

// The same for the hooks on the backbone, the scheduler and the cache
// schedule, which a pipeline sharing them may cover with its own: what goes
// back passes over the disabled hooks beneath.
void give_back_hook(handle self, handle owner, handle name, handle wrapper, handle kept) {
    helpers::give_back_hook(owner, name, get_attr(self, wrapper), get_attr(self, kept));
}

object disable(Call& c) {
    handle self = c.self();
    if (!truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    object pipe = get_attr(self, KIT_ID("pipe"));
    give_back(self, pipe, KIT_ID("__call__"), KIT_ID("_wrapped_pipe_call"), KIT_ID("pipe_call"));
    helpers::give_back_bar(self, pipe);
    give_back_hook(self, get_attr(self, KIT_ID("backbone")), KIT_ID("forward"), KIT_ID("_wrapped_backbone_call"),
                   KIT_ID("backbone_call"));
    give_back_hook(self, get_attr(self, KIT_ID("scheduler")), KIT_ID("step"), KIT_ID("_wrapped_scheduler_step"),
                   KIT_ID("scheduler_step"));
    // The cache helper may be gone (destroyed) or another one (a later cacher).
    if (truthy(get_attr(self, KIT_ID("use_caching"))) && has_attr(pipe, KIT_ID("skip_hook")))
        give_back_hook(self, skip_schedule(self), KIT_ID("rescale"), KIT_ID("_wrapped_rescale"), KIT_ID("rescale"));
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    return nb::none();
}

// A disabled resampler whose helper beneath was replaced (a cache helper, a
// `prompt_trim`): the calls it passes on become those standing now, as when it
// is built over the new one.
object recapture(Call& c) {
    capture(c.self());
    return nb::none();
}

object set_params(Call& c) {
    handle self = c.self();
    nb::tuple none;
    nb::dict kwargs = c.varkw();
    call_obj(get_attr(get_attr(self, KIT_ID("stage_plan")), KIT_ID("set_params")), none, kwargs);
    call_obj(get_attr(get_attr(self, KIT_ID("geometry_base")), KIT_ID("set_params")), none, kwargs);
    return nb::none();
}

// ---------------------------------------------------------------- the pipeline call

// The shift of a scheduler that has one (`set_shift`): the video adapters set
// it at every stage, and the plain pipeline, or a refiner sharing the
// scheduler, reads it at its next call. A resampled call gives back the one
// it found.
class SchedulerShift {
  public:
    explicit SchedulerShift(handle scheduler) : scheduler_(nb::borrow(scheduler)) {
        if (has_attr(scheduler, KIT_ID("set_shift"))) found_ = get_attr(scheduler, KIT_ID("shift"));
    }
    void restore() {
        if (found_.is_valid()) get_attr(scheduler_, KIT_ID("set_shift"))(found_);
    }

  private:
    object scheduler_;
    object found_;
};


// Whether the pipeline's own call (its class's) takes a step-end callback.
// The signature is read once per call method and kept in a weak-key table
// keyed by that method, so a class whose call is replaced, or a new class,
// is read afresh. A method that cannot be weakly referenced is read each time.
bool takes_step_end(Call& c, handle pipe, handle name) {
    object cls_call = get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), KIT_ID("__call__"));
    object known = c.g("_takes_step_end");
    bool keyed = true;
    try {
        object found = get_attr(known, KIT_ID("get"))(cls_call);
        if (!is_none(found)) return truthy(found);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        keyed = false;
    }
    object params = get_attr(get_attr(c.g("inspect"), KIT_ID("signature"))(cls_call), KIT_ID("parameters"));
    bool takes = contains(params, name);
    if (keyed && PyObject_SetItem(known.ptr(), cls_call.ptr(), takes ? Py_True : Py_False) < 0) rethrow();
    return takes;
}

// The pipeline call's arguments with its step-end callback (by position or
// by keyword, or none) run inside the resampler's `_wrapped_step_end`. A
// diffusers callback object stays one, so that the pipeline still reads its
// `tensor_inputs`: it is run first inside a `MultiPipelineCallbacks`.
std::pair<nb::tuple, nb::dict> with_step_end(Call& c, handle names, nb::tuple args, nb::dict kwargs) {
    handle self = c.self();
    object name = nb::str("callback_on_step_end");
    if (!takes_step_end(c, get_attr(self, KIT_ID("pipe")), name)) return {args, kwargs};
    handle given = call_argument(names, args, kwargs, name);
    object callback = given.is_valid() ? nb::borrow(given) : object(nb::none());

    object partial = import_from("functools", "partial");
    object step_end = get_attr(self, KIT_ID("_wrapped_step_end"));
    object wrapped;
    object multi = import_from("diffusers.callbacks", "MultiPipelineCallbacks");
    if (instance_of(callback, import_from("diffusers.callbacks", "PipelineCallback")) || instance_of(callback, multi)) {
        object tail = partial(step_end, nb::none());
        set_attr(tail, KIT_ID("tensor_inputs"), nb::list());
        nb::list both;
        both.append(callback);
        both.append(tail);
        wrapped = multi(both);
    } else {
        wrapped = partial(step_end, callback);
    }
    return with_argument(names, args, kwargs, name, wrapped);
}

// The last step's tensors are of no use to a later call.
void drop_step_tensors(handle self) {
    set_attr(self, KIT_ID("step_velocity"), nb::none());
    set_attr(self, KIT_ID("step_output"), nb::none());
}

// A deep copy or a pickle made while a call runs (a copy per worker, a
// snapshot from a callback) is of no call: its wrappers pass calls on until a
// call through its own pipeline's `__call__` begins.
object set_state(Call& c) {
    handle self = c.self();
    if (PyDict_Update(get_attr(self, KIT_ID("__dict__")).ptr(), c["state"].ptr()) < 0) rethrow();
    set_attr(self, KIT_ID("in_call"), nb::bool_(false));
    drop_step_tensors(self);
    return nb::none();
}

object wrapped_pipe_call(Call& c) {
    handle self = c.self();
    WrapperScope scope(self, "resampling_helper");
    helpers::PipelineCall call(get_attr(self, KIT_ID("pipe")));
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // Disabled, but still reached beneath a call wrapper installed over it
    // since (which `disable` leaves on): a plain call.
    if (!truthy(get_attr(self, KIT_ID("enabled")))) return call_obj(get_attr(self, KIT_ID("pipe_call")), args, kwargs);
    // The transformer and scheduler replacements, the adapter and the cache
    // schedule all sit on the components found at klast: a run on new ones
    // would mix both, so it is refused before anything runs.
    static const std::pair<const char*, const char*> held[] = {{"transformer", "backbone"}, {"scheduler", "scheduler"}};
    for (const auto& [component, attr] : held) {
        object name = nb::str(component);
        if (!helpers::still_held(get_attr(self, KIT_ID("pipe")), name, get_attr(self, attr)))
            helpers::refuse_replaced(name, "resampling_helper");
    }
    set_attr(self, KIT_ID("step"), nb::int_(0));
    // What the call gives by position counts as given by keyword: the
    // pipeline reads it so.
    nb::list names = call_positional_names(get_attr(self, KIT_ID("pipe")));
    nb::dict call_kwargs = named_arguments(names, args, kwargs);
    static const std::pair<const char*, const char*> sizes[] = {{"height", "default_height"},
                                                                {"width", "default_width"},
                                                                {"num_frames", "default_num_frames"},
                                                                {"num_inference_steps", "default_num_inference_steps"}};
    for (const auto& [key, dflt] : sizes) {
        object name = nb::str(key);
        handle given = kwarg(call_kwargs, name);
        // None stands for the pipeline's default, as the pipeline itself reads it.
        if (!given.is_valid() || is_none(given)) call_kwargs[name] = get_attr(self, dflt);
    }
    handle generator = kwarg(call_kwargs, KIT_ID("generator"));
    set_attr(self, KIT_ID("generator"), generator.is_valid() ? nb::borrow(generator) : object(nb::none()));
    call_obj(get_attr(get_attr(self, KIT_ID("geometry_base")), KIT_ID("reset")), args, call_kwargs);
    call_method(KIT_ID("reset"), {get_attr(self, KIT_ID("stage_plan")), call_kwargs["num_inference_steps"]});
    // The other wrappers act only while this call runs; whatever way it ends,
    // the next call that does not come through here is a plain one, on the
    // scheduler's shift as the call found it.
    object outer = get_attr(self, KIT_ID("in_call"));
    set_attr(self, KIT_ID("in_call"), nb::bool_(true));
    SchedulerShift shift(get_attr(self, KIT_ID("scheduler")));
    auto end_call = [&] {
        set_attr(self, KIT_ID("in_call"), outer);
        shift.restore();
        drop_step_tensors(self);
    };
    object result;
    try {
        // The pipeline gets what the caller passed, the step-end callback
        // taken into the resampler's own.
        auto [call_args, call_kw] = with_step_end(c, names, args, kwargs);
        result = call_obj(get_attr(self, KIT_ID("pipe_call")), call_args, call_kw);
    } catch (...) {
        end_call();
        throw;
    }
    end_call();
    return result;
}

// The bar spans the denoising loop: the pipeline stays claimed until it ends.
object wrapped_progress_bar(Call& c) {
    return helpers::open_bar(c, get_attr(c.self(), KIT_ID("pipe")), [] {});
}

// Outside a resampled call the wrappers hand the call to what they replaced.
bool passing_through(handle self) { return !truthy(get_attr(self, KIT_ID("in_call"))); }

// Whether a backbone or scheduler call is the resampled call's to act on,
// claiming the pipeline in `claim` for as long as it runs. One made outside
// the pipeline's own work on this thread (by a pipeline sharing the backbone
// or the scheduler, by code around the call, directly, from another thread)
// is not the pipeline's to claim either; a second call of the pipeline itself on
// another thread is refused.
bool resampling(handle self, std::optional<PipelineClaim>& claim) {
    object pipe = get_attr(self, KIT_ID("pipe"));
    if (helpers::helper_disabled(self) || !within_call_of(pipe)) return false;
    claim.emplace(pipe);
    return !passing_through(self);
}

// ---------------------------------------------------------------- the backbone call

// Refuses a plan whose stage would leave a part of the latent (the output, or
// Flux Kontext's reference image) smaller than the family's least token grid,
// before the first backbone call changes anything: torch's own error for an
// empty latent comes much later and names neither the stage nor the size.
void check_stage_sizes(handle self, handle geo) {
    object plan = get_attr(self, KIT_ID("stage_plan"));
    long long n = to_ll(get_attr(plan, KIT_ID("num_steps")));
    long long least = to_ll(get_attr(geo, KIT_ID("least_stage_tokens")));
    long long stage = 0;
    for (long long first = 0; first < n;) {
        object factor = item(plan, nb::int_(first));
        long long last = first;
        while (last + 1 < n && compare(item(plan, nb::int_(last + 1)), factor, Py_EQ)) ++last;
        ++stage;
        object parts = get_attr(call_method(KIT_ID("_stage_tokens"), {geo, factor}), KIT_ID("items"))();
        for (handle entry : parts) {
            auto [part, grid] = unpack_pair(entry);
            auto [rows, cols] = unpack_pair(grid);
            if (to_ll(rows) >= least && to_ll(cols) >= least) continue;
            std::string steps = first == last ? cat("step ", first) : cat("steps ", first, " to ", last);
            raise(PyExc_ValueError,
                  cat("Resampling stage ", stage, " (", steps, ", scale factor ", factor, ") would leave the ", part,
                      " at ", rows, " x ", cols, " tokens; ", class_name(get_attr(self, KIT_ID("pipe"))),
                      " needs at least ", least, " x ", least, " tokens in every stage. Use a larger scale_factor or a "
                      "larger size."));
        }
        first = last + 1;
    }
}

object as_kwargs_dict(handle mapping) {
    if (PyDict_Check(mapping.ptr())) return nb::borrow(mapping);
    if (!PyMapping_Check(mapping.ptr()) || !has_attr(mapping, KIT_ID("keys")))
        raise(PyExc_TypeError, cat("argument after ** must be a mapping, not ",
                                   get_attr(handle((PyObject*)Py_TYPE(mapping.ptr())), KIT_ID("__name__"))));
    nb::dict out;
    if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) < 0) rethrow();
    return std::move(out);
}

object wrapped_backbone_call(Call& c) {
    handle self = c.self();
    nb::dict kwargs = c.varkw();
    std::optional<PipelineClaim> claim;
    if (!resampling(self, claim)) return call_obj(get_attr(self, KIT_ID("backbone_call")), c.varargs(), kwargs);
    object geo = adapter(self);
    object step = get_attr(self, KIT_ID("step"));
    if (compare(step, nb::int_(0), Py_EQ) && is_none(get_attr(geo, KIT_ID("latent")))) {
        call_method(KIT_ID("_read_call_size"), {geo, kwargs});
        check_stage_sizes(self, geo);
        object scale_factor = get_attr(self, KIT_ID("scale_factor"));
        call_method(KIT_ID("generate_first_latent"), {geo, scale_factor, get_attr(self, KIT_ID("generator")), kwargs});
        call_method(KIT_ID("change_scheduler_timesteps"), {geo, scale_factor});
    }
    object new_kwargs = call_method(KIT_ID("overwrite_kwargs"), {geo, step, get_attr(self, KIT_ID("scale_factor")), kwargs});
    return call_obj(get_attr(self, KIT_ID("backbone_call")), c.varargs(), as_kwargs_dict(new_kwargs));
}

// ---------------------------------------------------------------- the scheduler step

void unpack_three(handle seq, object out[3]) {
    object it = steal(PyObject_GetIter(seq.ptr()));
    int n = 0;
    for (; n < 4; ++n) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) rethrow();
            break;
        }
        if (n == 3) {
            Py_DECREF(v);
            raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        }
        out[n] = nb::steal(v);
    }
    if (n < 3) raise(PyExc_ValueError, cat("not enough values to unpack (expected 3, got ", n, ")"));
}

// The change of size at the end of step `k`: the clean estimate `x_0`, at
// the size of `from`, resized to `to`, the timestep table made for `to`, and
// the estimate noised to the level of step k + 1 in that table (not at all
// when the run has no step k + 1).
struct Renoised {
    object x_0, noise, x_t;
};

Renoised renoise(handle self, handle geo, object x_0, handle from, handle to, handle k) {
    object thousand = nb::int_(kTimestepScale);
    x_0 = call_method(KIT_ID("scale"), {geo, x_0, from, to});
    call_method(KIT_ID("change_scheduler_timesteps"), {geo, to});
    object noise = call_method(KIT_ID("generate_noise"), {geo, x_0, to});
    object timesteps = get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("timesteps"));
    object next = add_int(k, 1);
    object sigma = compare(next, nb::int_(length(timesteps)), Py_LT) ? div(item(timesteps, next), thousand)
                                                                     : mul(item(timesteps, k), nb::float_(0.0));
    object x_t = add(mul(x_0, sub(nb::int_(1), sigma)), mul(noise, sigma));
    return {x_0, noise, x_t};
}

object wrapped_scheduler_step(Call& c) {
    handle self = c.self();
    std::optional<PipelineClaim> claim;
    if (!resampling(self, claim)) return call_obj(get_attr(self, KIT_ID("scheduler_step")), c.varargs(), c.varkw());
    object geo = adapter(self);
    object scale_factor = get_attr(self, KIT_ID("scale_factor"));
    object unpadded = call_method(KIT_ID("unpad_scheduler_args"), {geo, scale_factor, c.varargs()});
    object parts[3];
    unpack_three(unpadded, parts);
    object noise_pred = parts[0], x_t = parts[2];
    // The scheduler always gets the resampler's timestep, never the pipeline's.
    object t = get_attr(self, KIT_ID("t"));
    object args = nb::make_tuple(noise_pred, t, x_t);
    object step = get_attr(self, KIT_ID("step"));
    if (compare(step, nb::int_(0), Py_EQ)) {
        x_t = get_attr(geo, KIT_ID("latent"));
        noise_pred = call_method(KIT_ID("extract_noise_pred"), {geo, noise_pred, x_t, scale_factor});
        args = nb::make_tuple(noise_pred, t, x_t);
    }
    // What takes the latent this step hands back to its clean estimate (an
    // interrupted run is brought to full size from it).
    object velocity = noise_pred;
    // A change right after step 0 (a one-step first stage) is carried out as
    // well, on the start latent just swapped in; otherwise the next backbone
    // call would be prepared for a size the latent does not have.
    bool change = truthy(get_attr(self, KIT_ID("change_resolution")));
    object scale_factor_next = get_attr(self, KIT_ID("scale_factor_next"));
    if (change) {
        object x_0 = sub(x_t, div(mul(noise_pred, t), nb::int_(kTimestepScale)));
        Renoised next = renoise(self, geo, x_0, scale_factor, scale_factor_next, step);
        velocity = sub(next.noise, next.x_0);
        object zeros = get_attr(c.g("torch"), KIT_ID("zeros_like"))(next.x_t);
        // `t` now reads the new table.
        args = nb::make_tuple(zeros, get_attr(self, KIT_ID("t")), next.x_t);
    }
    object padded = call_method(KIT_ID("pad_scheduler_args"), {geo, scale_factor_next, args});
    object result = call_obj(get_attr(self, KIT_ID("scheduler_step")), steal(PySequence_Tuple(padded.ptr())), c.varkw());
    if (change && truthy(get_attr(self, KIT_ID("use_caching")))) call_method(KIT_ID("_reset_caching"), {self});
    set_attr(self, KIT_ID("step_velocity"), velocity);
    set_attr(self, KIT_ID("step_output"), result);
    set_attr(self, KIT_ID("step"), add_int(get_attr(self, KIT_ID("step")), 1));
    return result;
}

// ---------------------------------------------------------------- an interrupted run

// The latent an interrupted run holds, at the size of the step it stopped
// before, brought to full size as at a change of stage: its clean estimate,
// resized, noised to that step's level in the full-size table.
object full_size_latent(Call& c, handle latent) {
    handle self = c.self();
    object geo = adapter(self);
    object step = get_attr(self, KIT_ID("step"));
    object scale_factor = get_attr(self, KIT_ID("scale_factor"));
    object timesteps = get_attr(get_attr(self, KIT_ID("scheduler")), KIT_ID("timesteps"));
    object t = item(timesteps, step);
    // The hook crops a prediction and a sample alike: only the sample is wanted.
    object parts[3];
    unpack_three(call_method(KIT_ID("unpad_scheduler_args"), {geo, scale_factor, nb::make_tuple(latent, t, latent)}),
                 parts);
    object sigma = div(t, nb::int_(kTimestepScale));
    object x_0 = sub(parts[2], mul(get_attr(self, KIT_ID("step_velocity")), sigma));
    object full = nb::float_(1.0);
    Renoised next = renoise(self, geo, x_0, scale_factor, full, add_int(step, -1));
    object zeros = get_attr(c.g("torch"), KIT_ID("zeros_like"))(next.x_t);
    object padded = call_method(KIT_ID("pad_scheduler_args"),
                                {geo, full, nb::make_tuple(zeros, get_attr(self, KIT_ID("t")), next.x_t)});
    unpack_three(padded, parts);
    return get_attr(parts[2], KIT_ID("to"))(get_attr(latent, KIT_ID("dtype")));
}

// The pipeline's step-end callback during a resampled call: the caller's own
// (if any), then, when that stopped the run by the pipeline's interrupt flag
// in a reduced stage, the latent the pipeline goes on to decode replaced by a
// full-size one. diffusers takes "latents" from what the callback returns.
object wrapped_step_end(Call& c) {
    handle self = c.self();
    handle callback = c["callback"];
    handle pipeline = c["pipeline"];
    handle callback_kwargs = c["callback_kwargs"];
    object outputs = is_none(callback) ? nb::borrow(callback_kwargs)
                                       : callback(pipeline, c["step_index"], c["timestep"], callback_kwargs);
    if (passing_through(self) || !truthy(get_attr(pipeline, KIT_ID("interrupt"), nb::bool_(false)))) return outputs;
    object plan = get_attr(self, KIT_ID("stage_plan"));
    // Past the last step the run ends as planned; a full-size stage needs nothing.
    if (compare(get_attr(self, KIT_ID("step")), get_attr(plan, KIT_ID("num_steps")), Py_GE)) return outputs;
    if (to_double(get_attr(self, KIT_ID("scale_factor"))) >= 1.0) return outputs;
    // No step of the run went through the resampler's: nothing to start from.
    if (is_none(get_attr(self, KIT_ID("step_velocity")))) return outputs;
    // The latent as the callbacks left it, else as the scheduler step handed it back.
    object key = nb::str("latents");
    object held = contains(outputs, key)           ? get_item(outputs, key)
                  : contains(callback_kwargs, key) ? get_item(callback_kwargs, key)
                                                   : item(get_attr(self, KIT_ID("step_output")), nb::int_(0));
    if (PyObject_SetItem(outputs.ptr(), key.ptr(), full_size_latent(c, held).ptr()) < 0) rethrow();
    return outputs;
}

// ---------------------------------------------------------------- cache coordination

object wrapped_rescale(Call& c) {
    handle self = c.self();
    if (passing_through(self))
        return call_obj(get_attr(self, KIT_ID("rescale")), nb::make_tuple(c["num_steps"]), c.varkw());
    object num_steps = as_int(c["num_steps"], "num_steps");
    call_obj(get_attr(self, KIT_ID("rescale")), nb::make_tuple(num_steps), c.varkw());
    object plan = get_attr(self, KIT_ID("stage_plan"));
    // Before the first pipeline call the plan describes no run: nothing to force.
    if (!has_attr(plan, KIT_ID("num_steps"))) return nb::none();
    object schedule = skip_schedule(self);
    long long n = to_ll(get_attr(schedule, KIT_ID("num_steps")));
    long long plan_n = to_ll(get_attr(plan, KIT_ID("num_steps")));
    // Only steps both describe: a rebuild for another count forces what it can.
    long long last = n < plan_n ? n : plan_n;
    object entries = get_attr(schedule, KIT_ID("schedule"));
    object one = nb::int_(1);
    for (long long s = 0; s < last; ++s) {
        if (s + 1 >= n) break;
        object step = nb::int_(s);
        if (truthy(call_method(KIT_ID("is_stage_change"), {plan, step})))
            if (PyObject_SetItem(entries.ptr(), nb::int_(s + 1).ptr(), one.ptr()) < 0) rethrow();
    }
    return nb::none();
}

// Everything the cache helper keeps from earlier steps holds tensors of the
// previous size: the cache modes, the midpoint helper's record of the
// scheduler's inputs, and the change-driven schedule's latent history, which
// starts again as at the start of a run.
object reset_caching(Call& c) {
    object hook = get_attr(get_attr(c.self(), KIT_ID("pipe")), KIT_ID("skip_hook"));
    for (handle cache : get_attr(hook, KIT_ID("cache_list"))) call_method(KIT_ID("reset"), {cache});
    object scheduler_cache = get_attr(hook, KIT_ID("scheduler_cache"), nb::none());
    if (!is_none(scheduler_cache)) call_method(KIT_ID("reset"), {scheduler_cache});
    object reset_history = get_attr(get_attr(hook, KIT_ID("schedule")), KIT_ID("reset_caches"), nb::none());
    if (!is_none(reset_history)) reset_history();
    return nb::none();
}

}  // namespace

NB_MODULE(resampler, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.import("inspect")
        .import("torch")
        .from("typing", {"Any"})
        .from("weakref", {"WeakKeyDictionary"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"})
        .from("velta_zil.algorithms.global_utils.resampling.schedule.stage_plan", {"ResamplingSchedule"});

    mod.attr("_takes_step_end", mod.get("WeakKeyDictionary")());

    Names types = {{"Any", mod.get("Any")},
                   {"PipelineHelper", mod.get("PipelineHelper")},
                   {"ResamplingSchedule", mod.get("ResamplingSchedule")}};

    ClassDef cls(mod, "Resampler", {},
                 "Runs the denoising steps of a pipeline call at the scale factors of a stage plan, taking over "
                 "the pipeline call, the backbone call and the scheduler step.");
    cls.def("__init__", "self, pipe: Any, stage_plan: ResamplingSchedule, geometry_base: PipelineHelper", init,
            nullptr, types)
        .def_property("t", prop_t, nullptr, "The scheduler's current timestep at `step`.")
        .def_property("t_next", prop_t_next, nullptr, "The scheduler's timestep at `step` + 1.")
        .def_property("scale_factor", prop_scale_factor, nullptr, "The plan's scale factor at `step`.")
        .def_property("scale_factor_next", prop_scale_factor_next, nullptr,
                      "The plan's scale factor at `step` + 1 (the last step's at the end).")
        .def_property("change_resolution", prop_change_resolution, nullptr,
                      "Whether the scale factor changes after `step`.")
        .def("enable", "self", enable,
             "Install the pipeline's call and progress-bar, the backbone, the scheduler (and cache schedule) "
             "wrappers.")
        .def("disable", "self", disable,
             "Put back the callables it replaced, wherever the resampler's own wrappers still sit.")
        .def("_recapture", "self", recapture,
             "Disabled, keep the pipeline's `__call__`, the backbone's `forward`, the scheduler's `step` and the "
             "cache schedule's `rescale` as they stand now: a helper beneath was replaced.")
        .def("set_params", "self, **kwargs", set_params, "Hand the keywords to the stage plan, then to the adapter.")
        .def("__setstate__", "self, state", set_state,
             "The state of a deep copy or a pickle, as of no running call.")
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs", wrapped_pipe_call,
             "The pipeline's `__call__` while enabled: reset the adapter and the plan for the call, then run it "
             "with the other wrappers acting. Once disabled, the kept call alone.")
        .def("_wrapped_progress_bar", "self, /, *args, **kwargs", wrapped_progress_bar,
             "The pipeline's `progress_bar` while enabled: claims the pipeline for the denoising loop, so that a "
             "call through the pipeline's class from another thread is refused there. Opened from within a callback "
             "of the running call, or once disabled, the kept bar alone.")
        .def("_wrapped_backbone_call", "self, /, *args, **kwargs", wrapped_backbone_call,
             "The backbone's `forward` while enabled: during a resampled call, the keywords rewritten for the "
             "current step and size (the stage sizes checked first); otherwise the kept forward.")
        .def("_wrapped_scheduler_step", "self, /, *args, **kwargs", wrapped_scheduler_step,
             "The scheduler's `step` while enabled: during a resampled call, the current latent and timestep, and "
             "the change of size after the last step of a stage; otherwise the kept step.")
        .def("_wrapped_step_end", "self, callback, pipeline, step_index, timestep, callback_kwargs",
             wrapped_step_end,
             "The pipeline's step-end callback during a resampled call: the caller's `callback` (if any), then, "
             "when the pipeline's interrupt flag stopped the run in a reduced stage, a full-size \"latents\" for "
             "the pipeline to decode.")
        .def("_wrapped_rescale", "self, num_steps: int, **kwargs", wrapped_rescale,
             "The cache schedule's `rescale` while enabled: during a resampled call, the step after every change "
             "of size is computed; otherwise the kept rescale.")
        .def("_reset_caching", "self", reset_caching,
             "Empty every cache of the cache helper, its record of the scheduler's inputs and its schedule's "
             "latent history, where it keeps them.");
    cls.build();
}
