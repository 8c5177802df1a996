// One call at a time per pipeline.
#include "zilkit.hpp"

#include "kit_internal.hpp"
#include "helpers.hpp"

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
// helpers act only within a window that the pipeline's own work opens: each
// denoising loop, from the moment the pipeline's call opens its progress bar
// until the bar ends, or the whole call of a pipeline whose loop opens none
// (see "the pipeline's call" below for which function that is). A loop's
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
//
// A table keyed by the address of a claim record holds, for each call, a list
// [record, the open windows, the codes of its bars (by address), the user's
// bar that the call's opener covers, until it is opened (or None)]. A window
// is a list [address of its frame, the frame's code, whether that frame is the
// pipeline's own, the helpers (by address) whose bar openers acted in it, its
// kind]. The frame itself is not held: a call that returns with its bar still
// open in a local would keep the bar, and so the claim, for good; its code
// tells a new frame at the same address from it. The table is one per
// interpreter, which every module's copy of the toolkit shares, so that
// whichever thread gives the claim back drops its entry; it is not kept in the
// record, which a copy of the pipeline copies.

static const char* kCallsKey = "velta_zil.zilkit.pipeline_calls.v5";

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

// Entry slots: [record, windows, the codes of the call's bars, the user's bar the opener covers].
enum EntrySlot : Py_ssize_t { kRecord = 0, kWindows = 1, kBarCodes = 2, kUsersBar = 3 };
// Window slots: [frame address, code, own frame, helpers that acted, kind].
enum WindowSlot : Py_ssize_t { kFrame = 0, kCode = 1, kOwnFrame = 2, kActed = 3, kKind = 4 };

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

// ---------------------------------------------------------------- code of a callable
// The functions a callable runs when called, as far as its objects show them:
// a function and those it wraps (`__wrapped__`, a partial's function), a bound
// method's function, a class's or a callable object's methods.

static void add_code(handle fn, nb::dict& into) {
    object code = get_attr(fn, KIT_ID("__code__"), nb::none());
    if (PyCode_Check(code.ptr())) into[steal(PyLong_FromVoidPtr(code.ptr()))] = code;
}

// What `fn` passes its calls on to: `__wrapped__`, a partial's or a partial
// method's function; an invalid handle for none.
static object wrapped_by(handle fn) {
    object inner = get_attr(fn, KIT_ID("__wrapped__"), nb::none());
    if (!is_none(inner)) return inner;
    if (instance_of(fn, import_from("functools", "partial")) || instance_of(fn, import_from("functools", "partialmethod")))
        return get_attr(fn, KIT_ID("func"));
    return object();
}

static void add_type_codes(handle type, nb::dict& into);

static void add_callable_codes(handle fn, nb::dict& into, int depth = 0) {
    // A few wrappers deep; the bound guards against a cycle.
    if (depth > 16 || !fn.is_valid() || is_none(fn)) return;
    if (PyMethod_Check(fn.ptr())) return add_callable_codes(handle(PyMethod_GET_FUNCTION(fn.ptr())), into, depth + 1);
    if (PyType_Check(fn.ptr())) return add_type_codes(fn, into);
    if (PyFunction_Check(fn.ptr())) add_code(fn, into);
    object inner = wrapped_by(fn);
    if (inner.is_valid()) return add_callable_codes(inner, into, depth + 1);
    if (!PyFunction_Check(fn.ptr())) add_type_codes(handle((PyObject*)Py_TYPE(fn.ptr())), into);
}

static const char* kTypeCodesKey = "velta_zil.zilkit.type_codes.v1";

