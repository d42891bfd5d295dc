// Host work beside device work: the single-thread engines read the next
// chunk while the stream reduces the current one.
#pragma once

#include <exception>

#include "device/device.h"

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

}  // namespace velmorin
