// zilkit: the small C++ toolkit every velta_zil extension module is written with.
//
// It makes native code behave exactly like Python code:
//  * classes are real Python classes, made by calling the base's metaclass;
//  * methods are native callables of one function type that binds, inspects,
//    copies and pickles like a Python function;
//  * argument checks, attribute tests, `with` blocks and warnings follow the
//    interpreter's own rules.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kit {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// ---------------------------------------------------------------- errors

// Sets a Python exception of `type` with `msg` and unwinds to the calling
// native function, which hands it to the interpreter.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// Same with an arbitrary exception argument (KeyError(name) keeps the key).
[[noreturn]] void raise_with(PyObject* type, handle arg);
// Unwinds when a C API call left an error set.
[[noreturn]] void rethrow();
// Steals a new reference from the C API, unwinding on NULL.
object steal(PyObject* p);
// True when the error in flight is an instance of `type` (does not clear it).
bool error_matches(const nb::python_error& e, PyObject* type);

// ---------------------------------------------------------------- text

std::string str_of(handle o);   // str(o)
std::string repr_of(handle o);  // repr(o)

namespace detail {
inline void append(std::string& s, const std::string& v) { s += v; }
inline void append(std::string& s, const char* v) { s += v; }
void append(std::string& s, handle v);  // str(v), as an f-string would
void append(std::string& s, double v);  // the interpreter's float text
void append(std::string& s, long long v);
inline void append(std::string& s, int v) { append(s, (long long)v); }
inline void append(std::string& s, long v) { append(s, (long long)v); }
inline void append(std::string& s, size_t v) { append(s, (long long)v); }
}  // namespace detail

// Concatenates texts, objects (as str()) and numbers (as the interpreter
// writes them): the counterpart of an f-string.
template <class... A>
std::string cat(A&&... parts) {
    std::string s;
    (detail::append(s, std::forward<A>(parts)), ...);
    return s;
}

// ---------------------------------------------------------------- names

// An interned attribute name, made once per call site.
#define KIT_ID(text) \
    ([]() -> ::kit::handle { static PyObject* s_ = PyUnicode_InternFromString(text); return s_; }())

// ---------------------------------------------------------------- attributes

// get_attr(o, name); AttributeError and all else propagate.
object get_attr(handle o, handle name);
object get_attr(handle o, const char* name);
// get_attr(o, name, dflt): absorbs AttributeError only.
object get_attr(handle o, handle name, handle dflt);
object get_attr(handle o, const char* name, handle dflt);
// has_attr(o, name): absorbs AttributeError only (PyObject_HasAttr in 3.11
// swallows every error, which hides real faults).
bool has_attr(handle o, handle name);
// Installs `replacement` as o.name on the instance and returns what
// give_back_attr needs to undo it: a 1-tuple with the instance's own entry, or
// None when the value came from the class (the entry is then deleted).
object take_over_attr(handle o, handle name, handle replacement);
void give_back_attr(handle o, handle name, handle held);
bool has_attr(handle o, const char* name);
void set_attr(handle o, handle name, handle value);
void set_attr(handle o, const char* name, handle value);
void del_attr(handle o, handle name);
void del_attr(handle o, const char* name);

bool instance_of(handle o, handle cls);
bool is_none(handle o);
bool truthy(handle o);

// ---------------------------------------------------------------- containers

object get_item(handle container, handle key);          // container[key]
object get_item(handle container, const char* key);
bool contains(handle container, handle key);            // key in container
Py_ssize_t length(handle o);                            // len(o)
bool compare(handle a, handle b, int op);               // a <op> b, op one of Py_LT ... Py_GE
object prepend(handle first, handle rest);              // (first, *rest) for a tuple rest
nb::list str_list(std::initializer_list<const char*> items);
// `a, b = pair`, with the interpreter's errors for another count.
std::pair<object, object> unpack_pair(handle pair);
object class_name(handle o);                             // type(o).__name__
// kwargs[key] as a borrowed handle, or an invalid handle when absent.
handle kwarg(handle kwargs, handle key);
// kwargs.get(name, self.name): how set_params reads a key it knows.
object kwarg_or_attr(handle kwargs, handle self, const char* name);

// ---------------------------------------------------------------- imports

object import(const char* dotted);
// `from module import name`: an attribute of the module, else its submodule.
object import_from(const char* module, const char* name);

// ---------------------------------------------------------------- calls

