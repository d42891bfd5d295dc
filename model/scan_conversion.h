// Polygons to raster form: clip spans per row and zone rasters. Pixel
// (c, r) covers [c, c + 1) x [r, r + 1); rows are scanned at their top edge
// with half-open edges, columns truncated toward zero.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/records.h"
#include "model/raster_info.h"

class OGRLinearRing;
class OGRPolygon;

namespace velmorin {

using InverseGeoTransform = std::array<double, 6>;

// Absolute row -> exactly one GpuSpanRow; rows without an entry keep nothing.
using SpanMap = std::unordered_map<std::int32_t, std::vector<GpuSpanRow>>;

struct ZonePolygon {
  std::vector<double> px;  // exterior ring in pixel space, ring order
  std::vector<double> py;
  std::uint16_t zone_id = 0;  // 1 or more; 0 marks pixels outside every zone
};

struct ZoneContext {
  InverseGeoTransform inverse_geotransform{};
  std::vector<ZonePolygon> zones;  // in zone order
};

// Inverse of the grid's geotransform. Throws std::runtime_error naming
// `operation` when the geotransform is singular: polygons then have no pixel space.
InverseGeoTransform invert_geotransform(const RasterInfo& grid, const std::string& operation);

// Adds at most one span per row: the one between the ring's two leftmost
// crossings. A row holds at most kMaxSpansPerRow spans; later ones are dropped.
void add_ring_spans(const OGRLinearRing& ring, const InverseGeoTransform& igt,
                    const RasterInfo& info, SpanMap& spans);

// Fills the `rows` span rows of a chunk that starts at `first_row`: each
// row's spans, or a count of 0 where the row has none.
void fill_span_rows(const SpanMap& spans, std::int32_t first_row, std::int32_t rows, GpuSpanRow* out);

// Appends the polygon's exterior ring, in pixel space, to the zone list.
void add_zone_polygon(ZoneContext& context, const OGRPolygon& polygon, std::uint16_t zone_id);

// Paints `rows` full rows from `first_row` into `out` (rows * info.width
// entries), even-odd over all crossings; later zones overwrite earlier ones.
void rasterize_zones(const std::vector<ZonePolygon>& zones, const RasterInfo& info,
                     std::int32_t first_row, std::int32_t rows, std::uint16_t* out);

}  // namespace velmorin
