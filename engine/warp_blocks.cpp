#include "engine/warp_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/warp_math.h"

namespace velmorin {

SourceFootprint footprint_union(const SourceFootprint& a, const SourceFootprint& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

namespace {

constexpr int kLast = kWarpGridSize - 1;
// Checked pixels along an axis: every pixel up to 4 per grid cell, else 4 per cell.
constexpr int kCheckLines = 4 * kLast + 1;
// Error allowed at the checked pixels of a block checked sparsely: between
// them (a quarter cell apart) the error can grow by about 1/16 of a cell's
// midpoint error, which the other half covers even where the curvature
// varies 16-fold across a cell.
constexpr double kSparseError = kMaxGridError / 2;

// Along an axis of these extents every pixel centre is a control point.
bool exact_axis(std::int32_t extent) { return extent == 1 || extent == 2 || extent == kWarpGridSize; }

double control_offset(int i, std::int32_t extent) {
  return extent < 2 ? 0.0 : static_cast<double>(i) * (extent - 1) / kLast;
}

std::vector<std::int32_t> check_offsets(std::int32_t extent) {
  std::vector<std::int32_t> offsets;
  if (extent <= kCheckLines) {
    for (std::int32_t k = 0; k < extent; ++k) offsets.push_back(k);
  } else {
    for (int k = 0; k < kCheckLines; ++k) {
      offsets.push_back(
          static_cast<std::int32_t>(std::llround(static_cast<double>(k) * (extent - 1) / (kCheckLines - 1))));
    }
  }
  return offsets;
}

// Pieces of whole grids where the axis is long, so that the last splits
// leave blocks of 32 pixels, on which every pixel is a control point.
std::int32_t first_part(std::int32_t extent) {
  if (extent > 2 * kWarpGridSize) return std::max(kWarpGridSize, extent / 2 / kWarpGridSize * kWarpGridSize);
  if (extent > kWarpGridSize) return kWarpGridSize;
  return extent / 2;
}

double model_value(double v) { return std::isnan(v) ? kFarAway : v; }

// The kernel's interpolation of one coordinate, in source pixels.
double interpolate(const std::vector<double>& grid, WarpAxis ax, WarpAxis ay) {
  const std::size_t k = static_cast<std::size_t>(ay.cell) * kWarpGridSize + ax.cell;
  const double fx = ax.frac, fy = ay.frac;
  return (1 - fx) * (1 - fy) * model_value(grid[k]) + fx * (1 - fy) * model_value(grid[k + 1]) +
         (1 - fx) * fy * model_value(grid[k + kWarpGridSize]) +
         fx * fy * model_value(grid[k + kWarpGridSize + 1]);
}

class Planner {
 public:
  Planner(WarpContext& context, const WarpChunk& chunk, const WarpLimits& limits)
      : context_(context), chunk_(chunk), limits_(limits) {}

  void plan(const WarpBlock& b) {
    PlannedBlock p = control_grid(b);
    const bool fits = p.footprint.empty() || (p.footprint.width() <= limits_.window_width &&
                                              p.footprint.height() <= limits_.window_height);
    if ((fits && accurate(p)) || (b.width == 1 && b.height == 1)) {
      blocks_.push_back(std::move(p));
      return;
    }
    // Too large a footprint: halve the longer side. Too coarse: the side
    // whose grid cells are larger, of those not exact already.
    bool split_x;
    if (!fits) {
      split_x = b.width >= b.height;
    } else if (exact_axis(b.width) != exact_axis(b.height)) {
      split_x = !exact_axis(b.width);
    } else {
      split_x = b.width >= b.height;
    }
    if (split_x) {
      const std::int32_t w = first_part(b.width);
      plan({b.col0, b.row0, w, b.height});
      plan({b.col0 + w, b.row0, b.width - w, b.height});
    } else {
      const std::int32_t h = first_part(b.height);
      plan({b.col0, b.row0, b.width, h});
      plan({b.col0, b.row0 + h, b.width, b.height - h});
    }
  }

  std::vector<PlannedBlock> take() { return std::move(blocks_); }

 private:
  // Source positions of the target pixel centres (col0 + cols[i], row0 + rows[j]).
  void transform(const WarpBlock& b, const std::vector<double>& cols, const std::vector<double>& rows,
                 std::vector<double>& x, std::vector<double>& y) {
    x.resize(cols.size() * rows.size());
    y.resize(x.size());
    std::size_t k = 0;
    for (double r : rows) {
      for (double c : cols) {
        x[k] = b.col0 + c + 0.5;
        y[k] = static_cast<double>(chunk_.row0) + b.row0 + r + 0.5;
        ++k;
      }
    }
    context_.to_source(x.size(), x.data(), y.data());
  }

  PlannedBlock control_grid(const WarpBlock& b) {
    std::vector<double> cols(kWarpGridSize), rows(kWarpGridSize);
    for (int i = 0; i < kWarpGridSize; ++i) {
      cols[i] = control_offset(i, b.width);
      rows[i] = control_offset(i, b.height);
    }
    PlannedBlock p{b, {}, {}, {}};
    transform(b, cols, rows, p.x, p.y);

    double minx = std::numeric_limits<double>::infinity(), maxx = -minx, miny = minx, maxy = -minx;
    for (int k = 0; k < kWarpGridPoints; ++k) {
      if (std::isnan(p.x[k])) continue;
      minx = std::min(minx, p.x[k]);
      maxx = std::max(maxx, p.x[k]);
      miny = std::min(miny, p.y[k]);
      maxy = std::max(maxy, p.y[k]);
    }
    // Two pixels of margin for the bilinear neighbours; clamped to the source.
    if (minx <= maxx) {
      auto clamp_to = [](double v, std::int32_t hi) {
        return static_cast<std::int32_t>(std::clamp(v, -1.0, static_cast<double>(hi)));
      };
      p.footprint = {
          clamp_to(std::max(0.0, std::floor(minx) - 2), limits_.source_width),
          clamp_to(std::max(0.0, std::floor(miny) - 2), limits_.source_height),
          clamp_to(std::min(limits_.source_width - 1.0, std::ceil(maxx) + 2), limits_.source_width),
          clamp_to(std::min(limits_.source_height - 1.0, std::ceil(maxy) + 2), limits_.source_height)};
    }
    // Every interpolated position lies within the points' bounds, so a block
    // whose bounds miss the source has no data at all.
    if (p.footprint.empty()) {
      std::fill(p.x.begin(), p.x.end(), std::numeric_limits<double>::quiet_NaN());
      std::fill(p.y.begin(), p.y.end(), std::numeric_limits<double>::quiet_NaN());
      p.footprint = {};
    }
    return p;
  }

  bool pixel_ok(double ex, double ey, double ix, double iy, double tolerance) const {
    const double w = limits_.source_width, h = limits_.source_height;
    const bool interpolated_outside = !(ix >= 0 && iy >= 0 && ix < w && iy < h);
    if (std::isnan(ex)) return interpolated_outside;
    const bool exact_outside =
        ex < -tolerance || ey < -tolerance || ex >= w + tolerance || ey >= h + tolerance;
    if (exact_outside && interpolated_outside) return true;
    return std::abs(ix - ex) <= tolerance && std::abs(iy - ey) <= tolerance;
  }

  bool accurate(const PlannedBlock& p) {
    const WarpBlock& b = p.block;
    if (exact_axis(b.width) && exact_axis(b.height)) return true;
    const std::vector<std::int32_t> cols = check_offsets(b.width);
    const std::vector<std::int32_t> rows = check_offsets(b.height);
    const double tolerance =
        (b.width <= kCheckLines && b.height <= kCheckLines) ? kMaxGridError : kSparseError;
    transform(b, std::vector<double>(cols.begin(), cols.end()), std::vector<double>(rows.begin(), rows.end()),
              check_x_, check_y_);
    std::vector<WarpAxis> axes_x;
    for (std::int32_t c : cols) axes_x.push_back(warp_axis(c, b.width));
    std::size_t k = 0;
    for (std::int32_t r : rows) {
      const WarpAxis ay = warp_axis(r, b.height);
      for (const WarpAxis& ax : axes_x) {
        if (!pixel_ok(check_x_[k], check_y_[k], interpolate(p.x, ax, ay), interpolate(p.y, ax, ay),
                      tolerance)) {
          return false;
        }
        ++k;
      }
    }
    return true;
  }

  WarpContext& context_;
  WarpChunk chunk_;
  WarpLimits limits_;
  std::vector<PlannedBlock> blocks_;
  std::vector<double> check_x_, check_y_;
};

}  // namespace

void window_grids(const PlannedBlock& p, const SourceFootprint& window, float* grid_x, float* grid_y) {
  const double x0 = window.empty() ? 0 : window.x0, y0 = window.empty() ? 0 : window.y0;
  for (int i = 0; i < kWarpGridPoints; ++i) {
    const bool known = !std::isnan(p.x[i]);
    grid_x[i] = known ? static_cast<float>(p.x[i] - x0) : kFarAway;
    grid_y[i] = known ? static_cast<float>(p.y[i] - y0) : kFarAway;
  }
}

std::vector<PlannedBlock> plan_warp_blocks(WarpContext& context, const WarpChunk& chunk,
                                           const WarpLimits& limits) {
  Planner planner(context, chunk, limits);
  planner.plan({0, 0, chunk.width, chunk.rows});
  return planner.take();
}

}  // namespace velmorin
