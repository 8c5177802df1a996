// One call at a time per pipeline.
#include "zilkit.hpp"

#include "kit_internal.hpp"

#include <vector>

namespace kit {

// ================================================================ one call at a time

static handle owner_key() { return KIT_ID("_call_owner"); }

// The instance dict of `o`, or an invalid handle when it keeps none.
static object instance_dict(handle o) {
    PyObject* d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (d) return nb::steal(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    return object();
}

static bool owned_by(handle record, unsigned long thread) {
    object owner = get_attr(record, KIT_ID("thread"));
    unsigned long v = PyLong_AsUnsignedLong(owner.ptr());
    if (v == (unsigned long)-1 && PyErr_Occurred()) rethrow();
    return v == thread;
}

// ---------------------------------------------------------------- the pipeline's own work
// A call's claim, taken at its entry, refuses other threads' calls; the
// helpers act only within a window that the pipeline's own work opens: its
// denoising loop, from the moment its call opens its progress bar until the
// bar ends, or the whole call of a pipeline whose call opens none. The window
// lies at the frame of the pipeline's call (its class's `__call__`), found from
// the bar's opener whatever bar of the user's lies between; it never moves to
// a frame of the user's. Whatever the code around that work runs (a subclass's
// `__call__` before or after the pipeline's, a wrapper of the call, a runner
// of the caller's, a loop of the user's own) is outside every window, and so
// the caller's. Frames are looked at from the current one back to a window's
// frame, never further: older ones belong to the caller.
//
// A pipeline runs the caller's callbacks from within its own work; what they
// call (the pipeline's backbone, a pipeline sharing it) is the caller's too.
// That is read from the pipeline's own frame, never from the callback: a frame
// of a pipeline's `__call__` whose current instruction is one of its calls of
// its `callback_on_step_end` or `callback` is running the caller's code,
// whatever the callable is and whatever its wrappers do first.
//
// A table keyed by the address of a claim record holds, for each call, a list
// [record, the open windows, the names of pipeline methods other than
// `__call__` that run the callbacks, the user's bar that the call's opener
// covers, until it is opened (or None)]. A window is a list [address of its frame, the frame's
// code, whether that frame is the pipeline's own, the helpers (by address)
// whose bar openers acted in it]. The frame itself is not held: a call that
// returns with its bar still open in a local would keep the bar, and so the
// claim, for good; its code tells a new frame at the same address from it.
// The table is one per interpreter, which every module's copy of the toolkit
// shares, so that whichever thread gives the claim back drops its entry; it
// is not kept in the record, which a copy of the pipeline copies.

static const char* kCallsKey = "velta_zil.zilkit.pipeline_calls.v4";

static PyObject* call_table() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kCallsKey, [] { return steal(PyDict_New()); }).ptr();
}

static object record_key(handle record) { return steal(PyLong_FromVoidPtr(record.ptr())); }

// The record of `pipe`'s claim when this thread holds it, else an invalid handle.
static object held_here(handle pipe) {
    object dict = instance_dict(pipe);
    if (!dict.is_valid()) return object();
    PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
    if (!held) {
        if (PyErr_Occurred()) rethrow();
        return object();
    }
    object record = nb::borrow(held);
    return owned_by(record, PyThread_get_thread_ident()) ? record : object();
}

