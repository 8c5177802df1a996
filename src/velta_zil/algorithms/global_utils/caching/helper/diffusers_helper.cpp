// DiffusersHelper: the cache helper for diffusers pipelines. It takes over the
// denoiser's `forward`, places each run in its schedule (the step count and
// start the pipeline that runs the loop keeps, else what its loop declares to
// its progress bar), and
// turns the denoiser's outputs (a tensor, a tuple or an output object) into
// the noise-prediction tensor and back. Step counting is CacheHelper's, from
// the marks of the pipeline's loop this helper reads (`_loop_mark`). On a
// pipeline it also takes over the pipeline's `__call__`, which claims the
// pipeline at the call's entry (helpers::take_over_call).
#include "zilkit.hpp"
#include "helpers.hpp"
#include "cache_calls.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// A class named in a table with what the refusal says of it; a subclass
// counts as its base.
struct Listed {
    const char* name;
    const char* says;
};

template <size_t N>
const char* listed_as(handle o, const Listed (&table)[N]) {
    for (const Listed& entry : table) {
        const char* const name[] = {entry.name};
        if (cache_calls::named_class(o, name)) return entry.says;
    }
    return nullptr;
}

// Backbones that denoise several latents in one call and return a prediction
// for each: a cache keeps one prediction a branch, so a served step would hand
// the pipeline a single tensor where it unpacks several. LTX-2 returns the
// video's and the audio's; Cosmos 3 Omni the vision's, the sound's and the
// action's (its latent is not even its first argument, the prompt's tokens are);
// UniDiffuser the image's, its CLIP embedding's and the text's.
const Listed kSeveralOutputBackbones[] = {
    {"LTX2VideoTransformer3DModel", "the video and the audio latents"},
    {"Cosmos3OmniTransformer", "the vision, sound and action latents"},
    {"UniDiffuserModel", "the image, its CLIP embedding and the text latents"},
};

void refuse_several_outputs(handle pipe, handle backbone) {
    const char* latents = listed_as(backbone, kSeveralOutputBackbones);
    if (!latents) return;
    raise(PyExc_ValueError,
          cat("The cachers cannot run with ", get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), "__name__"),
              ": its backbone denoises ", latents, " together and returns a prediction for each, "
              "and a cache serves one prediction a call."));
}

// Pipelines whose loop reads what a backbone call stored besides its output,
// and what it reads: a served call stores nothing.
const Listed kStateReadingPipelines[] = {
    {"StableDiffusionPix2PixZeroPipeline",
     "its second loop reads the cross-attention maps its first loop's UNet calls stored for each timestep"},
    {"LEditsPPPipelineStableDiffusion", "each step reads the attention maps its UNet call stored, for its edit masks"},
    {"LEditsPPPipelineStableDiffusionXL",
     "each step reads the attention maps its UNet call stored, for its edit masks"},
};

void refuse_state_readers(handle pipe) {
    const char* reads = listed_as(pipe, kStateReadingPipelines);
    if (!reads) return;
    raise(PyExc_ValueError,
          cat("The cachers cannot run with ", get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), "__name__"), ": ",
              reads, ", and a call served from the cache stores none."));
}

// SAG's loop blurs the latent where the attention map of each iteration's
// first (guided) call says, for its second, degraded call: the guided call
// runs on every step, and the degraded one follows the schedule.
const char* const kFirstCallReadPipelines[] = {"StableDiffusionSAGPipeline"};

