/*
 * Checks the scan conversion behind clipping and zonal statistics against GDALRasterizeLayers,
 * whose default rule burns each pixel whose centre lies inside a polygon. Polygons written in
 * pixel space are mapped to world coordinates and rasterized both ways. One way builds a clip mask
 * from per-row spans with add_polygon_spans, check_row_capacity and fill_span_rows. The other
 * builds a zone raster with add_zone_polygon and rasterize_zones. Each result becomes a text
 * picture, so a mismatch prints as a grid. Further tests pin down span merging and clipping, the
 * per-row span limit, filling one block of span rows, painting only a block's rows, the mapping of
 * zone rings and the refusal of a singular geotransform.
 */
#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_geometry.h>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "model/scan_conversion.h"

namespace velmorin {
namespace {

using Geotransform = std::array<double, 6>;
using Raster = std::vector<std::uint16_t>;  // row-major, one value per pixel
using Spans = std::map<std::int32_t, std::vector<std::pair<int, int>>>;

// Pixel coordinates are world coordinates under this geotransform.
constexpr Geotransform kPixelSpace = {0, 1, 0, 0, 0, 1};

// Only the size and geotransform are set. The default, pixel space, is its own inverse.
RasterInfo grid(int width, int height, const Geotransform& geotransform = kPixelSpace) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  std::copy(geotransform.begin(), geotransform.end(), info.geotransform);
  return info;
}

// The caller owns the result, and bad WKT throws rather than returning null.
std::unique_ptr<OGRGeometry> geometry_of(const std::string& wkt) {
  OGRGeometry* geometry = nullptr;
  if (OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &geometry) != OGRERR_NONE)
    throw std::runtime_error("bad test WKT: " + wkt);
  return std::unique_ptr<OGRGeometry>(geometry);
}

// The polygons of a Polygon or MultiPolygon.
std::vector<const OGRPolygon*> polygons_of(const OGRGeometry& geometry) {
  // wkbFlatten drops the Z and M flags, so a 3D polygon still counts as a polygon. Anything else
  // is taken to be a MultiPolygon.
  if (wkbFlatten(geometry.getGeometryType()) == wkbPolygon) return {geometry.toPolygon()};
  std::vector<const OGRPolygon*> polygons;
  for (const OGRPolygon* polygon : *geometry.toMultiPolygon()) polygons.push_back(polygon);
  return polygons;
}

// GDAL's RasterizeLayer with its default rule, feature i burning i + 1 (or
// 1 for every feature when `union_of_all`), in layer order.
Raster gdal_rasterize(const RasterInfo& info, const std::vector<std::string>& wkts,
                      bool union_of_all) {
  GDALAllRegister();
  // A one-band UInt16 in-memory raster with the size and geotransform of info.
  GDALDatasetH raster = GDALCreate(GDALGetDriverByName("MEM"), "", info.width, info.height, 1,
                                   GDT_UInt16, nullptr);
  double geotransform[6];
  std::copy(std::begin(info.geotransform), std::end(info.geotransform), geotransform);
  GDALSetGeoTransform(raster, geotransform);
  GDALDatasetH vectors =
      GDALCreate(GDALGetDriverByName("Memory"), "", 0, 0, 0, GDT_Unknown, nullptr);
  // wkbUnknown lets the layer hold both Polygons and MultiPolygons.
  OGRLayerH layer = GDALDatasetCreateLayer(vectors, "polygons", nullptr, wkbUnknown, nullptr);
  OGRFieldDefnH field = OGR_Fld_Create("zone", OFTInteger);
  OGR_L_CreateField(layer, field, TRUE);
  OGR_Fld_Destroy(field);
  for (std::size_t i = 0; i < wkts.size(); ++i) {
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    // The zone field is the burn value: 1 for the union, otherwise the feature's position plus 1.
    OGR_F_SetFieldInteger(feature, 0, union_of_all ? 1 : static_cast<int>(i + 1));
    // SetGeometryDirectly takes ownership, so the unique_ptr releases it.
    OGR_F_SetGeometryDirectly(feature, OGRGeometry::ToHandle(geometry_of(wkts[i]).release()));
    EXPECT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
    OGR_F_Destroy(feature);
  }
  int band = 1;
  char* options[] = {const_cast<char*>("ATTRIBUTE=zone"), nullptr};
  CPLPushErrorHandler(CPLQuietErrorHandler);  // neither side has a CRS: GDAL warns
  // Features burn in layer order, so where polygons overlap the later id wins, and zone_raster
  // must match that.
  EXPECT_EQ(GDALRasterizeLayers(raster, 1, &band, 1, &layer, nullptr, nullptr, nullptr, options,
                                nullptr, nullptr),
            CE_None);
  CPLPopErrorHandler();
  // The cast makes the product size_t, so width times height cannot overflow an int.
  Raster out(static_cast<std::size_t>(info.width) * info.height);
  EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(raster, 1), GF_Read, 0, 0, info.width, info.height,
                         out.data(), info.width, info.height, GDT_UInt16, 0, 0),
            CE_None);
  GDALClose(vectors);
  GDALClose(raster);
  return out;
}

