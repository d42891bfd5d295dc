/*
 * Tests the zonal statistics engine from chunk sizing through to whole-raster results. It checks
 * how many rows fit a host-memory budget, how per-zone accumulators (count, sum, sum of squares,
 * min, max) become a ZoneResult, and the device reduction on ten million pixels. It also runs
 * reduce_zones over a GeoTIFF read in chunks of several row counts. The ZonalRaster fixture writes
 * a raster and three polygons for each test and builds a reference by painting every pixel at
 * once. Later tests check that a ZonalBufferCache is reused while its key holds, rebuilt when the
 * key changes and emptied by release_zonal_buffers, and that begin_engine_run keeps only the
 * caches of the engine about to run.
 */
#include <gtest/gtest.h>
#include <ogr_geometry.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"
#include "engine/temporal_engine.h"
#include "engine/zonal_engine.h"
#include "geotiff_fixtures.h"
#include "kernels/zonal.h"

namespace velmorin {
namespace {

TEST(ZonalChunkRows, WholeBlocksWithinTheBudget) {
  // The cases price a row at 24 bytes per pixel. For example, 240,000,000 / (24 × 10,000) caps a
  // chunk at 1,000 rows, and rounding down to whole 256-row blocks gives 768. A raster shorter
  // than one block comes back whole. A 5000-row raster with 16-row blocks gives 4992, the largest
  // multiple of 16 not above the height.
  struct Case {
    std::uint64_t budget;
    std::int32_t width, height, block;
    std::int32_t rows;
  } cases[] = {
      {240000000, 10000, 5000, 256, 768},      // cap 1,000 rows
      {24ull * 10000 * 300, 10000, 5000, 256, 256},  // cap 300: one block
      {24ull * 10000 * 256, 10000, 5000, 256, 256},  // exactly one block
      {1ull << 40, 10000, 100, 256, 100},      // shorter than a block: one chunk
      {1ull << 40, 64, 5000, 16, 4992},        // whole blocks: a last chunk of 8 rows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zonal_chunk_rows({c.budget, c.width, c.height, c.block}), c.rows) << c.budget;
  }
}

TEST(ZonalChunkRows, RefusesWhenOneBlockDoesNotFit) {
  try {
    // One byte below the 61,440,000 bytes a 256-row block needs at 24 bytes per pixel. Both
    // figures in the message are whole MB of 2^20 bytes rounded down, so both read 58.
    zonal_chunk_rows({24ull * 10000 * 256 - 1, 10000, 5000, 256});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "MemoryError: one chunk of 256 rows (one block of the source) requires 58 MB but "
                 "only 58 MB of host memory is available for the run.");
  }
}

TEST(ZoneStatistics, FromTheAccumulators) {
  // Four pixels with sum 10 and sum of squares 30 give a mean of 10 / 4 = 2.5 and a variance of 30
  // / 4 − 2.5² = 1.25.
  const ZoneResult four = zone_statistics(3, 4, 10.0, 30.0, 1.0f, 4.0f);
  EXPECT_EQ(four.zone_id, 3);
  EXPECT_EQ(four.count, 4);
  EXPECT_EQ(four.sum, 10.0);
  EXPECT_EQ(four.mean, 2.5);
  EXPECT_DOUBLE_EQ(four.std_dev, std::sqrt(1.25));
  EXPECT_EQ(four.min, 1.0);
  EXPECT_EQ(four.max, 4.0);

  // A zone with no pixels reports zero mean and spread, and its min and max keep the identity
  // values ±FLT_MAX.
  const ZoneResult empty = zone_statistics(1, 0, 0.0, 0.0, kZoneMinimumIdentity, kZoneMaximumIdentity);
  EXPECT_EQ(empty.mean, 0.0);
  EXPECT_EQ(empty.std_dev, 0.0);
  EXPECT_EQ(empty.min, 3.4028234663852886e38);
  EXPECT_EQ(empty.max, -3.4028234663852886e38);

  // Three pixels of 0.1f: rounding leaves sum_squares / n a hair below mean^2.
  const double v = 0.1f;
  const ZoneResult constant = zone_statistics(1, 3, v + v + v, v * v + v * v + v * v, 0.1f, 0.1f);
  // The spread must come out as a tiny non-negative number, not NaN from the square root of a
  // slightly negative variance.
  EXPECT_GE(constant.std_dev, 0.0);
  EXPECT_LT(constant.std_dev, 1e-8);
}

// The kernel's double sums and the variance formula keep the spread of a
// large zone far from zero: 10^7 pixels of 3000 +- 5.
TEST(ZoneStatistics, TenMillionPixelsKeepTheirSpread) {
  // The reference is a two-pass long double spread around the mean. The kernel's single pass of
  // double sums and sums of squares must match it within one part in a million.
  const std::uint64_t n = 10'000'000;
  std::vector<float> values(n);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> spread(-5.0f, 5.0f);
  long double sum = 0, sum_squares = 0;
  for (float& v : values) {
    v = 3000.0f + spread(random);
    sum += v;
  }
  const long double mean = sum / n;
  for (float v : values) sum_squares += (v - mean) * (v - mean);
  const double std_dev = std::sqrt(static_cast<double>(sum_squares / n));

  // Every pixel belongs to zone 1. The accumulators are indexed by zone id, so entries for ids 0
  // and 1 are copied back and only entry 1 is used.
  const std::vector<std::uint16_t> zones(n, 1);
  ZonalBufferCache cache;
  ensure_zonal_buffers(cache, 1, 1, 1);
  const ThreadSlot& slot = cache.slot;
  float* values_dev = static_cast<float*>(device::device_alloc(n * sizeof(float)));
  auto* zones_dev = static_cast<std::uint16_t*>(device::device_alloc(n * sizeof(std::uint16_t)));
  device::copy(values_dev, values.data(), n * sizeof(float), device::CopyKind::HostToDevice);
  device::copy(zones_dev, zones.data(), n * sizeof(std::uint16_t), device::CopyKind::HostToDevice);
  launch_zonal_reduction(values_dev, zones_dev, n, slot.zone_count_dev, slot.zone_sum_dev,
                         slot.zone_sumsq_dev, slot.zone_min_dev, slot.zone_max_dev, 1, slot.stream);
  // The stream is waited on before the accumulators are copied back to the host.
  device::stream_synchronize(slot.stream);
  ZoneCount count[2];
  double sums[2], squares[2];
  float minimum[2], maximum[2];
  device::copy(count, slot.zone_count_dev, sizeof count, device::CopyKind::DeviceToHost);
  device::copy(sums, slot.zone_sum_dev, sizeof sums, device::CopyKind::DeviceToHost);
  device::copy(squares, slot.zone_sumsq_dev, sizeof squares, device::CopyKind::DeviceToHost);
  device::copy(minimum, slot.zone_min_dev, sizeof minimum, device::CopyKind::DeviceToHost);
  device::copy(maximum, slot.zone_max_dev, sizeof maximum, device::CopyKind::DeviceToHost);
  device::device_free(values_dev);
  device::device_free(zones_dev);
  release_zonal_buffers(cache);

  const ZoneResult zone = zone_statistics(1, count[1], sums[1], squares[1], minimum[1], maximum[1]);
  EXPECT_EQ(zone.count, static_cast<std::int64_t>(n));
  // An absolute tolerance of 3 × 10⁻⁶ on a mean near 3000.
  EXPECT_NEAR(zone.mean, static_cast<double>(mean), 1e-9 * 3000);
  EXPECT_NEAR(zone.std_dev, std_dev, 1e-6 * std_dev);
}

// A raster of 16-row blocks with a nodata value, NaN pixels and three zones
// (one concave, two overlapping); reduced in chunks of one block, of a few
// blocks and of the whole raster.
struct ZonalRaster : ::testing::Test {
  // The 150 rows in 16-row blocks make nine full blocks and a last block of 6 rows, so the 16- and
  // 48-row chunks below both end on a short chunk.
  static constexpr int kWidth = 53, kHeight = 150;
  static constexpr float kNodata = -9999.0f;
  std::string path;
  RasterInfo source;
  std::vector<float> values;
  ZoneContext context;

