// Host kernels of the GLCM texture features. The input rows are quantised
// once per launch; then each range of row segments slides its window along
// the row, moving the co-occurrence counts by the leaving and the entering
// column (2 W pairs a step instead of W^2), and derives the features from
// the levels the window holds with the shared lane loops.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/host_backend.h"
#include "kernels/kernel_attributes.h"
#include "kernels/glcm_backends.h"
#include "kernels/glcm_math.h"

namespace velmorin {
namespace {

// Eight floats: one AVX register per partial sum.
constexpr int kLanes = 8;
// Columns of one work item; the window is rebuilt at each item's start.
constexpr int kSegmentColumns = 1024;
constexpr std::uint64_t kPixelsPerRange = 1024;

[[noreturn]] void fault(const char* description) { throw device::DeviceFault(description); }

// Buffer rows [first, last] that the windows and their neighbours read.
struct BufferRows {
  int first;
  int last;
};

// Window and neighbour rows grow with the output row, and the clamp keeps
// their order, so the ends of the span come from the first and last rows.
BufferRows rows_read(const GlcmParams& p) {
  const int top = glcm_window_row(p, 0, 0);
  const int bottom = glcm_window_row(p, p.out_h - 1, p.window - 1);
  return {glcm_buffer_row(p, std::min(top, top + p.dy)),
          glcm_buffer_row(p, std::max(bottom, bottom + p.dy))};
}

// What a GPU would fault on: reads outside the input buffer, writes outside
// the output planes.
void check_buffers(const float* in, const float* out, const GlcmParams& p, const BufferRows& rows) {
  if (p.in_w < 1 || p.rows.image_height < 1 || rows.first < 0 || rows.last >= p.in_h) {
    fault(device::kIllegalAddress);
  }
  const std::uint64_t in_floats = (static_cast<std::uint64_t>(rows.last) + 1) * p.in_w;
  const std::uint64_t out_floats = (kGlcmFeatureCount - 1) * p.plane_stride +
                                   static_cast<std::uint64_t>(p.out_h) * p.out_w;
  if (device::host_valid_bytes(in) < in_floats * sizeof(float) ||
      device::host_valid_bytes(out) < out_floats * sizeof(float)) {
    fault(device::kIllegalAddress);
  }
}

// Levels of the buffer rows [first, last]; -1 marks no data.
class LevelRows {
 public:
  LevelRows(const float* in, const GlcmParams& p, const BufferRows& rows)
      : width_(p.in_w), first_(rows.first),
        levels_(static_cast<std::size_t>(rows.last - rows.first + 1) * p.in_w) {
    const std::uint64_t row_count = rows.last - rows.first + 1;
    const std::uint64_t grain = std::max<std::uint64_t>(1, (1 << 16) / p.in_w);
    device::host_parallel_for(row_count, grain, [&](std::uint64_t begin, std::uint64_t end) {
      const float* first_row = in + first_ * width_;
      for (std::uint64_t i = begin * width_; i < end * width_; ++i) {
        levels_[i] = static_cast<std::int8_t>(glcm_level(first_row[i], p));
      }
    });
  }
  const std::int8_t* row(int buffer_row) const {
    return levels_.data() + static_cast<std::size_t>(buffer_row - first_) * width_;
  }

 private:
  std::uint64_t width_;
  int first_;
  std::vector<std::int8_t> levels_;
};

// The co-occurrence counts of one window, kept symmetric: a pair (a, b)
// counts at (a, b) and at (b, a), and once in the marginal of each level.
class WindowCounts {
 public:
  explicit WindowCounts(int levels)
      : levels_(levels), counts_(static_cast<std::size_t>(levels) * levels), marginal_(levels) {}

  void clear() {
    std::fill(counts_.begin(), counts_.end(), 0u);
    std::fill(marginal_.begin(), marginal_.end(), 0u);
  }
  // delta is +1 or -1 (as unsigned arithmetic); a pair with no data is skipped.
  void change(int a, int b, std::uint32_t delta) {
    if ((a | b) < 0) return;
    counts_[a * levels_ + b] += delta;
    counts_[b * levels_ + a] += delta;
    marginal_[a] += delta;
    marginal_[b] += delta;
  }
  std::uint32_t count(int a, int b) const { return counts_[a * levels_ + b]; }
  std::uint32_t marginal(int level) const { return marginal_[level]; }

 private:
  int levels_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint32_t> marginal_;
};

// The active sub-matrix, rows padded_count floats apart, zero in the padding.
struct CompactCells {
  const float* cells;
  int stride;
  VELMORIN_ALWAYS_INLINE float operator()(int ii, int jj) const { return cells[ii * stride + jj]; }
};

class RowSegments {
 public:
  RowSegments(const LevelRows& level_rows, float* out, const GlcmParams& p)
      : level_rows_(level_rows), out_(out), p_(p), window_(p.levels),
        reference_(p.window), neighbour_(p.window),
        cells_(static_cast<std::size_t>(kGlcmMaxLevels) * kGlcmMaxLevels) {}