// The clip mask of the polygons: spans added polygon by polygon, then
// filled into span rows the way a chunk receives them.
Raster clip_mask(const RasterInfo& info, const std::vector<std::string>& wkts) {
  // The label names the caller in error messages, as the "clip:" prefix in the singular-grid test
  // shows.
  const InverseGeoTransform igt = invert_geotransform(info, "clip");
  SpanMap spans;
  for (const std::string& wkt : wkts) {
    const auto geometry = geometry_of(wkt);
    for (const OGRPolygon* polygon : polygons_of(*geometry))
      add_polygon_spans(*polygon, igt, info, spans);
  }
  // The check runs before filling because fill_span_rows throws on a row with more spans than a
  // GpuSpanRow holds.
  check_row_capacity(spans);
  std::vector<GpuSpanRow> rows(info.height);
  fill_span_rows(spans, 0, info.height, rows.data());
  Raster out(static_cast<std::size_t>(info.width) * info.height, 0);
  for (int r = 0; r < info.height; ++r) {
    for (int j = 0; j < rows[r].span_count; ++j) {
      const GpuSpan span = rows[r].spans[j];
      // Spans include both end columns, hence last_col + 1 as the end of the fill.
      std::fill(&out[r * info.width + span.first_col], &out[r * info.width + span.last_col + 1], 1);
    }
  }
  return out;
}

// Zone ids 1, 2, ... in order, painted in two blocks that split the rows.
Raster zone_raster(const RasterInfo& info, const std::vector<std::string>& wkts) {
  ZoneContext context;
  context.inverse_geotransform = invert_geotransform(info, "zonal_stats");
  for (std::size_t i = 0; i < wkts.size(); ++i) {
    const auto geometry = geometry_of(wkts[i]);
    for (const OGRPolygon* polygon : polygons_of(*geometry))
      add_zone_polygon(context, *polygon, static_cast<std::uint16_t>(i + 1));
  }
  // 99 marks pixels no block writes. It prints as 9, an id no case burns, so a skipped row fails
  // the comparison.
  Raster out(static_cast<std::size_t>(info.width) * info.height, 99);
  // A height of 15 splits into rows 0 to 6 and rows 7 to 14. The second block is written from row
  // 7's offset in out.
  const int upper = info.height / 2;
  rasterize_zones(context.zones, info, 0, upper, out.data());
  rasterize_zones(context.zones, info, upper, info.height - upper, &out[upper * info.width]);
  return out;
}

std::string picture(const Raster& raster, int width) {
  std::string text;
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Zero prints as '.', and anything else prints as its last decimal digit, so ids 1 and 11
    // would look alike. No case uses more than four ids.
    text += raster[i] == 0 ? '.' : static_cast<char>('0' + raster[i] % 10);
    if ((i + 1) % width == 0) text += '\n';
  }
  return text;
}

