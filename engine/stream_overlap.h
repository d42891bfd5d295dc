// Host work beside device work: the single-thread engines read the next
// chunk while the stream reduces the current one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>

#include "device/device.h"
#include "engine/run_control.h"

namespace velmorin {

// Runs host_work() while `stream` works, then waits for the stream. When
// host_work fails, the wait still comes first (the stream's buffers may be
// rewritten only after it), and then that failure is raised.
template <typename HostWork>
void overlap_with_stream(device::Stream* stream, HostWork&& host_work) {
  std::exception_ptr failure;
  try {
    host_work();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    device::stream_synchronize(stream);
    return;
  }
  try {
    device::stream_synchronize(stream);
  } catch (...) {  // the host's failure is the one to report
  }
  std::rethrow_exception(failure);
}

// Full-width chunks of `chunk_rows` rows down `height` rows; the last may be shorter.
struct RowChunks {
  std::int32_t height;
  std::int32_t chunk_rows;

  std::int64_t count() const {
    return (static_cast<std::int64_t>(height) + chunk_rows - 1) / chunk_rows;
  }
  std::int32_t row0(std::int64_t chunk) const { return static_cast<std::int32_t>(chunk * chunk_rows); }
  std::int32_t rows(std::int64_t chunk) const { return std::min(chunk_rows, height - row0(chunk)); }
};

// Chunks in order over two buffer sets, chunk c using set c % 2:
// load(c, set) fills a set on the host, launch(c, set) enqueues the chunk's
// device work and returns its stream, finish(c) runs once that stream is
// done. The next chunk is loaded while the stream works. Raises RunCancelled
// before a chunk when the caller cancelled.
template <typename Load, typename Launch, typename Finish>
void run_overlapped_chunks(std::int64_t chunks, Load&& load, Launch&& launch, Finish&& finish) {
  load(0, 0);
  for (std::int64_t c = 0; c < chunks; ++c) {
    if (current_run_cancelled()) throw RunCancelled();
    device::Stream* stream = launch(c, static_cast<int>(c % 2));
    // The other set is idle: its device work was waited for in the previous step.
    overlap_with_stream(stream, [&] {
      if (c + 1 < chunks) load(c + 1, static_cast<int>((c + 1) % 2));
    });
    finish(c);
  }
}

}  // namespace velmorin
