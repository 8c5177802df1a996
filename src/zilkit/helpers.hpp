// The helper objects algorithms attach to a model and what they take over,
// one concern a header:
//   helper_order.hpp         the helpers' order, and taking them off and putting
//                            them back (`destroy`, a helper going in beneath others)
//   shared_hooks.hpp         hooks on modules two pipelines share
//   takeovers.hpp            the pipeline's `__call__` and `progress_bar` taken over
//   sub_bars.hpp             bar openers on the pipelines a pipeline's call runs
//   pipeline_call_scope.hpp  a call of the pipeline through a helper's call wrapper
//   replaced_components.hpp  a component put on the pipeline after klast
// Modules include this one.
#pragma once

#include "helper_order.hpp"
#include "pipeline_call_scope.hpp"
#include "replaced_components.hpp"
#include "shared_hooks.hpp"
#include "sub_bars.hpp"
#include "takeovers.hpp"