object init(Call& c) {
    handle self = c.self();
    refuse_several_outputs(c["pipe"], c["backbone"]);
    refuse_state_readers(c["pipe"]);
    c.super_attr(KIT_ID("__init__"))(c["schedule"], c["cache"], c["backbone"], "forward");
    if (cache_calls::named_class(c["pipe"], kFirstCallReadPipelines))
        set_attr(self, KIT_ID("_first_call_computed"), nb::bool_(true));
    set_attr(self, KIT_ID("pipe"), c["pipe"]);
    // Where the pipeline holds the backbone: a backbone put there since is followed.
    set_attr(self, KIT_ID("_backbone_name"), helpers::component_name(c["pipe"], c["backbone"]));
    // The loop marks of the last backbone call (loop_mark).
    set_attr(self, KIT_ID("_loop_marks"), nb::none());
    // The pipeline whose loop the open window runs, where it is one the
    // pipeline's call runs (helpers::mark_loop_pipe); None for the pipeline.
    set_attr(self, KIT_ID("_loop_pipe"), nb::none());
    set_attr(self, KIT_ID("_loop_timesteps"), nb::none());
    // What the open window's bar declares of its loop (`_note_loop_bar`), and
    // the run planned from it at the window's first call (loop_run).
    set_attr(self, KIT_ID("_loop_bar"), nb::none());
    set_attr(self, KIT_ID("_loop_run"), nb::none());
    // The form of each branch's computed output, by its slot (`cache_slot`):
    // (output type or None for a bare tensor, whether a list of tensors).
    set_attr(self, KIT_ID("_noise_pred_forms"), nb::dict());
    // The denoiser output the current call computed, with its prediction (unpack_noise_pred).
    set_attr(self, KIT_ID("_computed_output"), nb::none());
    // The pipeline's progress bar and call while enabled (helpers::take_over_bar, take_over_call).
    for (const char* name : {"_pipe_progress_bar", "_held_progress_bar", "_progress_bar_wrapper", "pipe_call",
                             "_held_pipe_call", "_pipe_call_wrapper"})
        set_attr(self, name, nb::none());
    return nb::none();
}

// The pipeline whose loop runs now: each run is planned from it, as that
// pipeline klasted on its own would plan it.
object loop_pipe(handle self) {
    object sub = get_attr(self, KIT_ID("_loop_pipe"), nb::none());
    return is_none(sub) ? get_attr(self, KIT_ID("pipe")) : sub;
}

// ---------------------------------------------------------------- run start
//
// Counting backbone calls cannot tell a run that ended early (an exception, or
// the pipeline's interrupt flag) from one still going, nor one loop of a call
// from the next. So a run starts afresh where a window of the pipeline's own
// work opens: at each opening of its progress bar, which the helper takes
// over while enabled, and at the entry of a call whose whole call is its
// window.

// A backbone put on the pipeline since is followed, and a run that did not
// finish is dropped; a finished one is left to the backbone call's own
// new-run test, which knows the new run's length.
object start_run(Call& c) {
    handle self = c.self();
    // A run its window's end did not end (left by an exception) ends here.
    call_method(KIT_ID("_end_run"), {self});
    call_method(KIT_ID("_follow_components"), {self});
    object schedule = get_attr(self, KIT_ID("schedule"));
    bool started = !is_none(get_attr(self, KIT_ID("previous_latent")));
    if (started && compare(get_attr(self, KIT_ID("step")), get_attr(schedule, KIT_ID("num_steps")), Py_LT))
        call_method(KIT_ID("_reset"), {self, get_attr(schedule, KIT_ID("num_steps"))});
    // The run's first call compares its marks with the last run's: a move of
    // the scheduler's index there says nothing of how this loop steps it.
    object marks = get_attr(self, KIT_ID("_loop_marks"), nb::none());
    if (PyTuple_Check(marks.ptr()) && PyTuple_GET_SIZE(marks.ptr()) == 4)
        set_attr(self, KIT_ID("_loop_marks"),
                 nb::make_tuple(handle(PyTuple_GET_ITEM(marks.ptr(), 0)), handle(PyTuple_GET_ITEM(marks.ptr(), 1)),
                                handle(PyTuple_GET_ITEM(marks.ptr(), 2)), nb::none()));
    // A window over a whole call declares nothing of its loop; a bar says so after this.
    set_attr(self, KIT_ID("_loop_bar"), nb::none());
    set_attr(self, KIT_ID("_loop_run"), nb::none());
    return nb::none();
}