  void SetUp() override {
    // Two bands, origin (100, 500), 2 m pixels with y decreasing downward. Band 1 is left at zero
    // and the values go into band 2.
    path = testing::write_geotiff({"zonal.tif", kWidth, kHeight, 2, {"BLOCKYSIZE=16"},
                                   {100.0, 2.0, 0.0, 500.0, 0.0, -2.0}, ""});
    values.resize(kWidth * kHeight);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-50.0f, 950.0f);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Every 17th pixel is nodata and every 23rd pixel not already nodata is NaN, so both
      // exclusions fall inside the zones. The fixed seed keeps the values the same on every run.
      values[i] = i % 17 == 0 ? kNodata : i % 23 == 0 ? std::numeric_limits<float>::quiet_NaN() : value(random);
    }
    testing::write_band(path, 2, values, kNodata);
    source = read_raster_info(path);
    // Set before any polygon is added, because add_zone_polygon receives the context that holds
    // it.
    context.inverse_geotransform = invert_geotransform(source, "zonal_stats");
    // The first polygon is a U with a notch between x 130 and 150 reaching up to y 450. The second
    // and third share x 150–190, y 250–380, so each pixel there gets one of the two ids.
    const char* wkts[] = {
        "POLYGON ((101 499, 180 499, 180 300, 150 300, 150 450, 130 450, 130 300, 101 300, 101 499))",
        "POLYGON ((110 400, 190 400, 190 250, 110 250, 110 400))",
        "POLYGON ((150 380, 205 380, 205 180, 150 180, 150 380))",
    };
    for (std::uint16_t id = 1; id <= 3; ++id) {
      OGRGeometry* geometry = nullptr;
      // A parse failure ends SetUp through ASSERT before the null geometry would be dereferenced.
      ASSERT_EQ(OGRGeometryFactory::createFromWkt(wkts[id - 1], nullptr, &geometry), OGRERR_NONE);
      add_zone_polygon(context, *geometry->toPolygon(), id);
      OGRGeometryFactory::destroyGeometry(geometry);
    }
  }

  // Every pixel of the raster painted at once, added in long double.
  std::vector<ZoneResult> reference() const {
    std::vector<std::uint16_t> zones(values.size());
    // All 150 rows are painted in one call; a pixel left at id 0 lies outside every zone.
    rasterize_zones(context.zones, source, 0, kHeight, zones.data());
    std::vector<ZoneResult> results(3);
    // Sums are indexed by zone id 1 to 3, while results are indexed by id − 1.
    std::vector<long double> sums(4, 0), squares(4, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float v = values[i];
      if (zones[i] == 0 || v == kNodata || std::isnan(v)) continue;
      ZoneResult& zone = results[zones[i] - 1];
      // The first pixel of a zone sets min and max directly instead of comparing them with the
      // default-initialised fields.
      zone.min = zone.count ? std::min<double>(zone.min, v) : v;
      zone.max = zone.count ? std::max<double>(zone.max, v) : v;
      zone.count++;
      sums[zones[i]] += v;
      squares[zones[i]] += static_cast<long double>(v) * v;
    }
    for (int z = 1; z <= 3; ++z) {
      ZoneResult& zone = results[z - 1];
      zone.zone_id = z;
      zone.sum = static_cast<double>(sums[z]);
      zone.mean = static_cast<double>(sums[z] / zone.count);
      // Single-pass variance in long double: mean of the squares minus the square of the mean.
      zone.std_dev = static_cast<double>(std::sqrt(squares[z] / zone.count - (sums[z] / zone.count) * (sums[z] / zone.count)));
    }
    return results;
  }
};