// The names of the parameters of `fn` that a call can give by position, in
// order (those before its *args or first keyword-only one); an empty list when
// `fn` has no signature that inspect can read.
nb::list positional_names(handle fn);

// The positional parameter names of a pipeline's own call: its class's
// `__call__`, bound to it. The call wrappers algorithms install on the
// instance take *args and hand them on as they are, so the class's call says
// what each position means, whatever wrappers sit above it.
nb::list call_positional_names(handle pipe);
// Argument `name` of a call (args, kwargs) whose positions `names` names:
// its keyword, else its place among the positional arguments; an invalid
// handle when the call does not give it.
handle call_argument(handle names, handle args, handle kwargs, handle name);
// A new dict of the call's arguments by name: the keywords, and each
// positional argument that `names` names.
nb::dict named_arguments(handle names, handle args, handle kwargs);
// The call's positional arguments past those `names` names (the call took
// them through *args): what stays positional beside named_arguments.
nb::tuple unnamed_arguments(handle names, handle args);
// The call (args, kwargs) with argument `name` set to `value` where the call
// gave it: at its position when given there, else as a keyword. New
// containers; the caller's stay as they were.
std::pair<nb::tuple, nb::dict> with_argument(handle names, handle args, handle kwargs, handle name, handle value);

// fn(*args, **kwargs) with a tuple and an optional dict.
object call_obj(handle fn, handle args, handle kwargs = handle());

// A tuple of interned keyword names for call_method, made once per call site.
PyObject* make_names(std::initializer_list<const char*> names);
#define KIT_KWNAMES(...) \
    ([]() -> ::kit::handle { static PyObject* s_ = ::kit::make_names({__VA_ARGS__}); return s_; }())

// obj.name(*positional, **dict(zip(kwnames, keyword values))) through
// vectorcall: `items` holds obj, then the positional values, then the keyword
// values. The method is looked up through the instance, as in Python.
object call_method(handle name, std::initializer_list<handle> items, handle kwnames = handle());

// super(cls, self).name
object super_attr(handle cls, handle self, handle name);

// ---------------------------------------------------------------- with blocks

// `with ctx as entered: body(entered)`. __exit__ receives the exception of the
// body; when it returns a true value the exception is suppressed and None is
// the result.
object with(handle ctx, const std::function<object(handle)>& body);

// ---------------------------------------------------------------- warnings

// warnings.warn(msg, category, stacklevel=py_stacklevel) as it would be
// written in Python code of the calling method.
void warn(handle category, const std::string& msg, int py_stacklevel = 1);

// ---------------------------------------------------------------- typed args

// Exact str / dict / bool (no subclass); None only when none_ok.
object as_str(handle v, const char* param, bool none_ok = false);
object as_dict(handle v, const char* param, bool none_ok = false);
object as_bool(handle v, const char* param, bool none_ok = false);
object as_list(handle v, const char* param, bool none_ok = false);
// An exact int is taken unchanged, any other number through int().
object as_int(handle v, const char* param, bool none_ok = false);
// Anything float() accepts, as a float.
object as_float(handle v, const char* param, bool none_ok = false);
// C++ values of already checked Python objects.
long long to_ll(handle v);
double to_double(handle v);

// ---------------------------------------------------------------- functions

struct FnInfo;

// The arguments of one call, bound to the declared parameters the way the
// interpreter binds them (defaults filled in, *args a tuple, **kwargs a dict).
class Call {
  public:
    // `outer`: where a closure's names not in its own `globals` are read (its
    // template's module globals), else NULL.
    Call(const FnInfo* info, PyObject* globals, PyObject* const* slots, PyObject* outer = nullptr)
        : info_(info), globals_(globals), slots_(slots), outer_(outer) {}
    handle operator[](size_t i) const { return slots_[i]; }
    handle operator[](const char* name) const;
    handle self() const { return slots_[0]; }
    nb::tuple varargs() const;   // the *args tuple
    nb::dict varkw() const;      // the **kwargs dict
    // A module global, read at call time so that rebinding it takes effect;
    // for a closure, its own state first.
    object g(const char* name) const;
    object g(handle name) const;
    // The class the method was defined in (None for module functions), and
    // super().name as read in that method: like Python's `__class__` cell, it
    // does not follow a rebinding of the class's module global.
    handle owner() const;
    object super_attr(handle name) const;

  private:
    const FnInfo* info_;
    PyObject* globals_;
    PyObject* const* slots_;
    PyObject* outer_;
};