// The bar's arguments, as `progress_bar(iterable=None, total=None)` takes
// them: (the iterable's length where it has one, `total`), each None where
// not given or not a count.
object note_loop_bar(Call& c) {
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    auto argument = [&](Py_ssize_t at, handle name) -> handle {
        if (PyTuple_GET_SIZE(args.ptr()) > at) return PyTuple_GET_ITEM(args.ptr(), at);
        handle given = kwarg(kwargs, name);
        return given.is_valid() ? given : handle(Py_None);
    };
    handle iterable = argument(0, KIT_ID("iterable"));
    handle total = argument(1, KIT_ID("total"));
    object sized = nb::none();
    if (!is_none(iterable)) {
        Py_ssize_t n = PyObject_Length(iterable.ptr());
        if (n < 0) PyErr_Clear();
        else sized = nb::int_(n);
    }
    object declared = PyLong_Check(total.ptr()) && !PyBool_Check(total.ptr()) ? nb::borrow(total) : object(nb::none());
    set_attr(c.self(), KIT_ID("_loop_bar"), nb::make_tuple(sized, declared));
    return nb::none();
}

object enable(Call& c) {
    handle self = c.self();
    if (!truthy(get_attr(self, KIT_ID("enabled")))) {
        object pipe = get_attr(self, KIT_ID("pipe"));
        helpers::take_over_bar(self, pipe);
        helpers::take_over_call(self, pipe, c.g(KIT_ID("_pipe_call_wrapper")));
    }
    c.super_attr(KIT_ID("enable"))();
    return nb::none();
}

object disable(Call& c) {
    handle self = c.self();
    // Also when disabled already: its wrappers left beneath later ones come
    // off once those have.
    object pipe = get_attr(self, KIT_ID("pipe"));
    helpers::give_back_call(self, pipe);
    helpers::give_back_bar(self, pipe);
    c.super_attr(KIT_ID("disable"))();
    return nb::none();
}

// The bar spans the denoising loop: the pipeline stays claimed until it ends.
object wrapped_progress_bar(Call& c) {
    handle self = c.self();
    return helpers::open_bar(c, get_attr(self, KIT_ID("pipe")), [&] {
        call_method(KIT_ID("_start_run"), {self});
        call_obj(get_attr(self, KIT_ID("_note_loop_bar")), c.varargs(), c.varkw());
    });
}

// A second call from another thread is refused before the pipeline prepares
// it; the helper itself acts from the denoising loop on.
object wrapped_pipe_call(Call& c) {
    return helpers::pass_pipe_call(c, get_attr(c.self(), KIT_ID("pipe")), "skip_hook");
}

// ---------------------------------------------------------------- the run's place
//
// An image-to-image call below full strength (or SDXL's refiner with
// `denoising_start`) runs only the last steps of its scheduler's timesteps.
// Most pipelines keep the run's length (`_num_timesteps`, set before the
// loop), and a begin index the pipeline set says where it starts. A
// scheduler whose begin index was never set (Wan's video-to-video and LTX's
// conditioning pipeline cut flow-matching schedules without one) has the run
// start where its first timestep sits; one that keeps none (DDIM, PNDM) has a
// shorter run start late unless its first timestep is the schedule's first
// (a run cut at the end, `denoising_end`). Where the
// pipeline keeps no length (Kandinsky 2.1's image-to-image, DiffEdit, DeepFloyd
// IF's), the loop says it, to its bar: a bar given what the loop iterates
// (`progress_bar(timesteps)`) has its length; one given a count
// (`progress_bar(total=num_inference_steps)`) has the loop's updates, fewer
// than its iterations under a second-order scheduler (Heun evaluates each
// timestep twice), and there the run starts where its first timestep sits and
// goes to the schedule's end, as long as what the bar counts can be its updates
// (where nothing gives a timestep, aMUSEd's, the count is the schedule's last
// steps). Only a run that starts late is planned so; any other as before.

// The run's first timestep, as a number, from a call's (a tensor's first
// element: a loop may hand it over expanded to the batch); None where none.
object first_value(Call& c, handle timestep) {
    if (instance_of(timestep, c.g("Tensor"))) {
        if (to_ll(get_attr(timestep, KIT_ID("numel"))()) < 1) return nb::none();
        return get_attr(get_item(get_attr(timestep, KIT_ID("reshape"))(-1), nb::int_(0)), KIT_ID("item"))();
    }
    return !is_none(timestep) && PyNumber_Check(timestep.ptr()) ? nb::borrow(timestep) : object(nb::none());
}

