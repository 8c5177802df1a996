// Windows of a pipeline's own work, where the helpers act, and the runs they start.
#include "claims.hpp"

#include "kit_internal.hpp"
#include "pipeline_call_scope.hpp"
#include "replaced_components.hpp"
#include "sub_bars.hpp"

#include <vector>

namespace kit {

// ---------------------------------------------------------------- the pipeline's own work
// A call's claim, taken at its entry, refuses other threads' calls; the
// helpers act only within a window that the pipeline's own work opens: each
// denoising loop, from the moment the pipeline's call opens its progress bar
// until the bar ends, or the whole call of a pipeline whose loop opens none
// (see "the pipeline's call", pipeline_call.cpp, for which function that is). A loop's
// window lies at the frame of the pipeline's call, found from the bar's opener
// whatever bar of the user's lies between; it never moves to a frame of the
// user's. Whatever the code around that work runs (a subclass's `__call__`
// before or after the pipeline's, a wrapper of the call, a runner of the
// caller's, a loop of the user's own) is outside every window, and so the
// caller's. Frames are looked at from the current one back to a window's
// frame, never further: older ones belong to the caller.
//
// A pipeline runs the caller's callbacks and progress bar from within its own
// work; what they call (the pipeline's backbone, a pipeline sharing it) is the
// caller's too. A callback is read from the calling frame, never from the
// callback: a frame whose current instruction is one of its calls of a local
// named `callback_on_step_end` or `callback` is running the caller's code,
// whatever the callable is and whatever its wrappers do first. A bar is known
// by its code: the functions of what opened it and of the bar's class.

static bool is_callback_name(PyObject* name) {
    return PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "callback_on_step_end") == 0 ||
                                     PyUnicode_CompareWithASCIIString(name, "callback") == 0);
}

// Whether `co` keeps a local or a cell under a callback's name.
static bool names_a_callback(PyCodeObject* co) {
    PyObject* names = co->co_localsplusnames;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(names); i < n; ++i)
        if (is_callback_name(PyTuple_GET_ITEM(names, i))) return true;
    return false;
}

static bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Instructions that take the value on top of the stack and push what they
// make of it (an attribute, an iterator): a callable used up there is not called.
static bool uses_top(const std::string& op) {
    for (const char* prefix : {"LOAD_ATTR", "LOAD_METHOD", "LOAD_SUPER_ATTR", "GET_", "UNARY_", "TO_BOOL", "FORMAT_",
                               "CONVERT_VALUE", "CALL_INTRINSIC_1", "BINARY_SUBSCR"})
        if (starts_with(op, prefix)) return true;
    return false;
}

// A call needs no more instructions than this after its callable is loaded.
constexpr size_t kCallScanLimit = 256;