TEST_F(ZonalRaster, EveryChunkSizeGivesTheStatisticsOfThePaintedPixels) {
  const std::vector<ZoneResult> expected = reference();
  ZonalBufferCache cache;
  // Chunks of one block, three blocks and the whole raster must all give the same counts and exact
  // min and max, with sums and means within 10⁻¹² relative.
  for (std::int32_t rows : {16, 48, kHeight}) {
    const std::vector<ZoneResult> got = reduce_zones(cache, path, source, 2, context.zones, rows, false);
    ASSERT_EQ(got.size(), 3u);
    for (int z = 0; z < 3; ++z) {
      SCOPED_TRACE("rows " + std::to_string(rows) + ", zone " + std::to_string(z + 1));
      // Each zone must hold more than 100 valid pixels, so the chunk sizes cannot agree merely
      // because zones are empty.
      EXPECT_GT(expected[z].count, 100);
      EXPECT_EQ(got[z].zone_id, z + 1);
      EXPECT_EQ(got[z].count, expected[z].count);
      EXPECT_NEAR(got[z].sum, expected[z].sum, 1e-12 * std::abs(expected[z].sum));
      EXPECT_NEAR(got[z].mean, expected[z].mean, 1e-12 * std::abs(expected[z].mean));
      EXPECT_NEAR(got[z].std_dev, expected[z].std_dev, 1e-9 * expected[z].std_dev);
      EXPECT_EQ(got[z].min, expected[z].min);
      EXPECT_EQ(got[z].max, expected[z].max);
    }
  }
  release_zonal_buffers(cache);
}

