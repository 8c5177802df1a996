// ComfyHelper: the cache helper for a node-graph (ComfyUI) diffusion model
// object. It takes over the model's `forward` and reads each run's step count
// from the sigma list that every model call carries in `transformer_options`.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

object init(Call& c) {
    handle self = c.self();
    c.super_attr(KIT_ID("__init__"))(c["schedule"], c["cache"], c["model"], "forward");
    set_attr(self, KIT_ID("model"), c["model"]);
    return nb::none();
}

object get_num_steps(Call& c) {
    PyObject* options = PyDict_GetItemWithError(c.varkw().ptr(), KIT_ID("transformer_options").ptr());
    if (!options && PyErr_Occurred()) rethrow();
    if (!options || options == Py_None) raise(PyExc_ValueError, "Expected 'transformer_options' in kwargs");
    // n sigmas bound n - 1 steps.
    object sigmas = steal(PyObject_GetItem(options, KIT_ID("sample_sigmas").ptr()));
    Py_ssize_t n = PyObject_Length(sigmas.ptr());
    if (n < 0) rethrow();
    return nb::int_(n - 1);
}

}  // namespace

NB_MODULE(node_graph_hook, m) {
    Module mod(m);
    mod.from("typing", {"Any"})
        .from("velta_zil.algorithms.global_utils.caching.helper.skip_hook", {"CacheHelper"})
        .from("velta_zil.algorithms.global_utils.caching.mode.cache", {"Cache"})
        .from("velta_zil.algorithms.global_utils.caching.schedule.skip_plan", {"CacheSchedule"});

    ClassDef cls(mod, "ComfyHelper", {mod.get("CacheHelper")},
                 "Cache helper for node-graph diffusion model objects: takes over the model's `forward`.");
    cls.def("__init__", "self, schedule, cache, model", init)
        .def("_get_num_steps", "self, /, *args, **kwargs", get_num_steps,
             "The step count of the current run: the number of sample sigmas in `transformer_options`, minus one.");
    cls.build();
}
