// Streams of the host backend: in-order queues, each run asynchronously by its
// own executor thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmorin::device {

class HostStream {
 public:
  HostStream();
  ~HostStream();  // runs what is queued, then stops the executor
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  void enqueue(std::function<void()> work);
  // Waits for everything queued so far, then raises its first fault.
  void synchronize();
  // Raises a fault already recorded, without waiting.
  void raise_recorded_fault();

  // The stream of a native handle; null is the default stream.
  static HostStream& of(void* native);

 private:
  void execute();
  // Called with the lock held; clears the fault it raises.
  void raise_fault_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  // The first fault not yet reported; while it is set, queued work is skipped.
  std::string fault_;
  bool has_fault_ = false;
  bool stopping_ = false;
  std::thread executor_;
};

}  // namespace velmorin::device
