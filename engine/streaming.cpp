#include "engine/streaming.h"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/run_control.h"
#include "model/chain.h"

namespace velmorin {

void ChunkQueue::push(Chunk chunk) {
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return cancelled || done || static_cast<std::int64_t>(chunks.size()) < capacity; });
  if (cancelled) throw StreamCancelled();
  chunks.push_back(std::move(chunk));
  lock.unlock();
  cond.notify_all();
}

void ChunkQueue::finish(std::optional<std::string> failure_message) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    failure = std::move(failure_message);
  }
  cond.notify_all();
}

std::optional<Chunk> ChunkQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return !chunks.empty() || done; });
  if (chunks.empty()) {
    if (failure) {
      std::string message = std::move(*failure);
      failure.reset();
      throw std::runtime_error(message);
    }
    return std::nullopt;
  }
  Chunk chunk = std::move(chunks.front());
  chunks.pop_front();
  lock.unlock();
  cond.notify_all();
  return chunk;
}

bool ChunkQueue::wait_ready(std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> lock(mutex);
  return cond.wait_for(lock, slice, [&] { return !chunks.empty() || done; });
}

void ChunkQueue::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    chunks.clear();
  }
  cond.notify_all();
}

ChunkSink execute_stream_sink(std::shared_ptr<ChunkQueue> queue, std::int32_t stream_band_count) {
  return [queue = std::move(queue), stream_band_count](int cols, int rows, float* data, int row0) {
    const std::size_t n = static_cast<std::size_t>(stream_band_count) * cols * rows;
    Chunk chunk;
    chunk.data.assign(data, data + n);  // copied before the lock is taken
    chunk.width = cols;
    chunk.height = rows;
    chunk.y_offset = row0;
    queue->push(std::move(chunk));
  };
}

namespace {

void stream_worker(const Chain& chain, std::shared_ptr<ChunkQueue> queue) {
  std::optional<std::string> failure;
  try {
    chain.execute(nullptr, nullptr, queue, false);
  } catch (const StreamCancelled&) {
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Caught an unknown exception!";
  }
  queue->finish(std::move(failure));
  unregister_running(queue.get());
}

}  // namespace

std::shared_ptr<ChunkQueue> Chain::iter_begin(int buf_chunks) const {
  refuse_after_fork();
  auto queue = std::make_shared<ChunkQueue>(buf_chunks);
  // Process exit cancels a stream still running and waits for its worker,
  // which would otherwise go on using GDAL while the process tears it down.
  register_running(queue.get(), [q = std::weak_ptr<ChunkQueue>(queue)] {
    if (auto held = q.lock()) held->cancel();
  });
  try {
    std::thread([chain = Chain(*this), queue] { stream_worker(chain, queue); }).detach();
  } catch (...) {
    unregister_running(queue.get());
    throw;
  }
  // The consumer's handle: when its last copy goes away the run is cancelled,
  // while the worker keeps the queue alive through its own references.
  return std::shared_ptr<ChunkQueue>(queue.get(), [queue](ChunkQueue* q) { q->cancel(); });
}

}  // namespace velmorin
