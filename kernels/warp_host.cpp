// Host kernel of the warp. Strips of rows are spread over the cores; each row
// of a tile interpolates its source positions once and then samples band
// after band through the device layer's textures, which follow the
// hardware's clamping and linear weights.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/host_backend.h"
#include "kernels/warp_backends.h"
#include "kernels/warp_math.h"

namespace velmorin {
namespace {

[[noreturn]] void fault(const char* description) { throw device::DeviceFault(description); }

// A GPU refuses a grid of more than 65,535 block rows.
constexpr char kInvalidConfiguration[] = "invalid configuration argument";

// About 64 Ki pixels per pool range.
constexpr std::uint64_t kRangePixels = 1 << 16;

// The pixels a launch writes: block columns [col_begin, col_end) and block
// rows [row_begin, row_end), those of the block rows it covers that lie
// inside the chunk.
struct Extent {
  std::int64_t col_begin;
  std::int64_t col_end;
  std::int64_t row_begin;
  std::int64_t row_end;
  bool empty() const { return col_begin >= col_end || row_begin >= row_end; }
};

Extent extent_of(const WarpArgs& a, int first_row, int rows) {
  const WarpBlock& b = a.block;
  return {std::max<std::int64_t>(0, -std::int64_t{b.col0}),
          std::min<std::int64_t>(b.width, std::int64_t{a.dst_w} - b.col0),
          std::max<std::int64_t>(first_row, -std::int64_t{b.row0}),
          std::min<std::int64_t>(std::int64_t{first_row} + rows, std::int64_t{a.dst_h} - b.row0)};
}

// Faults where a GPU would: a grid, texture table or plane shorter than the
// kernel reads or writes, a texture that is none.
std::vector<const device::HostTexture*> check_and_gather(const WarpArgs& a, const Extent& e) {
  const std::size_t grid_bytes = kWarpGridPoints * sizeof(float);
  if (device::host_valid_bytes(a.grid_x) < grid_bytes ||
      device::host_valid_bytes(a.grid_y) < grid_bytes ||
      device::host_valid_bytes(a.textures) < a.n_bands * sizeof(device::Texture)) {
    fault(device::kIllegalAddress);
  }
  const std::uint64_t last = (a.n_bands - 1) * a.plane_stride +
                             static_cast<std::uint64_t>(a.block.row0 + e.row_end - 1) * a.dst_w +
                             static_cast<std::uint64_t>(a.block.col0 + e.col_end - 1);
  if (device::host_valid_bytes(a.out) / sizeof(float) <= last) fault(device::kIllegalAddress);
  std::vector<const device::HostTexture*> textures;
  for (int b = 0; b < a.n_bands; ++b) {
    if (a.textures[b] == 0) fault(device::kIllegalAddress);
    textures.push_back(&device::host_texture(a.textures[b]));
  }
  return textures;
}

// Tiles of 16 rows by 256 columns keep the source footprint compact when the
// mapping rotates: one that turns rows into columns took 1.7 to 1.9 times the
// time of a near-identity one in whole rows, 1.5 times in tiles (1,024 x 1,024
// pixels, 4 bands, one core).
constexpr std::int64_t kTileRows = 16;
constexpr int kTileColumns = 256;

struct Samples {
  float x[kTileColumns];
  float y[kTileColumns];
  bool inside[kTileColumns];
};

VELMORIN_SIMD_CLONES
void sample_span(const WarpArgs& a, const WarpAxis* columns, int count, WarpAxis ay,
                 const WarpWindow& window, Samples& samples) {
  for (int i = 0; i < count; ++i) {
    const WarpSample s = warp_sample(a.grid_x, a.grid_y, columns[i], ay, window);
    samples.x[i] = s.x;
    samples.y[i] = s.y;
    samples.inside[i] = s.inside;
  }
}

VELMORIN_SIMD_CLONES
void fetch_span(const device::HostTexture& texture, const Samples& samples, int count,
                float nodata, float* out) {
  for (int i = 0; i < count; ++i) {
    out[i] = samples.inside[i] ? device::texture_fetch(texture, samples.x[i], samples.y[i]) : nodata;
  }
}

// What every tile of one launch shares.
struct Launch {
  WarpArgs args;
  Extent extent;
  std::vector<const device::HostTexture*> textures;
  std::vector<WarpAxis> columns;  // of the extent's columns
  WarpWindow window;
};

// Block rows [row_begin, row_end) and extent columns [col, col + count).
void warp_tile(const Launch& l, std::int64_t row_begin, std::int64_t row_end, std::int64_t col,
               int count, Samples& samples) {
  const WarpArgs& a = l.args;
  for (std::int64_t by = row_begin; by < row_end; ++by) {
    const WarpAxis ay = warp_axis(static_cast<int>(by), a.block.height);
    sample_span(a, l.columns.data() + col, count, ay, l.window, samples);
    float* pixels = a.out + static_cast<std::uint64_t>(a.block.row0 + by) * a.dst_w +
                    static_cast<std::uint64_t>(a.block.col0 + l.extent.col_begin + col);
    for (int b = 0; b < a.n_bands; ++b) {
      fetch_span(*l.textures[b], samples, count, a.nodata, pixels + b * a.plane_stride);
    }
  }
}

}  // namespace

void host_launch_warp(const WarpArgs& args, int first_row, int rows, device::Stream* stream) {
  device::host_enqueue(stream, [args, first_row, rows] {
    if (rows > kWarpLaunchRows) fault(kInvalidConfiguration);
    Launch l{args, extent_of(args, first_row, rows), {}, {}, warp_window(args.src_w, args.src_h)};
    const Extent& e = l.extent;
    if (e.empty()) return;
    l.textures = check_and_gather(args, e);
    for (std::int64_t bx = e.col_begin; bx < e.col_end; ++bx) {
      l.columns.push_back(warp_axis(static_cast<int>(bx), args.block.width));
    }
    const std::int64_t width = e.col_end - e.col_begin;
    const std::uint64_t strips = (e.row_end - e.row_begin + kTileRows - 1) / kTileRows;
    const std::uint64_t grain = std::max<std::int64_t>(1, kRangePixels / (kTileRows * width));
    device::host_parallel_for(strips, grain, [&](std::uint64_t begin, std::uint64_t end) {
      Samples samples;
      for (std::uint64_t strip = begin; strip < end; ++strip) {
        const std::int64_t row_begin = e.row_begin + static_cast<std::int64_t>(strip) * kTileRows;
        const std::int64_t row_end = std::min(e.row_end, row_begin + kTileRows);
        for (std::int64_t col = 0; col < width; col += kTileColumns) {
          const int count = static_cast<int>(std::min<std::int64_t>(kTileColumns, width - col));
          warp_tile(l, row_begin, row_end, col, count, samples);
        }
      }
    });
  });
}

}  // namespace velmorin