// Whether the call's timestep is the schedule's first.
bool starts_schedule(Call& c, handle timestep, handle timesteps) {
    if (!instance_of(timestep, c.g("Tensor")) && (is_none(timestep) || !PyNumber_Check(timestep.ptr()))) return false;
    object head = get_item(timesteps, nb::int_(0));
    object same = steal(PyObject_RichCompare(timestep.ptr(), head.ptr(), Py_EQ));
    if (instance_of(same, c.g("Tensor"))) same = get_attr(same, KIT_ID("all"))();
    return truthy(same);
}

// The scheduler's begin index: -1 where it keeps none (DDIM) or none is set.
long long begin_index(handle scheduler) {
    if (!has_attr(scheduler, KIT_ID("begin_index"))) return -1;
    object begin = get_attr(scheduler, KIT_ID("begin_index"));
    if (!PyLong_Check(begin.ptr()) || PyBool_Check(begin.ptr())) return -1;
    return to_ll(begin);
}

// Where the call's timestep sits in the scheduler's `total` timesteps: its
// place where it is a view of them (the loop's `t` handed as it is), else
// where its value is, taken as the schedulers take it for a run that starts
// mid-schedule (the second of two: Heun's repeated timestep); -1 where it is
// not among them.
long long schedule_position(Call& c, handle timestep, handle timesteps, Py_ssize_t total) {
    object tensor = c.g("Tensor");
    if (instance_of(timestep, tensor) && instance_of(timesteps, tensor)) {
        object base = get_attr(timestep, KIT_ID("_base"), nb::none());
        object root = get_attr(timesteps, KIT_ID("_base"), nb::none());
        if (is_none(root)) root = nb::borrow(timesteps);
        if (!is_none(base) && base.is(root) && to_ll(get_attr(timesteps, KIT_ID("dim"))()) == 1) {
            long long stride = to_ll(get_attr(timesteps, KIT_ID("stride"))(0));
            long long offset = to_ll(get_attr(timestep, KIT_ID("storage_offset"))()) -
                               to_ll(get_attr(timesteps, KIT_ID("storage_offset"))());
            if (stride > 0 && offset >= 0 && offset % stride == 0 && offset / stride < total) return offset / stride;
        }
    }
    object value = first_value(c, timestep);
    if (is_none(value)) return -1;
    object same = steal(PyObject_RichCompare(timesteps.ptr(), value.ptr(), Py_EQ));
    if (!instance_of(same, tensor)) return -1;
    object found = get_attr(get_attr(get_attr(same, KIT_ID("nonzero"))(), KIT_ID("flatten"))(), KIT_ID("tolist"))();
    Py_ssize_t n = PyList_GET_SIZE(found.ptr());
    return n == 0 ? -1 : to_ll(PyList_GET_ITEM(found.ptr(), n > 1 ? 1 : 0));
}

// The timestep that places the run: the loop's own `t` where the pipeline
// keeps it (`_current_timestep`, a view of the scheduler's timesteps), which a
// backbone call may get changed (LTX's conditioning gives each token its own);
// else the call's.
object placing_timestep(Call& c, handle pipe) {
    object current = get_attr(pipe, KIT_ID("_current_timestep"), nb::none());
    if (!is_none(current)) return current;
    return call_obj(get_attr(c.self(), KIT_ID("_extract_timestep")), c.varargs(), c.varkw());
}