static void forget_call(handle record) {
    PyObject* table = call_table();
    if (PyDict_GET_SIZE(table) == 0) return;
    object key = record_key(record);
    if (PyDict_DelItem(table, key.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
        PyErr_Clear();
    }
}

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
// its address holds the code (so the address stays its own) and the calls.
static object callback_calls(PyCodeObject* co) {
    static PyObject* cached = nullptr;
    PyObject* table = per_interpreter(cached, kSitesKey, [] { return steal(PyDict_New()); }).ptr();
    object key = steal(PyLong_FromVoidPtr(co));
    PyObject* found = PyDict_GetItemWithError(table, key.ptr());
    if (found) return nb::borrow(PyTuple_GET_ITEM(found, 1));
    if (PyErr_Occurred()) rethrow();
    object sites = find_callback_calls(handle((PyObject*)co));
    object entry = nb::make_tuple(handle((PyObject*)co), sites);
    if (PyDict_SetItem(table, key.ptr(), entry.ptr()) != 0) rethrow();
    return sites;
}

// Whether `frame` runs a pipeline's call (its `__call__`, or a method named in
// `methods`) and is calling one of its callbacks right now.
static bool calling_its_callback(PyFrameObject* frame, handle methods) {
    object code = steal((PyObject*)PyFrame_GetCode(frame));
    PyCodeObject* co = (PyCodeObject*)code.ptr();
    if (PyUnicode_CompareWithASCIIString(co->co_name, "__call__") != 0) {
        bool named = false;
        if (methods.is_valid())
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(methods.ptr()); i < n && !named; ++i)
                named = PyUnicode_Compare(co->co_name, PyTuple_GET_ITEM(methods.ptr(), i)) == 0;
        if (!named) return false;
    }
    if (!names_a_callback(co)) return false;
    object sites = callback_calls(co);
    Py_ssize_t n = PyTuple_GET_SIZE(sites.ptr());
    if (n == 0) return false;
    long lasti = PyFrame_GetLasti(frame);
    for (Py_ssize_t i = 0; i + 1 < n; i += 2)
        if (PyLong_AsLong(PyTuple_GET_ITEM(sites.ptr(), i)) <= lasti &&
            lasti < PyLong_AsLong(PyTuple_GET_ITEM(sites.ptr(), i + 1)))
            return true;
    return false;
}

// Entry slots: [record, windows, methods, the user's bar the opener covers].
enum EntrySlot : Py_ssize_t { kRecord = 0, kWindows = 1, kMethods = 2, kUsersBar = 3 };
// Window slots: [frame address, code, own frame, helpers that acted].
enum WindowSlot : Py_ssize_t { kFrame = 0, kCode = 1, kOwnFrame = 2, kActed = 3 };

// The table's entry for `record`, or an invalid handle (a record set by hand).
static object entry_of(handle record) {
    PyObject* entry = PyDict_GetItemWithError(call_table(), record_key(record).ptr());
    if (entry) return nb::borrow(entry);
    if (PyErr_Occurred()) rethrow();
    return object();
}

// The entry of the call of `pipe` this thread holds, or an invalid handle.
static object held_entry(handle pipe) {
    object record = held_here(pipe);
    return record.is_valid() ? entry_of(record) : object();
}

void count_as_pipeline_call(handle pipe, handle method) {
    object entry = held_entry(pipe);
    if (!entry.is_valid()) return;
    handle methods = PyList_GET_ITEM(entry.ptr(), kMethods);
    int found = PySequence_Contains(methods.ptr(), method.ptr());
    if (found < 0) rethrow();
    if (found) return;
    object more = steal(PySequence_Concat(methods.ptr(), nb::make_tuple(method).ptr()));
    if (PyList_SetItem(entry.ptr(), kMethods, more.release().ptr()) != 0) rethrow();
}

// ---------------------------------------------------------------- the claim record
// A deep copy or a pickle of a pipeline copies its instance dict, and with it
// the record of a call running on the original: the copy would refuse calls
// from every other thread for good. A record copies as one given back (no
// thread, depth 0), which the copy's first claim takes over. A call that put
// its opener over the user's bar keeps what that covered in the record
// (`covered_bar`: a 1-tuple of what take_over_attr gave); the copy's dict
// holds the opener then, and its first claim puts the user's bar back.

static object record_reduce(Call& c) {
    nb::dict fields;
    fields["thread"] = nb::int_(0);
    fields["depth"] = nb::int_(0);
    object covered = get_attr(c.self(), KIT_ID("covered_bar"), nb::none());
    if (!is_none(covered)) fields["covered_bar"] = covered;
    return nb::make_tuple(import_from("types", "SimpleNamespace"), nb::tuple(), fields);
}

static const char* kRecordKey = "velta_zil.zilkit.call_claim.v2";

static handle record_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kRecordKey, [] {
        return make_kit_class("CallClaim", "The claim of a running call on its pipeline: its thread and depth.",
                              {{"__reduce__", "self", record_reduce}});
    });
}

static bool holds_a_claim(handle record) {
    return compare(get_attr(record, KIT_ID("depth")), nb::int_(0), Py_GT);
}

[[noreturn]] static void refuse_concurrent_call(handle pipe) {
    raise(PyExc_RuntimeError, cat("Another thread is running a call on this ", class_name(pipe),
                                  "; concurrent calls on one pipeline are not supported."));
}

