#include "model/scan_conversion.h"

#include <gdal_alg.h>
#include <ogr_geometry.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace velmorin {
namespace {

struct PixelRing {
  std::vector<double> px;
  std::vector<double> py;
};

PixelRing to_pixel_space(const OGRLinearRing& ring, const InverseGeoTransform& igt) {
  PixelRing pixels;
  const int n = ring.getNumPoints();
  pixels.px.reserve(n);
  pixels.py.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double x = ring.getX(i);
    const double y = ring.getY(i);
    pixels.px.push_back(igt[0] + igt[1] * x + igt[2] * y);
    pixels.py.push_back(igt[3] + igt[4] * x + igt[5] * y);
  }
  return pixels;
}

// Truncation toward zero after clamping to the int32 range (NaN gives the minimum).
std::int32_t truncate_to_int32(double value) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (!(value > kMin)) return std::numeric_limits<std::int32_t>::min();
  if (!(value < kMax)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Sorted crossings of the open polyline (no closing edge) with y = row, the
// row's top edge; an edge counts its lower end in y and not its upper end.
std::vector<double> row_crossings(const std::vector<double>& px, const std::vector<double>& py,
                                  std::int32_t row) {
  const double y = row;
  std::vector<double> crossings;
  for (std::size_t i = 1; i < px.size(); ++i) {
    const double x0 = px[i - 1], y0 = py[i - 1], x1 = px[i], y1 = py[i];
    if ((y0 <= y && y < y1) || (y1 <= y && y < y0)) {
      crossings.push_back(x0 + (y - y0) / (y1 - y0) * (x1 - x0));
    }
  }
  std::sort(crossings.begin(), crossings.end());
  return crossings;
}

GpuSpan column_span(double left, double right, std::int32_t width) {
  return {std::max(0, truncate_to_int32(left)), std::min(width - 1, truncate_to_int32(right))};
}

void add_span(SpanMap& spans, std::int32_t row, GpuSpan span) {
  std::vector<GpuSpanRow>& entry = spans[row];
  if (entry.empty()) {
    entry.resize(1);
    std::memset(entry.data(), 0, sizeof(GpuSpanRow));
  }
  GpuSpanRow& spans_of_row = entry.front();
  if (spans_of_row.span_count < kMaxSpansPerRow)
    spans_of_row.spans[spans_of_row.span_count++] = span;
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

void add_ring_spans(const OGRLinearRing& ring, const InverseGeoTransform& igt,
                    const RasterInfo& info, SpanMap& spans) {
  if (ring.getNumPoints() == 0) return;
  const PixelRing pixels = to_pixel_space(ring, igt);
  const auto [min_py, max_py] = std::minmax_element(pixels.py.begin(), pixels.py.end());
  const std::int32_t first_row = *min_py > 0 ? truncate_to_int32(*min_py) : 0;
  const std::int32_t last_row =
      *max_py < info.height - 1 ? truncate_to_int32(*max_py) : info.height - 1;
  for (std::int32_t row = first_row; row <= last_row; ++row) {
    const std::vector<double> crossings = row_crossings(pixels.px, pixels.py, row);
    // Only the first two crossings: a clip ring keeps one span per row.
    if (crossings.size() >= 2)
      add_span(spans, row, column_span(crossings[0], crossings[1], info.width));
  }
}

void add_zone_polygon(ZoneContext& context, const OGRPolygon& polygon, std::uint16_t zone_id) {
  ZonePolygon zone;
  zone.zone_id = zone_id;
  if (const OGRLinearRing* ring = polygon.getExteriorRing()) {
    PixelRing pixels = to_pixel_space(*ring, context.inverse_geotransform);
    zone.px = std::move(pixels.px);
    zone.py = std::move(pixels.py);
  }
  context.zones.push_back(std::move(zone));
}

void rasterize_zones(const std::vector<ZonePolygon>& zones, const RasterInfo& info,
                     std::int32_t first_row, std::int32_t rows, std::uint16_t* out) {
  const std::int32_t width = info.width;
  if (rows <= 0 || width <= 0) return;  // an empty block
  std::fill_n(out, static_cast<std::size_t>(rows) * width, std::uint16_t{0});
  for (const ZonePolygon& zone : zones) {
    if (zone.py.size() < 2) continue;
    const auto [min_py, max_py] = std::minmax_element(zone.py.begin(), zone.py.end());
    const std::int32_t top = std::max(first_row, truncate_to_int32(*min_py));
    const std::int32_t bottom = std::min(first_row + rows - 1, truncate_to_int32(*max_py));
    for (std::int32_t row = top; row <= bottom; ++row) {
      const std::vector<double> crossings = row_crossings(zone.px, zone.py, row);
      std::uint16_t* out_row = out + static_cast<std::size_t>(row - first_row) * width;
      for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
        const GpuSpan span = column_span(crossings[i], crossings[i + 1], width);
        if (span.first_col <= span.last_col) {
          std::fill(out_row + span.first_col, out_row + span.last_col + 1, zone.zone_id);
        }
      }
    }
  }
}

void fill_span_rows(const SpanMap& spans, std::int32_t first_row, std::int32_t rows, GpuSpanRow* out) {
  for (std::int32_t r = 0; r < rows; ++r) {
    auto it = spans.find(first_row + r);
    if (it != spans.end() && !it->second.empty()) {
      std::memcpy(&out[r], &it->second.front(), sizeof(GpuSpanRow));
    } else {
      out[r].span_count = 0;
    }
  }
}

}  // namespace velmorin
