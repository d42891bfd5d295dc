// A chain's output materialised in memory, band after band.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "model/raster_info.h"

namespace velmorin {

// Hands out zeroed memory from calloc and leaves elements uninitialised, so a
// large result is not written twice (once zeroed, once filled): untouched
// pages of a large calloc are zero already.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <typename U>
  void construct(U*) {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroedAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const ZeroedAllocator<U>&) const { return false; }
};

using FloatBuffer = std::vector<float, ZeroedAllocator<float>>;

struct RasterResult {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bands = 1;
  RasterInfo info;
  std::string proj;
  std::array<double, 6> geotransform{};
  FloatBuffer data;  // (band, row, column), all 0.0 at creation
};

}  // namespace velmorin
