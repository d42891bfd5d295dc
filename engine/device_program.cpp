/*
 * Copies a plan's instruction list into newly allocated device memory, and the destructor frees
 * that memory.
 */
#include "engine/device_program.h"

#include "device/device.h"

namespace velmorin {

DeviceProgram::DeviceProgram(const std::vector<Instruction>& program) {
  if (program.empty()) return;
  const std::size_t bytes = sizeof(Instruction) * program.size();
  device_ = static_cast<Instruction*>(device::device_alloc(bytes));
  length_ = static_cast<std::int32_t>(program.size());
  try {
    device::copy(device_, program.data(), bytes, device::CopyKind::HostToDevice);
  } catch (...) {
    // When the constructor throws, its destructor never runs, so a failed copy must free the
    // buffer here.
    device::device_free(device_);
    throw;
  }
}

DeviceProgram::~DeviceProgram() { device::device_free(device_); }

}  // namespace velmorin
