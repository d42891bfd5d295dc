// Launcher of the warp kernel, which resamples a block of a destination chunk
// from source windows held in textures. It takes the stream last, returns
// nothing and reports nothing: a device fault shows at the next wait or copy
// on that stream. Every pointer must be device-visible.
//
// Positions. A source position is in pixel units of the source window:
// column 0 and row 0 at the window's first pixel, pixel c covering [c, c + 1),
// so the centre of pixel c is c + 0.5. Every destination pixel is sampled at
// the source position of its centre:
// - it is nodata exactly when that position lies outside the window
//   (sx < 0, sy < 0, sx >= src_w, sy >= src_h, or not a number);
// - nearest (point filtering) takes the source pixel that contains it;
// - bilinear (linear filtering) interpolates between the four source pixel
//   centres around it, clamped to the window's edge pixels; the texture unit
//   forms the weights with 8 fractional bits.
// So a control grid of the identity mapping reproduces the source exactly.
//
// Control grid. grid_x and grid_y hold kWarpGridSize x kWarpGridSize floats
// each, row-major: point (i, j), column i and row j from 0 to 31, is element
// j * 32 + i. Point (i, j) stands for chunk column c = col0 + i (width - 1) / 31
// and chunk row r = row0 + j (height - 1) / 31 of the block (c = col0 for a
// block one pixel wide, r = row0 for one pixel high; neither need be whole)
// and holds the source position of (c + 0.5, r + 0.5), the centre of that
// destination pixel: an engine maps target pixel coordinates (c + 0.5,
// chunk's first row + r + 0.5) through the target geotransform and the
// transformation, then subtracts the window's origin. A pixel between grid
// points takes the bilinear interpolation of the four points of its grid cell
// (cells 0 to 30; the last column and row of the block lie on points 31). A
// control point the engine could not transform is NaN: every pixel of a cell
// with such a corner is nodata.
//
// Window and arrays. textures[b] is a texture over an array of one float
// channel whose top-left src_w x src_h texels hold band b's source window;
// the array may be larger (pooled arrays are reused) and its texels beyond
// the window never reach a result: at the window's far edges the kernel
// samples as if the array ended there. Textures use clamp addressing,
// unnormalised coordinates, element reads, and point filtering for nearest or
// linear filtering for bilinear.
#pragma once

#include <cstdint>

#include "device/device.h"

namespace velmorin {

constexpr int kWarpGridSize = 32;
constexpr int kWarpGridPoints = kWarpGridSize * kWarpGridSize;

// The part of a chunk one launch warps: columns col0 .. col0 + width - 1 and
// rows row0 .. row0 + height - 1 of the chunk. Pixels of the block outside the
// chunk are not written.
struct WarpBlock {
  std::int32_t col0;
  std::int32_t row0;
  std::int32_t width;
  std::int32_t height;
};

// Output planes: n_bands planes of the dst_w x dst_h chunk, plane b starting
// plane_stride floats after out, pixel (x, y) of a plane at y * dst_w + x.
// Writes block's pixels of every plane: band b's sample, or nodata. A block
// of more rows than one CUDA grid holds is warped in several launches; an
// empty block or n_bands of 0 writes nothing.
void launch_warp_kernel(const float* grid_x, const float* grid_y, const device::Texture* textures,
                        float* out, int src_w, int src_h, int dst_w, int dst_h, WarpBlock block,
                        int n_bands, float nodata, std::uint64_t plane_stride,
                        device::Stream* stream);

}  // namespace velmorin
