// Description of one raster grid, read through GDAL or computed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmorin {

struct StoredRange {
  double min;
  double max;
};

struct RasterInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t block_width = 512;  // block of band 1
  std::int32_t block_height = 512;
  bool tiled = false;          // block_width != width
  std::int32_t data_type = 0;  // GDALDataType of band 1
  std::int32_t band_count = 1;
  std::int32_t predictor = 1;  // TIFF predictor: 1 none, 2 horizontal, 3 floating point
  std::string interleave = "BAND";
  std::string compression = "NONE";
  std::int32_t rows_per_strip = 1;
  // x = g0 + col * g1 + row * g2, y = g3 + col * g4 + row * g5, at pixel corners.
  double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  std::string wkt;
  // Nodata value of each band, in band order; empty where a band has none.
  std::vector<std::optional<double>> band_nodata;
  // Minimum and maximum each band's stored statistics give, in band order;
  // empty where GDAL reports either as unknown.
  std::vector<std::optional<StoredRange>> band_stored_range;
  // Byte ranges of the stored blocks, for direct object-storage reads;
  // empty unless a reader of object storage fills them.
  std::vector<std::uint64_t> tile_offsets;
  std::vector<std::uint64_t> tile_byte_counts;
  std::vector<std::uint64_t> strip_offsets;
  std::vector<std::uint64_t> strip_byte_counts;
  bool big_endian = false;  // the TIFF file's byte order ("MM"), for direct reads
};

// Opens `path` read-only, describes it and closes it again, on every path.
// A source in object storage ("s3://" or "/vsis3/") is opened through GDAL's
// "/vsis3/" with the settings of gdal_source_options, and its block tables
// and byte order are filled.
// Throws std::runtime_error "Cannot open: <path>", or when the raster has no
// band; std::invalid_argument / std::out_of_range "stoi" for a bad PREDICTOR.
RasterInfo read_raster_info(const std::string& path);

// Whether any of `bands` (0-based) declares a nodata value.
bool declares_nodata(const RasterInfo& info, const std::vector<std::int32_t>& bands);

}  // namespace velmorin
