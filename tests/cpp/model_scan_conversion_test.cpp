#include <gtest/gtest.h>
#include <ogr_geometry.h>

#include <map>
#include <stdexcept>
#include <utility>

#include "model/scan_conversion.h"

namespace velmorin {
namespace {

using Point = std::pair<double, double>;
using Spans = std::map<std::int32_t, std::vector<std::pair<int, int>>>;

// Ring coordinates are pixel coordinates under this inverse.
const InverseGeoTransform kIdentity = {0, 1, 0, 0, 0, 1};

OGRLinearRing ring_of(const std::vector<Point>& points) {
  OGRLinearRing ring;
  for (const auto& [x, y] : points) ring.addPoint(x, y);
  return ring;
}

RasterInfo grid(int width, int height) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  return info;
}

Spans spans_of(const SpanMap& map) {
  Spans spans;
  for (const auto& [row, entry] : map) {
    EXPECT_EQ(entry.size(), 1u);
    for (int j = 0; j < entry[0].span_count; ++j) {
      spans[row].emplace_back(entry[0].spans[j].first_col, entry[0].spans[j].last_col);
    }
  }
  return spans;
}

// Zone pixels of the whole grid as row -> columns.
std::map<int, std::vector<int>> zone_pixels(const std::vector<ZonePolygon>& zones, int width,
                                            int height) {
  std::vector<std::uint16_t> out(width * height, 7);
  rasterize_zones(zones, grid(width, height), 0, height, out.data());
  std::map<int, std::vector<int>> pixels;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      if (out[r * width + c] != 0) pixels[r].push_back(c);
    }
  }
  return pixels;
}

ZonePolygon zone_of(const std::vector<Point>& points, std::uint16_t id) {
  ZoneContext context;
  context.inverse_geotransform = kIdentity;
  OGRPolygon polygon;
  OGRLinearRing ring = ring_of(points);
  polygon.addRing(&ring);
  add_zone_polygon(context, polygon, id);
  return context.zones.front();
}

const std::vector<Point> kSquare = {{2, 1}, {5, 1}, {5, 4}, {2, 4}, {2, 1}};
// Arms at x 1..2 and 4..5 from y 1 down to 5, joined below by a base to y 7.
const std::vector<Point> kU = {{1, 1}, {2, 1}, {2, 5}, {4, 5}, {4, 1},
                               {5, 1}, {5, 7}, {1, 7}, {1, 1}};