// Whether `bar` is a helper's bar opener on its pipeline's chain: a bound
// `_wrapped_progress_bar` that its helper holds as `_progress_bar_wrapper`.
bool is_bar_opener(handle bar) {
    if (!PyMethod_Check(bar.ptr())) return false;
    object name = get_attr(handle(PyMethod_GET_FUNCTION(bar.ptr())), KIT_ID("__name__"), nb::none());
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), "_wrapped_progress_bar") != 0)
        return false;
    object held = get_attr(handle(PyMethod_GET_SELF(bar.ptr())), KIT_ID("_progress_bar_wrapper"), nb::none());
    return !is_none(held) && compare(held, bar, Py_EQ);
}

// A copy's record left by a call whose opener covered the user's bar: the
// opener in the copy's dict gives way to the user's bar again.
static void put_back_covered(handle pipe, handle record) {
    object covered = get_attr(record, KIT_ID("covered_bar"), nb::none());
    if (is_none(covered)) return;
    object name = nb::str("progress_bar");
    if (is_bar_opener(get_attr(pipe, name, nb::none()))) give_back_attr(pipe, name, get_item(covered, nb::int_(0)));
}

object claim_pipeline(handle pipe) {
    object dict = instance_dict(pipe);
    // Without an instance dict there is no record to keep, and no helper could
    // have replaced a method on the object either.
    if (!dict.is_valid()) return nb::none();
    unsigned long me = PyThread_get_thread_ident();
    static PyObject* one = PyLong_FromLong(1);
    object fresh;
    for (;;) {
        // Between reading and writing the record only dict and namespace
        // operations run, never Python code, so no other thread can get in.
        PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
        if (!held && PyErr_Occurred()) rethrow();
        if (held && holds_a_claim(handle(held))) {
            object record = nb::borrow(held);
            if (!owned_by(record, me)) refuse_concurrent_call(pipe);
            object depth = steal(PyNumber_Add(get_attr(record, KIT_ID("depth")).ptr(), one));
            set_attr(record, KIT_ID("depth"), depth);
            return record;
        }
        // Making the record may run other threads (a garbage collection):
        // it is made first, then the dict is read again.
        if (!fresh.is_valid()) {
            fresh = record_type()();
            set_attr(fresh, KIT_ID("thread"), steal(PyLong_FromUnsignedLong(me)));
            set_attr(fresh, KIT_ID("depth"), nb::int_(1));
            continue;
        }
        object given_back = held ? nb::borrow(held) : object();
        if (PyDict_SetItem(dict.ptr(), owner_key().ptr(), fresh.ptr()) != 0) rethrow();
        // The outermost claim: no window is open yet.
        nb::list entry;
        entry.append(fresh);
        entry.append(nb::list());
        entry.append(nb::tuple());
        entry.append(nb::none());
        if (PyDict_SetItem(call_table(), record_key(fresh).ptr(), entry.ptr()) != 0) rethrow();
        if (given_back.is_valid()) {
            try {
                put_back_covered(pipe, given_back);
            } catch (...) {
                release_pipeline(pipe, fresh);
                throw;
            }
        }
        return fresh;
    }
}

void release_pipeline(handle pipe, handle record) noexcept {
    if (!record.is_valid() || record.is_none()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        static PyObject* one = PyLong_FromLong(1);
        object depth = steal(PyNumber_Subtract(get_attr(record, KIT_ID("depth")).ptr(), one));
        set_attr(record, KIT_ID("depth"), depth);
        if (!compare(depth, nb::int_(0), Py_GT)) {
            object dict = instance_dict(pipe);
            if (dict.is_valid()) {
                PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
                if (!held && PyErr_Occurred()) rethrow();
                if (held == record.ptr() && PyDict_DelItem(dict.ptr(), owner_key().ptr()) != 0) rethrow();
            }
            forget_call(record);
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("releasing a pipeline call");
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------- the pipeline's call
// The code objects that run a call of `pipe`: its class's `__call__` and
// those of the classes it derives from, each with the functions its
// decorators wrap (`__wrapped__`), where the function is named `__call__` (a
// decorator's own inner function is shared by whatever it decorates).
static std::vector<object> call_codes(handle pipe) {
    std::vector<object> codes;
    object mro = get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), KIT_ID("__mro__"));
    for (handle cls : mro) {
        if (!PyType_Check(cls.ptr())) continue;
        PyObject* own = PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, KIT_ID("__call__").ptr());
        if (!own) {
            if (PyErr_Occurred()) rethrow();
            continue;
        }
        object fn = nb::borrow(own);
        // A chain of decorators is a few deep; the bound guards against a cycle.
        for (int depth = 0; depth < 16 && !is_none(fn); ++depth) {
            object code = get_attr(fn, KIT_ID("__code__"), nb::none());
            if (PyCode_Check(code.ptr()) &&
                PyUnicode_CompareWithASCIIString(((PyCodeObject*)code.ptr())->co_name, "__call__") == 0) {
                codes.push_back(code);
            }
            fn = get_attr(fn, KIT_ID("__wrapped__"), nb::none());
        }
    }
    return codes;
}