// The codes of the functions a class and its bases define, found once per class.
static void add_type_codes(handle type, nb::dict& into) {
    static PyObject* cached = nullptr;
    PyObject* table = per_interpreter(cached, kTypeCodesKey, [] { return steal(PyDict_New()); }).ptr();
    PyObject* found = PyDict_GetItemWithError(table, type.ptr());
    if (!found && PyErr_Occurred()) rethrow();
    if (!found) {
        nb::dict codes;
        for (handle cls : get_attr(type, KIT_ID("__mro__"))) {
            if (!PyType_Check(cls.ptr()) || !(((PyTypeObject*)cls.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            PyObject* dict = ((PyTypeObject*)cls.ptr())->tp_dict;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                object fn = nb::borrow(value);
                if (PyObject_TypeCheck(value, &PyStaticMethod_Type) || PyObject_TypeCheck(value, &PyClassMethod_Type))
                    fn = get_attr(fn, KIT_ID("__func__"));
                if (PyFunction_Check(fn.ptr())) add_callable_codes(fn, codes, 1);
                else if (PyObject_TypeCheck(value, &PyProperty_Type))
                    for (const char* part : {"fget", "fset", "fdel"}) add_callable_codes(get_attr(fn, part), codes, 1);
            }
        }
        if (PyDict_SetItem(table, type.ptr(), codes.ptr()) != 0) rethrow();
        found = codes.ptr();
    }
    if (PyDict_Update(into.ptr(), found) != 0) rethrow();
}

// The running call's bar, `bar`, and what it runs are the caller's code, as a
// callback is: whatever they call (the backbone, a pipeline sharing it) is no
// part of the call's work. Their code is listed on the call's entry.
static void count_as_bar_code(handle entry, handle bar, bool as_type) {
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
        entry.append(nb::dict());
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
// The functions that run a call of `pipe`, whatever their names: for its class
// and each class it derives from that binds a `__call__`, the function that
// binding leads to through its decorators (`__wrapped__`, a partial method's
// function). A decorator's own inner function, which whatever it decorates
// shares (`torch.no_grad`'s), counts only where it leads to no other (one
// written without `functools.wraps`: the loop then runs in what it calls). A
// function that calls a `__call__` itself (a subclass's call around
// `super().__call__()`) hands the call on: its own code is the caller's. The
// loop runs in the first function, in the order of the classes, that hands
// nothing on: where it names `progress_bar`, its bar marks the loop, else its
// whole call is the window. A compiled function (`torch.compile`) runs code
// made from the function's, which counts as the function by its place in the
// source: file, first line and name.

enum CallFlag : long { kHandsOn = 1, kNamesBar = 2 };

static const char* kCallCodesKey = "velta_zil.zilkit.call_codes.v1";

static bool names(PyCodeObject* co, const char* name) {
    object key = nb::str(name);
    int found = PySequence_Contains(co->co_names, key.ptr());
    if (found < 0) rethrow();
    return found == 1;
}

// [(code, flags), ...] of `type`'s call, in the order of its classes.
static object find_call_codes(handle type) {
    nb::list codes;
    for (handle cls : get_attr(type, KIT_ID("__mro__"))) {
        if (!PyType_Check(cls.ptr())) continue;
        PyObject* own = PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, KIT_ID("__call__").ptr());
        if (!own) {
            if (PyErr_Occurred()) rethrow();
            continue;
        }
        object fn = nb::borrow(own);
        // A chain of decorators is a few deep; the bound guards against a cycle.
        for (int depth = 0; depth < 16; ++depth) {
            object inner = wrapped_by(fn);
            if (!inner.is_valid()) break;
            fn = inner;
        }
        object code = get_attr(fn, KIT_ID("__code__"), nb::none());
        if (!PyCode_Check(code.ptr())) continue;
        PyCodeObject* co = (PyCodeObject*)code.ptr();
        long flags = (names(co, "__call__") ? kHandsOn : 0) | (names(co, "progress_bar") ? kNamesBar : 0);
        codes.append(nb::make_tuple(code, nb::int_(flags)));
    }
    return steal(PyList_AsTuple(codes.ptr()));
}

// `pipe`'s call functions, found once per class and its `__call__`.
static object call_codes(handle pipe) {
    static PyObject* cached = nullptr;
    PyObject* table = per_interpreter(cached, kCallCodesKey, [] { return steal(PyDict_New()); }).ptr();
    PyObject* type = (PyObject*)Py_TYPE(pipe.ptr());
    PyObject* bound = _PyType_Lookup((PyTypeObject*)type, KIT_ID("__call__").ptr());
    object marker = bound ? nb::borrow(bound) : object(nb::none());
    PyObject* found = PyDict_GetItemWithError(table, type);
    if (found && PyTuple_GET_ITEM(found, 0) == marker.ptr()) return nb::borrow(PyTuple_GET_ITEM(found, 1));
    if (PyErr_Occurred()) rethrow();
    object codes = find_call_codes(handle(type));
    object entry = nb::make_tuple(marker, codes);
    if (PyDict_SetItem(table, type, entry.ptr()) != 0) rethrow();
    return codes;
}

static bool same_place(PyCodeObject* a, PyCodeObject* b) {
    if (a->co_firstlineno != b->co_firstlineno) return false;
    int same = PyObject_RichCompareBool(a->co_qualname, b->co_qualname, Py_EQ);
    if (same == 1) same = PyObject_RichCompareBool(a->co_filename, b->co_filename, Py_EQ);
    if (same < 0) rethrow();
    return same == 1;
}

// The flags of `co` as one of `codes`, or -1 where it is none of them.
static long call_flags(handle codes, PyCodeObject* co) {
    Py_ssize_t n = PyTuple_GET_SIZE(codes.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* each = PyTuple_GET_ITEM(codes.ptr(), i);
        if (PyTuple_GET_ITEM(each, 0) == (PyObject*)co) return PyLong_AsLong(PyTuple_GET_ITEM(each, 1));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* each = PyTuple_GET_ITEM(codes.ptr(), i);
        if (same_place((PyCodeObject*)PyTuple_GET_ITEM(each, 0), co)) return PyLong_AsLong(PyTuple_GET_ITEM(each, 1));
    }
    return -1;
}

static long frame_flags(handle codes, PyFrameObject* f) {
    object code = steal((PyObject*)PyFrame_GetCode(f));
    return call_flags(codes, (PyCodeObject*)code.ptr());
}

// The frame of the call of `pipe` that runs the current one: the newest frame
// running one of its call's functions, null where that one hands the call on
// (the current frame is code of a subclass's call around the pipeline's) or
// where none runs (a loop of the user's own, in a script or a function of
// theirs); `seen` tells those apart. A bar of the user's between the
// pipeline's call and its opener (a wrapper, a context manager, a generator)
// lies on newer frames.
static PyFrameObject* pipeline_call_frame(handle pipe, bool* seen) {
    *seen = false;
    object codes = call_codes(pipe);
    if (PyTuple_GET_SIZE(codes.ptr()) == 0) return nullptr;
    PyFrameObject* current = PyEval_GetFrame();
    object frame = current ? nb::borrow((PyObject*)current) : object();
    while (frame.is_valid()) {
        PyFrameObject* f = (PyFrameObject*)frame.ptr();
        long flags = frame_flags(codes, f);
        if (flags >= 0) {
            *seen = true;
            return flags & kHandsOn ? nullptr : f;
        }
        PyFrameObject* back = PyFrame_GetBack(f);
        frame = back ? steal((PyObject*)back) : object();
    }
    return nullptr;
}

bool opens_its_bar(handle pipe) {
    if (is_none(get_attr(pipe, KIT_ID("progress_bar"), nb::none()))) return false;
    object codes = call_codes(pipe);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(codes.ptr()); i < n; ++i) {
        long flags = PyLong_AsLong(PyTuple_GET_ITEM(PyTuple_GET_ITEM(codes.ptr(), i), 1));
        if (!(flags & kHandsOn)) return flags & kNamesBar;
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
// What a window spans: a loop's bar; a call of the pipeline, whose loop is the
// first of its call's functions that hands nothing on; a whole call (a helper's
// pipeline method that is its work).
enum WindowKind : long { kBarWindow = 0, kCallWindow = 1, kWholeWindow = 2 };

static long window_kind(handle window) { return PyLong_AsLong(PyList_GET_ITEM(window.ptr(), kKind)); }

static bool any_call_window(handle windows) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(windows.ptr()); i < n; ++i)
        if (window_kind(handle(PyList_GET_ITEM(windows.ptr(), i))) == kCallWindow) return true;
    return false;
}

// Where the current frame of this thread stands in the call of `pipe` that
// `record` claims: within one of its windows (which `found` then holds), within
// one of them but under a call of its callbacks or of its bar's code, or
// outside every window. A record without an entry (set on the pipeline by
// hand, not by a claim) knows no window: every frame of the thread is looked at.
static Place place_in(handle record, handle pipe, object* found = nullptr) {
    object entry = entry_of(record);
    object windows, codes;
    if (entry.is_valid()) {
        windows = nb::borrow(PyList_GET_ITEM(entry.ptr(), kWindows));
        if (PyList_GET_SIZE(windows.ptr()) == 0) return Place::Outside;
        // Over a call, the newest of its functions seen tells its loop from the code around it.
        if (any_call_window(windows)) codes = call_codes(pipe);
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
static object open_window(handle record, PyFrameObject* frame, bool own_frame, long kind) {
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

// ---------------------------------------------------------------- a call the helpers cannot reach
// `pipe(...)` calls the pipeline's class, past the helpers' call wrappers, and
// reaches its helpers through its progress bar alone: a bar of the user's set
// over theirs since klast that never opens the one it covers leaves its loop
// beyond their reach. Its backbone then computes as the plain one; the first
// such call of a pipeline says so.

static const char* kUnreachedKey = "velta_zil.zilkit.unreached_pipelines.v1";

static void warn_if_unreached(handle pipe) {
    object dict = instance_dict(pipe);
    PyObject* bar = dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), KIT_ID("progress_bar").ptr()) : nullptr;
    if (!bar) {
        if (PyErr_Occurred()) rethrow();
        return;
    }
    if (is_bar_opener(handle(bar)) || !helpers::newest_bar_opener(pipe).is_valid()) return;
    static PyObject* cached = nullptr;
    handle warned = per_interpreter(cached, kUnreachedKey, [] { return import_from("weakref", "WeakSet")(); });
    if (contains(warned, pipe)) return;
    // Only within a call of the pipeline: a direct backbone call, a loop of the
    // user's own, is no call the helpers should reach.
    bool seen = false;
    PyFrameObject* call = pipeline_call_frame(pipe, &seen);
    if (!call) return;
    get_attr(warned, "add")(pipe);
    // Shown at the line that called the pipeline: past the call's frame and its
    // decorators' (the functions its class's `__call__` bindings lead through).
    nb::dict chain;
    for (handle cls : get_attr(handle((PyObject*)Py_TYPE(pipe.ptr())), KIT_ID("__mro__"))) {
        PyObject* own = PyType_Check(cls.ptr())
                            ? PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, KIT_ID("__call__").ptr())
                            : nullptr;
        if (own) add_callable_codes(handle(own), chain);
        else if (PyErr_Occurred()) rethrow();
    }
    int level = 1;
    bool past_call = false;
    PyFrameObject* current = PyEval_GetFrame();
    for (object f = current ? nb::borrow((PyObject*)current) : object(); f.is_valid(); ++level) {
        PyFrameObject* at = (PyFrameObject*)f.ptr();
        past_call = past_call || at == call;
        object code = window_code(at);
        if (past_call && !contains(chain, steal(PyLong_FromVoidPtr(code.ptr())))) break;
        PyFrameObject* back = PyFrame_GetBack(at);
        f = back ? steal((PyObject*)back) : object();
    }
    warn(handle(PyExc_UserWarning),
         cat("This call of ", class_name(pipe), " runs under a progress bar set on the pipeline after klast that "
             "never opens the bar it replaced, so the algorithms' helpers cannot reach its denoising loop and it "
             "computes as the plain pipeline. Call the klasted model or pipe.__call__(...) instead of pipe(...), "
             "or have your progress bar open the one it replaced."),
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
        return false;
    }
    object record = nb::borrow(held);
    // Another thread's call: this one is not it (a pipeline sharing the
    // component, a direct call, work a callback handed to a thread). A second
    // call of the pipeline itself is refused where it claims the pipeline.
    if (!owned_by(record, PyThread_get_thread_ident())) return false;
    return place_in(record, pipe) == Place::Window;
}

WholeCallWindow::WholeCallWindow(handle pipe, bool its_call) {
    record_ = held_here(pipe);
    if (record_.is_valid()) window_ = open_window(record_, PyEval_GetFrame(), false, its_call ? kCallWindow : kWholeWindow);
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
    if (is_bar_opener(beneath)) return call_obj(beneath, args, kwargs);
    object entry = held_entry(pipe);
    object bar = nb::borrow(beneath);
    if (entry.is_valid()) {
        object users = nb::borrow(PyList_GET_ITEM(entry.ptr(), kUsersBar));
        if (!is_none(users)) {
            // Taken before it is called: the user's bar may call the opener
            // it covered, which then opens the pipeline's own.
            if (PyList_SetItem(entry.ptr(), kUsersBar, nb::none().release().ptr()) != 0) rethrow();
            bar = users;
        }
        count_as_bar_code(entry, bar, false);
    }
    object opened = call_obj(bar, args, kwargs);
    if (entry.is_valid()) count_as_bar_code(entry, opened, true);
    return opened;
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

static object held_enter(Call& c) {
    object entered = get_attr(held_bar(c.self()), "__enter__")();
    // What the loop holds as its bar (`with ... as bar`) runs the caller's code too.
    object record = held_state(c.self(), "_record");
    object entry = record.is_valid() && !record.is_none() ? entry_of(record) : object();
    if (entry.is_valid()) count_as_bar_code(entry, entered, true);
    return entered;
}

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
        Place place = place_in(held, pipe, &window);
        // A bar opened from within a callback of the call this thread runs (its
        // own loop, the pipeline called again through its class) or from the
        // code of its bar is not that call's loop: the call's helpers are left
        // as they are.
        if (place == Place::Callback) return plain();
        // Within a window over the whole call, each loop opens a window of its own (below).
        if (place == Place::Window && window.is_valid() && window_kind(window) != kCallWindow) {
            // Within the window its loop opened: the next opener of the chain
            // acts in it once; reached again (a bar the loop opens inside its
            // own) it passes on.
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
    // Only the pipeline's own call opens a window: a loop of the user's own,
    // or of a subclass's call around the pipeline's, gets the bar as it is,
    // and the backbone computes plain in it. A class whose call runs no code
    // of its own to tell its frames by has its loop where its bar opens.
    bool seen = false;
    PyFrameObject* frame = pipeline_call_frame(pipe, &seen);
    if (!frame && !seen && PyTuple_GET_SIZE(call_codes(pipe).ptr()) == 0) frame = PyEval_GetFrame();
    if (!frame) return plain();
    object record = claim_pipeline(pipe);
    object window;
    try {
        if (record.is_none()) return open();
        window = open_window(record, frame, true, kBarWindow);
        if (window.is_valid() && PyList_Append(PyList_GET_ITEM(window.ptr(), kActed), opener_key(opener).ptr()) != 0)
            rethrow();
        // A bar of the user's set over the helpers' openers (`pipe(...)` reaches
        // them through it) is the caller's code as well.
        object entry = entry_of(record);
        object over = get_attr(pipe, KIT_ID("progress_bar"), nb::none());
        if (entry.is_valid() && !is_none(over) && !is_bar_opener(over)) count_as_bar_code(entry, over, false);
        object bar = open();
        return held_bar_type()(bar, pipe, record, window.is_valid() ? window : object(nb::none()));
    } catch (...) {
        close_window(record, window);
        release_pipeline(pipe, record);
        throw;
    }
}

}  // namespace kit
