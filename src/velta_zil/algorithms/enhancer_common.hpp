// What the image enhancers share: a helper that replaces the pipeline's
// `__call__` with its own `_wrapped_pipe_call`, keeping the original in
// `original_pipe_call`, and `enabled` while it is installed.
#pragma once

#include "zilkit.hpp"
#include "helpers.hpp"

namespace enhancer {

using kit::object;

// Install `_wrapped_pipe_call` as the pipeline's `__call__`.
inline object helper_enable(kit::Call& c) {
    kit::handle self = c.self();
    kit::set_attr(kit::get_attr(self, KIT_ID("model")), KIT_ID("__call__"),
                  kit::helpers::wrap_pipe_call(self, c.g(KIT_ID("_pipe_call_wrapper")),
                                               kit::get_attr(self, KIT_ID("original_pipe_call"))));
    kit::set_attr(self, KIT_ID("enabled"), Py_True);
    return nanobind::none();
}

// Put back the `__call__` found when the helper was built, where the helper's
// own wrapper is still the one installed; beneath a wrapper installed since,
// it stays and passes calls on.
inline object helper_disable(kit::Call& c) {
    kit::handle self = c.self();
    kit::helpers::give_back(kit::get_attr(self, KIT_ID("model")), KIT_ID("__call__"),
                            kit::get_attr(self, KIT_ID("_wrapped_pipe_call")),
                            kit::get_attr(self, KIT_ID("original_pipe_call")));
    kit::set_attr(self, KIT_ID("enabled"), Py_False);
    return nanobind::none();
}

// A disabled helper's wrapper, still reached beneath a later wrapper: the
// kept call alone. A helper that keeps no flag counts as enabled.
inline bool passing_on(kit::handle self) {
    return !kit::truthy(kit::get_attr(self, KIT_ID("enabled"), Py_True));
}

// The pipeline's output with `images` in place of its images. With
// return_dict=False the output is a tuple whose first element holds them: a
// new tuple of the same length and order comes back. Any other output gets
// them as its `images` and comes back itself.
inline object with_images(kit::handle output, kit::handle images) {
    if (PyTuple_Check(output.ptr())) {
        nanobind::list items;
        items.append(images);
        for (Py_ssize_t k = 1; k < kit::length(output); ++k) items.append(kit::get_item(output, nanobind::int_(k)));
        return nanobind::tuple(items);
    }
    kit::set_attr(output, KIT_ID("images"), images);
    return nanobind::borrow(output);
}

// Lifted while a helper beneath is replaced (an earlier klast's resampler,
// `prompt_trim` or enhancer): the call passed on becomes the one standing now.
inline object helper_recapture(kit::Call& c) {
    kit::handle self = c.self();
    object current = kit::get_attr(kit::get_attr(self, KIT_ID("model")), KIT_ID("__call__"));
    kit::set_attr(self, KIT_ID("original_pipe_call"), current);
    return nanobind::none();
}

// The helper's `enable`, `disable` and `_recapture` methods.
inline kit::ClassDef& def_enable_disable(kit::ClassDef& helper) {
    return helper.def("enable", "self", helper_enable, "Install `_wrapped_pipe_call` as the pipeline's `__call__`.")
        .def("disable", "self", helper_disable,
             "Put back the `__call__` found when the helper was built, where `_wrapped_pipe_call` is still the one "
             "installed.")
        .def("_recapture", "self", helper_recapture,
             "Disabled, keep the pipeline's `__call__` as it stands now as the call passed on: a helper beneath "
             "was replaced.");
}

}  // namespace enhancer