// The frame of the call of `pipe` that runs the current one: the newest frame
// whose code is one of its class's calls; null when none is (a loop of the
// user's own, at the top of a script or in a function of theirs). A bar of
// the user's between the pipeline's call and its opener (a wrapper, a
// context manager, a generator) lies on newer frames.
static PyFrameObject* pipeline_call_frame(handle pipe) {
    std::vector<object> codes = call_codes(pipe);
    if (codes.empty()) return nullptr;
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    while (frame.is_valid()) {
        PyFrameObject* f = (PyFrameObject*)frame.ptr();
        object code = steal((PyObject*)PyFrame_GetCode(f));
        for (const object& each : codes)
            if (each.is(code)) return f;
        PyFrameObject* back = PyFrame_GetBack(f);
        frame = back ? steal((PyObject*)back) : object();
    }
    return nullptr;
}

bool opens_its_bar(handle pipe) {
    if (is_none(get_attr(pipe, KIT_ID("progress_bar"), nb::none()))) return false;
    object name = nb::str("progress_bar");
    for (const object& code : call_codes(pipe)) {
        int named = PySequence_Contains(((PyCodeObject*)code.ptr())->co_names, name.ptr());
        if (named < 0) rethrow();
        if (named) return true;
    }
    return false;
}

// ---------------------------------------------------------------- windows

static object window_code(PyFrameObject* frame) { return steal((PyObject*)PyFrame_GetCode(frame)); }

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

enum class Place { Outside, Window, Callback };

