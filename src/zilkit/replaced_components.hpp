// A helper holds the components it took over (the backbone, the scheduler,
// the tokenizer); the user may put another one on the pipeline since. At each
// call a helper asks whether what it holds is still the pipeline's, and then
// follows the new one or refuses the call before anything runs.
#pragma once

#include "zilkit.hpp"

namespace kit::helpers {

// The module calls reach through `component`: a torch.compile wrapper's
// original module (`_orig_mod`), else the component itself.
inline object compiled_from(handle component) {
    object inner = get_attr(component, KIT_ID("_orig_mod"), nanobind::none());
    return is_none(inner) ? nanobind::borrow(component) : inner;
}

// The module a wrapper passes its calls to: torch.compile's original module,
// or a PEFT model's base model (a recoverer's adapters put on the pipeline
// wrap its denoiser so); None for anything else.
inline object wrapped_module(handle component) {
    object inner = get_attr(component, KIT_ID("_orig_mod"), nanobind::none());
    if (!is_none(inner)) return inner;
    if (has_attr(handle((PyObject*)Py_TYPE(component.ptr())), KIT_ID("get_base_model")))
        return get_attr(component, KIT_ID("get_base_model"))();
    return nanobind::none();
}

// Whether pipe.<name> is still `held`: the same object, or a wrapper of it
// (torch.compile's, PEFT's), whose calls reach the held one.
inline bool still_held(handle pipe, handle name, handle held) {
    object current = get_attr(pipe, name, nanobind::none());
    // A few levels: a compiled PEFT model, say.
    for (int depth = 0; depth < 4 && !is_none(current); ++depth) {
        if (current.is(held)) return true;
        current = wrapped_module(current);
    }
    return false;
}

// The name of the instance attribute under which `pipe` holds `component`
// (a diffusers pipeline registers its components so), the first set where
// several hold it; None when none does.
inline object component_name(handle pipe, handle component) {
    PyObject** dict = _PyObject_GetDictPtr(pipe.ptr());
    if (!dict || !*dict) return nanobind::none();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(*dict, &pos, &key, &value))
        if (value == component.ptr() && PyUnicode_Check(key)) return nanobind::borrow(key);
    return nanobind::none();
}

// The refusal of a call whose pipeline no longer has the component `name`
// that the helper took over, and cannot follow a new one into.
[[noreturn]] inline void refuse_replaced(handle name, const char* helper) {
    raise(PyExc_ValueError,
          cat("The pipeline's '", name, "' was replaced after klast, but the algorithm helper '", helper,
              "' took over the one it had and cannot follow the new one. Set '", name,
              "' on the pipeline before klast, or call destroy() on the klasted model and klast again."));
}

// The refusal of a call whose pipeline has another component `name` than the
// one the helper took over, when a wrapper set since over the helper's own
// `method` of the old one calls it: following the new one, the helper would
// take the old one's calls (another pipeline's sharing it) there too.
[[noreturn]] inline void refuse_covered(handle name, const char* helper, handle method) {
    raise(PyExc_ValueError,
          cat("The pipeline's '", name, "' was replaced after klast, but the algorithm helper '", helper,
              "' cannot leave the one it had: a wrapper set on that one's `", method,
              "` after klast calls the helper's, which would pass the old one's calls to the new one. Put that '",
              name, "' back on the pipeline, or call destroy() on the klasted model and klast again."));
}

}  // namespace kit::helpers
