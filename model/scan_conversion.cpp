/*
 * Scan-converts polygons: their rings are mapped to pixel space with an inverse geotransform and
 * stored clockwise, then each row's centre line is crossed with every edge and the crossings are
 * paired even-odd into column spans. For clips, add_polygon_spans unions those spans into a
 * SpanMap, and check_row_capacity and fill_span_rows copy it into fixed-size GpuSpanRow records.
 * For zones, add_zone_polygon and rasterize_zones paint zone ids into a uint16 block.
 * invert_geotransform supplies the inverse that both paths need.
 */
#include "model/scan_conversion.h"

#include <gdal.h>
#include <ogr_geometry.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmorin {
namespace {

// Truncation toward zero after clamping to the int32 range (NaN gives the minimum).
std::int32_t truncate_to_int32(double value) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // The negated comparison sends NaN to the minimum.
  if (!(value > kMin)) return std::numeric_limits<std::int32_t>::min();
  if (!(value < kMax)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// The first column whose centre lies right of a crossing at pixel x,
// clamped to [0, width].
std::int32_t column_boundary(double x, std::int32_t width) {
  // Crossing at x = 3.2 gives 3, since column 3's centre 3.5 lies right of it. At x = 3.5 it gives
  // 4, so a centre exactly on a crossing counts as left of it: excluded at an interval's left end,
  // included at its right end.
  const double boundary = std::floor(x + 0.5);
  // Negative or NaN positions clamp to 0.
  if (!(boundary > 0)) return 0;
  return boundary < width ? static_cast<std::int32_t>(boundary) : width;
}

// Sorts the spans and joins those that overlap or touch.
void merge_spans(std::vector<GpuSpan>& spans) {
  std::sort(spans.begin(), spans.end(),
            [](const GpuSpan& a, const GpuSpan& b) { return a.first_col < b.first_col; });
  std::size_t kept = 0;
  for (const GpuSpan& span : spans) {
    // Compacts in place, with `kept` counting the output entries; {2,5},{6,9},{12,12} becomes
    // {2,9},{12,12}.
    if (kept > 0 && span.first_col <= spans[kept - 1].last_col + 1) {
      spans[kept - 1].last_col = std::max(spans[kept - 1].last_col, span.last_col);
    } else {
      spans[kept++] = span;
    }
  }
  spans.resize(kept);
}

void require_row_capacity(std::int32_t row, std::size_t span_count) {
  if (span_count > static_cast<std::size_t>(kMaxSpansPerRow)) {
    throw std::runtime_error("clip: row " + std::to_string(row) + " needs " +
                             std::to_string(span_count) + " spans, more than the " +
                             std::to_string(kMaxSpansPerRow) + " a row can hold");
  }
}

PixelPolygon to_pixel_space(const OGRPolygon& polygon, const InverseGeoTransform& igt) {
  PixelPolygon pixels;
  // Exterior and interior rings alike are converted; a ring with no points leaves no entry in
  // ring_starts.
  for (const OGRLinearRing* ring : polygon) {
    const int n = ring->getNumPoints();
    if (n == 0) continue;
    pixels.ring_starts.push_back(static_cast<std::uint32_t>(pixels.px.size()));
    // Counterclockwise rings are read backwards, so every stored ring is clockwise in world
    // coordinates, which the horizontal-edge rule in polygon_row_spans relies on.
    const bool reverse = !ring->isClockwise();
    for (int k = 0; k < n; ++k) {
      const int i = reverse ? n - 1 - k : k;
      const double x = ring->getX(i);
      const double y = ring->getY(i);
      pixels.px.push_back(igt[0] + igt[1] * x + igt[2] * y);
      pixels.py.push_back(igt[3] + igt[4] * x + igt[5] * y);
    }
  }
  return pixels;
}

struct RowRange {
  std::int32_t first;
  std::int32_t last;
};

// The rows of [first, last] whose centres can lie inside the polygon.
RowRange polygon_rows(const PixelPolygon& polygon, std::int32_t first, std::int32_t last) {
  // With no points the range is empty (last < first), so callers loop zero times.
  if (polygon.py.empty()) return {0, -1};
  const auto [min_py, max_py] = std::minmax_element(polygon.py.begin(), polygon.py.end());
  // Truncating the extreme pixel y values gives a superset of the rows: py in [2.7, 9.2] gives
  // rows 2..9, and rows beyond the block are clamped away.
  return {std::max(first, truncate_to_int32(*min_py)), std::min(last, truncate_to_int32(*max_py))};
}

}  // namespace

InverseGeoTransform invert_geotransform(const RasterInfo& grid, const std::string& operation) {
  InverseGeoTransform inverse{};
  double forward[6];
  std::copy(std::begin(grid.geotransform), std::end(grid.geotransform), forward);
  if (!GDALInvGeoTransform(forward, inverse.data())) {
    throw std::runtime_error(operation +
                             ": the raster's geotransform cannot be inverted, so polygons "
                             "have no pixel position.");
  }
  return inverse;
}

std::vector<GpuSpan> polygon_row_spans(const PixelPolygon& polygon, std::int32_t row,
                                       std::int32_t width) {
  // Each row is sampled on its centre line.
  const double y = row + 0.5;
  const std::vector<double>& px = polygon.px;
  const std::vector<double>& py = polygon.py;
  std::vector<std::int32_t> crossings;
  std::vector<GpuSpan> spans;
  for (std::size_t ring = 0; ring < polygon.ring_starts.size(); ++ring) {
    const std::size_t begin = polygon.ring_starts[ring];
    const std::size_t end =
        ring + 1 < polygon.ring_starts.size() ? polygon.ring_starts[ring + 1] : px.size();
    if (begin == end) continue;
    // Edge (previous, i); the first edge closes the ring from its last point.
    for (std::size_t i = begin, previous = end - 1; i < end; previous = i++) {
      double x0 = px[previous], y0 = py[previous], x1 = px[i], y1 = py[i];
      // A horizontal edge never crosses the centre line; it adds pixels only when it lies on it.
      if (y0 == y1) {
        // On the centre line, the edges a clockwise ring runs along towards
        // smaller x keep their pixels, as GDAL keeps them.
        if (y0 == y && x0 > x1) {
          // For example, an edge from x 7.5 to 2.5 on the centre line gives columns 3..7: centre
          // 2.5 is left out and 7.5 kept.
          const std::int32_t left = column_boundary(x1, width), right = column_boundary(x0, width);
          if (left < right) spans.push_back({left, right - 1});
        }
        continue;
      }
      // Orients each edge upwards so the half-open test and the interpolation both assume y0 < y1;
      // a vertex on the centre line is thus counted once where the ring passes through it and zero
      // or two times at a peak, keeping the pairing even.
      if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
      }
      // Half-open in y: an edge holds its top end, not its bottom one.
      if (y0 <= y && y < y1)
        crossings.push_back(column_boundary((y - y0) * (x1 - x0) / (y1 - y0) + x0, width));
    }
  }
  // Even-odd: the centres between the first and second crossing, the third
  // and fourth, ... are inside.
  std::sort(crossings.begin(), crossings.end());
  // Crossings clamped to 0 or width collapse to equal values, and the left < right test drops such
  // empty spans.
  for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
    if (crossings[i] < crossings[i + 1]) spans.push_back({crossings[i], crossings[i + 1] - 1});
  }
  // Horizontal-edge spans and crossing spans can overlap, so they are merged into one ascending
  // list.
  merge_spans(spans);
  return spans;
}

