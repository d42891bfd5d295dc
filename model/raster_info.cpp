/*
 * Describes a raster through GDAL: read_raster_info opens the source under the object-storage
 * settings, then copies the size, band 1's type and block layout, the georeferencing, the
 * IMAGE_STRUCTURE metadata, and each band's nodata and stored range into a RasterInfo, adding
 * block tables only for object-storage sources. declares_nodata then answers questions about bands
 * against such a result.
 */
#include "model/raster_info.h"

#include <gdal_priv.h>

#include <cstring>
#include <stdexcept>

#include "model/block_tables.h"
#include "model/gdal_dataset.h"
#include "model/object_storage_source.h"

namespace velmorin {
namespace {

// Falls back when the driver reports no such item in the IMAGE_STRUCTURE domain.
std::string metadata_item_or(GDALDataset& dataset, const char* name, const char* fallback) {
  const char* value = dataset.GetMetadataItem(name, "IMAGE_STRUCTURE");
  return value ? value : fallback;
}

// The last PREDICTOR= entry wins; converted as std::stoi does.
std::int32_t predictor_of(GDALDataset& dataset, std::int32_t fallback) {
  constexpr char kPrefix[] = "PREDICTOR=";
  constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
  std::int32_t predictor = fallback;
  char** entries = dataset.GetMetadata("IMAGE_STRUCTURE");
  // A null list, meaning the domain has no metadata, skips the loop and keeps the fallback.
  for (char** entry = entries; entry && *entry; ++entry) {
    if (std::strncmp(*entry, kPrefix, kPrefixLength) == 0) {
      predictor = std::stoi(std::string(*entry + kPrefixLength));
    }
  }
  return predictor;
}

}  // namespace

RasterInfo read_raster_info(const std::string& path) {
  GDALAllRegister();
  // Declared before the dataset, so it is destroyed after it: the settings stay in force until
  // GDALClose has run.
  const ScopedGdalOptions options(gdal_source_options(path));
  DatasetPtr dataset(GDALDataset::FromHandle(GDALOpen(gdal_source_path(path).c_str(), GA_ReadOnly)));
  if (!dataset) throw std::runtime_error("Cannot open: " + path);
  // Band 1 is read unconditionally below, so a raster with no bands is rejected here.
  if (dataset->GetRasterCount() < 1) throw std::runtime_error("Raster has no bands: " + path);

  RasterInfo info;
  info.width = dataset->GetRasterXSize();
  info.height = dataset->GetRasterYSize();
  info.band_count = dataset->GetRasterCount();
  // The result is not tested: without georeferencing GDAL writes its own
  // default (0, 1, 0, 0, 0, 1).
  dataset->GetGeoTransform(info.geotransform);
  const char* wkt = dataset->GetProjectionRef();
  info.wkt = wkt ? wkt : "";

  GDALRasterBand* band = dataset->GetRasterBand(1);
  info.data_type = band->GetRasterDataType();
  // The 512 defaults survive only if GetBlockSize leaves them untouched.
  int block_width = 512;
  int block_height = 512;
  band->GetBlockSize(&block_width, &block_height);
  info.block_width = block_width;
  info.block_height = block_height;
  // A block as wide as the raster counts as strip layout. For example, a 1000-wide raster with
  // 1000x8 blocks gives strips with rows_per_strip 8, while 256x256 blocks give tiles.
  info.tiled = info.block_width != info.width;
  if (!info.tiled) info.rows_per_strip = info.block_height;

  info.interleave = metadata_item_or(*dataset, "INTERLEAVE", "BAND");
  info.compression = metadata_item_or(*dataset, "COMPRESSION", "NONE");
  // Passes the default predictor 1 as the fallback.
  info.predictor = predictor_of(*dataset, info.predictor);
  for (int b = 1; b <= info.band_count; ++b) {
    GDALRasterBand& raster_band = *dataset->GetRasterBand(b);
    int has_nodata = 0;
    const double nodata = raster_band.GetNoDataValue(&has_nodata);
    info.band_nodata.push_back(has_nodata ? std::optional<double>(nodata) : std::nullopt);
    int has_min = 0;
    int has_max = 0;
    const double min = raster_band.GetMinimum(&has_min);
    const double max = raster_band.GetMaximum(&has_max);
    // A range is kept only when both the minimum and the maximum are known.
    info.band_stored_range.push_back(has_min && has_max ? std::optional<StoredRange>({min, max})
                                                        : std::nullopt);
  }
  if (is_object_storage_path(path)) read_block_tables(*dataset, info);
  return info;
}

bool declares_nodata(const RasterInfo& info, const std::vector<std::int32_t>& bands) {
  for (std::int32_t b : bands) {
    // Negative or out-of-range indices are skipped instead of failing.
    if (b >= 0 && static_cast<std::size_t>(b) < info.band_nodata.size() && info.band_nodata[b]) return true;
  }
  return false;
}

}  // namespace velmorin
