// Host kernels of focal statistics. The output is cut into tiles; each tile
// stages its window pixels (NaN where left out, as the GPU's shared-memory
// tile) and reduces them with sliding algorithms instead of visiting every
// window:
// - sums, means, variances and extremes combine partial results of runs of
//   pixels: a square window folds runs of 2R + 1 rows, then of 2R + 1
//   columns, each by binary decomposition (log2(2R + 1) steps, no pixel
//   counted twice, no subtraction, so nothing drifts and an extreme value
//   stays inside the windows that hold it); a circle grows each column's
//   vertical run one row at a time and folds the 2R + 1 columns at their own
//   extent. Sums are double; variances combine (n, mean, M2) triples, which
//   is stable whatever the values' offset.
// - the median slides a window of ranks (a bit set over the tile's sorted
//   values) along each row and follows its middle rank; the histogram median
//   is the bin of that exact value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "device/host_backend.h"
#include "kernels/focal_backends.h"
#include "kernels/focal_math.h"
#include "kernels/kernel_attributes.h"

namespace velmorin {
namespace {

constexpr int kTileRows = 32;   // output rows of one tile, at least
constexpr int kTileCols = 128;  // output columns of one tile, at least

[[noreturn]] void fault(const char* description) { throw device::DeviceFault(description); }

// ---- what partial results of runs of pixels hold, and how two combine ----

struct Extremes {
  float lo, hi;  // lo > hi: no value
};
struct Totals {
  double n, sum;
};
struct Moments {
  double n, mean, m2;
};

VELMORIN_ALWAYS_INLINE Extremes combine(const Extremes& a, const Extremes& b) {
  return {lesser(a.lo, b.lo), greater(a.hi, b.hi)};
}
VELMORIN_ALWAYS_INLINE Totals combine(const Totals& a, const Totals& b) {
  return {a.n + b.n, a.sum + b.sum};
}
// Chan's pairwise update; an empty side leaves the other unchanged.
VELMORIN_ALWAYS_INLINE Moments combine(const Moments& a, const Moments& b) {
  const double n = a.n + b.n;
  const double share = b.n / std::max(n, 1.0);  // 0 when both are empty
  const double delta = b.mean - a.mean;
  return {n, a.mean + delta * share, a.m2 + b.m2 + delta * delta * a.n * share};
}

VELMORIN_ALWAYS_INLINE void of_pixel(float v, Extremes& e) {
  e = is_window_value(v) ? Extremes{v, v} : Extremes{INFINITY, -INFINITY};
}
VELMORIN_ALWAYS_INLINE void of_pixel(float v, Totals& t) {
  t = is_window_value(v) ? Totals{1.0, v} : Totals{0.0, 0.0};
}
// An infinity has no deviation (v - v is NaN), so a window holding one has
// no variance, as inf - mean is NaN in a plain pass.
VELMORIN_ALWAYS_INLINE void of_pixel(float v, Moments& m) {
  m = is_window_value(v) ? Moments{1.0, v, static_cast<double>(v) - v} : Moments{0.0, 0.0, 0.0};
}

VELMORIN_ALWAYS_INLINE void summarise(const Extremes& e, FocalSummary<double>& s) {
  s.n = e.lo <= e.hi ? 1.0 : 0.0;
  s.lo = e.lo;
  s.hi = e.hi;
}
VELMORIN_ALWAYS_INLINE void summarise(const Totals& t, FocalSummary<double>& s) {
  s.n = t.n;
  s.sum = t.sum;
  s.mean = t.sum / t.n;
}
VELMORIN_ALWAYS_INLINE void summarise(const Moments& m, FocalSummary<double>& s) {
  s.n = m.n;
  s.mean = m.mean;
  s.m2 = m.m2;
}

// ---- one tile ---------------------------------------------------------------

// Output rows [y0, y0 + rows) and columns [x0, x0 + cols); the staged pixels
// cover input rows y0 .. y0 + rows + 2R - 1 (the windows of those output
// rows) and input columns x0 - R .. x0 + cols + R - 1.
struct Tile {
  int y0, x0, rows, cols;
  int th, tw;  // staged rows and columns
};

// reach[d + R]: the largest e with offset (d, e) in the window, for |d| <= R;
// by symmetry both a column's vertical half-extent and a row's half-width.
std::vector<int> window_reach(int radius, int circle) {
  std::vector<int> reach(2 * radius + 1, 0);
  for (int d = -radius; d <= radius; ++d) {
    int e = radius;
    while (!in_focal_shape(d, e, radius, circle)) --e;
    reach[d + radius] = e;
  }
  return reach;
}

// The planes of one reduction: the pixels as T, the column runs, the windows.
template <class T>
struct Reduction {
  std::vector<T> plane, runs, windows;
};

// Buffers of one pool thread, kept between tiles and launches.
struct Workspace {
  std::vector<float> pixels;
  std::tuple<Reduction<Extremes>, Reduction<Totals>, Reduction<Moments>> reductions;
  std::vector<std::uint64_t> keys, sorting;
  std::vector<std::uint32_t> ranks;
  std::vector<float> sorted;
  std::vector<std::uint64_t> bits;
};

void stage(const FocalLaunch& l, const Tile& t, std::vector<float>& pixels) {
  pixels.resize(static_cast<std::size_t>(t.th) * t.tw);
  for (int r = 0; r < t.th; ++r) {
    float* row = pixels.data() + static_cast<std::size_t>(r) * t.tw;
    for (int c = 0; c < t.tw; ++c) {
      const long long index =
          focal_source_index(t.y0 + r, t.x0 - l.radius + c, l.in_w, l.in_h, l.edges);
      row[c] = index < 0 ? NAN : l.in[index];
    }
  }
}

// dst[f] = the fold of src[f + m * unit], m = 0 .. w - 1, for f < count; src
// holds count + (w - 1) * unit elements and is overwritten. Runs of 1, 2, 4,
// ... elements are doubled in place; the set bits of w pick the runs, laid
// end to end.
template <class T>
VELMORIN_ALWAYS_INLINE void fold_runs(T* src, T* dst, std::size_t count, std::size_t unit, int w) {
  std::size_t length = count + static_cast<std::size_t>(w - 1) * unit;
  std::size_t offset = 0;
  bool first = true;
  for (int run = 1; run <= w; run *= 2) {
    if (w & run) {
      const T* part = src + offset * unit;
      if (first) {
        std::copy(part, part + count, dst);
      } else {
        for (std::size_t f = 0; f < count; ++f) dst[f] = combine(dst[f], part[f]);
      }
      first = false;
      offset += run;
    }
    if (2 * run <= w) {
      length -= run * unit;
      const std::size_t step = run * unit;
      for (std::size_t f = 0; f < length; ++f) src[f] = combine(src[f], src[f + step]);
    }
  }
}

// windows[i * cols + x] = the fold of T over the window of output pixel
// (x, i) of the tile.
template <class T>
VELMORIN_ALWAYS_INLINE const std::vector<T>& reduce_windows(const FocalLaunch& l, const Tile& t,
                                                            const std::vector<int>& reach,
                                                            Workspace& ws) {
  const std::vector<float>& pixels = ws.pixels;
  const int radius = l.radius;
  Reduction<T>& reduction = std::get<Reduction<T>>(ws.reductions);
  std::vector<T>& plane = reduction.plane;
  std::vector<T>& runs = reduction.runs;
  std::vector<T>& result = reduction.windows;
  const std::size_t tw = t.tw;
  const int w = 2 * radius + 1;
  plane.resize(pixels.size());
  for (std::size_t f = 0; f < pixels.size(); ++f) of_pixel(pixels[f], plane[f]);
  result.resize(static_cast<std::size_t>(t.rows) * t.cols);
  if (!l.circle) {
    runs.resize(static_cast<std::size_t>(t.rows) * tw);
    fold_runs(plane.data(), runs.data(), runs.size(), tw, w);
    for (int i = 0; i < t.rows; ++i) {
      fold_runs(runs.data() + i * tw, result.data() + static_cast<std::size_t>(i) * t.cols, t.cols,
                1, w);
    }
    return result;
  }
  // Circle: column c's run over rows centre - e .. centre + e grows with e;
  // column offset d joins the window when e reaches reach[d].
  runs.resize(tw);
  for (int i = 0; i < t.rows; ++i) {
    const T* centre = plane.data() + (i + radius) * tw;
    std::copy(centre, centre + tw, runs.data());
    T* out = result.data() + static_cast<std::size_t>(i) * t.cols;
    bool started = false;
    for (int e = 0; e <= radius; ++e) {
      if (e > 0) {
        const T* above = centre - e * tw;
        const T* below = centre + e * tw;
        for (std::size_t c = 0; c < tw; ++c)
          runs[c] = combine(runs[c], combine(above[c], below[c]));
      }
      for (int d = -radius; d <= radius; ++d) {
        if (reach[d + radius] != e) continue;
        const T* column = runs.data() + radius + d;
        if (!started) {
          std::copy(column, column + t.cols, out);
        } else {
          for (int x = 0; x < t.cols; ++x) out[x] = combine(out[x], column[x]);
        }
        started = true;
      }
    }
  }
  return result;
}

template <class T>
VELMORIN_ALWAYS_INLINE void write_statistic(const FocalLaunch& l, const Tile& t,
                                            const std::vector<T>& result) {
  for (int i = 0; i < t.rows; ++i) {
    float* out = l.out + static_cast<std::size_t>(t.y0 + i) * l.out_w + t.x0;
    const T* window = result.data() + static_cast<std::size_t>(i) * t.cols;
    for (int x = 0; x < t.cols; ++x) {
      FocalSummary<double> s;
      summarise(window[x], s);
      out[x] = focal_statistic(l.stat, s);
    }
  }
}

// Exact 3 x 3 medians, whatever the shape.
VELMORIN_ALWAYS_INLINE void write_medians_of_nine(const FocalLaunch& l, const Tile& t,
                                                  const std::vector<float>& pixels) {
  const std::size_t tw = t.tw;
  for (int i = 0; i < t.rows; ++i) {
    float* out = l.out + static_cast<std::size_t>(t.y0 + i) * l.out_w + t.x0;
    const float* top = pixels.data() + i * tw;
    for (int x = 0; x < t.cols; ++x) {
      float v[9];
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) v[r * 3 + c] = top[r * tw + x + c];
      }
      out[x] = median_of_nine(v);
    }
  }
}