// A comb of `teeth` one-pixel teeth in columns 0, 2, 4, ... of row 0,
// joined by a base on row 1, in pixel space.
std::string comb(int teeth) {
  // Two teeth give "POLYGON((0 2,0 0,1 0,1 1,2 1,2 0,3 0,3 1,4 1,4 2,0 2))". Row 0 then covers
  // only columns 0 and 2, and row 1 covers columns 0 to 3.
  std::string wkt = "POLYGON((0 2";
  for (int k = 0; k < teeth; ++k) {
    const std::string left = std::to_string(2 * k), right = std::to_string(2 * k + 1),
                      next = std::to_string(2 * k + 2);
    wkt += "," + left + " 0," + right + " 0," + right + " 1," + next + " 1";
  }
  return wkt + "," + std::to_string(2 * teeth) + " 2,0 2))";
}

// The pixel-space WKT of a Polygon or MultiPolygon mapped to world
// coordinates through `geotransform`.
std::string in_world(const std::string& pixel_wkt, const Geotransform& gt) {
  const auto geometry = geometry_of(pixel_wkt);
  for (const OGRPolygon* polygon : polygons_of(*geometry)) {
    for (const OGRLinearRing* ring : *polygon) {
      // Iteration yields const rings, and the cast lets the geometry owned here be edited in
      // place.
      auto* points = const_cast<OGRLinearRing*>(ring);
      for (int i = 0; i < points->getNumPoints(); ++i) {
        const double c = points->getX(i), r = points->getY(i);
        // Column c and row r go through the affine map: x = gt0 + c gt1 + r gt2 and y = gt3 + c
        // gt4 + r gt5.
        points->setPoint(i, gt[0] + c * gt[1] + r * gt[2], gt[3] + c * gt[4] + r * gt[5]);
      }
    }
  }
  char* wkt = nullptr;
  geometry->exportToWkt(&wkt, wkbVariantIso);
  std::string text = wkt;
  // exportToWkt allocates the text through CPL, so it is freed with CPLFree.
  CPLFree(wkt);
  return text;
}

