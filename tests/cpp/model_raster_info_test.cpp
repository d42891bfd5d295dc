/*
 * Checks that read_raster_info opens a raster through GDAL and fills a RasterInfo with its size,
 * block layout, structure metadata and georeferencing. It also checks that the function refuses
 * missing or bandless files and closes its dataset on every path. Fixtures are written to disk
 * first: GeoTIFFs through write_geotiff, a netCDF container with no bands, and small VRT texts
 * that set a PREDICTOR item.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "model/raster_info.h"
#include "geotiff_fixtures.h"

namespace velmorin {
namespace {

using testing::GeoTiff;
using testing::write_geotiff;

// A container of two variables opens as a dataset of subdatasets, with no band.
std::string write_dataset_without_bands(const std::string& name) {
  const std::string path = testing::fixture_path(name);
  // Drivers must be registered before GetDriverByName can find netCDF.
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("netCDF");
  if (!driver) throw std::runtime_error("GDAL has no netCDF driver");
  GDALDataset* dataset = driver->CreateMultiDimensional(path.c_str(), nullptr, nullptr);
  {
    auto root = dataset->GetRootGroup();
    auto y = root->CreateDimension("y", "", "", 4);
    auto x = root->CreateDimension("x", "", "", 4);
    for (const char* variable : {"a", "b"}) {
      root->CreateMDArray(variable, {y, x}, GDALExtendedDataType::Create(GDT_Float32));
    }
  }
  GDALClose(dataset);
  return path;
}

// block_width and block_height give the expected block size. rows_per_strip is expected to be 1
// for true tiles and the block height otherwise.
struct LayoutCase {
  GeoTiff tiff;
  int block_width;
  int block_height;
  bool tiled;
  int rows_per_strip;
};

// A striped file reports the full raster width as its block width. Tile and strip offsets stay
// empty for all of these files.
TEST(ReadRasterInfo, DescribesBlockLayout) {
  const LayoutCase cases[] = {
      {{"striped.tif", 300, 100, 1, {"BLOCKYSIZE=16"}}, 300, 16, false, 16},
      {{"tiled.tif", 1000, 1000, 1, {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"}},
       256,
       256,
       true,
       1},
      // Tiles as wide as the raster read as strips.
      {{"tile_as_wide.tif", 512, 600, 1, {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512"}},
       512,
       512,
       false,
       512},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.tiff.name);
    const RasterInfo info = read_raster_info(write_geotiff(c.tiff));
    EXPECT_EQ(info.width, c.tiff.width);
    EXPECT_EQ(info.height, c.tiff.height);
    EXPECT_EQ(info.block_width, c.block_width);
    EXPECT_EQ(info.block_height, c.block_height);
    EXPECT_EQ(info.tiled, c.tiled);
    EXPECT_EQ(info.rows_per_strip, c.rows_per_strip);
    EXPECT_EQ(info.data_type, 6);
    EXPECT_TRUE(info.tile_offsets.empty() && info.strip_offsets.empty());
  }
}

// Compression, interleave and predictor come from the file's structure metadata. A plain file
// reads as NONE, BAND and predictor 1.
TEST(ReadRasterInfo, ReadsStructureMetadata) {
  struct Case {
    GeoTiff tiff;
    std::string compression;
    std::string interleave;
    int predictor;
  };
  const Case cases[] = {
      {{"plain.tif", 8, 8, 1, {}}, "NONE", "BAND", 1},
      {{"deflate_pred2.tif", 8, 8, 3, {"COMPRESS=DEFLATE", "PREDICTOR=2", "INTERLEAVE=PIXEL"}},
       "DEFLATE",
       "PIXEL",
       2},
      {{"zstd_pred3.tif", 8, 8, 2, {"COMPRESS=ZSTD", "PREDICTOR=3", "INTERLEAVE=BAND"}},
       "ZSTD",
       "BAND",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiff.name);
    const RasterInfo info = read_raster_info(write_geotiff(c.tiff));
    EXPECT_EQ(info.compression, c.compression);
    EXPECT_EQ(info.interleave, c.interleave);
    EXPECT_EQ(info.predictor, c.predictor);
    EXPECT_EQ(info.band_count, c.tiff.bands);
  }
}

TEST(ReadRasterInfo, GeoreferencingComesFromGdal) {
  // A file with no geotransform gets GDAL's identity default, whose y step is +1 rather than the
  // record's -1, and an empty WKT.
  const RasterInfo bare = read_raster_info(write_geotiff({"bare.tif"}));
  const double gdal_default[6] = {0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bare.geotransform[i], gdal_default[i]) << i;
  EXPECT_EQ(bare.wkt, "");

  const RasterInfo utm = read_raster_info(
      write_geotiff({"utm.tif", 8, 8, 1, {}, {500000, 30, 0, 4000000, 0, -30}, "EPSG:32633"}));
  const double expected[6] = {500000, 30, 0, 4000000, 0, -30};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(utm.geotransform[i], expected[i]) << i;
  // The WKT is only checked for the EPSG code, not matched in full.
  EXPECT_NE(utm.wkt.find("32633"), std::string::npos);
}

TEST(ReadRasterInfo, DefaultRecord) {
  const RasterInfo info;
  EXPECT_EQ(info.block_width, 512);
  EXPECT_EQ(info.band_count, 1);
  EXPECT_EQ(info.geotransform[5], -1.0);
  EXPECT_EQ(info.interleave, "BAND");
  EXPECT_EQ(info.compression, "NONE");
}

// Each refusal message ends with the path exactly as it was passed in.
TEST(ReadRasterInfo, Refusals) {
  const std::string missing = testing::fixture_path("missing.tif");
  try {
    read_raster_info(missing);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open: " + missing);
  }
  const std::string no_bands = write_dataset_without_bands("no_bands.nc");
  try {
    read_raster_info(no_bands);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Raster has no bands: " + no_bands);
  }
}

// A PREDICTOR item that is not a decimal int32 raises what std::stoi raises.
TEST(ReadRasterInfo, BadPredictorItem) {
  auto vrt_with_predictor = [](const std::string& name, const std::string& value) {
    return testing::write_text_file(name, R"(<VRTDataset rasterXSize="4" rasterYSize="4">
  <Metadata domain="IMAGE_STRUCTURE"><MDI key="PREDICTOR">)" +
                                              value + R"(</MDI></Metadata>
  <VRTRasterBand dataType="Float32" band="1"/>
</VRTDataset>)");
  };
  // std::stoi skips leading white space and stops at the first non-digit, so " 2x" reads as 2
  // instead of failing.
  EXPECT_EQ(read_raster_info(vrt_with_predictor("pred_trailing.vrt", " 2x")).predictor, 2);
  try {
    read_raster_info(vrt_with_predictor("pred_word.vrt", "none"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stoi");
  }
  try {
    read_raster_info(vrt_with_predictor("pred_huge.vrt", "99999999999"));
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi");
  }
}

// The dataset is closed on every path out, the refusals included.
TEST(ReadRasterInfo, LeavesNoDatasetOpen) {
  // Each fixture takes a different exit: no bands, a PREDICTOR that std::stoi rejects, and
  // success.
  const std::string no_bands = write_dataset_without_bands("closed_no_bands.nc");
  const std::string bad_predictor = testing::write_text_file("closed_pred.vrt", R"(<VRTDataset rasterXSize="4" rasterYSize="4">
  <Metadata domain="IMAGE_STRUCTURE"><MDI key="PREDICTOR">none</MDI></Metadata>
  <VRTRasterBand dataType="Float32" band="1"/>
</VRTDataset>)");
  const std::string good = write_geotiff({"closed_good.tif", 8, 8, 1, {}, {}, ""});
  for (const std::string& path : {no_bands, bad_predictor, good}) {
    try {
      // Errors are expected and ignored here; only the count of open datasets matters.
      read_raster_info(path);
    } catch (const std::exception&) {
    }
    GDALDatasetH* open = nullptr;
    int open_count = -1;
    // GDALGetOpenDatasets lists every dataset GDAL still holds open, so one left open by an
    // earlier test in the process would also fail this check.
    GDALGetOpenDatasets(&open, &open_count);
    EXPECT_EQ(open_count, 0) << path;
  }
}

}  // namespace
}  // namespace velmorin
