// Launcher of the terrain kernel. It takes the stream last, returns nothing
// and reports nothing: a device fault shows at the next wait or copy on that
// stream. Both buffers must be device-visible (device memory or the alias of
// mapped page-locked memory).
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/records.h"

namespace velmorin {

// The most output rows one launch holds: 65,535 grid rows of 16.
constexpr int kTerrainMaxRows = 65535 * 16;

// For every pixel (x, y) of out_w x out_h, the metrics of the 3 x 3 window
// centred on input pixel (x, y + 1) of `in` (in_w x in_h, row stride in_w;
// rows and columns outside it repeat the edge), one output plane per
// TerrainMetric bit of metric_mask, lowest bit first; plane p starts
// p x plane_stride floats into `out` and has row stride out_w. The sun
// azimuth is a compass angle; both sun angles are in radians. zevenbergen
// selects the Zevenbergen-Thorne gradient, otherwise Horn's; unit is a
// SlopeUnit. Bits above the last metric are ignored. Nothing runs for an
// empty output or one of more rows than a grid holds.
void launch_terrain_kernel(const float* in, float* out, int in_w, int in_h, int out_w, int out_h,
                           std::uint32_t metric_mask, float cell_x, float cell_y,
                           float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                           std::uint64_t plane_stride, device::Stream* stream);

}  // namespace velmorin