TEST(ScanConversion, ClipAndZonesMatchGdalRasterize) {
  // north_up puts row 0 at y = 20 with y falling down the rows. skewed adds the cross terms 0.5
  // and 0.3, so rows and columns are not aligned with the axes.
  const Geotransform north_up = {0, 1, 0, 20, 0, -1};
  const Geotransform utm = {500000, 30, 0, 4100000, 0, -30};
  const Geotransform skewed = {10, 1, 0.5, 20, 0.3, -1};
  // Many vertices and edges sit on half-integer coordinates, the pixel centres, where the
  // inside-or-outside decision is closest.
  const std::vector<std::string> on_centres = {
      "POLYGON((1.5 1.5,6.5 1.5,6.5 5.5,1.5 5.5,1.5 1.5))",
      "POLYGON((7.5 6.5,7.5 10.5,10.5 10.5,10.5 6.5,7.5 6.5))",
      "POLYGON((2.5 7.5,5.5 10.5,2.5 10.5,2.5 7.5))",
      "POLYGON((0.5 11.5,11.5 11.5,11.5 13,0.5 13,0.5 11.5),(3 11.5,3 12,8 12,8 11.5,3 11.5))"};
  // The outer ring lies on centre lines, while hole edges at 2.2, 5.7 and 7.6 fall between them.
  // One hole crosses the outer ring's top edge, and another is half a pixel tall.
  const std::string hole_on_centre_lines =
      "POLYGON((0.5 0.5,13.5 0.5,13.5 9.5,0.5 9.5,0.5 0.5),(2.2 2.2,5.7 2.2,5.7 7.6,2.2 7.6,"
      "2.2 2.2),(9 0.3,9 4.5,12 4.5,12 0.3,9 0.3),(3 8.5,8 8.5,8 9,3 9,3 8.5))";
  struct Case {
    std::string name;
    int width, height;
    Geotransform geotransform;
    std::vector<std::string> polygons;  // WKT in pixel space, in layer order
  };
  const Case cases[] = {
      {"square of 3 x 3 pixels", 10, 10, kPixelSpace, {"POLYGON((2 1,5 1,5 4,2 4,2 1))"}},
      {"U shape", 10, 10, north_up, {"POLYGON((1 1,2 1,2 5,4 5,4 1,5 1,5 7,1 7,1 1))"}},
      {"concave star", 24, 20, north_up,
       {"POLYGON((12 0.3,14.1 7.2,22.7 7.4,15.6 11.9,18.9 19.6,12 14.8,5.2 19.7,8.3 11.8,"
        "1.1 7.3,9.9 7.1,12 0.3))"}},
      {"comb of many intervals per row", 30, 4, north_up, {comb(12)}},
      {"hole", 12, 12, north_up, {"POLYGON((1 1,11 1,11 11,1 11,1 1),(4 4,4 8,8 8,8 4,4 4))"}},
      {"two holes, one cut by the border", 14, 10, north_up,
       {"POLYGON((0.5 0.7,13.5 0.7,13.5 9.5,0.5 9.5,0.5 0.7),(2.2 2.2,5.7 2.2,5.7 7.6,2.2 7.6,"
        "2.2 2.2),(9 -1,16 -1,16 4,9 4,9 -1))"}},
      {"multipolygon", 12, 8, north_up,
       {"MULTIPOLYGON(((0.2 0.2,4.6 0.2,4.6 3.7,0.2 3.7,0.2 0.2)),((6 2,11.5 2,8.7 7.8,6 2)))"}},
      {"overlapping polygons", 12, 8, north_up,
       {"POLYGON((1 1,8 1,8 6,1 6,1 1))", "POLYGON((5.3 2.4,11 3,9.7 7.5,4.1 7.1,5.3 2.4))"}},
      {"partly outside every border", 8, 6, north_up,
       {"POLYGON((-3.5 -2.2,4 -5,11.3 2.6,6 9.4,-2 7,-3.5 -2.2))"}},
      {"wholly left and wholly below", 8, 6, north_up,
       {"POLYGON((-3 1,-0.5 1,-0.5 3,-3 3,-3 1))", "POLYGON((1 7,4 7,4 9,1 9,1 7))"}},
      {"along pixel edges", 10, 10, north_up, {"POLYGON((5 0,9 4,5 8,1 4,5 0))"}},
      // Centres on the boundary, rings both ways round: the decision on
      // horizontal edges follows the orientation of the world axes.
      {"on pixel centres, north-up", 12, 14, north_up, on_centres},
      {"on pixel centres, rows downwards", 12, 14, kPixelSpace, on_centres},
      {"holes on centre lines, north-up", 14, 10, north_up, {hole_on_centre_lines}},
      {"holes on centre lines, rows downwards", 14, 10, kPixelSpace, {hole_on_centre_lines}},
      {"unclosed ring", 10, 10, north_up, {"POLYGON((1 1,8 2,4 9))"}},
      {"30 m grid", 20, 15, utm,
       {"POLYGON((2.3 1.7,17.8 3.1,10.5 14.5,2.3 1.7))",
        "POLYGON((0.5 4.5,6.5 4.5,6.5 9.5,0.5 9.5,0.5 4.5))"}},
      {"rotated and skewed", 16, 16, skewed,
       {"POLYGON((1 1,14 2,12 14,3 11,1 1),(5 4,9 4,9 8,5 8,5 4))"}},
  };
  // Both rasterizers get the same world coordinates. The clip mask is compared with GDAL burning 1
  // for every polygon, and the zone raster with GDAL burning feature ids.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RasterInfo info = grid(c.width, c.height, c.geotransform);
    std::vector<std::string> polygons;
    for (const std::string& wkt : c.polygons) polygons.push_back(in_world(wkt, c.geotransform));
    EXPECT_EQ(picture(clip_mask(info, polygons), c.width),
              picture(gdal_rasterize(info, polygons, true), c.width));
    EXPECT_EQ(picture(zone_raster(info, polygons), c.width),
              picture(gdal_rasterize(info, polygons, false), c.width));
  }
}