// The run of the loop the open window's bar declares, for a pipeline that
// keeps no length: (steps, start), or None where the bar declared nothing or
// the run does not start late.
object plan_loop_run(Call& c, handle pipe) {
    object bar = get_attr(c.self(), KIT_ID("_loop_bar"), nb::none());
    if (!PyTuple_Check(bar.ptr()) || PyTuple_GET_SIZE(bar.ptr()) != 2) return nb::none();
    object scheduler = get_attr(pipe, KIT_ID("scheduler"), nb::none());
    object timesteps = get_attr(scheduler, KIT_ID("timesteps"), nb::none());
    if (is_none(timesteps)) return nb::none();
    Py_ssize_t total = PyObject_Length(timesteps.ptr());
    if (total < 0) {
        PyErr_Clear();
        return nb::none();
    }
    auto count = [](handle v) { return PyLong_Check(v.ptr()) ? to_ll(v) : -1; };
    long long sized = count(PyTuple_GET_ITEM(bar.ptr(), 0)), declared = count(PyTuple_GET_ITEM(bar.ptr(), 1));
    // Longer than the schedule, it iterates something else than its steps.
    if (sized > total) sized = -1;
    if (sized <= 0 && declared <= 0) return nb::none();
    object timestep = placing_timestep(c, pipe);
    long long begin = begin_index(scheduler);
    if (sized > 0) {
        const long long late = total - sized;
        long long start = begin >= 0 ? (begin <= late ? begin : 0) : starts_schedule(c, timestep, timesteps) ? 0 : late;
        return start > 0 ? object(nb::make_tuple(nb::int_(sized), nb::int_(start))) : object(nb::none());
    }
    long long start = begin >= 0 ? begin : schedule_position(c, timestep, timesteps, total);
    object order = get_attr(scheduler, KIT_ID("order"), nb::none());
    long long per_update = PyLong_Check(order.ptr()) && to_ll(order) > 1 ? to_ll(order) : 1;
    // Nothing gives a timestep (aMUSEd's transformer takes tokens alone): a
    // count of one update an iteration is the schedule's last steps, where a
    // run below full strength goes.
    if (start < 0 && is_none(timestep) && per_update == 1 && declared < total) start = total - declared;
    const long long run = total - start;
    if (start <= 0 || run < declared || run > declared * per_update + 1) return nb::none();
    return nb::make_tuple(nb::int_(run), nb::int_(start));
}

// The open window's run as planned from its loop, planned at its first call
// (`_loop_run`: False where the loop's run is planned as before).
object loop_run(Call& c, handle pipe) {
    handle self = c.self();
    object run = get_attr(self, KIT_ID("_loop_run"), nb::none());
    if (is_none(run) && !is_none(get_attr(self, KIT_ID("_loop_bar"), nb::none()))) {
        run = plan_loop_run(c, pipe);
        if (is_none(run)) run = nb::bool_(false);
        set_attr(self, KIT_ID("_loop_run"), run);
    }
    return PyTuple_Check(run.ptr()) ? run : object(nb::none());
}

object get_num_steps(Call& c) {
    object pipe = loop_pipe(c.self());
    // diffusers sets `_num_timesteps` before its loop; it stays put when a
    // component resets the scheduler's timesteps mid-run for the same count.
    object count = get_attr(pipe, KIT_ID("_num_timesteps"), nb::none());
    if (PyLong_Check(count.ptr()) && !PyBool_Check(count.ptr())) return count;
    object run = loop_run(c, pipe);
    if (!is_none(run)) return nb::borrow(PyTuple_GET_ITEM(run.ptr(), 0));
    object timesteps = get_attr(get_attr(pipe, KIT_ID("scheduler")), KIT_ID("timesteps"));
    Py_ssize_t n = PyObject_Length(timesteps.ptr());
    if (n < 0) rethrow();
    return nb::int_(n);
}