// The byte offsets at which `code` calls a local (or cell) named as a
// callback, as a flat tuple of [start, end) pairs. From each load of such a
// name the stack depth is followed through the instructions that come after
// it; the one that takes the loaded value off counts only when it is a call
// with that value as the callable: passed on as an argument, tested with
// isinstance or asked for an attribute, it is not called there.
static object find_callback_calls(handle code) {
    object dis = steal(PyImport_ImportModule("dis"));
    object stack_effect = get_attr(dis, "stack_effect");
    object listed = steal(PySequence_List(get_attr(dis, "get_instructions")(code).ptr()));
    struct Instruction {
        std::string op;
        object opcode, arg, argval;
        long offset;
    };
    std::vector<Instruction> code_at;
    for (handle each : listed)
        code_at.push_back({str_of(get_attr(each, "opname")), get_attr(each, "opcode"),
                           get_attr(each, "arg"), get_attr(each, "argval"),
                           PyLong_AsLong(get_attr(each, "offset").ptr())});
    size_t n = code_at.size();
    auto index_of = [&](long offset) {
        for (size_t i = 0; i < n; ++i)
            if (code_at[i].offset == offset) return i;
        return n;
    };
    long code_end = (long)PyBytes_GET_SIZE(get_attr(code, "co_code").ptr());
    nb::list sites;
    for (size_t i = 0; i < n; ++i) {
        const Instruction& load = code_at[i];
        if (!starts_with(load.op, "LOAD_FAST") && load.op != "LOAD_DEREF") continue;
        long depth;
        PyObject* names = load.argval.ptr();
        if (PyTuple_Check(names) && PyTuple_GET_SIZE(names) == 2) {
            // A pair loaded at once (LOAD_FAST_LOAD_FAST): the second lies on the first.
            if (is_callback_name(PyTuple_GET_ITEM(names, 0))) depth = 1;
            else if (is_callback_name(PyTuple_GET_ITEM(names, 1))) depth = 0;
            else continue;
        } else if (is_callback_name(names)) {
            depth = 0;
        } else {
            continue;
        }
        size_t k = i + 1;
#if PY_VERSION_HEX >= 0x030D0000
        // The call's NULL comes after the callable.
        if (k < n && code_at[k].op == "PUSH_NULL") ++k;
#endif
        for (size_t scanned = 0; k < n && scanned < kCallScanLimit; ++scanned) {
            const Instruction& at = code_at[k];
            if (depth == 0 && uses_top(at.op)) break;
            if (at.op == "JUMP_FORWARD") {
                // The branch that jumps on: the arguments as one path computes them.
                k = index_of(PyLong_AsLong(at.argval.ptr()));
                continue;
            }
            if (starts_with(at.op, "JUMP_BACKWARD")) break;
            object effect = stack_effect(at.opcode, at.arg, nb::arg("jump") = false);
            depth += PyLong_AsLong(effect.ptr());
            if (depth >= 0) {
                ++k;
                continue;
            }
            if (at.op == "CALL" || at.op == "CALL_FUNCTION_EX" || at.op == "CALL_KW") {
                // 3.11 runs some callables in the PRECALL before the CALL already.
                long start = k > 0 && code_at[k - 1].op == "PRECALL" ? code_at[k - 1].offset : at.offset;
                sites.append(start);
                // While the callee runs, the frame's instruction is the call or one
                // of the inline cache entries that follow it.
                sites.append(k + 1 < n ? code_at[k + 1].offset : code_end);
            }
            break;
        }
    }
    return steal(PyList_AsTuple(sites.ptr()));
}

static const char* kSitesKey = "velta_zil.zilkit.callback_call_sites.v1";

// `co`'s calls of its callbacks, found once per code object: a table keyed by
// its address holds the code (so the address stays its own) and the calls,
// none for a code that keeps no local named as a callback.
static object callback_calls(PyCodeObject* co) {
    static PyObject* cached = nullptr;
    PyObject* table = per_interpreter(cached, kSitesKey, [] { return steal(PyDict_New()); }).ptr();
    object key = steal(PyLong_FromVoidPtr(co));
    PyObject* found = PyDict_GetItemWithError(table, key.ptr());
    if (found) return nb::borrow(PyTuple_GET_ITEM(found, 1));
    if (PyErr_Occurred()) rethrow();
    object sites = names_a_callback(co) ? find_callback_calls(handle((PyObject*)co)) : object(nb::tuple());
    object entry = nb::make_tuple(handle((PyObject*)co), sites);
    if (PyDict_SetItem(table, key.ptr(), entry.ptr()) != 0) rethrow();
    return sites;
}

// Whether `frame` is calling one of its callbacks right now: a local of that
// name, called from the instruction the frame stands at. Whatever function
// runs there (the pipeline's `__call__` under any name, a method of it that
// runs the loop, a compiled version of either) the callee is the caller's.
static bool calling_its_callback(PyFrameObject* frame) {
    object code = steal((PyObject*)PyFrame_GetCode(frame));
    object sites = callback_calls((PyCodeObject*)code.ptr());
    Py_ssize_t n = PyTuple_GET_SIZE(sites.ptr());
    if (n == 0) return false;
    long lasti = PyFrame_GetLasti(frame);
    for (Py_ssize_t i = 0; i + 1 < n; i += 2)
        if (PyLong_AsLong(PyTuple_GET_ITEM(sites.ptr(), i)) <= lasti &&
            lasti < PyLong_AsLong(PyTuple_GET_ITEM(sites.ptr(), i + 1)))
            return true;
    return false;
}


