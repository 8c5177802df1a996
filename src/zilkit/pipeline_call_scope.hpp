// The pipeline's call as the helpers see it (PipelineCall).
// A call of the pipeline entering through a helper's call wrapper. Its claim
// refuses other threads; at the call's outermost entry it also makes sure the
// helpers find the pipeline's own work: on a pipeline whose call opens no
// progress bar the whole call is the window, where every helper starts a new
// run (nothing of an earlier call, ended early or not, reaches this one), and
// on one that opens a bar, a
// bar of the user's set over the helpers' openers since klast gets the newest
// opener put over it for the call. The pipeline's call then opens the
// window from its own frame, and the opener beneath all of them opens the
// user's bar in the place of the one it held (open_beneath): the user's bar
// shows the loop as before, and one that calls the bar it replaced gets the
// pipeline's own. So for a bar of the user's set since klast over the openers
// on a pipeline the call runs (`pipe.decoder_pipe.progress_bar = ...`), whether
// or not the call opens a bar itself.
#pragma once

#include "zilkit.hpp"
#include "helper_order.hpp"
#include "sub_bars.hpp"
#include "takeovers.hpp"

#include <optional>
#include <vector>

namespace kit::helpers {

// The bar opener of the newest enabled helper on `pipe` that keeps one on the
// pipeline's chain; an invalid handle for none.
inline object newest_bar_opener(handle pipe) {
    object top;
    for (const Entry& e : on_model(pipe)) {
        object opener = get_attr(e.helper, kProgressBar.on_chain, nanobind::none());
        if (!is_none(opener) && !helper_disabled(e.helper)) top = opener;
    }
    return top;
}

// A window opened: every enabled helper on `pipe` that keeps a run starts a
// new one (`_start_run`).
inline void start_runs(handle pipe) {
    for (const Entry& e : on_model(pipe)) {
        if (helper_disabled(e.helper)) continue;
        mark_loop_pipe(e.helper, nanobind::none());
        object start = get_attr(e.helper, KIT_ID("_start_run"), nanobind::none());
        if (!is_none(start)) start();
    }
}

// A window's work ended: every enabled helper on `pipe` that keeps a run ends
// it (`_end_run`).
inline void end_runs(handle pipe) {
    for (const Entry& e : on_model(pipe)) {
        if (helper_disabled(e.helper)) continue;
        object end = get_attr(e.helper, KIT_ID("_end_run"), nanobind::none());
        if (!is_none(end)) end();
    }
}

class PipelineCall {
  public:
    explicit PipelineCall(handle pipe) : pipe_(nanobind::borrow(pipe)), claim_(pipe) {
        if (!outermost()) return;
        try {
            cover_sub_bars();
        } catch (...) {
            give_back_sub_bars();
            uncover_users_bar(pipe_);
            throw;
        }
        if (!opens_its_bar(pipe)) {
            whole_.emplace(pipe, true);
            start_runs(pipe);
            return;
        }
        object top = newest_bar_opener(pipe);
        if (!top.is_valid()) return;
        object name = nanobind::str("progress_bar");
        object current = get_attr(pipe, name, nanobind::none());
        if (compare(current, top, Py_EQ)) return;
        covered_ = take_over_attr(pipe, name, top);
        opener_ = top;
        cover_users_bar(pipe, current, covered_);
    }
    // Gives the users' bars back where the openers still stand; never raises.
    ~PipelineCall() {
        if (!opener_.is_valid() && subs_.empty()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            object name = nanobind::str("progress_bar");
            if (opener_.is_valid() && compare(get_attr(pipe_, name, nanobind::none()), opener_, Py_EQ))
                give_back_attr(pipe_, name, covered_);
            give_back_sub_bars();
        } catch (nanobind::python_error& e) {
            e.discard_as_unraisable("giving a pipeline its progress bar back");
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
        uncover_users_bar(pipe_);
    }
    PipelineCall(const PipelineCall&) = delete;
    PipelineCall& operator=(const PipelineCall&) = delete;
    // Whether this is the call's outermost entry (not one reached again through
    // another helper's call wrapper or from within the call).
    bool outermost() const {
        handle record = claim_.record();
        return !is_none(record) && compare(get_attr(record, KIT_ID("depth")), nanobind::int_(1), Py_EQ);
    }

  private:
    struct Covered {
        object sub, opener, covered;
    };

    // On each pipeline the call runs whose bar is no longer an opener of the
    // helpers' (one of the user's set since klast), the newest enabled
    // helper's opener goes over it for the call.
    void cover_sub_bars() {
        object name = nanobind::str("progress_bar");
        for (const auto& [sub, opener] : sub_bar_tops(pipe_)) {
            object current = get_attr(sub, name, nanobind::none());
            if (compare(current, opener, Py_EQ) || is_sub_bar_opener(current)) continue;
            object covered = take_over_attr(sub, name, opener);
            subs_.push_back({sub, opener, covered});
            cover_sub_users_bar(pipe_, sub, current, opener, covered);
        }
    }

    void give_back_sub_bars() {
        object name = nanobind::str("progress_bar");
        for (const Covered& each : subs_)
            if (compare(get_attr(each.sub, name, nanobind::none()), each.opener, Py_EQ))
                give_back_attr(each.sub, name, each.covered);
        subs_.clear();
    }

    object pipe_;
    PipelineClaim claim_;
    std::optional<WholeCallWindow> whole_;
    object opener_, covered_;
    std::vector<Covered> subs_;
};

// The helper's `_wrapped_pipe_call`: the call passed on, with `pipe` claimed
// for it while the helper is enabled.
inline object pass_pipe_call(Call& c, handle pipe, const char* name) {
    handle self = c.self();
    WrapperScope scope(self, name);
    object pipe_call = get_attr(self, KIT_ID("pipe_call"));
    if (helper_disabled(self)) return call_obj(pipe_call, c.varargs(), c.varkw());
    PipelineCall call(pipe);
    object result = call_obj(pipe_call, c.varargs(), c.varkw());
    // The call's end ends its last run (a bar's end ended its loop's already).
    if (call.outermost()) end_runs(pipe);
    return result;
}

}  // namespace kit::helpers
