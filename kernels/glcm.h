// Launchers of the GLCM texture kernels. Both take the stream last, return
// nothing and report nothing: a device fault shows at the next wait or copy
// on that stream, and a launch the device refuses does not run. Every pointer
// must be device-visible (device memory or the alias of mapped page-locked
// memory).
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/records.h"

namespace velmorin {

// Neighbour offset of one co-occurrence direction, in columns and rows (rows
// counting downwards).
struct GlcmDirection {
  int dx;
  int dy;
};
inline constexpr GlcmDirection kGlcmDirections[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};
inline constexpr int kGlcmDirectionCount = 4;

// Where a chunk's input buffer lies in the image. Buffer row halo_above + y
// holds image row first_row + y, the row of output row y. Window rows and
// their neighbours are clamped to the image rows 0 .. image_height - 1, not
// to the buffer, so a pixel's features do not depend on how the image is cut
// into chunks; the buffer must hold every image row the windows and their
// neighbours reach after that clamp (a read outside it faults). For a window
// of W rows, h = W / 2, and the offsets dy of kGlcmDirections (0 or 1), that
// is h rows above and h + 1 rows below the chunk (fewer at the image edges).
struct GlcmRows {
  int halo_above;
  int first_row;
  int image_height;
};

// Adds the kGlcmFeatureCount GLCM features of every output pixel (x, y) for
// the neighbour offset (dx, dy) to out[f * plane_stride + y * out_w + x],
// f = 0 to 17 in the order of kGlcmFeatureNames. The window is `window`
// pixels square, centred on column x (columns clamped to 0 .. in_w - 1, a
// neighbour column clamped after the offset) and on the image row of output
// row y (see GlcmRows). Values are quantised to `levels` levels over
// [val_min, val_max) (the whole level range when val_max <= val_min), after
// 10 log10 when log_scale. A pair with a NaN value (no data) is not counted;
// a window without a counted pair adds NaN to every plane.
// Runs only for 1 <= levels <= kGlcmMaxLevels, 1 <= window <= kGlcmMaxWindow (its
// pixel count fits int32), out_w >= 1 and out_h >= 1; otherwise nothing.
// "separate" directions: direction d writes planes 18 d to 18 d + 17 when
// out points 18 d planes further.
void launch_glcm_kernel(const float* in, float* out, int in_w, int in_h, const GlcmRows& rows,
                        int out_w, int out_h, int window, int levels, float val_min, float val_max,
                        int dx, int dy, std::uint64_t plane_stride, bool log_scale,
                        device::Stream* stream);

// data[p * n + i] *= 1 / divisor for p < n_planes, i < n: the mean of the
// directions accumulated into the planes. Nothing runs for n < 1 or
// n_planes < 1.
void launch_glcm_avg_divide(float* data, int n, int n_planes, int divisor, device::Stream* stream);

}  // namespace velmorin
