// CoarseFirst ("coarse_first"): the first denoising steps run at a reduced
// resolution, which rises to the target in two or three stages.
#include "resampler_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The class docstring, read with the hyperparameter defaults scale_factor 0.5 and fraction 0.4.
// With 2 stages, the first 40% of the steps run at 0.5 and the rest at full size. With 3 stages,
// that 40% is split between 0.5 and (0.5 + 1.0) / 2 = 0.75.
const char* const kDoc =
    "Run the initial denoising steps at a lower resolution and raise it to the target during generation.\n\n"
    "With 2 stages the first `downsampling_fraction` of the steps runs at `scale_factor`, the rest at full size; "
    "with 3 stages that share is split between `scale_factor` and the mean of `scale_factor` and 1.0.";

// Four entries in fixed order: scale_factor in [0.1, 1.0] with default 0.5, and
// downsampling_fraction in [0.0, 1.0] with default 0.4. These are followed by the shared sampling
// mode and the stage count.
object get_hyperparameters(Call& c) {
    nb::list out;
    out.append(c.g("UniformFloatHyperparameter")(
        "scale_factor", "lower"_a = 0.1, "upper"_a = 1.0, "default_value"_a = 0.5,
        "meta"_a = resampling::desc("Controls how much the spatial dimensions are scaled down in the first stage. "
                                    "Lower values yield faster inference but may compromise quality.")));
    out.append(c.g("UniformFloatHyperparameter")(
        "downsampling_fraction", "lower"_a = 0.0, "upper"_a = 1.0, "default_value"_a = 0.4,
        "meta"_a = resampling::desc("Controls how many of the steps are performed using downsampling. Higher "
                                    "values yield faster inference but may compromise quality.")));
    out.append(resampling::sampling_mode_hyperparameter(c));
    // The stage choices are Python ints, 2 and 3, and the default is the int 2. plan forwards the
    // configured value to the schedule function as it is.
    nb::list stages;
    stages.append(2);
    stages.append(3);
    out.append(c.g("CategoricalHyperparameter")(
        "stages", "choices"_a = stages, "default_value"_a = 2,
        "meta"_a = resampling::desc("Number of resampling stages. When using 3 stages, the second stage uses the "
                                    "average scale factor of the first and third stage.")));
    return out;
}

object model_check_fn(Call& c) { return resampling::model_check(c, "CoarseFirst"); }

// Reads three configuration values where the bottleneck resampler reads two. The extra `stages`
// value is passed to the schedule function as a keyword.
object plan(Call& c) {
    handle config = c["klast_config"];
    object scale_factor = get_item(config, "scale_factor");
    object fraction = get_item(config, "downsampling_fraction");
    object stages = get_item(config, "stages");
    return c.g("get_coarse_first_schedule")("scale_factor"_a = scale_factor, "fraction"_a = fraction,
                                            "stages"_a = stages);
}

// Hands plan to resampling::check in the same way the bottleneck resampler does.
object pre_klast_hook(Call& c) { return resampling::check(c, plan); }

// Recomputes the plan from the configuration and installs it through resampling::install.
object apply(Call& c) { return resampling::install(c, plan(c)); }

}  // namespace

// get_coarse_first_schedule must be imported before the class is declared, because plan looks it
// up among the module globals at call time.
NB_MODULE(coarse_first, m) {
    Module mod(m);
    mod.from("typing", {"Any"});
    resampling::imports(mod, "get_coarse_first_schedule");

    ClassDef cls(mod, "CoarseFirst", {mod.get("VeltaAlgorithmBase")}, kDoc);
    resampling::declare(cls, mod, "coarse_first", "Jenga Paper", "https://arxiv.org/abs/2505.16864");
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the coarse-first resampler.");
    resampling::def_methods(cls, mod, model_check_fn, pre_klast_hook, apply);
    cls.build();
}
