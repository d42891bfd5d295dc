// Calls that run for long release the interpreter lock: the work runs on a
// thread of its own while the caller waits in short slices, taking the lock
// back only to check for signals. Ctrl-C cancels the run (no new chunk
// begins, what it began is removed) and raises KeyboardInterrupt.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/run_control.h"

namespace velmorin::python {

namespace py = pybind11;

constexpr std::chrono::milliseconds kSignalCheckInterval{50};
// How long a cancelled run may take to stop before the caller stops waiting;
// a run stuck in a read that does not return then ends on its own.
constexpr std::chrono::seconds kCancelGrace{10};

// Waits, without the interpreter lock, until ready(slice) answers true.
// Raises the pending Python exception (KeyboardInterrupt) after calling
// on_signal() when a signal handler fails.
template <typename Ready, typename OnSignal>
void wait_interruptibly(Ready&& ready, OnSignal&& on_signal) {
  py::gil_scoped_release released;
  while (!ready(kSignalCheckInterval)) {
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set error;
      {
        py::gil_scoped_release again;
        on_signal();
      }
      throw error;
    }
  }
}

// `work` must own what it uses (capture by value): a cancelled run that does
// not stop in time outlives this call.
template <typename Work>
auto run_interruptibly(Work work) -> decltype(work()) {
  using Result = decltype(work());
  auto result = std::make_shared<std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>>>();
  auto run = BackgroundRun::start([work = std::move(work), result]() mutable {
    if constexpr (std::is_void_v<Result>) {
      work();
      *result = true;
    } else {
      *result = work();
    }
  });
  wait_interruptibly([&](auto slice) { return run->wait_for(slice); },
                     [&] {
                       run->cancel();
                       run->wait_for(kCancelGrace);
                     });
  run->rethrow();
  if constexpr (!std::is_void_v<Result>) return std::move(**result);
}

}  // namespace velmorin::python