// The running call's bar, `bar`, and what it runs are the caller's code, as a
// callback is: whatever they call (the backbone, a pipeline sharing it) is no
// part of the call's work. Their code is listed on the call's entry.
void count_as_bar_code(handle entry, handle bar, bool as_type) {
    nb::dict codes = nb::borrow<nb::dict>(PyList_GET_ITEM(entry.ptr(), kBarCodes));
    if (as_type) add_type_codes(handle((PyObject*)Py_TYPE(bar.ptr())), codes);
    else add_callable_codes(bar, codes);
}

static bool is_bar_code(handle entry, PyCodeObject* co) {
    PyObject* codes = PyList_GET_ITEM(entry.ptr(), kBarCodes);
    if (PyDict_GET_SIZE(codes) == 0) return false;
    object key = steal(PyLong_FromVoidPtr(co));
    int found = PyDict_Contains(codes, key.ptr());
    if (found < 0) rethrow();
    return found == 1;
}
// ---------------------------------------------------------------- windows

object window_code(PyFrameObject* frame) { return steal((PyObject*)PyFrame_GetCode(frame)); }

// The open window of `windows` whose frame `frame` is, or an invalid handle.
static object window_at(handle windows, PyFrameObject* frame) {
    object address = steal(PyLong_FromVoidPtr((void*)frame));
    object code;
    for (Py_ssize_t i = PyList_GET_SIZE(windows.ptr()) - 1; i >= 0; --i) {
        handle window = PyList_GET_ITEM(windows.ptr(), i);
        if (!compare(handle(PyList_GET_ITEM(window.ptr(), kFrame)), address, Py_EQ)) continue;
        if (!code.is_valid()) code = window_code(frame);
        if (PyList_GET_ITEM(window.ptr(), kCode) == code.ptr()) return nb::borrow(window);
    }
    return object();
}

long window_kind(handle window) { return PyLong_AsLong(PyList_GET_ITEM(window.ptr(), kKind)); }

// Whether a window of `windows` ends where a call's functions say so: over a
// call, or a loop's bar that a function which can hand the call on opened.
static bool any_told_by_call(handle windows) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(windows.ptr()); i < n; ++i) {
        long kind = window_kind(handle(PyList_GET_ITEM(windows.ptr(), i)));
        if (kind == kCallWindow || kind == kOwnLoopWindow) return true;
    }
    return false;
}

// Where the current frame of this thread stands in the call of `pipe` that
// `record` claims: within one of its windows (which `found` then holds), within
// one of them but under a call of its callbacks or of its bar's code, or
// outside every window. A record without an entry (set on the pipeline by
// hand, not by a claim) knows no window: every frame of the thread is looked at.
Place place_in(handle record, handle pipe, object* found) {
    object entry = entry_of(record);
    object windows, codes;
    if (entry.is_valid()) {
        windows = nb::borrow(PyList_GET_ITEM(entry.ptr(), kWindows));
        if (PyList_GET_SIZE(windows.ptr()) == 0) return Place::Outside;
        // Over a call, the newest of its functions seen tells its loop from the
        // code around it; in a loop's bar, a deeper call from it.
        if (any_told_by_call(windows)) codes = call_codes(pipe);
    }
    bool in_callback = false;
    long newest = -1;
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    while (frame.is_valid()) {
        PyFrameObject* f = (PyFrameObject*)frame.ptr();
        object window = windows.is_valid() ? window_at(windows, f) : object();
        if (window.is_valid()) {
            bool own_frame = PyList_GET_ITEM(window.ptr(), kOwnFrame) == Py_True;
            in_callback = in_callback || (own_frame && calling_its_callback(f));
            // Code of the call that hands it on (a subclass's around its super's)
            // or that none of its functions runs (a wrapper of the user's) is the caller's.
            if (!in_callback && window_kind(window) == kCallWindow && PyTuple_GET_SIZE(codes.ptr()) > 0 &&
                (newest < 0 || (newest & kHandsOn)))
                return Place::Outside;
            // A deeper call of the pipeline, made within a loop's bar of a
            // function that hands it on there, has windows of its own.
            if (!in_callback && window_kind(window) == kOwnLoopWindow && newest >= 0) return Place::Outside;
            if (found) *found = window;
            return in_callback ? Place::Callback : Place::Window;
        }
        if (!in_callback) {
            object code = window_code(f);
            in_callback = (entry.is_valid() && is_bar_code(entry, (PyCodeObject*)code.ptr())) || calling_its_callback(f);
            if (codes.is_valid() && newest < 0) newest = call_flags(codes, (PyCodeObject*)code.ptr());
        }
        PyFrameObject* back = PyFrame_GetBack(f);
        frame = back ? steal((PyObject*)back) : object();
    }
    if (!windows.is_valid()) return in_callback ? Place::Callback : Place::Window;
    // No window's frame lies beneath: the window's work has returned, and the
    // frames seen are the caller's.
    return Place::Outside;
}