object get_start_step(Call& c) {
    object run = as_int(c["num_steps"], "num_steps");
    object planned = get_attr(c.self(), KIT_ID("_loop_run"), nb::none());
    if (PyTuple_Check(planned.ptr()) && compare(PyTuple_GET_ITEM(planned.ptr(), 0), run, Py_EQ))
        return nb::borrow(PyTuple_GET_ITEM(planned.ptr(), 1));
    object scheduler = get_attr(loop_pipe(c.self()), KIT_ID("scheduler"), nb::none());
    object timesteps = get_attr(scheduler, KIT_ID("timesteps"), nb::none());
    if (is_none(timesteps)) return nb::int_(0);
    Py_ssize_t total = PyObject_Length(timesteps.ptr());
    if (total < 0) {
        PyErr_Clear();
        return nb::int_(0);
    }
    long long r = to_ll(run);
    if (r <= 0 || total <= r) return nb::int_(0);
    const long long late = (long long)total - r;
    long long b = begin_index(scheduler);
    if (b >= 0) return nb::int_(b > 0 && b <= late ? b : 0);
    // A begin index the pipeline never set (Wan's video-to-video and LTX's
    // conditioning pipeline cut their flow-matching schedules without one):
    // the run starts where its first timestep sits, and at the start where
    // nothing says (`denoising_end`).
    if (has_attr(scheduler, KIT_ID("begin_index"))) {
        long long at = schedule_position(c, placing_timestep(c, loop_pipe(c.self())), timesteps, total);
        return nb::int_(at > 0 && at <= late ? at : 0);
    }
    object timestep = call_obj(get_attr(c.self(), KIT_ID("_extract_timestep")), c.varargs(), c.varkw());
    return nb::int_(starts_schedule(c, timestep, timesteps) ? 0 : late);
}

// Whether `timestep` is an element of the scheduler's timesteps: a view of
// them, or of a copy of them (MultiDiffusion puts a copy of the scheduler's
// state back before each view), checked by value once per run.
bool loop_timestep(Call& c, handle timestep, handle scheduler) {
    handle self = c.self();
    object base = get_attr(timestep, KIT_ID("_base"), nb::none());
    if (is_none(base)) return false;
    if (base.ptr() == get_attr(self, KIT_ID("_loop_timesteps"), nb::none()).ptr()) return true;
    object timesteps = get_attr(scheduler, KIT_ID("timesteps"), nb::none());
    if (base.ptr() != timesteps.ptr()) {
        object tensor = c.g("Tensor");
        if (!instance_of(base, tensor) || !instance_of(timesteps, tensor) ||
            !truthy(get_attr(c.g("torch"), KIT_ID("equal"))(base, timesteps)))
            return false;
    }
    set_attr(self, KIT_ID("_loop_timesteps"), base);
    return true;
}

// The marks of the pipeline's denoising loop, read at every backbone call; no
// one of them serves every pipeline. The loop's own `t` marks an iteration
// best: kept as `_current_timestep` (a new object every iteration), or handed
// to each call of the iteration as it is (Stable Diffusion's UNet calls), the
// same object is the same iteration and another `_current_timestep` the next.
// Else a move of the scheduler's `_step_index` since the call before starts
// the next iteration: every `step` moves it, Heun's at both evaluations of a
// timestep, and MultiDiffusion puts each view's back before the view's call.
// An index that has not moved is the same iteration, however the loop
// converts its `t`, where the loop steps that scheduler: once the index moved
// within the run, whatever timestep the call gives (a look-ahead at the next
// one before `scheduler.step`: `_loop_holds_iteration`), and in the run's
// first iteration (where a flow-matching scheduler keeps none yet) for calls
// that give a timestep, whose change still starts a step unless the call's
// latent is its kind's of the iteration. Otherwise nothing tells (a scheduler
// that keeps no index, a loop that never steps its scheduler, no scheduler at
// all).
//
// `_loop_marks` holds the last call's marks and whether the index moved since
// the run's first call: None right after a window opened (`_start_run`), so
// that a move from the last run's index counts for nothing.
object loop_mark(Call& c) {
    handle self = c.self();
    handle timestep = c["timestep"];
    object pipe = loop_pipe(self);
    object current = get_attr(pipe, KIT_ID("_current_timestep"), nb::none());
    object scheduler = get_attr(pipe, KIT_ID("scheduler"), nb::none());
    object index = cache_calls::scheduler_step_index(scheduler);
    object before = get_attr(self, KIT_ID("_loop_marks"), nb::none());
    bool known = PyTuple_Check(before.ptr()) && PyTuple_GET_SIZE(before.ptr()) == 4;
    PyObject* then_index = known ? PyTuple_GET_ITEM(before.ptr(), 1) : Py_None;
    PyObject* then_stepping = known ? PyTuple_GET_ITEM(before.ptr(), 3) : Py_None;
    bool moved = known && then_index != index.ptr() && compare(handle(then_index), index, Py_NE);
    bool stepping = then_stepping == Py_True || (moved && then_stepping != Py_None);
    set_attr(self, KIT_ID("_loop_marks"), nb::make_tuple(current, index, timestep, nb::bool_(stepping)));
    set_attr(self, KIT_ID("_loop_holds_iteration"), nb::bool_(stepping && !moved && PyLong_Check(index.ptr())));
    if (!known) return nb::none();
    PyObject* then_current = PyTuple_GET_ITEM(before.ptr(), 0);
    PyObject* then_timestep = PyTuple_GET_ITEM(before.ptr(), 2);
    if (!is_none(current) && then_current != Py_None) return nb::bool_(then_current != current.ptr());
    // Before the one's the index moves: the first iteration's `scale_model_input` sets it between calls.
    if (!is_none(timestep) && then_timestep == timestep.ptr() && !is_none(scheduler) && loop_timestep(c, timestep, scheduler))
        return nb::bool_(false);
    if (moved) return nb::bool_(true);
    if (is_none(scheduler) || !has_attr(scheduler, KIT_ID("_step_index"))) return nb::none();
    if (stepping || (!is_none(timestep) && truthy(get_attr(self, KIT_ID("is_first_step"))))) return nb::bool_(false);
    return nb::none();
}

