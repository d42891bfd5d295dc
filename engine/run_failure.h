// The failure record of a parallel chunk loop: the first failure wins, no
// worker begins a chunk after one is recorded, and it is raised unchanged
// once the loop's resources are released.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace velmorin {

class RunFailure {
 public:
  void record(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) first_ = e;
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
};

}  // namespace velmorin
