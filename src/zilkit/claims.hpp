// What the files of a pipeline call's claim share (claims.cpp: one call at a
// time; pipeline_call.cpp: the pipeline's call; windows.cpp: windows and runs;
// held_bar.cpp: the held bar). Modules never use it.
#pragma once

#include "zilkit.hpp"

namespace kit {

// ---------------------------------------------------------------- one call at a time

// Entry slots: [record, windows, the codes of the call's bars, the user's bar the opener covers, the users' bars
// the openers cover on pipelines the call runs (by the pipeline's address)].
enum EntrySlot : Py_ssize_t { kRecord = 0, kWindows = 1, kBarCodes = 2, kUsersBar = 3, kSubUsersBars = 4 };
// Window slots: [frame address, code, own frame, helpers that acted, kind].
enum WindowSlot : Py_ssize_t { kFrame = 0, kCode = 1, kOwnFrame = 2, kActed = 3, kKind = 4 };

// The pipeline attribute that holds a running call's claim record.
handle owner_key();
// The instance dict of `o`, or an invalid handle when it keeps none.
object instance_dict(handle o);
bool owned_by(handle record, unsigned long thread);
// The record of `pipe`'s claim when this thread holds it, else an invalid handle.
object held_here(handle pipe);
// The table's entry for `record`, or an invalid handle (a record set by hand).
object entry_of(handle record);
// The entry of the call of `pipe` this thread holds, or an invalid handle.
object held_entry(handle pipe);

// ---------------------------------------------------------------- the pipeline's call

enum CallFlag : long { kHandsOn = 1, kNamesBar = 2 };

// The codes of the functions `fn` runs when called, and of those a class and
// its bases define, added to `into` (keyed by address).
void add_callable_codes(handle fn, nb::dict& into, int depth = 0);
void add_type_codes(handle type, nb::dict& into);
// [(code, flags), ...] of `pipe`'s call, in the order of its classes.
object call_codes(handle pipe);
// The flags of `co` as one of `codes`, or -1 where it is none of them.
long call_flags(handle codes, PyCodeObject* co);
PyFrameObject* pipeline_call_frame(handle pipe, long* flags = nullptr);

// ---------------------------------------------------------------- windows and runs

enum class Place { Outside, Window, Callback };
// What a window spans: a loop's bar; a call of the pipeline, whose loop is the
// first of its call's functions that cannot hand the call on; a whole call (a
// helper's pipeline method that is its work); the bar of a loop that a function
// which can hand the call on runs itself, up to a deeper call of the pipeline.
enum WindowKind : long { kBarWindow = 0, kCallWindow = 1, kWholeWindow = 2, kOwnLoopWindow = 3 };

object window_code(PyFrameObject* frame);
long window_kind(handle window);
Place place_in(handle record, handle pipe, object* found = nullptr);
object open_window(handle record, PyFrameObject* frame, bool own_frame, long kind);
void close_window(handle record, handle window) noexcept;
void count_as_bar_code(handle entry, handle bar, bool as_type);

// Warnings about a pipeline's call, once per pipeline for each `key`
// (caller_warnings.cpp; `warn_caller_once` in zilkit.hpp builds on these).
// The stack level of the line that called `pipe`, past its call's frame `call`.
int caller_level(handle pipe, PyFrameObject* call);
bool said_before(handle pipe, const char* key);
// warnings.warn(msg, UserWarning, level) unless said to `pipe` before, which it then was.
void say_once(handle pipe, const char* key, const std::string& msg, int level);

}  // namespace kit
