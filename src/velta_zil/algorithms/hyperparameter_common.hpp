// What the algorithms' hyperparameter declarations share.
#pragma once

#include "zilkit.hpp"

namespace hyperparameter {

// The `meta` of a hyperparameter: its description.
inline nanobind::dict desc(const char* text) {
    nanobind::dict meta;
    meta["desc"] = nanobind::str(text);
    return meta;
}

}  // namespace hyperparameter