TEST(AddRingSpans, Cases) {
  struct Case {
    std::string name;
    std::vector<Point> ring;
    Spans expected;
  };
  const Case cases[] = {
      // Row 4 meets only the lower ends of the vertical edges: half-open, nothing.
      {"square", kSquare, {{1, {{2, 5}}}, {2, {{2, 5}}}, {3, {{2, 5}}}}},
      {"above the raster",
       {{1, -3.5}, {4, -3.5}, {4, 2.5}, {1, 2.5}, {1, -3.5}},
       {{0, {{1, 4}}}, {1, {{1, 4}}}, {2, {{1, 4}}}}},
      {"no points", {}, {}},
      {"one point", {{3, 3}}, {}},
      // Only the first two crossings count: the left arm.
      {"U shape",
       kU,
       {{1, {{1, 2}}}, {2, {{1, 2}}}, {3, {{1, 2}}}, {4, {{1, 2}}}, {5, {{1, 5}}}, {6, {{1, 5}}}}},
      // Truncation toward zero: -0.5 gives column 0, -1.5 gives column -1.
      {"left, edge at -0.5",
       {{-3, 1}, {-0.5, 1}, {-0.5, 3}, {-3, 3}, {-3, 1}},
       {{1, {{0, 0}}}, {2, {{0, 0}}}}},
      {"left, edge at -1.5", {{-3, 1}, {-1.5, 1}, {-1.5, 2}, {-3, 2}, {-3, 1}}, {{1, {{0, -1}}}}},
      {"right of the raster", {{12, 1}, {14, 1}, {14, 2}, {12, 2}, {12, 1}}, {{1, {{12, 9}}}}},
      {"below the raster", {{1, 12}, {4, 12}, {4, 14}, {1, 14}, {1, 12}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanMap map;
    add_ring_spans(ring_of(c.ring), kIdentity, grid(10, 10), map);
    EXPECT_EQ(spans_of(map), c.expected);
  }
}

TEST(AddRingSpans, RingsOfARowAccumulateUpToTheLimit) {
  SpanMap map;
  const RasterInfo info = grid(10, 10);
  add_ring_spans(ring_of(kSquare), kIdentity, info, map);
  add_ring_spans(ring_of({{4, 2}, {8, 2}, {8, 3}, {4, 3}, {4, 2}}), kIdentity, info, map);
  EXPECT_EQ(spans_of(map)[2], (std::vector<std::pair<int, int>>{{2, 5}, {4, 8}}));

  const OGRLinearRing one_row = ring_of({{0, 0}, {3, 0}, {3, 0.5}, {0, 0.5}, {0, 0}});
  SpanMap full;
  for (int i = 0; i < kMaxSpansPerRow + 1; ++i) add_ring_spans(one_row, kIdentity, info, full);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full.at(0)[0].span_count, kMaxSpansPerRow);
}

TEST(RasterizeZones, EvenOddFill) {
  using Pixels = std::map<int, std::vector<int>>;
  const std::vector<int> square_columns = {2, 3, 4, 5};
  EXPECT_EQ(zone_pixels({zone_of(kSquare, 1)}, 10, 10),
            (Pixels{{1, square_columns}, {2, square_columns}, {3, square_columns}}));
  const std::vector<int> arms = {1, 2, 4, 5};
  const std::vector<int> base = {1, 2, 3, 4, 5};
  EXPECT_EQ(zone_pixels({zone_of(kU, 1)}, 10, 10),
            (Pixels{{1, arms}, {2, arms}, {3, arms}, {4, arms}, {5, base}, {6, base}}));
  EXPECT_TRUE(zone_pixels({zone_of({}, 1), zone_of({{3, 3}}, 2)}, 10, 10).empty());
}

TEST(RasterizeZones, LaterZoneWinsTheOverlap) {
  const std::vector<ZonePolygon> zones = {
      zone_of({{0, 0}, {6, 0}, {6, 1}, {0, 1}, {0, 0}}, 1),
      zone_of({{4, 0}, {9, 0}, {9, 1}, {4, 1}, {4, 0}}, 2),
  };
  std::vector<std::uint16_t> out(10);
  rasterize_zones(zones, grid(10, 1), 0, 1, out.data());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(RasterizeZones, PaintsOnlyTheBlockRows) {
  const int width = 4;
  const RasterInfo info = grid(width, 4000);
  const ZonePolygon tall = zone_of({{0, 0}, {3, 0}, {3, 2000.5}, {0, 2000.5}, {0, 0}}, 3);
  std::vector<std::uint16_t> out(512 * width, 9);
  rasterize_zones({tall}, info, 512, 512, out.data());
  EXPECT_EQ(out, std::vector<std::uint16_t>(512 * width, 3));

  // Ends above the block, starts below it.
  const ZonePolygon above = zone_of({{0, 0}, {3, 0}, {3, 500}, {0, 500}, {0, 0}}, 4);
  const ZonePolygon below = zone_of({{0, 1024}, {3, 1024}, {3, 1500}, {0, 1500}, {0, 1024}}, 5);
  rasterize_zones({above, below}, info, 512, 512, out.data());
  EXPECT_EQ(out, std::vector<std::uint16_t>(512 * width, 0));
}

TEST(AddZonePolygon, MapsThroughTheInverseGeotransform) {
  RasterInfo info = grid(10, 10);
  const double geotransform[6] = {100, 10, 0, 200, 0, -10};
  std::copy(std::begin(geotransform), std::end(geotransform), info.geotransform);
  ZoneContext context;
  context.inverse_geotransform = invert_geotransform(info, "zonal_stats");
  OGRPolygon polygon;
  OGRLinearRing ring = ring_of({{120, 190}, {150, 160}, {120, 190}});
  polygon.addRing(&ring);
  add_zone_polygon(context, polygon, 9);
  add_zone_polygon(context, OGRPolygon(), 10);
  ASSERT_EQ(context.zones.size(), 2u);
  EXPECT_EQ(context.zones[0].px, (std::vector<double>{2, 5, 2}));
  EXPECT_EQ(context.zones[0].py, (std::vector<double>{1, 4, 1}));
  EXPECT_EQ(context.zones[0].zone_id, 9);
  EXPECT_TRUE(context.zones[1].px.empty());
  EXPECT_EQ(context.zones[1].zone_id, 10);
}

TEST(InvertGeotransform, RefusesASingularGrid) {
  RasterInfo info = grid(10, 10);
  const double singular[6] = {0, 1, 2, 0, 2, 4};
  std::copy(std::begin(singular), std::end(singular), info.geotransform);
  try {
    invert_geotransform(info, "clip");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "clip: the raster's geotransform cannot be inverted, so polygons have no pixel "
                 "position.");
  }
}

}  // namespace
}  // namespace velmorin
