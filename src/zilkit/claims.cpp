// One call at a time per pipeline: the claim a call takes and the table of running calls.
#include "claims.hpp"

#include "kit_internal.hpp"

namespace kit {

// ================================================================ one call at a time

handle owner_key() { return KIT_ID("_call_owner"); }

// The instance dict of `o`, or an invalid handle when it keeps none.
object instance_dict(handle o) {
    PyObject* d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (d) return nb::steal(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    return object();
}

bool owned_by(handle record, unsigned long thread) {
    object owner = get_attr(record, KIT_ID("thread"));
    unsigned long v = PyLong_AsUnsignedLong(owner.ptr());
    if (v == (unsigned long)-1 && PyErr_Occurred()) rethrow();
    return v == thread;
}

// ---------------------------------------------------------------- the table of running calls
// A table keyed by the address of a claim record holds, for each call, a list
// [record, the open windows, the codes of its bars (by address), the user's
// bar that the call's opener covers (or None; once opened, (that bar, the
// newest window open then)), the users' bars the openers cover on the
// pipelines the call runs (by the pipeline's address, kept so too)]. A window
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
object held_here(handle pipe) {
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
// The table's entry for `record`, or an invalid handle (a record set by hand).
object entry_of(handle record) {
    PyObject* entry = PyDict_GetItemWithError(call_table(), record_key(record).ptr());
    if (entry) return nb::borrow(entry);
    if (PyErr_Occurred()) rethrow();
    return object();
}

// The entry of the call of `pipe` this thread holds, or an invalid handle.
object held_entry(handle pipe) {
    object record = held_here(pipe);
    return record.is_valid() ? entry_of(record) : object();
}
// ---------------------------------------------------------------- the claim record
// A deep copy or a pickle of a pipeline copies its instance dict, and with it
// the record of a call running on the original: the copy would refuse calls
// from every other thread for good. A record copies as one given back (no
// thread, depth 0), which the copy's first claim takes over. A call that put
// its opener over the user's bar keeps what that covered in the record
// (`covered_bar`: a 1-tuple of what take_over_attr gave), and so for the bars
// it covered on the pipelines its call runs (`covered_sub_bars`); the copy's
// dicts hold the openers then, and its first claim puts the user's bars back.

static object record_reduce(Call& c) {
    nb::dict fields;
    fields["thread"] = nb::int_(0);
    fields["depth"] = nb::int_(0);
    object covered = get_attr(c.self(), KIT_ID("covered_bar"), nb::none());
    if (!is_none(covered)) fields["covered_bar"] = covered;
    object covered_subs = get_attr(c.self(), KIT_ID("covered_sub_bars"), nb::none());
    if (!is_none(covered_subs)) fields["covered_sub_bars"] = covered_subs;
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
// A copy's record left by a call whose opener covered the user's bar: the
// opener in the copy's dict gives way to the user's bar again.
static void put_back_covered(handle pipe, handle record) {
    object name = nb::str("progress_bar");
    object covered = get_attr(record, KIT_ID("covered_bar"), nb::none());
    if (!is_none(covered) && is_bar_opener(get_attr(pipe, name, nb::none())))
        give_back_attr(pipe, name, get_item(covered, nb::int_(0)));
    // The same on the pipelines its call runs: [(pipeline, opener, what it covered)].
    object subs = get_attr(record, KIT_ID("covered_sub_bars"), nb::none());
    if (!PyList_Check(subs.ptr())) return;
    for (handle each : subs) {
        handle sub = PyTuple_GET_ITEM(each.ptr(), 0);
        if (compare(get_attr(sub, name, nb::none()), handle(PyTuple_GET_ITEM(each.ptr(), 1)), Py_EQ))
            give_back_attr(sub, name, handle(PyTuple_GET_ITEM(each.ptr(), 2)));
    }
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
        entry.append(nb::dict());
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
}  // namespace kit
