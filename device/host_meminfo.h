// The memory the operating system reports as available, read once here for
// both the host backend's device memory and the engines' host budget.
#pragma once

#include <cstdint>

namespace velmorin::device {

// "MemAvailable" of `meminfo_path` in bytes, or the free page count when the
// file cannot be read or has no such line.
std::uint64_t available_memory_from(const char* meminfo_path);
inline std::uint64_t available_memory() { return available_memory_from("/proc/meminfo"); }

}  // namespace velmorin::device
