// Cancellation of runs from outside: a caller waiting for a run on another
// thread (the Python binding, which polls for Ctrl-C) asks it to stop, and
// its chunk loop begins no further chunk. Runs on background threads are
// tracked so that process exit can stop them and wait, rather than tear
// GDAL down under them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace velmorin {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Raised by a run that stopped because its caller cancelled it, so that
// nothing it began (an output file) is kept as if it had completed.
struct RunCancelled : std::runtime_error {
  RunCancelled() : std::runtime_error("the run was cancelled") {}
};

// The flag of the run on the calling thread, or null outside a background run.
CancelFlag current_cancel_flag();
// Whether the run on the calling thread has been asked to stop.
bool current_run_cancelled();

// Refuses to start threads in a process forked after a run: the worker
// threads of the parent (OpenMP teams, the host backend's pool and streams)
// do not exist in the child, and waiting for them would hang it.
void refuse_after_fork();

// A run on a thread of its own. The caller waits in slices, so that it can
// do something between them (check for signals), and may cancel it.
class BackgroundRun {
 public:
  // Starts `work` on a new thread; refuse_after_fork() first.
  static std::shared_ptr<BackgroundRun> start(std::function<void()> work);
  BackgroundRun();

  // True once the work has ended (then rethrow() raises its failure).
  bool wait_for(std::chrono::milliseconds slice);
  void cancel() { cancel_->store(true); }
  void rethrow() const;

 private:
  void finish(std::exception_ptr failure);

  CancelFlag cancel_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::exception_ptr failure_;
};

// Process exit cancels every registered run (cancel() is called once) and
// waits up to 30 s for them to end.
void register_running(const void* id, std::function<void()> cancel);
void unregister_running(const void* id);

}  // namespace velmorin
