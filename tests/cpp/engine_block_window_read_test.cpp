/*
 * Checks that a reader which fetches raster blocks by the offsets and byte counts in a GeoTIFF's
 * tile or strip tables, using HTTP range requests, returns the same floats as GDAL's own read of
 * each window. Each test writes a small GeoTIFF with GDAL in a chosen layout and describes it
 * together with its block tables. It then serves the file's bytes from a local test server and
 * reads windows into band planes a given stride apart. Other tests pin the table order, blocks
 * that a sparse file leaves out, the error for a block that fails to decode, and which
 * descriptions the reader accepts.
 */
#include <gtest/gtest.h>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/block_window_read.h"
#include "geotiff_fixtures.h"
#include "model/block_tables.h"
#include "model/gdal_dataset.h"
#include "model/raster_info.h"
#include "remote_http_test_server.h"

namespace velmorin {
namespace {

using testing::HttpTestServer;
using testing::local_location;
using testing::serve_range;

constexpr int kWidth = 150;
constexpr int kHeight = 131;
constexpr int kBands = 3;

// A value per pixel and band that no two pixels share within a band.
float value_at(int band, int x, int y, GDALDataType type) {
  // Within a band, y·150 + x stays below 19,650, so adding the band term and reducing mod 65521
  // keeps the values distinct. Every result is below 65521, so it fits UInt16 exactly.
  const int v = (band * 7919 + y * kWidth + x) % 65521;
  // Float bands scale and shift the same integer, so they also carry non-integer values.
  return type == GDT_UInt16 ? static_cast<float>(v) : static_cast<float>(v) * 0.37f - 1000.0f;
}

std::string write_source(const std::string& name, GDALDataType type,
                         const std::vector<std::string>& options) {
  // Registers GDAL's drivers before the GTiff driver is looked up.
  GDALAllRegister();
  const std::string path = testing::fixture_path(name);
  CPLStringList list;
  for (const std::string& option : options) list.AddString(option.c_str());
  DatasetPtr dataset(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
      path.c_str(), kWidth, kHeight, kBands, type, list.List()));
  std::vector<float> plane(static_cast<std::size_t>(kWidth) * kHeight);
  for (int b = 0; b < kBands; ++b) {
    for (int y = 0; y < kHeight; ++y) {
      // Planes are always written as Float32, and GDAL converts them to the band type; the UInt16
      // values are whole numbers in range, so that conversion loses nothing.
      for (int x = 0; x < kWidth; ++x) plane[y * kWidth + x] = value_at(b, x, y, type);
    }
    if (dataset->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, kWidth, kHeight, plane.data(), kWidth,
                                                kHeight, GDT_Float32, 0, 0, nullptr) != CE_None) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  return path;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file into one string, the object the test server hands out by byte range.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The description an object-storage source gets: the local one plus its
// block tables.
RasterInfo describe_with_tables(const std::string& path) {
  RasterInfo info = read_raster_info(path);
  DatasetPtr dataset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
  read_block_tables(*dataset, info);
  return info;
}

// GDAL's read of the same window and bands, planes `stride` floats apart.
std::vector<float> gdal_window(const std::string& path, const std::vector<std::int32_t>& bands,
                               const PixelWindow& w, std::size_t stride) {
  DatasetPtr dataset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
  // Prefilled with -1 so the gaps between planes stay marked. Band indices here are 0-based while
  // GDAL's are 1-based, hence the + 1 below.
  std::vector<float> planes(stride * bands.size(), -1.0f);
  for (std::size_t j = 0; j < bands.size(); ++j) {
    EXPECT_EQ(dataset->GetRasterBand(bands[j] + 1)->RasterIO(GF_Read, w.x0, w.y0, w.width, w.height,
                                                              planes.data() + j * stride, w.width, w.height,
                                                              GDT_Float32, 0, 0, nullptr),
              CE_None);
  }
  return planes;
}

struct LayoutCase {
  const char* name;
  GDALDataType type;
  std::vector<std::string> options;
};

TEST(BlockWindowReader, EveryWindowEqualsGdalsReadOfIt) {
  // The cases cover tiled and striped files, band and pixel interleave, several codecs and
  // predictors, a big-endian file, and tiles wider than the raster (160 against 150).
  const LayoutCase cases[] = {
      {"tiled_band", GDT_Float32,
       {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=48", "INTERLEAVE=BAND", "COMPRESS=DEFLATE", "PREDICTOR=3"}},
      {"tiled_pixel", GDT_UInt16,
       {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=16", "INTERLEAVE=PIXEL", "COMPRESS=LZW", "PREDICTOR=2"}},
      {"striped_band", GDT_Float32, {"BLOCKYSIZE=10", "INTERLEAVE=BAND", "COMPRESS=ZSTD"}},
      {"striped_pixel_big_endian", GDT_UInt16,
       {"BLOCKYSIZE=9", "INTERLEAVE=PIXEL", "COMPRESS=PACKBITS", "ENDIANNESS=BIG"}},
      {"tiles_as_wide_as_the_raster", GDT_Float32, {"TILED=YES", "BLOCKXSIZE=160", "BLOCKYSIZE=32"}},
  };
  // Whole-row chunks that straddle block edges, inner windows of the kind a
  // reprojection reads, the last pixel, and the whole raster.
  const PixelWindow windows[] = {
      {0, 0, kWidth, 47}, {0, 47, kWidth, 84}, {13, 29, 50, 41},
      {100, 90, 50, 41}, {kWidth - 1, kHeight - 1, 1, 1}, {0, 0, kWidth, kHeight},
  };
  const std::vector<std::int32_t> bands = {2, 0};  // reordered, one band left out
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_source(std::string(c.name) + ".tif", c.type, c.options);
    const RasterInfo info = describe_with_tables(path);
    // Every layout here must be one the reader accepts, or the comparison below would not exercise
    // it.
    ASSERT_TRUE(BlockWindowReader::reads(info));
    const std::string object = file_bytes(path);
    HttpTestServer server([&](const testing::HttpRequest& r, int) { return serve_range(object, r); });
    // The reader fetches through the local server, so the offsets in the tables must match the
    // served bytes.
    const BlockWindowReader reader(info, bands, local_location(server));
    for (const PixelWindow& w : windows) {
      SCOPED_TRACE(std::to_string(w.x0) + "," + std::to_string(w.y0) + " " + std::to_string(w.width) + "x" +
                   std::to_string(w.height));
      // Three spare floats follow each plane, so any write past width·height, or planes packed
      // together, shows up below.
      const std::size_t stride = static_cast<std::size_t>(w.width) * w.height + 3;  // planes not packed
      const std::vector<float> expected = gdal_window(path, bands, w, stride);
      std::vector<float> planes(expected.size(), -1.0f);
      reader.read(w, planes.data(), stride);
      for (std::size_t j = 0; j < bands.size(); ++j) {
        // Compares exactly, since both sides convert the same stored values to float.
        for (std::size_t i = 0; i < stride - 3; ++i) {
          ASSERT_EQ(planes[j * stride + i], expected[j * stride + i]) << "plane " << j << " pixel " << i;
        }
        // The gap after a plane is not written.
        EXPECT_EQ(planes[j * stride + stride - 1], -1.0f);
      }
    }
  }
}

TEST(BlockWindowReader, TablesFollowTheBlockIndexOrder) {
  // ceil(150 / 64) = 3 tiles across and ceil(131 / 32) = 5 down; even the partial edge tiles hold
  // 64 · 32 · 4 = 8192 bytes.
  const std::string path = write_source("order.tif", GDT_Float32,
                                        {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32", "INTERLEAVE=BAND"});
  const RasterInfo info = describe_with_tables(path);
  // 3 tiles across, 5 down, band after band; uncompressed tiles are stored whole.
  ASSERT_EQ(info.tile_offsets.size(), 3u * 5u * kBands);
  ASSERT_EQ(info.tile_byte_counts.size(), info.tile_offsets.size());
  EXPECT_TRUE(info.strip_offsets.empty());
  EXPECT_FALSE(info.big_endian);
  const std::string object = file_bytes(path);
  for (int b = 0; b < kBands; ++b) {
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Band-major, then tile row, then column: the last tile (b 2, r 4, c 2) has index (2·5 +
        // 4)·3 + 2 = 44, the last of 45.
        const std::size_t index = (b * 5 + r) * 3 + c;
        ASSERT_EQ(info.tile_byte_counts[index], 64u * 32u * 4u);
        float first = 0;
        // The first stored float of a tile is its top-left pixel (c·64, r·32); the file is
        // little-endian, as checked above.
        std::memcpy(&first, object.data() + info.tile_offsets[index], 4);
        EXPECT_EQ(first, value_at(b, c * 64, r * 32, GDT_Float32)) << index;
      }
    }
  }
}

// GDAL reads a block the file does not hold as the nodata value stored in
// the band's type: rounded and clamped for integers.
TEST(BlockWindowReader, BlocksTheFileDoesNotHoldReadAsGdalReadsThem) {
  struct Case {
    GDALDataType type;
    double nodata;
  };
  // Nodata values are out of range for the type (-9999 for UInt16, 300 for Byte), fractional (1.5
  // and -2.5 for Int16), in range (7), or fractional in Float32, so the reader must round and
  // clamp as GDAL does.
  const Case cases[] = {{GDT_UInt16, -9999}, {GDT_Byte, 300}, {GDT_Int16, 1.5},
                        {GDT_Int16, -2.5},   {GDT_UInt16, 7},  {GDT_Float32, -9999.25}};
  GDALAllRegister();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GDALGetDataTypeName(c.type)) + " " + std::to_string(c.nodata));
    // Every case rewrites the same path; the inner scope ends the dataset's lifetime before the
    // file is described and read.
    const std::string path = testing::fixture_path("sparse.tif");
    {
      CPLStringList options;
      for (const char* option : {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "SPARSE_OK=TRUE",
                                 "COMPRESS=DEFLATE"}) {
        options.AddString(option);
      }
      DatasetPtr dataset(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
          path.c_str(), 64, 64, 1, c.type, options.List()));
      GDALRasterBand* band = dataset->GetRasterBand(1);
      band->SetNoDataValue(c.nodata);
      // With SPARSE_OK and only the top 64 × 32 written, the file holds no data for tile row 1
      // (rows 32 to 63).
      std::vector<float> top(64 * 32, 5.0f);  // the lower tiles stay unwritten
      ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, 64, 32, top.data(), 64, 32, GDT_Float32, 0, 0, nullptr),
                CE_None);
    }
    const RasterInfo info = describe_with_tables(path);
    const std::string object = file_bytes(path);
    HttpTestServer server([&](const testing::HttpRequest& r, int) { return serve_range(object, r); });
    const BlockWindowReader reader(info, {0}, local_location(server));
    const PixelWindow w{0, 0, 64, 64};
    // The expected values come from GDAL, so the unwritten rows must read as whatever GDAL reports
    // for them.
    const std::vector<float> expected = gdal_window(path, {0}, w, 64 * 64);
    std::vector<float> planes(expected.size());
    reader.read(w, planes.data(), planes.size());
    EXPECT_EQ(planes, expected);
  }
}