void add_polygon_spans(const OGRPolygon& polygon, const InverseGeoTransform& igt,
                       const RasterInfo& info, SpanMap& spans) {
  const PixelPolygon pixels = to_pixel_space(polygon, igt);
  const RowRange rows = polygon_rows(pixels, 0, info.height - 1);
  for (std::int32_t row = rows.first; row <= rows.last; ++row) {
    const std::vector<GpuSpan> added = polygon_row_spans(pixels, row, info.width);
    if (added.empty()) continue;
    // The map entry is created only once something is added, so rows left empty cost no memory.
    std::vector<GpuSpan>& kept = spans[row];
    kept.insert(kept.end(), added.begin(), added.end());
    // Merging unions this polygon with earlier ones, so overlapping clip polygons never duplicate
    // pixels.
    merge_spans(kept);
  }
}

void check_row_capacity(const SpanMap& spans) {
  // The lowest such row, whatever the map's order.
  const SpanMap::value_type* worst = nullptr;
  for (const auto& entry : spans) {
    if (entry.second.size() > static_cast<std::size_t>(kMaxSpansPerRow) &&
        (!worst || entry.first < worst->first))
      worst = &entry;
  }
  if (worst) require_row_capacity(worst->first, worst->second.size());
}

void fill_span_rows(const SpanMap& spans, std::int32_t first_row, std::int32_t row_count,
                    GpuSpanRow* out) {
  for (std::int32_t i = 0; i < row_count; ++i) {
    const auto found = spans.find(first_row + i);
    if (found == spans.end()) {
      out[i].span_count = 0;
      continue;
    }
    const std::vector<GpuSpan>& row = found->second;
    // Checks each row again, so this throws on an over-full row even without check_row_capacity,
    // before anything is copied into that row's spans.
    require_row_capacity(first_row + i, row.size());
    out[i].span_count = static_cast<std::int32_t>(row.size());
    std::copy(row.begin(), row.end(), out[i].spans);
  }
}

void add_zone_polygon(ZoneContext& context, const OGRPolygon& polygon, std::uint16_t zone_id) {
  ZonePolygon zone;
  // Assigns only the PixelPolygon part; zone_id is set next.
  static_cast<PixelPolygon&>(zone) = to_pixel_space(polygon, context.inverse_geotransform);
  zone.zone_id = zone_id;
  context.zones.push_back(std::move(zone));
}

void rasterize_zones(const std::vector<ZonePolygon>& zones, const RasterInfo& info,
                     std::int32_t first_row, std::int32_t rows, std::uint16_t* out) {
  const std::int32_t width = info.width;
  // Also keeps fill_n from receiving a negative count.
  if (rows <= 0 || width <= 0) return;  // an empty block
  // Clears the block to 0, so pixels outside every zone read 0.
  std::fill_n(out, static_cast<std::size_t>(rows) * width, std::uint16_t{0});
  for (const ZonePolygon& zone : zones) {
    const RowRange range = polygon_rows(zone, first_row, first_row + rows - 1);
    for (std::int32_t row = range.first; row <= range.last; ++row) {
      // Rows are offset relative to first_row, the start of this block.
      std::uint16_t* out_row = out + static_cast<std::size_t>(row - first_row) * width;
      // Spans lie within [0, width), so each fill stays inside its row.
      for (const GpuSpan& span : polygon_row_spans(zone, row, width))
        std::fill(out_row + span.first_col, out_row + span.last_col + 1, zone.zone_id);
    }
  }
}

}  // namespace velmorin
