#include "device/host_stream.h"

#include <exception>
#include <utility>

#include "device/host_backend.h"

namespace velmorin::device {

HostStream::HostStream() : executor_([this] { execute(); }) {}

HostStream::~HostStream() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  executor_.join();
}

HostStream& HostStream::of(void* native) {
  if (native) return *static_cast<HostStream*>(native);
  static HostStream* default_stream = new HostStream;  // lives as long as the process
  return *default_stream;
}

void HostStream::enqueue(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    ++queued_;
  }
  changed_.notify_all();
}

void HostStream::synchronize() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = queued_;
  changed_.wait(lock, [&] { return done_ >= target; });
  raise_fault_locked(lock);
}

void HostStream::raise_recorded_fault() {
  std::unique_lock<std::mutex> lock(mutex_);
  raise_fault_locked(lock);
}

void HostStream::raise_fault_locked(std::unique_lock<std::mutex>& lock) {
  if (!has_fault_) return;
  std::string description = std::move(fault_);
  has_fault_ = false;
  lock.unlock();
  throw_error(description);
}

void HostStream::execute() {
  flush_denormals_in_this_thread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    if (!has_fault_) {
      lock.unlock();
      std::string fault;
      bool failed = false;
      try {
        work();
      } catch (const std::exception& e) {
        failed = true;
        fault = e.what();
      } catch (...) {
        failed = true;
        fault = "unspecified launch failure";
      }
      work = nullptr;
      lock.lock();
      if (failed) {
        fault_ = std::move(fault);
        has_fault_ = true;
      }
    }
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace velmorin::device
