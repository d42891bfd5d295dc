/*
 * Checks compute_reproject_grid, which derives the output grid of a reprojection from a source
 * RasterInfo and ReprojectParams. The result holds the target size, geotransform and WKT, keeps
 * the source's band count and uses a 512 x 512 tiled layout. A resolution of zero means the
 * resolution is derived from the source. An explicit extent avoids transforming the source
 * outline, and refusals are checked by exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "model/reproject_grid.h"
#include "geotiff_fixtures.h"

namespace velmorin {
namespace {

using testing::wkt_of;

// Builds a source record. A null crs leaves the WKT empty, and the band count of 3 is checked
// later to pass through to the target.
RasterInfo source_grid(int width, int height, std::vector<double> geotransform, const char* crs) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  std::copy(geotransform.begin(), geotransform.end(), info.geotransform);
  info.wkt = crs ? wkt_of(crs) : "";
  info.band_count = 3;
  info.block_width = 256;
  info.data_type = 1;
  return info;
}

ReprojectParams params(const char* crs, double res_x, double res_y) {
  ReprojectParams p;
  p.target_crs = crs;
  p.res_x = res_x;
  p.res_y = res_y;
  return p;
}

ReprojectParams with_extent(ReprojectParams p, double xmin, double ymin, double xmax, double ymax) {
  p.has_extent = true;
  p.te_xmin = xmin;
  p.te_ymin = ymin;
  p.te_xmax = xmax;
  p.te_ymax = ymax;
  return p;
}

// 1000 pixels of 30 m make a 30 km square whose top-left corner is (500000, 4000000) in UTM zone
// 33N.
const RasterInfo kUtm = source_grid(1000, 1000, {500000, 30, 0, 4000000, 0, -30}, "EPSG:32633");

TEST(ComputeReprojectGrid, Grids) {
  struct Case {
    std::string name;
    RasterInfo source;
    ReprojectParams params;
    int width;
    int height;
    std::vector<double> geotransform;
  };
  // With the extent fixed, width is (xmax - xmin) / res rounded to nearest. 105 / 10 = 10.5 gives
  // 11, 104.999 / 10 gives 10, and 4 / 10 = 0.4 still gives 1 pixel. The origin is the extent's
  // top-left corner (xmin, ymax). At 60 m, the 30 km square is 500 pixels wide.
  const Case cases[] = {
      {"half resolution",
       kUtm,
       params("EPSG:32633", 60, 60),
       500,
       500,
       {500000, 60, 0, 4000000, 0, -60}},
      {"derived resolution",
       kUtm,
       params("EPSG:32633", 0, 0),
       1000,
       1000,
       {500000, 30, 0, 4000000, 0, -30}},
      // One resolution not positive: both are derived.
      {"x resolution alone",
       kUtm,
       params("EPSG:32633", 90, 0),
       1000,
       1000,
       {500000, 30, 0, 4000000, 0, -30}},
      {"explicit extent",
       kUtm,
       with_extent(params("EPSG:32633", 10, 10), 0, 0, 100, 50),
       10,
       5,
       {0, 10, 0, 50, 0, -10}},
      {"10.5 rounds up",
       kUtm,
       with_extent(params("EPSG:32633", 10, 10), 0, 0, 105, 104.999),
       11,
       10,
       {0, 10, 0, 104.999, 0, -10}},
      {"narrower than half a pixel",
       kUtm,
       with_extent(params("EPSG:32633", 10, 10), 0, 0, 4, 50),
       1,
       5,
       {0, 10, 0, 50, 0, -10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source's data type 1 is not kept: in every case the target reports 6, and its WKT
    // carries the target code.
    const RasterInfo target = compute_reproject_grid(c.source, c.params);
    EXPECT_EQ(target.width, c.width);
    EXPECT_EQ(target.height, c.height);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(target.geotransform[i], c.geotransform[i], 1e-6) << i;
    EXPECT_EQ(target.band_count, 3);
    EXPECT_EQ(target.data_type, 6);
    EXPECT_EQ(target.block_width, 512);
    EXPECT_EQ(target.block_height, 512);
    EXPECT_TRUE(target.tiled);
    EXPECT_NE(target.wkt.find("32633"), std::string::npos);
  }
}

// Geographic sources read longitude first, whatever the CRS's official axis order.
// Longitude first on both sides: the west edge at 10 degrees east maps to
// 10 x 111,319.49 m in Web Mercator, the north edge at 50 degrees to 6,446,275.8 m.
TEST(ComputeReprojectGrid, TraditionalAxisOrder) {
  // Pixels of 0.01 degrees span 1 x 0.5 degrees, and with derived resolution the 100 x 50 size is
  // kept.
  const RasterInfo geographic = source_grid(100, 50, {10, 0.01, 0, 50, 0, -0.01}, "EPSG:4326");
  const RasterInfo target = compute_reproject_grid(geographic, params("EPSG:3857", 0, 0));
  EXPECT_NEAR(target.geotransform[0], 1113194.9079, 0.01);
  EXPECT_NEAR(target.geotransform[3], 6446275.8, 1.0);
  EXPECT_EQ(target.width, 100);
  EXPECT_EQ(target.height, 50);
}

// The whole globe to Mercator: no corner (all at the poles) transforms, so
// the extent comes from the points of the outline that do.
TEST(ComputeReprojectGrid, CornersOutsideTheDomainUseTheOutline) {
  // The corners lie at latitude 90 or -90, where Mercator has no finite y. The test only requires
  // a finite top edge above 10,000 km.
  const RasterInfo globe = source_grid(360, 180, {-180, 1, 0, 90, 0, -1}, "EPSG:4326");
  const RasterInfo target = compute_reproject_grid(globe, params("EPSG:3857", 0, 0));
  // The Web Mercator x of longitude 180, which is pi times the 6378137 m sphere radius.
  const double half_circumference = 20037508.342789244;
  EXPECT_NEAR(target.geotransform[0], -half_circumference, 1.0);
  EXPECT_NEAR(target.geotransform[0] + target.width * target.geotransform[1], half_circumference,
              1.0);
  EXPECT_TRUE(std::isfinite(target.geotransform[3]));
  EXPECT_GT(target.geotransform[3], 1e7);
  EXPECT_EQ(target.width, 360);
  EXPECT_EQ(target.height, 180);
}

TEST(ComputeReprojectGrid, Refusals) {
  // The far side of the globe seen by an orthographic projection.
  const RasterInfo far_side = source_grid(20, 20, {150, 1, 0, 10, 0, -1}, "EPSG:4326");
  const char* ortho = "+proj=ortho +lat_0=0 +lon_0=0 +datum=WGS84";
  struct Case {
    std::string name;
    RasterInfo source;
    std::string crs;
    std::string message;
  };
  // An unusable CRS string is reported with its text as given. A source with an empty WKT fails
  // when the forward transformation is created.
  const Case cases[] = {
      {"unknown code", kUtm, "EPSG:999999", "Invalid target CRS: EPSG:999999"},
      {"misspelt name", kUtm, "WGS 48", "Invalid target CRS: WGS 48"},
      {"source without CRS", source_grid(10, 10, {0, 1, 0, 0, 0, -1}, nullptr), "EPSG:4326",
       "Cannot create forward coordinate transformation."},
      {"nothing transforms", far_side, ortho,
       std::string("Cannot reproject: no point of the source's outline transforms to ") + ortho},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      compute_reproject_grid(c.source, params(c.crs.c_str(), 0, 0));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// An explicit extent needs no transformed outline, so nothing is refused.
TEST(ComputeReprojectGrid, ExplicitExtentOverASourceThatDoesNotTransform) {
  // This is the source the refusals reject, yet the 100 x 50 extent at 10 m gives 10 x 5 pixels
  // without a single point being transformed.
  const RasterInfo far_side = source_grid(20, 20, {150, 1, 0, 10, 0, -1}, "EPSG:4326");
  const RasterInfo target = compute_reproject_grid(
      far_side, with_extent(params("+proj=ortho +lat_0=0 +lon_0=0 +datum=WGS84", 10, 10), 0, 0, 100, 50));
  EXPECT_EQ(target.width, 10);
  EXPECT_EQ(target.height, 5);
}

}  // namespace
}  // namespace velmorin
