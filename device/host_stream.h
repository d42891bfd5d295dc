// Streams of the host backend: in-order queues, each run asynchronously by its
// own executor thread. They behave as blocking streams on a GPU: work on the
// default stream, the synchronous copies and fills and the releases of memory
// first wait for the work already queued on every stream.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace velmorin::device {

class HostStream {
 public:
  HostStream();
  ~HostStream();  // runs what is queued, then stops the executor
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  void enqueue(std::function<void()> work);
  // Waits for everything queued so far, then raises the first fault of that
  // work; a fault of work queued later stays for a later wait.
  void synchronize();
  // Raises a fault already recorded, without waiting.
  void raise_recorded_fault();

  // The stream of a native handle; null is the default stream.
  static HostStream& of(void* native);
  // Waits until every live stream has run the work queued on it before the
  // call (the calling executor's own stream excepted). Raises nothing: each
  // fault stays for a wait on its own stream.
  static void wait_for_all_streams();
  // What a synchronous copy or fill waits for: the default stream, whose
  // fault it raises, and every other stream.
  static void synchronize_all();

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;  // shared with waits that outlive the stream
  std::thread executor_;
};

}  // namespace velmorin::device