using Impl = std::function<object(Call&)>;
// Extra names that a signature's defaults or annotations refer to.
using Names = std::initializer_list<std::pair<const char*, object>>;

// Makes a native function. `sig` is a Python parameter list ("self, x, y=2,
// *args, **kw"), optionally followed by a return annotation ("self -> int");
// default and annotation expressions are evaluated against `names` and the
// builtins, once. `globals` is the dict that Call::g reads.
object make_function(const char* name, const std::string& qualname, const char* sig, Impl impl,
                     handle globals, const char* doc = nullptr, Names names = {});

// The type of every native function; created once per interpreter.
handle function_type();

// ---------------------------------------------------------------- closures and copies
// A wrapper that carries state of its own (what it wraps, the helper it
// reports to) is a closure: a native function made from a module-level
// `tmpl` (reachable by its qualified name) with `globals` of its own, the dict
// its Call::g reads. A deep copy copies that dict with the rest of the object
// graph, so the copy's wrapper points into the copy; pickle saves the
// template by reference and the dict by value.
object closure(handle tmpl, handle globals);
// The template of a closure; an invalid handle for any other object.
handle closure_template(handle fn);

// An instance dict (or a closure's globals) as pickle should save it: a
// method bound to an object whose own attribute of that name now holds
// something else (the wrapper that took it over) is saved as that very
// function bound to that object, not looked up again by name when loaded.
// The dict itself when nothing needs that.
object state_for_pickle(handle dict);

// ---------------------------------------------------------------- modules and classes

class Module {
  public:
    explicit Module(nb::module_& m);
    const std::string& name() const { return name_; }
    handle dict() const { return dict_; }
    handle obj() const { return m_; }

    // import dotted -> module attribute named `as` (default: the top-level name
    // for a bare import, e.g. "torch").
    Module& import(const char* dotted, const char* as = nullptr);
    // from module import a, b  (each "name" or "name as alias").
    Module& from(const char* module, std::initializer_list<const char*> names);
    Module& attr(const char* name, handle value);
    object get(const char* name) const;  // module global
    Module& def(const char* name, const char* sig, Impl impl, const char* doc = nullptr,
                Names names = {});

  private:
    nb::module_& m_;
    nb::dict dict_;
    std::string name_;
};

class ClassDef {
  public:
    // With no bases the class derives from object through `type`.
    ClassDef(Module& m, const char* name, std::vector<object> bases = {}, const char* doc = nullptr);
    ClassDef& def(const char* name, const char* sig, Impl impl, const char* doc = nullptr,
                  Names names = {});
    ClassDef& def_static(const char* name, const char* sig, Impl impl, const char* doc = nullptr,
                         Names names = {});
    ClassDef& def_classmethod(const char* name, const char* sig, Impl impl,
                              const char* doc = nullptr, Names names = {});
    // A read-only (or, with a setter, writable) property.
    ClassDef& def_property(const char* name, Impl getter, Impl setter = nullptr,
                           const char* doc = nullptr);
    // Marks a method defined before as abstract (abc.abstractmethod).
    ClassDef& abstract(const char* name);
    // A native function built here, then passed through `decorator` (a Python
    // callable such as a telemetry wrapper) before it becomes the attribute.
    ClassDef& def_decorated(const char* name, const char* sig, Impl impl, handle decorator,
                            bool as_static = false, const char* doc = nullptr, Names names = {});
    ClassDef& attr(const char* name, handle value);
    // Creates the class with its metaclass, stores it in the module and returns it.
    object build();

    object function(const char* name, const char* sig, Impl impl, const char* doc, Names names);

  private:
    Module& m_;
    std::string name_;
    std::vector<object> bases_;
    std::vector<object> functions_;
    nb::dict ns_;
};

}  // namespace kit

namespace kit {

// ---------------------------------------------------------------- torch function modes

// torch.overrides.TorchFunctionMode, the base of a mode class: entering and
// leaving (pushing and popping torch's mode stack) come from it.
object torch_function_mode_base();
// Defines `__torch_function__(self, func, types, args=(), kwargs=None)` on a
// mode class. Torch looks it up on the type and calls it bound, with the mode
// switched off for the duration of the call.
ClassDef& def_torch_function(ClassDef& cls, Impl impl, const char* doc = nullptr);

}  // namespace kit

