// Launcher of the focal statistics kernels. It takes the stream last, returns
// nothing and reports nothing: a device fault shows at the next wait or copy
// on that stream. Both pointers must be device-visible.
#pragma once

#include <cstdint>

#include "device/device.h"

namespace velmorin {

// For every output pixel (x, y), x < out_w, y < out_h, stores at
// out[y * out_w + x] the FocalStat `stat` over the window of `radius` (a
// square, or with circle = 1 the offsets with dx^2 + dy^2 <= radius^2)
// centred on input pixel (x, y + radius). `in` holds in_h rows of in_w
// floats; a halo input holds radius rows above and below its out_h rows.
//
// The image's edges relative to that input: input row j holds image row
// first_image_row + j, and the image has image_height rows; the engine passes
// (first row of the chunk) - radius and the raster height. Rows outside the
// image are the engine's copies of the edge rows.
// - clamp_border true: positions beyond the input repeat its edge columns and
//   rows, and the copied rows count as they stand (first_image_row and
//   image_height are not read);
// - clamp_border false: window pixels beyond the image (columns outside the
//   input, rows outside the input or the image) are left out, so an edge
//   pixel's statistic is taken over the part of its window in the image.
// NaN pixels (source nodata) are always left out; a window left with no pixel
// gives NaN. A negative radius gives an empty window, a stat outside 0 to 7
// gives 0.
void launch_focal_kernel(const float* in, float* out, std::int32_t in_w, std::int32_t in_h,
                         std::int32_t out_w, std::int32_t out_h, std::int32_t radius,
                         std::int32_t stat, std::int32_t circle, bool clamp_border,
                         std::int32_t first_image_row, std::int32_t image_height,
                         device::Stream* stream);

}  // namespace velmorin
