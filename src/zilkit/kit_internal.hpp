// What the toolkit's own files share and modules never use.
#pragma once

#include "zilkit.hpp"

#include <functional>

namespace kit {

// The object every module of this interpreter shares under `key`: the one an
// earlier module stored, else the one `make` gives, stored for the others.
// Each module keeps its own reference in `cached`.
handle per_interpreter(PyObject*& cached, const char* key, const std::function<object()>& make);

// Records `cls` as the class a native function was defined in (what its
// super() and Call::owner read).
void set_defining_class(handle fn, handle cls);

// Teaches torch's compiler, once it is imported, to look native functions up
// (compiler.cpp); called where a native function is bound.
void present_to_compiler();

// A plain class of the toolkit's own (module "velta_zil"), made once per
// interpreter by the caller through per_interpreter.
struct KitMethod {
    const char* name;
    const char* sig;
    Impl impl;
};
object make_kit_class(const char* name, const char* doc, std::initializer_list<KitMethod> methods);

// Gives a class built by ClassDef the toolkit's `__getstate__` and `__copy__`
// (copies.cpp), unless it or a base already says how it copies or pickles.
void add_copy_protocol(handle cls);

}  // namespace kit
