// The bounded queue between the producers of one streaming run and its
// consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmorin {

struct Chunk {
  std::vector<float> data;  // (band, row, column)
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t y_offset = 0;
};

// Raised inside a producer when the consumer has gone away; ends the run.
struct StreamCancelled : std::runtime_error {
  StreamCancelled() : std::runtime_error("stream cancelled: the consumer released its queue") {}
};

struct ChunkQueue {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Chunk> chunks;
  bool done = false;
  std::int32_t capacity;
  // Set when the last consumer reference goes away while the run goes on;
  // read by the chunk loop before every chunk, without the lock.
  std::atomic<bool> cancelled{false};
  // The message of a run that failed, handed to the consumer once.
  std::optional<std::string> failure;

  explicit ChunkQueue(std::int32_t buf_chunks) : capacity(buf_chunks < 1 ? 1 : buf_chunks) {}

  // Producer side: waits while the queue is full; raises StreamCancelled once
  // the consumer is gone.
  void push(Chunk chunk);
  // Worker side, once: the run has ended (failure empty when it completed).
  void finish(std::optional<std::string> failure_message);
  // Consumer side: the next chunk, or nothing at the end of the stream. A
  // failed run raises its message once, after the chunks made before it.
  std::optional<Chunk> pop();
  // Consumer side: waits up to `slice` for pop() to have something to hand
  // out (a chunk, the end or the failure); true when it has.
  bool wait_ready(std::chrono::milliseconds slice);
  // The consumer has let go: release waiting producers, begin nothing new.
  void cancel();
};

}  // namespace velmorin