// A prediction given as one tensor per image (Z-Image's list) is cached as
// their stack and handed back as a list again.
object stacked(Call& c, handle value, bool& listed) {
    listed = PyList_Check(value.ptr());
    if (!listed) return nb::borrow(value);
    object tensor = c.g("Tensor");
    Py_ssize_t n = PyList_GET_SIZE(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!instance_of(PyList_GET_ITEM(value.ptr(), i), tensor)) raise(PyExc_ValueError, "Noise prediction is not a tensor.");
    if (n == 0) raise(PyExc_ValueError, "Noise prediction is not a tensor.");
    return get_attr(c.g("torch"), KIT_ID("stack"))(value);
}

object unpack_noise_pred(Call& c) {
    handle self = c.self();
    handle out = c["noise_pred"];
    object tensor = c.g("Tensor");
    bool listed = false;
    object value;
    object form = nb::none();
    if (PyTuple_Check(out.ptr())) {
        form = nb::borrow((PyObject*)&PyTuple_Type);
        value = stacked(c, steal(PySequence_GetItem(out.ptr(), 0)), listed);
    } else if (PyList_Check(out.ptr()) || instance_of(out, tensor)) {
        value = stacked(c, out, listed);
    } else {
        form = nb::borrow((PyObject*)Py_TYPE(out.ptr()));
        value = stacked(c, get_attr(out, KIT_ID("sample"), nb::none()), listed);
    }
    if (!instance_of(value, tensor)) raise(PyExc_ValueError, "Noise prediction is not a tensor.");
    object forms = get_attr(self, KIT_ID("_noise_pred_forms"));
    object kept = nb::make_tuple(form, nb::bool_(listed));
    if (PyObject_SetItem(forms.ptr(), get_attr(self, KIT_ID("cache_slot")).ptr(), kept.ptr()) < 0) rethrow();
    set_attr(self, KIT_ID("_computed_output"), nb::make_tuple(out, value));
    return value;
}

