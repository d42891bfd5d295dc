// Polygons to raster form: clip spans per row and zone rasters. Pixel
// (c, r) covers [c, c + 1) x [r, r + 1) and is inside a polygon when its
// centre (c + 0.5, r + 0.5) is, by the even-odd rule over all the polygon's
// rings (so holes stay out). A centre exactly on the boundary is decided as
// GDAL's rasterizer decides it, so that clips and zones equal the masks GDAL
// burns on the same grid: where its row crosses the edge it is inside at the
// right end of an interval and outside at the left end; on a horizontal edge
// it is inside where the ring, taken clockwise in world coordinates, runs
// towards smaller pixel x (the bottom edges of a north-up ring).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/records.h"
#include "model/raster_info.h"

class OGRPolygon;

namespace velmorin {

using InverseGeoTransform = std::array<double, 6>;

// Absolute row -> the row's spans, ascending, neither overlapping nor
// touching; rows without an entry keep nothing. Only rows that keep
// something cost memory, a few bytes per span.
using SpanMap = std::unordered_map<std::int32_t, std::vector<GpuSpan>>;

// The rings of one polygon in pixel space, exterior first, the points of
// all rings one after another, each ring clockwise in world coordinates
// (reversed where given the other way). A ring need not repeat its first
// point: the edge back to it is always implied.
struct PixelPolygon {
  std::vector<double> px;
  std::vector<double> py;
  std::vector<std::uint32_t> ring_starts;  // index in px / py of each ring's first point
};

struct ZonePolygon : PixelPolygon {
  std::uint16_t zone_id = 0;  // 1 or more; 0 marks pixels outside every zone
};

struct ZoneContext {
  InverseGeoTransform inverse_geotransform{};
  std::vector<ZonePolygon> zones;  // in zone order
};

// Inverse of the grid's geotransform. Throws std::runtime_error naming
// `operation` when the geotransform is singular: polygons then have no pixel space.
InverseGeoTransform invert_geotransform(const RasterInfo& grid, const std::string& operation);

// The spans of `row` whose pixels lie inside `polygon`, within columns
// [0, width): ascending, neither overlapping nor touching.
std::vector<GpuSpan> polygon_row_spans(const PixelPolygon& polygon, std::int32_t row,
                                       std::int32_t width);

// Adds the polygon's pixels on the grid `info` to `spans` (a union with
// what the map already keeps).
void add_polygon_spans(const OGRPolygon& polygon, const InverseGeoTransform& igt,
                       const RasterInfo& info, SpanMap& spans);

// Throws std::runtime_error when a row needs more spans than a GpuSpanRow
// holds: "clip: row 17 needs 1500 spans, more than the 1024 a row can hold".
void check_row_capacity(const SpanMap& spans);

// Writes the GpuSpanRow records of rows first_row .. first_row + row_count - 1
// into out[0 .. row_count - 1]; rows without spans get a zero count. Only
// the count and the spans in use are written.
void fill_span_rows(const SpanMap& spans, std::int32_t first_row, std::int32_t row_count,
                    GpuSpanRow* out);

// Appends the polygon, all its rings in pixel space, to the zone list.
void add_zone_polygon(ZoneContext& context, const OGRPolygon& polygon, std::uint16_t zone_id);

// Paints `rows` full rows from `first_row` into `out` (rows * info.width
// entries); later zones overwrite earlier ones.
void rasterize_zones(const std::vector<ZonePolygon>& zones, const RasterInfo& info,
                     std::int32_t first_row, std::int32_t rows, std::uint16_t* out);

}  // namespace velmorin