// Converts spans to plain pairs so EXPECT_EQ can compare them with literal expectations and print
// any difference.
Spans spans_of(const SpanMap& map) {
  Spans spans;
  for (const auto& [row, entry] : map)
    for (const GpuSpan& span : entry) spans[row].emplace_back(span.first_col, span.last_col);
  return spans;
}

// kPixelSpace serves directly as the inverse geotransform because pixel space inverts to itself.
// The default grid is 10 x 10.
Spans clip_spans(const std::vector<std::string>& wkts, const RasterInfo& info = grid(10, 10)) {
  SpanMap map;
  for (const std::string& wkt : wkts) {
    const auto geometry = geometry_of(wkt);
    for (const OGRPolygon* polygon : polygons_of(*geometry))
      add_polygon_spans(*polygon, kPixelSpace, info, map);
  }
  return spans_of(map);
}

TEST(AddPolygonSpans, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> polygons;
    Spans expected;
  };
  // Expected spans are inclusive column pairs keyed by row. The square from x 2 to 5 and y 1 to 4
  // covers centres 2.5 to 4.5, so rows 1 to 3 hold columns 2 to 4. Touching or overlapping spans
  // merge, spans stay sorted whatever order polygons arrive in, and columns are clipped to the
  // grid. A polygon containing no centre adds no row.
  const Case cases[] = {
      {"square", {"POLYGON((2 1,5 1,5 4,2 4,2 1))"}, {{1, {{2, 4}}}, {2, {{2, 4}}}, {3, {{2, 4}}}}},
      {"U shape, both arms",
       {"POLYGON((1 1,2 1,2 5,4 5,4 1,5 1,5 7,1 7,1 1))"},
       {{1, {{1, 1}, {4, 4}}},
        {2, {{1, 1}, {4, 4}}},
        {3, {{1, 1}, {4, 4}}},
        {4, {{1, 1}, {4, 4}}},
        {5, {{1, 4}}},
        {6, {{1, 4}}}}},
      {"hole", {"POLYGON((1 1,6 1,6 4,1 4,1 1),(3 2,4 2,4 3,3 3,3 2))"},
       {{1, {{1, 5}}}, {2, {{1, 2}, {4, 5}}}, {3, {{1, 5}}}}},
      {"touching polygons merge",
       {"POLYGON((3 0,6 0,6 1,3 1,3 0))", "POLYGON((0 0,3 0,3 1,0 1,0 0))"},
       {{0, {{0, 5}}}}},
      {"overlapping polygons merge",
       {"POLYGON((0 0,4 0,4 1,0 1,0 0))", "POLYGON((2 0,6 0,6 1,2 1,2 0))"},
       {{0, {{0, 5}}}}},
      {"apart, added right first",
       {"POLYGON((6 0,8 0,8 1,6 1,6 0))", "POLYGON((0 0,2 0,2 1,0 1,0 0))"},
       {{0, {{0, 1}, {6, 7}}}}},
      {"edge at x = -0.5 keeps nothing", {"POLYGON((-3 1,-0.5 1,-0.5 3,-3 3,-3 1))"}, {}},
      {"beyond the right border", {"POLYGON((8.4 0,14 0,14 1,8.4 1,8.4 0))"}, {{0, {{8, 9}}}}},
      {"thinner than a pixel's centre", {"POLYGON((1 0.6,5 0.6,5 1.4,1 1.4,1 0.6))"}, {}},
      {"no points", {"POLYGON EMPTY"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_spans(c.polygons), c.expected);
  }
}

