// The direct read of a GeoTIFF in object storage: the stored blocks that
// cover a window, fetched by ranged requests in one call, decoded and
// placed into band planes, without GDAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/pixel_window.h"
#include "model/raster_info.h"
#include "remote/s3_location.h"

namespace velmorin {

class BlockWindowReader {
 public:
  // Whether `source`'s blocks are read directly: its block tables are filled
  // and decode_tile reads its compression, data type and predictor.
  static bool reads(const RasterInfo& source);

  // `bands` are 0-based band numbers of `source`, the planes in that order.
  BlockWindowReader(const RasterInfo& source, const std::vector<std::int32_t>& bands,
                    S3Location location);

  // Fills `window` of every plane (plane j starts j * plane_stride floats
  // after `planes`, its rows window.width apart). Pixels that no block of
  // the tables covers are 0; a block the file does not hold gets its band's
  // nodata value (0 without one), as GDAL reads it. Raises the fetch's
  // "Read failed: <path> (bytes a-b): ..." or
  // "Read failed: <path> (block k): <reason>" for a block that cannot be
  // decoded.
  void read(const PixelWindow& window, float* planes, std::size_t plane_stride) const;

 private:
  struct Block;
  void place(const Block& block, const std::vector<float>& values, const PixelWindow& window,
             float* planes, std::size_t plane_stride) const;
  std::vector<float> empty_block(const Block& block) const;

  RasterInfo source_;
  std::vector<std::int32_t> bands_;
  S3Location location_;
  std::int32_t block_width_;   // a strip is as wide as the raster
  std::int32_t block_height_;  // rows per strip for strips
  std::int64_t across_;        // blocks of one band, per block row
  std::int64_t down_;          // block rows of one band
  std::int32_t samples_;       // values per pixel in a block
  bool pixel_interleaved_;
  // Whose blocks a read fetches: the read bands ascending, each once; the
  // one table (band 0) when pixel-interleaved.
  std::vector<std::int32_t> table_bands_ = {0};
};

}  // namespace velmorin
