#include "engine/run_control.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velmorin {

namespace {

thread_local CancelFlag thread_cancel_flag;

// Set when the first background thread starts; a child forked after that
// inherits the flag but none of the threads.
std::atomic<bool> threads_started{false};
std::atomic<bool> forked_after_threads{false};

void note_fork_in_child() {
  if (threads_started.load()) forked_after_threads.store(true);
}

// Never destroyed: a run may still end while the process exits.
class RunningRegistry {
 public:
  static RunningRegistry& instance() {
    static RunningRegistry* registry = new RunningRegistry;
    return *registry;
  }
  void add(const void* id, std::function<void()> cancel) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { instance().cancel_all_and_wait(); }); });
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({id, std::move(cancel)});
  }
  void remove(const void* id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.id == id; }),
                     entries_.end());
    }
    ended_.notify_all();
  }

 private:
  struct Entry {
    const void* id;
    std::function<void()> cancel;
  };
  void cancel_all_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) e.cancel();
    ended_.wait_for(lock, std::chrono::seconds(30), [&] { return entries_.empty(); });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Entry> entries_;
};

}  // namespace

CancelFlag current_cancel_flag() { return thread_cancel_flag; }
bool current_run_cancelled() { return thread_cancel_flag && thread_cancel_flag->load(); }

void refuse_after_fork() {
  static const bool registered = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  (void)registered;
  if (forked_after_threads.load()) {
    throw std::runtime_error(
        "velmorin cannot run in a process forked after it has run: the worker threads of the "
        "parent do not exist in the child. Use the \"spawn\" or \"forkserver\" start method of "
        "multiprocessing (multiprocessing.set_start_method(\"spawn\")).");
  }
  threads_started.store(true);
}

void register_running(const void* id, std::function<void()> cancel) {
  RunningRegistry::instance().add(id, std::move(cancel));
}
void unregister_running(const void* id) { RunningRegistry::instance().remove(id); }

BackgroundRun::BackgroundRun() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<BackgroundRun> BackgroundRun::start(std::function<void()> work) {
  refuse_after_fork();
  auto run = std::make_shared<BackgroundRun>();
  register_running(run.get(), [flag = run->cancel_] { flag->store(true); });
  try {
    // The thread keeps the run alive: a caller that stops waiting (Ctrl-C
    // during a read that does not return) leaves it to end on its own.
    std::thread([run, work = std::move(work)]() mutable {
      thread_cancel_flag = run->cancel_;
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      // What the work holds (the caller's Chain) is let go before the caller
      // is told, so that it is gone once the call returns.
      work = nullptr;
      run->finish(failure);
    }).detach();
  } catch (...) {
    unregister_running(run.get());
    throw;
  }
  return run;
}

void BackgroundRun::finish(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    failure_ = std::move(failure);
  }
  ended_.notify_all();
  unregister_running(this);
}

bool BackgroundRun::wait_for(std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, slice, [&] { return done_; });
}

void BackgroundRun::rethrow() const {
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace velmorin
