// TaylorCacheHelper: the cache helper of the Taylor cachers. A diffusers cache
// helper whose cache mode is a Taylor series of the given order and whose
// schedule comes from a schedule factory.
//
// The factory is called once, here, to build the schedule object. Every later
// run rebuilds that same object through the inherited `_reset` (its `reset`,
// hence its `rescale`), so a component that replaced `rescale` on it, such as
// the resampler, stays in charge.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// Step count the schedule is first built for; the first backbone call of a
// run rebuilds it for the run's own count.
constexpr long kInitialSteps = 50;

object init(Call& c) {
    handle self = c.self();
    handle schedule_factory = c["schedule_factory"];
    // The order is checked first, before the factory does any work.
    object cache = c.g("TaylorCache")(c["max_order"]);
    object schedule = nb::borrow(schedule_factory)(nb::int_(kInitialSteps));
    c.super_attr(KIT_ID("__init__"))(schedule, cache, c["model"], c["backbone"]);
    set_attr(self, KIT_ID("schedule_factory"), schedule_factory);
    return nb::none();
}

}  // namespace

NB_MODULE(taylor_helper, m) {
    Module mod(m);
    mod.from("typing", {"Any", "Callable"})
        .from("velta_zil.algorithms.global_utils.caching.helper.diffusers_helper", {"DiffusersHelper"})
        .from("velta_zil.algorithms.global_utils.caching.mode.series_store", {"TaylorCache"});

    ClassDef cls(mod, "TaylorCacheHelper", {mod.get("DiffusersHelper")},
                 "Cache helper for diffusers pipelines that serves skipped steps by a Taylor-series expansion of "
                 "the computed backbone outputs, on a schedule built once by a schedule factory.");
    cls.def("__init__", "self, model: Any, backbone: Any, schedule_factory: Callable, max_order: int", init,
            "Build the Taylor cache mode of order `max_order` (1 to 4) and the schedule "
            "`schedule_factory(50)`; the helper stays disabled until `enable`.",
            {{"Any", mod.get("Any")}, {"Callable", mod.get("Callable")}});
    cls.build();
}