// Order-preserving unsigned key of a float (-0 sorts below +0).
std::uint32_t order_key(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// The window's values as ranks in the tile's sorted values, and a pointer
// that walks to the k-th smallest of them. below counts the set ranks under
// pivot; both change by one per step, so following the middle rank as the
// window slides costs what the middle moves.
class RankWindow {
 public:
  explicit RankWindow(std::vector<std::uint64_t>& bits) : bits_(bits) {}

  void clear() {
    std::fill(bits_.begin(), bits_.end(), 0);
    count_ = pivot_ = below_ = 0;
  }
  void insert(std::uint32_t r) {
    if (r == kNoRank) return;
    bits_[r >> 6] |= 1ull << (r & 63);
    ++count_;
    below_ += r < pivot_;
  }
  void erase(std::uint32_t r) {
    if (r == kNoRank) return;
    bits_[r >> 6] &= ~(1ull << (r & 63));
    --count_;
    below_ -= r < pivot_;
  }
  std::uint32_t count() const { return count_; }

  // The rank of the k-th smallest value (from 0), k < count().
  std::uint32_t kth(std::uint32_t k) {
    while (below_ > k) {
      pivot_ = previous_set(pivot_);
      --below_;
    }
    for (;;) {
      pivot_ = next_set(pivot_);
      if (below_ == k) return pivot_;
      ++below_;
      ++pivot_;
    }
  }

 private:
  // The lowest set rank >= r; one exists.
  std::uint32_t next_set(std::uint32_t r) const {
    std::size_t word = r >> 6;
    std::uint64_t bits = bits_[word] & (~0ull << (r & 63));
    while (bits == 0) bits = bits_[++word];
    return static_cast<std::uint32_t>(word * 64 + __builtin_ctzll(bits));
  }
  // The highest set rank < r; one exists.
  std::uint32_t previous_set(std::uint32_t r) const {
    const std::uint32_t last = r - 1;
    std::size_t word = last >> 6;
    std::uint64_t bits = bits_[word] & (~0ull >> (63 - (last & 63)));
    while (bits == 0) bits = bits_[--word];
    return static_cast<std::uint32_t>(word * 64 + 63 - __builtin_clzll(bits));
  }

  std::vector<std::uint64_t>& bits_;
  std::uint32_t count_ = 0;
  std::uint32_t pivot_ = 0;
  std::uint32_t below_ = 0;
};

// Sorts keys by their upper 32 bits, stably: three passes of 11, 11 and 10
// bits (a comparison sort took a third of the medians' time). The lower
// bits, the pixel index, rise within equal values.
void sort_by_value(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
  scratch.resize(keys.size());
  for (int shift = 32; shift < 64; shift += 11) {
    const std::uint64_t digits = shift + 11 > 64 ? 1u << (64 - shift) : 1u << 11;
    std::uint32_t start[1 << 11] = {};
    for (std::uint64_t key : keys) ++start[(key >> shift) & (digits - 1)];
    std::uint32_t total = 0;
    for (std::uint64_t d = 0; d < digits; ++d) total += std::exchange(start[d], total);
    for (std::uint64_t key : keys) scratch[start[(key >> shift) & (digits - 1)]++] = key;
    keys.swap(scratch);
  }
}

// Ranks of the tile's values (kNoRank where left out) and the values in order.
void rank_pixels(const std::vector<float>& pixels, Workspace& ws) {
  ws.keys.clear();
  for (std::size_t f = 0; f < pixels.size(); ++f) {
    if (is_window_value(pixels[f])) {
      ws.keys.push_back(static_cast<std::uint64_t>(order_key(pixels[f])) << 32 | f);
    }
  }
  sort_by_value(ws.keys, ws.sorting);
  ws.ranks.assign(pixels.size(), kNoRank);
  ws.sorted.resize(ws.keys.size());
  for (std::size_t r = 0; r < ws.keys.size(); ++r) {
    const std::uint32_t f = static_cast<std::uint32_t>(ws.keys[r]);
    ws.ranks[f] = static_cast<std::uint32_t>(r);
    ws.sorted[r] = pixels[f];
  }
  ws.bits.resize(ws.keys.size() / 64 + 1);
}

// Histogram medians: the bin, between the window's extremes, of its
// ((n + 1) / 2)-th smallest value.
void write_histogram_medians(const FocalLaunch& l, const Tile& t, const std::vector<float>& pixels,
                             const std::vector<int>& reach, const std::vector<Extremes>& extremes,
                             Workspace& ws) {
  rank_pixels(pixels, ws);
  RankWindow window(ws.bits);
  const int radius = l.radius;
  const std::size_t tw = t.tw;
  for (int i = 0; i < t.rows; ++i) {
    float* out = l.out + static_cast<std::size_t>(t.y0 + i) * l.out_w + t.x0;
    // Row dy of the window centred on staged column c spans c - reach .. c + reach.
    const std::uint32_t* centre_row = ws.ranks.data() + (i + radius) * tw;
    window.clear();
    for (int dy = -radius; dy <= radius; ++dy) {
      const std::uint32_t* row = centre_row + dy * static_cast<std::ptrdiff_t>(tw);
      for (int c = radius - reach[dy + radius]; c <= radius + reach[dy + radius]; ++c) {
        window.insert(row[c]);
      }
    }
    for (int x = 0; x < t.cols; ++x) {
      if (x > 0) {
        const int c = radius + x;  // the new centre
        for (int dy = -radius; dy <= radius; ++dy) {
          const std::uint32_t* row = centre_row + dy * static_cast<std::ptrdiff_t>(tw);
          window.erase(row[c - 1 - reach[dy + radius]]);
          window.insert(row[c + reach[dy + radius]]);
        }
      }
      const Extremes& e = extremes[static_cast<std::size_t>(i) * t.cols + x];
      out[x] = window.count() == 0
                   ? NAN
                   : histogram_median(e.lo, e.hi, ws.sorted[window.kth((window.count() - 1) / 2)]);
    }
  }
}

VELMORIN_SIMD_CLONES
void focal_tile(const FocalLaunch& l, const Tile& t, const std::vector<int>& reach, Workspace& ws) {
  stage(l, t, ws.pixels);
  switch (l.stat) {
    case kFocalMean:
    case kFocalSum:
      return write_statistic(l, t, reduce_windows<Totals>(l, t, reach, ws));
    case kFocalStd:
    case kFocalVariance:
      return write_statistic(l, t, reduce_windows<Moments>(l, t, reach, ws));
    case kFocalMedian:
      if (l.radius == 1) return write_medians_of_nine(l, t, ws.pixels);
      return write_histogram_medians(l, t, ws.pixels, reach,
                                     reduce_windows<Extremes>(l, t, reach, ws), ws);
    default:
      return write_statistic(l, t, reduce_windows<Extremes>(l, t, reach, ws));
  }
}

void fill_output(const FocalLaunch& l, float value) {
  std::fill(l.out, l.out + static_cast<std::size_t>(l.out_w) * l.out_h, value);
}

void run_focal(const FocalLaunch& l) {
  const std::size_t out_bytes = static_cast<std::size_t>(l.out_w) * l.out_h * sizeof(float);
  if (device::host_valid_bytes(l.out) < out_bytes) fault(device::kIllegalAddress);
  if (l.stat < kFocalMean || l.stat > kFocalRange) return fill_output(l, 0.0f);
  if (l.radius < 0) return fill_output(l, NAN);  // the window is empty
  const std::size_t in_bytes = static_cast<std::size_t>(l.in_w) * l.in_h * sizeof(float);
  if (l.in_w < 1 || l.in_h < 1 || device::host_valid_bytes(l.in) < in_bytes) {
    fault(device::kIllegalAddress);
  }
  const std::vector<int> reach = window_reach(l.radius, l.circle);
  const int tile_rows = std::max(kTileRows, 2 * l.radius);
  const int tile_cols = std::max(kTileCols, 4 * l.radius);
  const std::uint64_t row_tiles = (l.out_h + tile_rows - 1) / tile_rows;
  const std::uint64_t col_tiles = (l.out_w + tile_cols - 1) / tile_cols;
  device::host_parallel_for(row_tiles * col_tiles, 1, [&](std::uint64_t begin, std::uint64_t end) {
    thread_local Workspace ws;
    for (std::uint64_t k = begin; k < end; ++k) {
      Tile t;
      t.y0 = static_cast<int>(k / col_tiles) * tile_rows;
      t.x0 = static_cast<int>(k % col_tiles) * tile_cols;
      t.rows = std::min(tile_rows, l.out_h - t.y0);
      t.cols = std::min(tile_cols, l.out_w - t.x0);
      t.th = t.rows + 2 * l.radius;
      t.tw = t.cols + 2 * l.radius;
      focal_tile(l, t, reach, ws);
    }
  });
}

}  // namespace

void host_launch_focal_kernel(const FocalLaunch& launch, device::Stream* stream) {
  device::host_enqueue(stream, [launch] { run_focal(launch); });
}

}  // namespace velmorin
