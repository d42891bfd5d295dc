// Launcher of the zonal reduction kernel and the layout of the per-zone
// accumulators it updates, which the zonal engine allocates, resets and reads.
#pragma once

#include <cfloat>
#include <cstdint>

#include "device/device.h"

namespace velmorin {

// Five device arrays of n_zones + 1 entries each; entry z belongs to zone id z
// and entry 0 is never touched. The count is 64-bit and the sums double, so a
// zone of 10^7 pixels keeps its digits (a float sum stops growing once it
// reaches 2^24 times the values it adds). The engine sets these identities before the first
// chunk: count, sum and sum of squares 0, minimum and maximum as below.
using ZoneCount = std::int64_t;
constexpr float kZoneMinimumIdentity = FLT_MAX;  // 3.4028235e38
constexpr float kZoneMaximumIdentity = -FLT_MAX;

// Adds every pixel i < n whose zone id z satisfies 1 <= z <= (n_zones & 0xffff)
// and whose value is not NaN (nodata, as the read step gives it) into entry z:
// count + 1, sum + v, sum of squares + v * v, minimum and maximum. The value
// and zone planes are device-visible and read-only while the kernel runs.
// Stream last; returns nothing and reports nothing; nothing runs for n = 0.
// The float contributions are added in no fixed order on a GPU; the host
// backend's result is the same for the same input.
void launch_zonal_reduction(const float* values, const std::uint16_t* zones, std::uint64_t n,
                            ZoneCount* count, double* sum, double* sum_squares, float* minimum,
                            float* maximum, std::int32_t n_zones, device::Stream* stream);

}  // namespace velmorin