  // Output row y, columns [x_begin, x_end). Inlined, like the feature loops,
  // into the instruction-set clones of run_items.
  VELMORIN_ALWAYS_INLINE void run(int y, int x_begin, int x_end) {
    for (int k = 0; k < p_.window; ++k) {
      const int row = glcm_window_row(p_, y, k);
      reference_[k] = level_rows_.row(glcm_buffer_row(p_, row));
      neighbour_[k] = level_rows_.row(glcm_buffer_row(p_, row + p_.dy));
    }
    const int h = p_.window / 2;
    window_.clear();
    for (int j = x_begin - h; j <= x_begin + h; ++j) change_column(column(j), 1u);
    for (int x = x_begin;;) {
      store(y, x);
      if (++x == x_end) break;
      const int leaving = column(x - 1 - h);
      const int entering = column(x + h);
      if (leaving != entering) {
        change_column(leaving, ~0u);
        change_column(entering, 1u);
      }
    }
  }

 private:
  int column(int c) const { return glcm_clamp(c, 0, p_.in_w - 1); }

  // The W pairs of window column c: the reference pixels and their
  // neighbours, the offset applied to the clamped column.
  VELMORIN_ALWAYS_INLINE void change_column(int c, std::uint32_t delta) {
    const int c2 = column(c + p_.dx);
    for (int k = 0; k < p_.window; ++k) window_.change(reference_[k][c], neighbour_[k][c2], delta);
  }

  VELMORIN_ALWAYS_INLINE void store(int y, int x) {
    float features[kGlcmFeatureCount];
    const std::uint32_t total = glcm_collect_levels<kLanes>(
        p_.levels, [&](int i) { return window_.marginal(i); }, active_);
    if (total == 0) {
      glcm_no_data_features(features);
    } else {
      const int stride = active_.padded_count;
      for (int ii = 0; ii < active_.count; ++ii) {
        float* row = cells_.data() + ii * stride;
        for (int jj = 0; jj < active_.count; ++jj) {
          row[jj] = static_cast<float>(window_.count(active_.level[ii], active_.level[jj]));
        }
        std::fill(row + active_.count, row + stride, 0.0f);
      }
      glcm_features<kLanes>(active_, CompactCells{cells_.data(), stride},
                            1.0f / static_cast<float>(total), p_.levels, features);
    }
    float* pixel = out_ + static_cast<std::uint64_t>(y) * p_.out_w + x;
    for (int f = 0; f < kGlcmFeatureCount; ++f) pixel[f * p_.plane_stride] += features[f];
  }

  const LevelRows& level_rows_;
  float* out_;
  const GlcmParams& p_;
  WindowCounts window_;
  std::vector<const std::int8_t*> reference_;
  std::vector<const std::int8_t*> neighbour_;
  std::vector<float> cells_;
  GlcmActiveLevels active_;
};

// Work items are row segments, numbered row by row.
VELMORIN_SIMD_CLONES
void run_items(const LevelRows& level_rows, float* out, const GlcmParams& p, std::uint64_t begin,
               std::uint64_t end) {
  const std::uint64_t segments = (p.out_w + kSegmentColumns - 1) / kSegmentColumns;
  RowSegments row_segments(level_rows, out, p);
  for (std::uint64_t item = begin; item < end; ++item) {
    const int y = static_cast<int>(item / segments);
    const int x_begin = static_cast<int>(item % segments) * kSegmentColumns;
    row_segments.run(y, x_begin, std::min(p.out_w, x_begin + kSegmentColumns));
  }
}

}  // namespace

void host_launch_glcm(const float* in, float* out, const GlcmParams& params,
                      device::Stream* stream) {
  device::host_enqueue(stream, [=] {
    const BufferRows rows = rows_read(params);
    check_buffers(in, out, params, rows);
    const LevelRows level_rows(in, params, rows);
    const std::uint64_t segments = (params.out_w + kSegmentColumns - 1) / kSegmentColumns;
    const std::uint64_t items = segments * params.out_h;
    const std::uint64_t grain =
        std::max<std::uint64_t>(1, kPixelsPerRange / std::min(params.out_w, kSegmentColumns));
    device::host_parallel_for(items, grain, [&](std::uint64_t begin, std::uint64_t end) {
      run_items(level_rows, out, params, begin, end);
    });
  });
}

void host_launch_glcm_avg_divide(float* data, int n, int n_planes, float factor,
                                 device::Stream* stream) {
  device::host_enqueue(stream, [=] {
    const std::uint64_t count = static_cast<std::uint64_t>(n) * n_planes;
    if (device::host_valid_bytes(data) < count * sizeof(float)) fault(device::kIllegalAddress);
    device::host_parallel_for(count, 1 << 16, [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t i = begin; i < end; ++i) data[i] *= factor;
    });
  });
}

}  // namespace velmorin