// Where the current frame of this thread stands in the call that `record`
// claims: within one of its windows (which `found` then holds), within one of
// them but under a call of its callbacks, or outside every window.
// A record without an entry (set on the pipeline by hand, not by a claim)
// knows no window: every frame of the thread is looked at.
static Place place_in(handle record, object* found = nullptr) {
    object entry = entry_of(record);
    object windows, methods;
    if (entry.is_valid()) {
        windows = nb::borrow(PyList_GET_ITEM(entry.ptr(), kWindows));
        if (PyList_GET_SIZE(windows.ptr()) == 0) return Place::Outside;
        methods = nb::borrow(PyList_GET_ITEM(entry.ptr(), kMethods));
    }
    bool in_callback = false;
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    while (frame.is_valid()) {
        PyFrameObject* f = (PyFrameObject*)frame.ptr();
        object window = windows.is_valid() ? window_at(windows, f) : object();
        if (window.is_valid()) {
            bool own_frame = PyList_GET_ITEM(window.ptr(), kOwnFrame) == Py_True;
            in_callback = in_callback || (own_frame && calling_its_callback(f, methods));
            if (found) *found = window;
            return in_callback ? Place::Callback : Place::Window;
        }
        in_callback = in_callback || calling_its_callback(f, methods);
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
static object open_window(handle record, PyFrameObject* frame, bool own_frame) {
    object entry = entry_of(record);
    if (!entry.is_valid()) return object();
    nb::list window;
    window.append(steal(PyLong_FromVoidPtr((void*)frame)));
    window.append(frame ? window_code(frame) : object(nb::none()));
    window.append(nb::bool_(own_frame));
    window.append(nb::list());
    if (PyList_Append(PyList_GET_ITEM(entry.ptr(), kWindows), window.ptr()) != 0) rethrow();
    return std::move(window);
}

// Never raises, and keeps an exception in flight as it is.
static void close_window(handle record, handle window) noexcept {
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

bool within_call_of(handle pipe) {
    if (!pipe.is_valid() || pipe.is_none()) return true;
    object dict = instance_dict(pipe);
    // Nothing can be claimed on it: the hook acts, as it always did.
    if (!dict.is_valid()) return true;
    PyObject* held = PyDict_GetItemWithError(dict.ptr(), owner_key().ptr());
    if (!held) {
        if (PyErr_Occurred()) rethrow();
        return false;
    }
    object record = nb::borrow(held);
    // Another thread's call: this one is not it (a pipeline sharing the
    // component, a direct call, work a callback handed to a thread). A second
    // call of the pipeline itself is refused where it claims the pipeline.
    if (!owned_by(record, PyThread_get_thread_ident())) return false;
    return place_in(record) == Place::Window;
}

WholeCallWindow::WholeCallWindow(handle pipe) {
    record_ = held_here(pipe);
    if (record_.is_valid()) window_ = open_window(record_, PyEval_GetFrame(), false);
}

WholeCallWindow::~WholeCallWindow() {
    if (record_.is_valid()) close_window(record_, window_);
}

// ---------------------------------------------------------------- the user's bar
// A call entering through a helper's call wrapper puts the newest helper's bar
// opener where its pipeline looks for its progress bar, over a bar the user
// set there since klast (PipelineCall): the opener then opens the window from
// the pipeline's own frame, and the helpers' openers beneath it open the
// user's bar in place of the one it covered, once.

void cover_users_bar(handle pipe, handle bar, handle covered) {
    object record = held_here(pipe);
    object entry = record.is_valid() ? entry_of(record) : object();
    if (!entry.is_valid()) return;
    if (PyList_SetItem(entry.ptr(), kUsersBar, nb::borrow(bar).release().ptr()) != 0) rethrow();
    // In a tuple: take_over_attr's None (the class's bar) is something to put back too.
    set_attr(record, KIT_ID("covered_bar"), nb::make_tuple(covered));
}

void uncover_users_bar(handle pipe) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        object record = held_here(pipe);
        object entry = record.is_valid() ? entry_of(record) : object();
        if (entry.is_valid()) {
            if (PyList_SetItem(entry.ptr(), kUsersBar, nb::none().release().ptr()) != 0) rethrow();
            set_attr(record, KIT_ID("covered_bar"), nb::none());
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("giving a pipeline its progress bar back");
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

object open_beneath(handle pipe, handle beneath, handle args, handle kwargs) {
    if (!is_bar_opener(beneath)) {
        object entry = held_entry(pipe);
        if (entry.is_valid()) {
            object bar = nb::borrow(PyList_GET_ITEM(entry.ptr(), kUsersBar));
            if (!is_none(bar)) {
                // Taken before it is called: the user's bar may call the
                // opener it covered, which then opens the pipeline's own.
                if (PyList_SetItem(entry.ptr(), kUsersBar, nb::none().release().ptr()) != 0) rethrow();
                return call_obj(bar, args, kwargs);
            }
        }
    }
    return call_obj(beneath, args, kwargs);
}

// ---------------------------------------------------------------- the held progress bar
// A proxy for the pipeline's progress bar that gives the claim back when the
// bar is left (`with`), closed, iterated to its end, or dropped (a loop that
// raised while iterating it). Everything else goes to the bar itself, and
// `with ... as bar` binds the bar itself.

static object held_state(handle self, const char* name) {
    object dict = instance_dict(self);
    PyObject* v = dict.is_valid() ? PyDict_GetItemString(dict.ptr(), name) : nullptr;
    return v ? nb::borrow(v) : object();
}

static void held_release(handle self) {
    object dict = instance_dict(self);
    if (!dict.is_valid()) return;
    PyObject* record = PyDict_GetItemString(dict.ptr(), "_record");
    if (!record || record == Py_None) return;
    object held = nb::borrow(record);
    object pipe = held_state(self, "_pipe");
    object window = held_state(self, "_window");
    if (PyDict_SetItemString(dict.ptr(), "_record", Py_None) != 0) rethrow();
    close_window(held, window);
    release_pipeline(pipe, held);
}

static object held_bar(handle self) {
    object bar = held_state(self, "_bar");
    if (!bar.is_valid()) raise(PyExc_AttributeError, "the progress bar is gone");
    return bar;
}

// Runs `body`, then gives the claim back, also when `body` raised.
static object then_release(handle self, const std::function<object()>& body) {
    object result;
    try {
        result = body();
    } catch (...) {
        held_release(self);
        throw;
    }
    held_release(self);
    return result;
}

static object held_init(Call& c) {
    handle self = c.self();
    set_attr(self, "_bar", c["bar"]);
    set_attr(self, "_pipe", c["pipe"]);
    set_attr(self, "_record", c["record"]);
    set_attr(self, "_window", c["window"]);
    set_attr(self, "_iterator", nb::none());
    return nb::none();
}

static object held_enter(Call& c) { return get_attr(held_bar(c.self()), "__enter__")(); }

static object held_exit(Call& c) {
    handle self = c.self();
    return then_release(self, [&] {
        return get_attr(held_bar(self), "__exit__")(c["exc_type"], c["exc_value"], c["traceback"]);
    });
}

static object held_iter(Call& c) {
    handle self = c.self();
    set_attr(self, "_iterator", steal(PyObject_GetIter(held_bar(self).ptr())));
    return nb::borrow(self);
}

static object held_next(Call& c) {
    handle self = c.self();
    object it = held_state(self, "_iterator");
    if (!it.is_valid() || it.is_none()) {
        it = steal(PyObject_GetIter(held_bar(self).ptr()));
        set_attr(self, "_iterator", it);
    }
    PyObject* v = PyIter_Next(it.ptr());
    if (v) return nb::steal(v);
    held_release(self);
    if (PyErr_Occurred()) rethrow();
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

static object held_close(Call& c) {
    handle self = c.self();
    return then_release(self, [&] { return get_attr(held_bar(self), "close")(); });
}

static object held_getattr(Call& c) {
    object bar = held_state(c.self(), "_bar");
    if (!bar.is_valid()) raise_with(PyExc_AttributeError, c["name"]);
    return get_attr(bar, c["name"]);
}

static object held_del(Call& c) {
    held_release(c.self());
    return nb::none();
}

static const char* kHeldBarKey = "velta_zil.zilkit.held_progress_bar.v3";

static object make_held_bar_type() {
    return make_kit_class("HeldProgressBar",
                          "A pipeline's progress bar that ends the pipeline's claim on its denoising loop.",
                          {
                              {"__init__", "self, bar, pipe, record, window", held_init},
                              {"__enter__", "self", held_enter},
                              {"__exit__", "self, exc_type, exc_value, traceback", held_exit},
                              {"__iter__", "self", held_iter},
                              {"__next__", "self", held_next},
                              {"close", "self", held_close},
                              {"__getattr__", "self, name", held_getattr},
                              {"__del__", "self", held_del},
                          });
}

static handle held_bar_type() {
    static PyObject* cached = nullptr;
    return per_interpreter(cached, kHeldBarKey, make_held_bar_type);
}

// A helper's opener as a window lists it: by address, holding nothing.
static object opener_key(handle opener) { return steal(PyLong_FromVoidPtr(opener.ptr())); }

object claim_while_open(handle pipe, handle opener, const std::function<object()>& open,
                        const std::function<object()>& plain) {
    object held = held_here(pipe);
    if (held.is_valid()) {
        object window;
        Place place = place_in(held, &window);
        // A bar opened from within a callback of the call this thread runs (its
        // own loop, the pipeline called again through its class) is not that
        // call's loop: the call's helpers are left as they are.
        if (place == Place::Callback) return plain();
        if (place == Place::Window && window.is_valid()) {
            // Within the window its loop opened: the next opener of the chain
            // acts in it once; reached again (a bar of the user's calling the
            // opener it covers, a bar the loop opens inside its own) it passes on.
            handle acted = PyList_GET_ITEM(window.ptr(), kActed);
            object key = opener_key(opener);
            if (contains(acted, key)) return plain();
            if (PyList_Append(acted.ptr(), key.ptr()) != 0) rethrow();
            try {
                return open();
            } catch (...) {
                // Failed before its loop: it may act at the next opening.
                PyObject* gone = PyObject_CallMethod(acted.ptr(), "remove", "O", key.ptr());
                if (gone) Py_DECREF(gone);
                else PyErr_Clear();
                throw;
            }
        }
    }
    // Only the pipeline's own call opens a window: a loop of the user's own
    // gets the bar as it is, and the backbone computes plain in it.
    PyFrameObject* frame = pipeline_call_frame(pipe);
    if (!frame) return plain();
    object record = claim_pipeline(pipe);
    object window;
    try {
        if (record.is_none()) return open();
        window = open_window(record, frame, true);
        if (window.is_valid() && PyList_Append(PyList_GET_ITEM(window.ptr(), kActed), opener_key(opener).ptr()) != 0)
            rethrow();
        object bar = open();
        return held_bar_type()(bar, pipe, record, window.is_valid() ? window : object(nb::none()));
    } catch (...) {
        close_window(record, window);
        release_pipeline(pipe, record);
        throw;
    }
}

}  // namespace kit
