// What the recovery finetuners and their teacher-trace data share.
#pragma once

#include "zilkit.hpp"

namespace recovery {

// `body` then `cleanup`, also when `body` raises: a `finally` block.
template <class Body, class Cleanup>
auto try_finally(Body body, Cleanup cleanup) -> decltype(body()) {
    try {
        auto result = body();
        cleanup();
        return result;
    } catch (nanobind::python_error&) {
        cleanup();
        throw;
    }
}

// A torch generator seeded with `seed`.
inline kit::object new_generator(kit::Call& c, kit::handle seed) {
    return kit::get_attr(kit::get_attr(c.g("torch"), "Generator")(), "manual_seed")(seed);
}

}  // namespace recovery