// ================================================================ Lightning modules
// Classes under `pytorch_lightning.LightningModule` need nothing special to be
// found and called by Lightning: hooks are looked up by name, signatures read
// from the functions' stub code, and overridden hooks recognised because every
// native function has a code object of its own. The one exception is
// `save_hyperparameters`, which collects the constructor's arguments from the
// calling Python frame; a native `__init__` has none.
namespace kit {

// self.save_hyperparameters(ignore=ignore) with the constructor's arguments
// (`init_args`, a dict of parameter name to value) handed over through
// Lightning's own given-hyperparameters context instead of a frame.
void lightning_save_hyperparameters(handle self, handle init_args, handle ignore);

}  // namespace kit

// ================================================================ one call at a time
// A pipeline's helpers keep per-call state (step counters, caches, the stage of
// a resampled run), so a pipeline serves one call at a time. Every helper claims
// the pipeline where it takes a call over (the pipeline call, the backbone, the
// scheduler step, the progress bar that spans the denoising loop); a claim from
// another thread while one is held is refused before anything changes. Claims
// of one thread nest: a helper calling through the next one, or a pass that
// calls the backbone again, is the same call.
//
// Hooks on components act only within the pipeline's own work: a window that
// its call's denoising loop opens (claim_while_open), or that a helper opens
// over a whole call whose work it is (WholeCallWindow), on the thread that
// holds the call (within_call_of).
//
// The claim is an ordinary attribute of the pipeline, present only while a call
// runs: `_call_owner`, a namespace with the owning `thread` (threading's ident)
// and the nesting `depth`.
namespace kit {

// Claims `pipe` for this thread and returns the record to hand back to
// release_pipeline (None for an object that keeps no instance dict). Raises
// RuntimeError naming the pipeline's class when another thread holds it.
object claim_pipeline(handle pipe);
// Gives one claim back; the record goes when the outermost claim ends. Never
// raises, and keeps an exception in flight as it is.
void release_pipeline(handle pipe, handle record) noexcept;

// A claim for the scope of a native call: released however the scope is left.
class PipelineClaim {
  public:
    explicit PipelineClaim(handle pipe) : pipe_(nb::borrow(pipe)), record_(claim_pipeline(pipe)) {}
    ~PipelineClaim() { release_pipeline(pipe_, record_); }
    PipelineClaim(const PipelineClaim&) = delete;
    PipelineClaim& operator=(const PipelineClaim&) = delete;
    // The record claim_pipeline gave (None for an object without a dict).
    handle record() const { return record_; }

