// One view of a pipeline's noise scheduler for training, whatever its family:
// the prediction type, a matching training scheduler, random training
// timesteps, noised latents and the regression target.
#include "zilkit.hpp"

#include <nanobind/stl/string.h>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Reads key from a config that is a mapping, or else from its attributes. str is excluded because
// the mapping check accepts it. present tells a missing entry apart from one stored as None.
object config_entry(handle config, const char* key, bool& present) {
    // Scheduler configs are FrozenDicts (mappings with attribute access); a
    // plain object with attributes serves as well.
    if (PyMapping_Check(config.ptr()) && !PyUnicode_Check(config.ptr())) {
        object k = nb::str(key);
        present = contains(config, k);
        return present ? get_item(config, k) : nb::none();
    }
    present = has_attr(config, key);
    return present ? get_attr(config, key) : nb::none();
}

object get_prediction_type(Call& c) {
    object config = get_attr(c["scheduler"], "config");
    // The class name is read in every case, before the prediction type.
    object class_name = get_attr(config, "_class_name");
    bool present = false;
    object prediction_type = config_entry(config, "prediction_type", present);
    // Without a prediction_type the class name decides. FlowMatchEulerDiscreteScheduler lowers to
    // a string containing "flowmatch" and yields "flow_prediction", while a prediction_type of
    // "epsilon" comes back unchanged.
    object value = present ? prediction_type : class_name;
    object flow = nb::str("flow_prediction");
    if (compare(value, flow, Py_EQ)) return flow;
    object lowered = get_attr(value, "lower")();
    if (contains(lowered, nb::str("flowmatch"))) return flow;
    return value;
}

// Branches on the kind from get_prediction_type. Flow kinds get a new
// FlowMatchEulerDiscreteScheduler, and epsilon or v_prediction a new DDPMScheduler, both built
// from the given config. Any other kind logs a warning and returns the given scheduler object
// itself.
object get_training_scheduler(Call& c) {
    handle scheduler = c["scheduler"];
    object kind = c.g("get_prediction_type")(scheduler);
    object config = get_attr(scheduler, "config");
    if (compare(kind, nb::str("flow_prediction"), Py_EQ))
        return get_attr(c.g("FlowMatchEulerDiscreteScheduler"), "from_config")(config);
    if (compare(kind, nb::str("epsilon"), Py_EQ) || compare(kind, nb::str("v_prediction"), Py_EQ))
        return get_attr(c.g("DDPMScheduler"), "from_config")(config);
    get_attr(c.g("velta_logger"), "warning")(cat("Could not infer a scheduler for finetuning ", class_name(scheduler),
                                                 ", defaulting to the native scheduler, which may cause numerical "
                                                 "issues."));
    return nb::borrow(scheduler);
}

object sample_timesteps(Call& c) {
    handle scheduler = c["training_scheduler"];
    object batch_size = as_int(c["batch_size"], "batch_size");
    object torch = c.g("torch");
    object num_train = get_attr(get_attr(scheduler, "config"), "num_train_timesteps");
    // Draws batch_size indices uniformly from [0, num_train_timesteps) as a long tensor on torch's
    // default device; the result moves to device only at the end.
    object indices = get_attr(get_attr(torch, "randint")(0, num_train, nb::make_tuple(batch_size)), "long")();
    // With a timesteps table, each index is mapped through it. With no such attribute, or one set
    // to None, index k becomes num_train - 1 - k, so 1000 training steps turn index 0 into 999.
    object table = get_attr(scheduler, "timesteps", nb::none());
    object timesteps;
    if (!is_none(table)) {
        timesteps = get_item(table, indices);
    } else {
        // Index 0 is the last training timestep.
        object last = steal(PyNumber_Subtract(num_train.ptr(), nb::int_(1).ptr()));
        timesteps = steal(PyNumber_Subtract(last.ptr(), indices.ptr()));
    }
    return get_attr(timesteps, "to")("device"_a = c["device"]);
}

object add_noise(Call& c) {
    handle scheduler = c["training_scheduler"];
    // add_noise takes (latents, noise, timesteps) while scale_noise takes (latents, timesteps,
    // noise); add_noise wins when both exist.
    if (has_attr(scheduler, "add_noise"))
        return get_attr(scheduler, "add_noise")(c["latents"], c["noise"], c["timesteps"]);
    if (has_attr(scheduler, "scale_noise"))
        return get_attr(scheduler, "scale_noise")(c["latents"], c["timesteps"], c["noise"]);
    raise(PyExc_ValueError, "Unknown method for adding noise to latents");
}

// The target follows the prediction kind: the noise itself for epsilon, the scheduler's velocity
// for v_prediction, and noise minus latents for flow_prediction; any other kind raises.
object get_target(Call& c) {
    handle scheduler = c["training_scheduler"];
    object kind = c.g("get_prediction_type")(scheduler);
    if (compare(kind, nb::str("epsilon"), Py_EQ)) return nb::borrow(c["noise"]);
    if (compare(kind, nb::str("v_prediction"), Py_EQ))
        return get_attr(scheduler, "get_velocity")(c["latents"], c["noise"], c["timesteps"]);
    if (compare(kind, nb::str("flow_prediction"), Py_EQ))
        return steal(PyNumber_Subtract(c["noise"].ptr(), c["latents"].ptr()));
    raise(PyExc_ValueError, cat("Unknown prediction type or scheduler ", kind));
}

}  // namespace

NB_MODULE(noise_table_access, m) {
    Module mod(m);
    mod.import("torch")
        .from("diffusers", {"DDPMScheduler", "FlowMatchEulerDiscreteScheduler"})
        .from("velta.logging.logger", {"velta_logger"});
    // These signatures carry no annotations, so no argument is type-checked on entry.
    mod.def("get_prediction_type", "scheduler", get_prediction_type,
            "The scheduler's prediction type: \"epsilon\", \"v_prediction\", \"flow_prediction\" or its own value.")
        .def("get_training_scheduler", "scheduler", get_training_scheduler,
             "A fresh training scheduler matching the given one's prediction type, or the given one itself.")
        .def("sample_timesteps", "training_scheduler, batch_size, device", sample_timesteps,
             "`batch_size` random training timesteps on `device`.")
        .def("add_noise", "training_scheduler, latents, noise, timesteps", add_noise,
             "The latents noised at the given timesteps.")
        .def("get_target", "training_scheduler, latents, noise, timesteps", get_target,
             "The regression target of the denoiser's prediction.");
}
