// Host kernel of the warp. Rows of the block are spread over the cores; each
// row interpolates its source positions once and then samples band after
// band through the device layer's textures, which follow the hardware's
// clamping and linear weights.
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

struct RowSamples {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<unsigned char> inside;
};

VELMORIN_SIMD_CLONES
void sample_row(const WarpArgs& a, const std::vector<WarpAxis>& columns, WarpAxis ay,
                const WarpWindow& window, RowSamples& row) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const WarpSample s = warp_sample(a.grid_x, a.grid_y, columns[i], ay, window);
    row.x[i] = s.x;
    row.y[i] = s.y;
    row.inside[i] = s.inside;
  }
}

void fetch_row(const device::HostTexture& texture, const RowSamples& row, float nodata,
               float* out) {
  for (std::size_t i = 0; i < row.x.size(); ++i) {
    out[i] = row.inside[i] ? device::texture_fetch(texture, row.x[i], row.y[i]) : nodata;
  }
}

}  // namespace

void host_launch_warp(const WarpArgs& args, int first_row, int rows, device::Stream* stream) {
  device::host_enqueue(stream, [a = args, first_row, rows] {
    if (rows > kWarpLaunchRows) fault(kInvalidConfiguration);
    const Extent e = extent_of(a, first_row, rows);
    if (e.empty()) return;
    const std::vector<const device::HostTexture*> textures = check_and_gather(a, e);
    std::vector<WarpAxis> columns;
    for (std::int64_t bx = e.col_begin; bx < e.col_end; ++bx) {
      columns.push_back(warp_axis(static_cast<int>(bx), a.block.width));
    }
    const WarpWindow window = warp_window(a.src_w, a.src_h);
    const std::uint64_t width = columns.size();
    const std::uint64_t grain = std::max<std::uint64_t>(1, kRangePixels / width);
    const std::uint64_t row_count = e.row_end - e.row_begin;
    device::host_parallel_for(row_count, grain, [&](std::uint64_t begin, std::uint64_t end) {
      RowSamples row{std::vector<float>(width), std::vector<float>(width),
                     std::vector<unsigned char>(width)};
      for (std::uint64_t r = begin; r < end; ++r) {
        const std::int64_t by = e.row_begin + static_cast<std::int64_t>(r);
        sample_row(a, columns, warp_axis(static_cast<int>(by), a.block.height), window, row);
        float* first = a.out + static_cast<std::uint64_t>(a.block.row0 + by) * a.dst_w +
                       static_cast<std::uint64_t>(a.block.col0 + e.col_begin);
        for (int b = 0; b < a.n_bands; ++b) {
          fetch_row(*textures[b], row, a.nodata, first + b * a.plane_stride);
        }
      }
    });
  });
}

}  // namespace velmorin