TEST_F(ZonalRaster, ARepeatedRunReusesTheBuffersAndGivesTheSameNumbers) {
  ZonalBufferCache cache;
  const std::vector<ZoneResult> first = reduce_zones(cache, path, source, 2, context.zones, 32, false);
  // The host plane of zone ids is kept across runs with the same key, so its address must not
  // change.
  const std::uint16_t* zone_plane = cache.slot.zone_ids_host;
  const std::vector<ZoneResult> second = reduce_zones(cache, path, source, 2, context.zones, 32, false);
  EXPECT_EQ(cache.slot.zone_ids_host, zone_plane);
  for (int z = 0; z < 3; ++z) {
    EXPECT_EQ(first[z].count, second[z].count);
    EXPECT_EQ(first[z].sum, second[z].sum);
    EXPECT_EQ(first[z].std_dev, second[z].std_dev);
  }
  // Another key rebuilds; a release leaves nothing.
  reduce_zones(cache, path, source, 2, context.zones, 64, false);
  EXPECT_EQ(cache.key.rows, 64);
  release_zonal_buffers(cache);
  EXPECT_FALSE(cache.valid);
  EXPECT_EQ(cache.slot.zone_ids_host, nullptr);
  EXPECT_EQ(cache.stream_1, nullptr);
}

TEST_F(ZonalRaster, AFileThatCannotBeOpenedForPixelsIsNamed) {
  ZonalBufferCache cache;
  const std::string missing = testing::fixture_path("gone.tif");
  try {
    // Band 1 of a path that does not exist; the message must name the engine and the path.
    reduce_zones(cache, missing, source, 1, context.zones, 16, false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "run_engine_zonal: cannot open " + missing);
  }
  release_zonal_buffers(cache);
}

// Each engine keeps its own buffers and releases the other engine's.
TEST(EngineRun, ReleasesTheZonalAndTemporalBuffersOfTheOtherEngines) {
  // Only Zonal keeps the zonal cache and only Temporal keeps the temporal one; every other engine
  // releases both.
  struct Case {
    EngineKind engine;
    bool zonal_kept, temporal_kept;
  } cases[] = {
      {EngineKind::Standard, false, false}, {EngineKind::Reproject, false, false},
      {EngineKind::Focal, false, false},    {EngineKind::Zonal, true, false},
      {EngineKind::Temporal, false, true},
  };
  for (const Case& c : cases) {
    EngineCaches caches;
    ensure_zonal_buffers(caches.zonal, 2, 4, 8);
    ensure_temporal_buffers(caches.temporal, 3, 4, 8);
    begin_engine_run(caches, c.engine);
    EXPECT_EQ(caches.zonal.valid, c.zonal_kept) << static_cast<int>(c.engine);
    // A released cache also drops its stream and device pointers, not only its valid flag.
    EXPECT_EQ(caches.zonal.slot.stream != nullptr, c.zonal_kept);
    EXPECT_EQ(caches.temporal.valid, c.temporal_kept) << static_cast<int>(c.engine);
    EXPECT_EQ(caches.temporal.slot.scene_stack_dev != nullptr, c.temporal_kept);
    release_all(caches);
    EXPECT_FALSE(caches.zonal.valid || caches.temporal.valid);
  }
}

}  // namespace
}  // namespace velmorin
