// The device copy of a plan's algebra program, freed on every path.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/records.h"

namespace velmorin {

class DeviceProgram {
 public:
  // An empty program is null with length 0.
  explicit DeviceProgram(const std::vector<Instruction>& program);
  ~DeviceProgram();
  DeviceProgram(const DeviceProgram&) = delete;
  DeviceProgram& operator=(const DeviceProgram&) = delete;

  const Instruction* data() const { return device_; }
  std::int32_t length() const { return length_; }

 private:
  Instruction* device_ = nullptr;
  std::int32_t length_ = 0;
};

}  // namespace velmorin
