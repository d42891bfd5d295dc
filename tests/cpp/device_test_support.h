// Shared by the device tests: they run on the host backend, on buffers a
// kernel may use (mapped page-locked or device memory).
#pragma once

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/host_backend.h"

namespace velmorin::test {

// Before the first device call of the process, which chooses the backend.
inline const bool kHostBackendForced = setenv("VELMORIN_DEVICE", "host", 1) == 0;

// n values of T in mapped page-locked memory; data() is also the device alias.
template <class T>
class MappedBuffer {
 public:
  explicit MappedBuffer(std::size_t n, unsigned flags = device::kHostMapped)
      : n_(n), data_(static_cast<T*>(device::host_alloc(n * sizeof(T), flags))) {}
  MappedBuffer(const std::vector<T>& values) : MappedBuffer(values.size()) {
    if (!values.empty()) std::memcpy(data_.get(), values.data(), values.size() * sizeof(T));
  }
  T* data() const { return data_.get(); }
  T& operator[](std::size_t i) const { return data_.get()[i]; }
  std::size_t size() const { return n_; }
  std::vector<T> values() const { return std::vector<T>(data(), data() + n_); }

 private:
  struct Free {
    void operator()(T* p) const { device::host_free(p); }
  };
  std::size_t n_;
  std::unique_ptr<T, Free> data_;
};

struct StreamDeleter {
  void operator()(device::Stream* s) const { device::stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<device::Stream, StreamDeleter>;
inline StreamPtr make_stream() { return StreamPtr(device::stream_create()); }

// Holds a stream until open() is called: what is queued behind it waits.
class Gate {
 public:
  explicit Gate(device::Stream* stream) {
    std::shared_future<void> opened = open_.get_future().share();
    device::host_enqueue(stream, [opened] { opened.wait(); });
  }
  ~Gate() { open(); }
  void open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
};

// The message of the runtime_error that f throws, "" when it throws none.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace velmorin::test