// A computed call gets the denoiser's output itself, whatever it holds besides
// the prediction (Flux 2 Klein KV's step-0 call returns its reference K/V
// cache beside it, which the loop unpacks). A served call is given the form its
// own branch computed (`return_dict=False` beside `return_dict=True` in one
// step: a tuple to one, an output object to the other); a branch that computed
// nothing yet gets a bare tensor.
object pack_noise_pred(Call& c) {
    handle self = c.self();
    object noise_pred = nb::borrow(c["noise_pred"]);
    object computed = cache_calls::computed_output(self, noise_pred);
    if (computed.is_valid()) return computed;
    object forms = get_attr(self, KIT_ID("_noise_pred_forms"));
    PyObject* found = PyDict_GetItemWithError(forms.ptr(), get_attr(self, KIT_ID("cache_slot")).ptr());
    if (!found) {
        if (PyErr_Occurred()) rethrow();
        return noise_pred;
    }
    object kept = nb::borrow(found);
    if (truthy(PyTuple_GET_ITEM(kept.ptr(), 1)))
        noise_pred = steal(PySequence_List(get_attr(noise_pred, KIT_ID("unbind"))(0).ptr()));
    object form = nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 0));
    if (is_none(form)) return noise_pred;
    if (form.ptr() == (PyObject*)&PyTuple_Type) return nb::make_tuple(noise_pred);
    nb::dict kw;
    kw[KIT_ID("sample")] = noise_pred;
    return call_obj(form, nb::tuple(), kw);
}

}  // namespace

NB_MODULE(diffusers_helper, m) {
    Module mod(m);
    helpers::def_pipe_call_wrapper(mod);
    mod.import("torch")
        .from("torch", {"Tensor"})
        .from("velta_zil.algorithms.global_utils.caching.helper.skip_hook", {"CacheHelper"});

    ClassDef cls(mod, "DiffusersHelper", {mod.get("CacheHelper")},
                 "Cache helper for diffusers pipelines: takes over the denoiser's `forward`.");
    cls.def("__init__", "self, schedule, cache, pipe, backbone", init)
        .def("enable", "self", enable,
             "Take over the denoiser's `forward`, the pipeline's `progress_bar`, which marks each run's start, and "
             "its `__call__`.")
        .def("disable", "self", disable,
             "Put the pipeline's `__call__` and `progress_bar` and the denoiser's `forward` back and reset.")
        .def("_start_run", "self", start_run,
             "Start a new run: end the last one, follow a backbone replaced on the pipeline, and drop a run that "
             "did not finish.")
        .def("_note_loop_bar", "self, /, *args, **kwargs", note_loop_bar,
             "Keep what a loop's bar is given (`iterable`, `total`): where the pipeline keeps no step count, the "
             "loop's run is planned from it.")
        .def("_wrapped_progress_bar", "self, /, *args, **kwargs", wrapped_progress_bar,
             "The pipeline's `progress_bar` while enabled: each loop's bar starts a new run.")
        .def("_wrapped_pipe_call", "self, /, *args, **kwargs", wrapped_pipe_call,
             "The pipeline's `__call__` while enabled: claims the pipeline for the call, so that a call from "
             "another thread is refused before anything of the running one changes, and passes it on.")
        .def("_get_num_steps", "self, /, *args, **kwargs", get_num_steps,
             "The step count of the current run: the `_num_timesteps` of the pipeline that runs the loop (the "
             "pipeline, or one its call runs); else, for a loop that starts late in its schedule, what its bar "
             "declares; else its scheduler's number of timesteps.")
        .def("_get_start_step", "self, num_steps, /, *args, **kwargs", get_start_step,
             "Where a run of `num_steps` steps starts in the timesteps of the scheduler of the pipeline that runs "
             "the loop: its begin index, else the steps before the run's when it is shorter and does not start at "
             "the first timestep; for a loop planned from its bar, where its first timestep sits.")
        .def("_loop_mark", "self, timestep", loop_mark,
             "Whether the loop of the pipeline that runs it marks this call as the next iteration's (True: "
             "another `_current_timestep`, else a move of its scheduler's `_step_index` since the call before) or "
             "as the same one's (False: the same `_current_timestep`, the loop's `t` the call before got, or an "
             "index that has not moved where the loop steps its scheduler); None where nothing tells.")
        .def("_unpack_noise_pred", "self, noise_pred", unpack_noise_pred,
             "The noise prediction of a denoiser output (tensor, tuple or output object, its tensor or a list of "
             "one per image); remembers the form for the call's branch, and the output for the call.")
        .def("_pack_noise_pred", "self, noise_pred", pack_noise_pred,
             "The denoiser output the call computed, where this is its prediction; else the prediction in the form "
             "of the denoiser output its branch computed.");
    cls.build();
}
