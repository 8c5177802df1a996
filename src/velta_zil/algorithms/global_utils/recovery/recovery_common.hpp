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

}  // namespace recovery