TEST(BlockWindowReader, ABlockThatCannotBeDecodedNamesItself) {
  const std::string path = write_source("damaged.tif", GDT_Float32,
                                        {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "INTERLEAVE=BAND",
                                         "COMPRESS=DEFLATE"});
  const RasterInfo info = describe_with_tables(path);
  std::string object = file_bytes(path);
  // With 64 by 64 tiles, a 150 by 131 raster has 3 by 3 tiles per band, so index 4 is the middle
  // tile of the first band and covers rows 64 to 127.
  const std::size_t damaged = 4;  // band 1, tile row 1, tile column 1
  // Eight 0xff bytes at the start of that tile's compressed data make the block fail to decode.
  std::memset(object.data() + info.tile_offsets[damaged], 0xff, 8);
  HttpTestServer server([&](const testing::HttpRequest& r, int) { return serve_range(object, r); });
  const BlockWindowReader reader(info, {0, 1}, local_location(server));
  std::vector<float> planes(2 * kWidth * 64);
  // Rows 0-63 need no damaged block.
  reader.read({0, 0, kWidth, 64}, planes.data(), kWidth * 64);
  try {
    // Rows 64 to 127 need tile row 1 of band 0, which includes block 4. The error message must
    // begin with the source location and the block index.
    reader.read({0, 64, kWidth, 64}, planes.data(), kWidth * 64);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Read failed: s3://bucket/dir/a b.tif (block 4): ", 0), 0u)
        << e.what();
  }
}

TEST(BlockWindowReader, ReadsOnlyWhatTheDecoderKnows) {
  // A hand-built description: reads() is judged from tiling, tables, compression and data type
  // alone, with no file behind it.
  RasterInfo info;
  info.tiled = true;
  info.tile_offsets = {0};
  info.tile_byte_counts = {10};
  info.compression = "DEFLATE";
  info.data_type = GDT_Float32;
  EXPECT_TRUE(BlockWindowReader::reads(info));
  info.compression = "JPEG";
  EXPECT_FALSE(BlockWindowReader::reads(info));
  info.compression = "DEFLATE";
  info.tile_offsets.clear();  // not a GeoTIFF, or no tables
  EXPECT_FALSE(BlockWindowReader::reads(info));
}

}  // namespace
}  // namespace velmorin