// Returns the refusal's message, or "no error" when every row fits.
std::string capacity_failure(const SpanMap& spans) {
  try {
    check_row_capacity(spans);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(AddPolygonSpans, RowsBeyondTheSpanCapacityAreRefused) {
  // A width of 3001 leaves room for 1500 teeth at even columns 0 to 2998.
  const RasterInfo wide = grid(2 * 1500 + 1, 2);
  SpanMap spans;
  const auto full = geometry_of(comb(kMaxSpansPerRow));
  // A comb of exactly kMaxSpansPerRow teeth fills row 0 to the limit of 1024 spans, which
  // check_row_capacity accepts.
  add_polygon_spans(*full->toPolygon(), kPixelSpace, wide, spans);
  EXPECT_EQ(spans.at(0).size(), 1024u);
  EXPECT_EQ(capacity_failure(spans), "no error");

  const auto over = geometry_of(comb(1500));
  // add_polygon_spans itself accepts the overfull row, and only the check and fill_span_rows
  // refuse it. The first 1024 teeth coincide with the earlier ones and merge, which leaves 1500
  // spans.
  add_polygon_spans(*over->toPolygon(), kPixelSpace, wide, spans);
  EXPECT_EQ(capacity_failure(spans),
            "clip: row 0 needs 1500 spans, more than the 1024 a row can hold");
  std::vector<GpuSpanRow> rows(1);
  EXPECT_THROW(fill_span_rows(spans, 0, 1, rows.data()), std::runtime_error);

  // A later polygon that fills the gaps leaves one span: accepted.
  const auto bar = geometry_of("POLYGON((0 0,3001 0,3001 1,0 1,0 0))");
  // Covering columns 0 to 3000 merges every span of row 0 into one, which brings the row back
  // under the limit.
  add_polygon_spans(*bar->toPolygon(), kPixelSpace, wide, spans);
  EXPECT_EQ(capacity_failure(spans), "no error");
  EXPECT_EQ(spans_of(spans)[0], (std::vector<std::pair<int, int>>{{0, 3000}}));
}

// A span row per raster row would take 8,196 bytes a row, 4 GB here.
TEST(AddPolygonSpans, ATallRasterKeepsOnlyItsSpans) {
  const RasterInfo tall = grid(1, 500000);
  SpanMap spans;
  add_polygon_spans(*geometry_of("POLYGON((0 0,1 0,1 500000,0 500000,0 0))")->toPolygon(),
                    kPixelSpace, tall, spans);
  // Each covered row gets its own map entry, and only the rows asked for are laid out as span
  // rows.
  ASSERT_EQ(spans.size(), 500000u);
  std::vector<GpuSpanRow> rows(2);
  // Starting at row 499998 with a count of 2, rows[1] is raster row 499999, the last.
  fill_span_rows(spans, 499998, 2, rows.data());
  EXPECT_EQ(rows[1].span_count, 1);
  EXPECT_EQ(rows[1].spans[0].first_col, 0);
  EXPECT_EQ(rows[1].spans[0].last_col, 0);
}

TEST(FillSpanRows, WritesTheRowsOfOneBlock) {
  // Rows 2 to 5 are requested. Row 3 lands in rows[1] and row 5 in rows[3], rows 2 and 4 get zero
  // counts, and row 40 is ignored.
  const SpanMap spans = {{3, {{1, 2}, {5, 9}}}, {5, {{0, 0}}}, {40, {{4, 4}}}};
  std::vector<GpuSpanRow> rows(4);
  for (GpuSpanRow& row : rows) row.span_count = 77;  // stale counts of an earlier chunk
  fill_span_rows(spans, 2, 4, rows.data());
  EXPECT_EQ(rows[0].span_count, 0);
  ASSERT_EQ(rows[1].span_count, 2);
  EXPECT_EQ(rows[1].spans[0].first_col, 1);
  EXPECT_EQ(rows[1].spans[1].last_col, 9);
  EXPECT_EQ(rows[2].span_count, 0);
  ASSERT_EQ(rows[3].span_count, 1);
  EXPECT_EQ(rows[3].spans[0].last_col, 0);
}

ZonePolygon zone_of(const std::string& wkt, std::uint16_t id) {
  ZoneContext context;
  // Pixel space is its own inverse, so ring coordinates pass through unchanged.
  context.inverse_geotransform = kPixelSpace;
  add_zone_polygon(context, *geometry_of(wkt)->toPolygon(), id);
  return context.zones.front();
}

TEST(RasterizeZones, PaintsOnlyTheBlockRows) {
  const int width = 4;
  const RasterInfo info = grid(width, 4000);
  // The block is rows 512 to 1023 of a 4 x 4000 grid. The polygon covers every pixel centre in it,
  // so every pixel becomes 3.
  const ZonePolygon tall = zone_of("POLYGON((0 0,4 0,4 2000.5,0 2000.5,0 0))", 3);
  std::vector<std::uint16_t> out(512 * width, 9);
  rasterize_zones({tall}, info, 512, 512, out.data());
  EXPECT_EQ(out, std::vector<std::uint16_t>(512 * width, 3));

  // Ends above the block, starts below it.
  const ZonePolygon above = zone_of("POLYGON((0 0,4 0,4 512,0 512,0 0))", 4);
  const ZonePolygon below = zone_of("POLYGON((0 1024,4 1024,4 1500,0 1500,0 1024))", 5);
  rasterize_zones({above, below}, info, 512, 512, out.data());
  EXPECT_EQ(out, std::vector<std::uint16_t>(512 * width, 0));
}

TEST(AddZonePolygon, MapsEveryRingThroughTheInverseGeotransform) {
  // The origin is (100, 200) with 10 m pixels and y falling, so column = (x - 100) / 10 and row =
  // (200 - y) / 10. For example, (150, 160) maps to (5, 4).
  const RasterInfo info = grid(10, 10, {100, 10, 0, 200, 0, -10});
  ZoneContext context;
  context.inverse_geotransform = invert_geotransform(info, "zonal_stats");
  add_zone_polygon(context,
                   *geometry_of("POLYGON((120 190,150 160,120 190),(130 180,140 170,130 170))")
                        ->toPolygon(),
                   9);
  add_zone_polygon(context, OGRPolygon(), 10);
  ASSERT_EQ(context.zones.size(), 2u);
  // Rings are concatenated as given, with no points closed or removed. The outer ring keeps its
  // repeated (2, 1), and the open inner ring keeps its three points, starting at offset 3.
  EXPECT_EQ(context.zones[0].px, (std::vector<double>{2, 5, 2, 3, 4, 3}));
  EXPECT_EQ(context.zones[0].py, (std::vector<double>{1, 4, 1, 2, 3, 3}));
  EXPECT_EQ(context.zones[0].ring_starts, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(context.zones[0].zone_id, 9);
  // An empty polygon still adds a zone, which has no points and no ring starts but keeps its id.
  EXPECT_TRUE(context.zones[1].px.empty());
  EXPECT_TRUE(context.zones[1].ring_starts.empty());
  EXPECT_EQ(context.zones[1].zone_id, 10);
}

TEST(InvertGeotransform, RefusesASingularGrid) {
  try {
    // Steps of 1 and 4 with cross terms 2 and 2 give a determinant of 1 x 4 - 2 x 2 = 0.
    invert_geotransform(grid(10, 10, {0, 1, 2, 0, 2, 4}), "clip");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "clip: the raster's geotransform cannot be inverted, so polygons have no pixel "
                 "position.");
  }
}

}  // namespace
}  // namespace velmorin
