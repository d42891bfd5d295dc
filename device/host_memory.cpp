// Memory of the host backend. Device and page-locked memory are both ordinary
// 256-byte-aligned host memory; every allocation is recorded with its extent so
// that kernels and copies can refuse what a GPU would fault on.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "device/host_backend.h"
#include "device/host_meminfo.h"
#include "device/host_ops.h"
#include "device/host_stream.h"

namespace velmorin::device {
namespace {

constexpr std::size_t kAlignment = 256;

enum class Region { Device, PageLocked, Mapped };

struct Allocation {
  std::size_t bytes;
  Region region;
};

class Registry {
 public:
  void* allocate(std::size_t bytes, Region region) {
    if (bytes == 0) return nullptr;
    if (bytes > std::numeric_limits<std::size_t>::max() - kAlignment) throw_error(kOutOfMemory);
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (!p) throw_error(kOutOfMemory);
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      allocations_[address(p)] = {bytes, region};
    } catch (...) {
      std::free(p);
      throw;
    }
    return p;
  }

  // Like a release on a GPU, it first waits for the work queued on every
  // stream, which may still use the memory.
  void release(void* p, bool page_locked) {
    HostStream::wait_for_all_streams();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = allocations_.find(address(p));
      if (it == allocations_.end() || (it->second.region != Region::Device) != page_locked) {
        throw_error(kInvalidArgument);
      }
      allocations_.erase(it);
    }
    std::free(p);
  }

  // The allocation holding p and the bytes from p to its end; bytes 0: none.
  std::pair<Allocation, std::size_t> find(const void* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = allocations_.upper_bound(address(p));
    if (it == allocations_.begin()) return {{}, 0};
    --it;
    const std::uintptr_t offset = address(p) - it->first;
    if (offset >= it->second.bytes) return {{}, 0};
    return {it->second, it->second.bytes - offset};
  }

 private:
  static std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

  std::mutex mutex_;
  std::map<std::uintptr_t, Allocation> allocations_;  // by start address
};

// Never destroyed: page-locked memory is freed during process exit.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// A pointer the device side of a copy or fill uses must lie in an allocation;
// any recorded pointer must hold the whole extent.
void check_extent(const void* p, std::size_t bytes, bool device_side) {
  const std::size_t valid = host_valid_bytes(p);
  if ((device_side && valid == 0) || (valid != 0 && valid < bytes)) throw_error(kInvalidArgument);
}

void check_copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  check_extent(dst, bytes, kind == CopyKind::HostToDevice || kind == CopyKind::DeviceToDevice);
  host_ops::check_copy_source(src, bytes, kind);
}

}  // namespace

std::size_t host_valid_bytes(const void* p) { return registry().find(p).second; }

namespace host_ops {

void check_copy_source(const void* src, std::size_t bytes, CopyKind kind) {
  check_extent(src, bytes, kind == CopyKind::DeviceToHost || kind == CopyKind::DeviceToDevice);
}

void* host_alloc(std::size_t bytes, unsigned flags) {
  return registry().allocate(bytes, flags & kHostMapped ? Region::Mapped : Region::PageLocked);
}

void host_free(void* p) { registry().release(p, true); }

void* host_device_alias(void* host_ptr) {
  auto [allocation, valid] = registry().find(host_ptr);
  if (valid == 0 || allocation.region != Region::Mapped) throw_error(kInvalidArgument);
  return host_ptr;
}

void* device_alloc(std::size_t bytes) { return registry().allocate(bytes, Region::Device); }

void device_free(void* p) { registry().release(p, false); }

// Synchronous calls follow the work queued on every stream.
void copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  if (bytes == 0) return;
  check_copy(dst, src, bytes, kind);
  HostStream::synchronize_all();
  std::memcpy(dst, src, bytes);
}

void copy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, void* stream) {
  if (bytes == 0) return;
  check_copy(dst, src, bytes, kind);
  HostStream& queue = HostStream::of(stream);
  queue.raise_recorded_fault();
  queue.enqueue([=] { std::memcpy(dst, src, bytes); });
}

void fill(void* dst, int byte_value, std::size_t bytes) {
  if (bytes == 0) return;
  check_extent(dst, bytes, true);
  HostStream::synchronize_all();
  std::memset(dst, byte_value, bytes);
}

void fill_async(void* dst, int byte_value, std::size_t bytes, void* stream) {
  if (bytes == 0) return;
  check_extent(dst, bytes, true);
  HostStream& queue = HostStream::of(stream);
  queue.raise_recorded_fault();
  queue.enqueue([=] { std::memset(dst, byte_value, bytes); });
}

// Device memory is host memory here, so a run that budgets 0.9 x available
// host memory for itself and 0.8 x free for the device must see free as a
// share of what is available: 0.9 + 0.8 x 0.1 = 0.98 of it at most.
MemInfo mem_info() {
  const std::size_t total = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  return {available_memory() / 10, total};
}

}  // namespace host_ops
}  // namespace velmorin::device
