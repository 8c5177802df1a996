// The bar openers a helper puts on the pipelines its pipeline's call runs.
// A pipeline may run others in its call, held as attributes of its own that
// share its components (Kandinsky's combined pipelines: `prior_pipe`, then
// `decoder_pipe` with its backbone), and open no bar itself: each loop opens
// the bar of the pipeline that runs it. The helper puts an opener on each
// such pipeline's `progress_bar` as well; opened within a call of its own
// pipeline it opens that call's window as the pipeline's own bar would, with
// the run planned from the pipeline that runs the loop (mark_loop_pipe), and
// the bar beneath it is the one it replaced. Called on its own, such a
// pipeline is the caller's, as one made with `from_pipe` is. The openers, one
// per pipeline, are closures of the module's `_sub_bar_opener` whose state
// holds the helper, its pipeline, the pipeline run (`sub`), what the opener
// passes calls on to (`beneath`) and the instance entry it replaced (`held`);
// the helper lists them in `_sub_bar_openers` while they are on the chain.
#pragma once

#include "zilkit.hpp"

#include <utility>
#include <vector>

namespace kit::helpers {

// Puts an opener on each pipeline `pipe` holds that opens a bar in its call,
// where the helper keeps none on its chain yet (take_over_bar).
void take_over_sub_bars(handle helper, handle pipe);
// Each opener still on top of its pipeline's chain goes; one beneath an
// opener installed since stays, and passes calls on once the helper is disabled.
void give_back_sub_bars(handle helper);

// The opener's body: the loop a pipeline run by the helper's pipeline opens
// is that pipeline's, and starts a run, as its own bar's loop does (open_bar).
object open_sub_bar(Call& c);

// Whether `bar` is a helper's bar opener on a pipeline its pipeline's call runs.
bool is_sub_bar_opener(handle bar);

// (pipeline `pipe`'s call runs, the newest enabled helper's bar opener on it),
// for each such pipeline that an enabled helper keeps an opener on.
std::vector<std::pair<object, object>> sub_bar_tops(handle pipe);

}  // namespace kit::helpers
