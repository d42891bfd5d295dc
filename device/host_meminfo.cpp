/*
 * Returns the bytes the system reports available: the "MemAvailable" kB value of a meminfo-style
 * file, or available pages times page size when the file is unreadable or lacks that line.
 */
#include "device/host_meminfo.h"

#include <unistd.h>

#include <cstdio>

namespace velmorin::device {

std::uint64_t available_memory_from(const char* meminfo_path) {
  if (std::FILE* file = std::fopen(meminfo_path, "r")) {
    char line[256];
    std::uint64_t kilobytes = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
      found = std::sscanf(line, "MemAvailable: %lu kB", &kilobytes) == 1;
    }
    std::fclose(file);
    // The file counts kibibytes, so 2048 kB gives 2,097,152 bytes.
    if (found) return kilobytes * 1024;
  }
  return static_cast<std::uint64_t>(sysconf(_SC_AVPHYS_PAGES)) *
         static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace velmorin::device
