#include "device/host_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "device/backend.h"
#include "device/host_backend.h"

namespace velmorin::device {

struct HostStream::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> work;
  std::uint64_t queued = 0;  // work ever queued; the n-th work has position n
  std::uint64_t done = 0;
  // The first fault not yet reported and the position of its work (0: none).
  // While a fault is recorded, work is skipped.
  std::string fault;
  std::uint64_t fault_position = 0;
  bool stopping = false;

  void wait_for(std::unique_lock<std::mutex>& lock, std::uint64_t target) {
    changed.wait(lock, [&] { return done >= target; });
  }

  // Raises and clears the recorded fault if its work lies at or before
  // `position`.
  void raise_fault_up_to(std::unique_lock<std::mutex>& lock, std::uint64_t position) {
    if (fault_position == 0 || fault_position > position) return;
    std::string description = std::move(fault);
    fault_position = 0;
    lock.unlock();
    throw_error(description);
  }
};

namespace {

// The queue whose executor is the calling thread, if any.
thread_local const HostStream::Queue* executing_queue = nullptr;

struct Position {
  std::shared_ptr<HostStream::Queue> queue;
  std::uint64_t target;  // the work queued on it so far
};

class LiveQueues {
 public:
  void add(std::shared_ptr<HostStream::Queue> queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.push_back(std::move(queue));
  }

  void remove(const HostStream::Queue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(std::find_if(queues_.begin(), queues_.end(),
                               [&](const auto& live) { return live.get() == queue; }));
  }

  // Where every live queue stands now, but the calling executor's own, which
  // cannot wait for itself.
  std::vector<Position> positions() {
    std::vector<Position> result;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& queue : queues_) {
      if (queue.get() == executing_queue) continue;
      std::lock_guard<std::mutex> queue_lock(queue->mutex);
      result.push_back({queue, queue->queued});
    }
    return result;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<HostStream::Queue>> queues_;
};

// Never destroyed: streams of static objects end after static destructors.
LiveQueues& live_queues() {
  static LiveQueues* instance = new LiveQueues;
  return *instance;
}

void wait_for(const std::vector<Position>& positions) {
  for (const Position& position : positions) {
    std::unique_lock<std::mutex> lock(position.queue->mutex);
    position.queue->wait_for(lock, position.target);
  }
}

// Called in a catch block: how the runtime would report the failed work.
std::string failure_description() {
  try {
    throw;
  } catch (const DeviceFault& fault) {
    return fault.what();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return "unspecified launch failure";
  }
}

void execute(HostStream::Queue& queue) {
  flush_denormals_in_this_thread();
  executing_queue = &queue;
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (;;) {
    queue.changed.wait(lock, [&] { return queue.stopping || !queue.work.empty(); });
    if (queue.work.empty()) return;  // stopping, nothing left
    std::function<void()> work = std::move(queue.work.front());
    queue.work.pop_front();
    const std::uint64_t position = queue.done + 1;
    if (queue.fault_position == 0) {
      lock.unlock();
      std::string fault;
      bool failed = false;
      try {
        work();
      } catch (...) {
        failed = true;
        fault = failure_description();
      }
      work = nullptr;
      lock.lock();
      if (failed) {
        queue.fault = std::move(fault);
        queue.fault_position = position;
      }
    }
    ++queue.done;
    queue.changed.notify_all();
  }
}

}  // namespace

HostStream::HostStream() : queue_(std::make_shared<Queue>()) {
  live_queues().add(queue_);
  try {
    executor_ = std::thread([queue = queue_.get()] { execute(*queue); });
  } catch (...) {
    live_queues().remove(queue_.get());
    throw;
  }
}

HostStream::~HostStream() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  executor_.join();
  live_queues().remove(queue_.get());
}

HostStream& HostStream::of(void* native) {
  if (native) return *static_cast<HostStream*>(native);
  static HostStream* default_stream = new HostStream;  // lives as long as the process
  return *default_stream;
}

void HostStream::enqueue(std::function<void()> work) {
  if (this == &of(nullptr)) {
    work = [before = live_queues().positions(), work = std::move(work)] {
      wait_for(before);
      work();
    };
  }
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->work.push_back(std::move(work));
    ++queue_->queued;
  }
  queue_->changed.notify_all();
}

void HostStream::synchronize() {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  const std::uint64_t target = queue_->queued;
  queue_->wait_for(lock, target);
  queue_->raise_fault_up_to(lock, target);
}

void HostStream::raise_recorded_fault() {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  queue_->raise_fault_up_to(lock, std::numeric_limits<std::uint64_t>::max());
}

void HostStream::wait_for_all_streams() { wait_for(live_queues().positions()); }

void HostStream::synchronize_all() {
  of(nullptr).synchronize();
  wait_for_all_streams();
}

}  // namespace velmorin::device