  private:
    object pipe_;
    object record_;
};

// The progress bar of a denoising loop, claimed until the loop ends. Opened
// from a call of `pipe` (the newest of its class's call functions on the
// stack, whatever their names, decorators or compiled form: one that can hand
// the call on has not, as no deeper call runs; whatever bar of the user's lies
// between): claims
// `pipe`, opens a window of the pipeline's own work at that call's frame, runs
// `open` (which starts the helper's run and returns the bar beneath, see
// open_beneath) and hands back a proxy for that bar that closes the window
// and releases the claim when the bar is left, closed, iterated to its end or
// dropped. A failing `open` releases at once. Each loop of a call whose whole
// call is a window opens a window of its own so. Within a loop's window
// already open (the chain's next helper, `opener` being the helper) the
// opener acts once, in that window, and passes on when reached again. `plain`
// opens the bar without acting: from within a callback of the call this
// thread runs or from its bar's code (the running call's helper state stays
// as it is), and outside any call of the pipeline (a loop of the user's own).
object claim_while_open(handle pipe, handle opener, const std::function<object()>& open,
                        const std::function<object()>& plain);

// Whether `pipe`'s call opens its progress bar: it has one, and the function
// that runs its loop (the first of its class's call functions that hands the
// call on to no other) names it. A pipeline whose call opens none has its
// whole call as its window.
bool opens_its_bar(handle pipe);

// Whether `bar` is a helper's bar opener on its pipeline's chain.
bool is_bar_opener(handle bar);

// The running call of `pipe` on this thread put a helper's bar opener over
// `bar`, a bar of the user's (`covered`: what take_over_attr gave): the first
// opener that opens what lies beneath the chain opens `bar` in its place.
void cover_users_bar(handle pipe, handle bar, handle covered);
// The same for `bar`, a bar of the user's on `sub`, a pipeline the call runs,
// that `opener` now covers: the opener beneath all of those on `sub` opens it.
void cover_sub_users_bar(handle pipe, handle sub, handle bar, handle opener, handle covered);
// The call gave the users' bars back. Never raises.
void uncover_users_bar(handle pipe) noexcept;
// What a helper's bar opener opens: `beneath(*args, **kwargs)`, or, where
// `beneath` is no helper's opener, the bar of the user's that the running
// call's opener covers, at every loop of the call as the plain pipeline opens
// it (a user's bar that calls the opener it covered, as it opens or as its
// loop iterates it, gets `beneath`). Beneath the opener on a pipeline that `pipe`'s call
// runs (`its_own` false), the user's bar on `pipe` is no part of the chain, an
// opener of another helper there (a closure) is called as it is, and the bar
// of the user's that the call's opener covers on `sub`, that pipeline, is
// opened so.
object open_beneath(handle pipe, handle beneath, handle args, handle kwargs, bool its_own = true,
                    handle sub = handle());

// Whether a call that reaches a hook a helper put on one of `pipe`'s
// components (its backbone, the backbone's blocks, its scheduler's `step`)
// belongs to the work of a call of `pipe`: this thread holds the pipeline's
// claim, the current frame lies within a window of that call (the frame that
// opened the window is the current one or beneath it), and no frame from the
// current one back to the window's (inclusive, when that is the pipeline's
// own) is calling a callback (a local named `callback_on_step_end` or
// `callback`) right now or runs the code of the call's progress bar (its
// opening, `__enter__`, `update`, iteration, `__exit__`). Frames beneath the
// window's are never read, nor any frame's locals or the callback. The hook
// then acts, and its claim nests in the call's. Everywhere else (the code
// around the pipeline's work: a subclass's call before or after the
// pipeline's own, a wrapper of the call, a runner of the caller's; a pipeline
// made with `from_pipe` that shares the component, the user's own loop, a
// direct call, anything a callback or the bar of the call calls, any call made
// on another thread while `pipe` runs) the hook hands the call to what it
// replaced and leaves its helper's state as it is, so the component computes
// as the plain one. A call through the pipeline's class whose loop a bar of
// the user's keeps from the helpers is said once per pipeline, as a
// UserWarning; so is work that the code of a call function which can hand
// the call on runs itself outside the pipeline's bar. A helper that knows no
// pipeline (None) acts on every call.
bool within_call_of(handle pipe);

// warnings.warn(msg, UserWarning) once per pipeline for each `key` (what the
// warning is about), shown at the line that called `pipe`: past the frames of
// its running call, its decorators and its classes' `__call__`s, or, where no
// call of it runs (it has returned), at the current frame's caller. An object
// that keeps no weak reference or has no hash is said as the warnings filters
// have it.
void warn_caller_once(handle pipe, const char* key, const std::string& msg);

// A window over the rest of the call of `pipe` that this thread holds: frames
// newer than the current one count as the pipeline's, the current one (the
// caller's) not. For a helper whose pipeline method is its work (`its_call`
// false), all of them; over a call of the pipeline itself (`its_call`: a
// pipeline whose loop opens no bar), those of the first of its call's
// functions that hands the call on to no other (the loop, not a subclass's
// code around its super's call) and what they call. Closed when destroyed.
class WholeCallWindow {
  public:
    explicit WholeCallWindow(handle pipe, bool its_call = false);
    ~WholeCallWindow();
    WholeCallWindow(const WholeCallWindow&) = delete;
    WholeCallWindow& operator=(const WholeCallWindow&) = delete;

  private:
    object record_;
    object window_;
};

}  // namespace kit

// ================================================================ call loops
// Call wrappers pass calls on to what they took over, which may be another
// wrapper. Put together wrongly (by hand, or by an older wrapper re-reading
// what lies beneath it) they can pass a call round to themselves, and a loop
// of native calls would run until the stack is gone. Each wrapper marks its
// call on the thread instead; reaching one again within its own call raises a
// RuntimeError. When the pipeline's own call ran in between, the pipeline was
// called from within that call (from a callback), and the error says so; else
// the wrappers form a loop, and the error names it.
namespace kit {

class WrapperScope {
  public:
    // `key` identifies the wrapper (the helper object that owns it, or the
    // wrapper's own state); `name` is how the loop's text names it.
    WrapperScope(handle key, const char* name);
    ~WrapperScope();
    WrapperScope(const WrapperScope&) = delete;
    WrapperScope& operator=(const WrapperScope&) = delete;
};

}  // namespace kit
