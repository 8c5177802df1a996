// BottleneckResampler ("bottleneck"): the first and last denoising steps run
// at the target resolution, the steps in between at a reduced one.
#include "resampler_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The class docstring handed to ClassDef below. It describes the schedule in terms of the two
// values that plan reads from the configuration: `scale_factor` for the middle steps and
// `downsampling_fraction` for their share.
const char* const kDoc =
    "Run the first and the last denoising steps at the target resolution and the steps in between at a lower "
    "one.\n\nThe share `downsampling_fraction` of the steps, in the middle, runs at `scale_factor`.";

// Builds the search space as a Python list: scale_factor in [0.1, 1.0], default 0.4, then
// downsampling_fraction in [0.0, 1.0], default 0.5, then the sampling-mode entry shared by the
// resamplers. Each constructor is looked up among the calling module's globals.
object get_hyperparameters(Call& c) {
    nb::list out;
    out.append(c.g("UniformFloatHyperparameter")(
        "scale_factor", "lower"_a = 0.1, "upper"_a = 1.0, "default_value"_a = 0.4,
        "meta"_a = resampling::desc("Controls how much the spatial dimensions are scaled down in the bottleneck "
                                    "stage. Lower values yield faster inference but may compromise quality.")));
    out.append(c.g("UniformFloatHyperparameter")(
        "downsampling_fraction", "lower"_a = 0.0, "upper"_a = 1.0, "default_value"_a = 0.5,
        "meta"_a = resampling::desc("Controls how many of the steps are assigned to the bottleneck stage. Higher "
                                    "values yield faster inference but may compromise quality.")));
    out.append(resampling::sampling_mode_hyperparameter(c));
    return out;
}

object model_check_fn(Call& c) { return resampling::model_check(c, "Bottleneck Sampling"); }

// Turns the two configured values into a schedule by passing them as keywords to the imported
// schedule function. Both pre_klast_hook and apply rebuild the plan from the same configuration,
// so nothing is cached between the two calls.
object plan(Call& c) {
    handle config = c["klast_config"];
    object scale_factor = get_item(config, "scale_factor");
    object fraction = get_item(config, "downsampling_fraction");
    return c.g("get_bottleneck_sampling_schedule")("scale_factor"_a = scale_factor, "fraction"_a = fraction);
}

// Hands plan itself, not a computed plan, to resampling::check.
object pre_klast_hook(Call& c) { return resampling::check(c, plan); }

// The plan is computed again here and passed straight to resampling::install, whose result is
// returned as the method's result.
object apply(Call& c) { return resampling::install(c, plan(c)); }

}  // namespace

// The schedule function has to be imported into the module before the class is declared, because
// plan reaches it through the module globals. cls.build() comes last, after every attribute and
// method is declared.
NB_MODULE(bottleneck, m) {
    Module mod(m);
    mod.from("typing", {"Any"});
    resampling::imports(mod, "get_bottleneck_sampling_schedule");

    ClassDef cls(mod, "BottleneckResampler", {mod.get("VeltaAlgorithmBase")}, kDoc);
    resampling::declare(cls, mod, "bottleneck", "Bottleneck Sampling Paper", "https://arxiv.org/abs/2503.18940");
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the bottleneck resampler.");
    resampling::def_methods(cls, mod, model_check_fn, pre_klast_hook, apply);
    cls.build();
}