// Opens a window of the call `record` claims at `frame`; an invalid handle
// for a record without an entry.
object open_window(handle record, PyFrameObject* frame, bool own_frame, long kind) {
    object entry = entry_of(record);
    if (!entry.is_valid()) return object();
    nb::list window;
    window.append(steal(PyLong_FromVoidPtr((void*)frame)));
    window.append(frame ? window_code(frame) : object(nb::none()));
    window.append(nb::bool_(own_frame));
    window.append(nb::list());
    window.append(nb::int_(kind));
    if (PyList_Append(PyList_GET_ITEM(entry.ptr(), kWindows), window.ptr()) != 0) rethrow();
    return std::move(window);
}

// Never raises, and keeps an exception in flight as it is.
void close_window(handle record, handle window) noexcept {
    if (!record.is_valid() || record.is_none() || !window.is_valid() || window.is_none()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        object entry = entry_of(record);
        if (entry.is_valid()) {
            PyObject* windows = PyList_GET_ITEM(entry.ptr(), kWindows);
            for (Py_ssize_t i = PyList_GET_SIZE(windows) - 1; i >= 0; --i)
                if (PyList_GET_ITEM(windows, i) == window.ptr()) {
                    if (PyList_SetSlice(windows, i, i + 1, nullptr) != 0) rethrow();
                    break;
                }
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("closing a pipeline's window");
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------- a call the helpers cannot reach
// `pipe(...)` calls the pipeline's class, past the helpers' call wrappers, and
// reaches its helpers through its progress bar alone: a bar of the user's set
// over theirs since klast that never opens the one it covers leaves its loop
// beyond their reach. Its backbone then computes as the plain one; the first
// such call of a pipeline says so.

// The bar of the user's that keeps `pipe(...)` from the helpers: on the
// pipeline, over an enabled helper's opener, or on a pipeline its call runs
// (its attribute's name then in `where`); an invalid handle for none.
static object users_bar_over_openers(handle pipe, object& where) {
    object dict = instance_dict(pipe);
    PyObject* bar = dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), KIT_ID("progress_bar").ptr()) : nullptr;
    if (!bar && PyErr_Occurred()) rethrow();
    if (bar && !is_bar_opener(handle(bar)) && helpers::newest_bar_opener(pipe).is_valid()) return nb::borrow(bar);
    for (const auto& [sub, opener] : helpers::sub_bar_tops(pipe)) {
        object sub_dict = instance_dict(sub);
        PyObject* on_sub =
            sub_dict.is_valid() ? PyDict_GetItemWithError(sub_dict.ptr(), KIT_ID("progress_bar").ptr()) : nullptr;
        if (!on_sub && PyErr_Occurred()) rethrow();
        if (on_sub && !helpers::is_sub_bar_opener(handle(on_sub))) {
            where = helpers::component_name(pipe, sub);
            return nb::borrow(on_sub);
        }
    }
    return object();
}

static void warn_if_unreached(handle pipe) {
    object where = nb::none();
    if (!users_bar_over_openers(pipe, where).is_valid() || said_before(pipe, "unreached")) return;
    // Only within a call of the pipeline: a direct backbone call, a loop of the
    // user's own, is no call the helpers should reach.
    // Nor from the code of a call that can hand it on (a warm-up before its
    // super's call, whose own bar would reach the helpers).
    long flags = 0;
    PyFrameObject* call = pipeline_call_frame(pipe, &flags);
    if (!call || (flags & kHandsOn)) return;
    std::string on = is_none(where) ? std::string("the pipeline") : cat("the pipeline's '", where, "'");
    say_once(pipe, "unreached",
             cat("This call of ", class_name(pipe), " runs under a progress bar set on ", on, " after klast that "
                 "never opens the bar it replaced, so the algorithms' helpers cannot reach its denoising loop and "
                 "it computes as the plain pipeline. Call the klasted model or pipe.__call__(...) instead of "
                 "pipe(...), or have your progress bar open the one it replaced."),
             caller_level(pipe, call));
}

// A `__call__` that can hand the call on (`super().__call__`) and runs a loop
// of its own in another branch reaches the helpers only through the
// pipeline's bar: backbone work its own code runs outside that bar and outside
// the call it hands on (a bar-less loop, a warm-up alike: which one it is
// shows only once the call has ended) computes as the plain pipeline. The
// first such work of a pipeline says so, at the line of that `__call__` that
// runs it. What its callbacks and its bar's code run is the caller's, and
// says nothing.

static void warn_if_own_work(handle pipe, handle entry) {
    if (said_before(pipe, "own_work")) return;
    long flags = 0;
    PyFrameObject* call = pipeline_call_frame(pipe, &flags);
    if (!call || !(flags & kHandsOn)) return;
    int level = 1;
    PyFrameObject* current = PyEval_GetFrame();
    for (object f = current ? nb::borrow((PyObject*)current) : object(); f.is_valid(); ++level) {
        PyFrameObject* at = (PyFrameObject*)f.ptr();
        object code = window_code(at);
        if (calling_its_callback(at) || (entry.is_valid() && is_bar_code(entry, (PyCodeObject*)code.ptr()))) return;
        if (at == call) break;
        PyFrameObject* back = PyFrame_GetBack(at);
        f = back ? steal((PyObject*)back) : object();
    }
    say_once(pipe, "own_work",
             cat("The __call__ of ", class_name(pipe), ", which can hand the call on (super().__call__), runs "
                 "backbone work of its own outside the pipeline's progress bar and outside the call it hands on: the "
                 "algorithms' helpers cannot reach it, and it computes as the plain pipeline. Run a loop of its own "
                 "within `with self.progress_bar(...)` to have it accelerated."),
             level + 1);
}

bool within_call_of(handle pipe) {
    if (!pipe.is_valid() || pipe.is_none()) return true;
    object dict = instance_dict(pipe);
    // Nothing can be claimed on it: the hook acts, as it always did.
    if (!dict.is_valid()) return true;
    PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
    if (!held) {
        if (PyErr_Occurred()) rethrow();
        warn_if_unreached(pipe);
        warn_if_own_work(pipe, object());
        return false;
    }
    object record = nb::borrow(held);
    // Another thread's call: this one is not it (a pipeline sharing the
    // component, a direct call, work a callback handed to a thread). A second
    // call of the pipeline itself is refused where it claims the pipeline.
    if (!owned_by(record, PyThread_get_thread_ident())) return false;
    Place place = place_in(record, pipe);
    if (place == Place::Outside) warn_if_own_work(pipe, entry_of(record));
    return place == Place::Window;
}

WholeCallWindow::WholeCallWindow(handle pipe, bool its_call) {
    record_ = held_here(pipe);
    if (record_.is_valid()) window_ = open_window(record_, PyEval_GetFrame(), false, its_call ? kCallWindow : kWholeWindow);
}

WholeCallWindow::~WholeCallWindow() {
    if (record_.is_valid()) close_window(record_, window_);
}

}  // namespace kit
