// What the recovery finetuners and their teacher-trace data share.
#pragma once

#include "zilkit.hpp"

#include <utility>
#include <vector>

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

// The train/eval mode of every module under `root`, to be put back after a
// trainer that changed them stopped part way.
class ModuleModes {
  public:
    explicit ModuleModes(kit::handle root) {
        for (kit::handle m : kit::get_attr(root, "modules")())
            modes_.emplace_back(nanobind::borrow(m), kit::truthy(kit::get_attr(m, "training")));
    }
    void restore() const {
        for (const auto& [module, training] : modes_) kit::set_attr(module, "training", nanobind::bool_(training));
    }

  private:
    std::vector<std::pair<kit::object, bool>> modes_;
};

// Runs `body`, the work of a Lightning `trainer`. Lightning answers Ctrl-C by
// ignoring SIGINT from then on and ending with SystemExit(1), so a caller's
// `except KeyboardInterrupt` would never run. When `body` ends so and the
// trainer reports it was interrupted, the SIGINT handler comes back, `restore`
// runs, and the KeyboardInterrupt that Lightning caught is raised again.
template <class Body, class Restore>
kit::object keep_keyboard_interrupt(kit::handle trainer, Body body, Restore restore) {
    kit::object signal = kit::import("signal");
    kit::object sigint = kit::get_attr(signal, "SIGINT");
    kit::object handler = kit::get_attr(signal, "getsignal")(sigint);
    try {
        return body();
    } catch (nanobind::python_error& e) {
        if (!e.matches(PyExc_SystemExit) || !kit::truthy(kit::get_attr(trainer, "interrupted"))) throw;
        kit::object interrupt = kit::get_attr(e.value(), "__context__");
        if (!kit::is_none(handler)) {
            try {
                kit::get_attr(signal, "signal")(sigint, handler);
            } catch (nanobind::python_error& not_main) {
                // Only the main thread may set handlers; Lightning could not have changed it elsewhere.
                if (!not_main.matches(PyExc_ValueError)) throw;
            }
        }
        restore();
        if (PyObject_IsInstance(interrupt.ptr(), PyExc_KeyboardInterrupt) == 1)
            kit::raise_with(PyExc_KeyboardInterrupt, interrupt);
        kit::raise(PyExc_KeyboardInterrupt, "");
    }
}

// A torch generator seeded with `seed`.
inline kit::object new_generator(kit::Call& c, kit::handle seed) {
    return kit::get_attr(kit::get_attr(c.g("torch"), "Generator")(), "manual_seed")(seed);
}

}  // namespace recovery
