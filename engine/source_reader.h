// The one read step of every engine: a window of the source's bands as
// 32-bit floats, each band's nodata value read as NaN so that it propagates
// through the arithmetic instead of becoming a number. Reads are checked: a
// failure names the file and the rows, never leaves silent zeros. A source
// in object storage whose blocks decode_tile reads is read directly by its
// blocks; every other source through GDAL, with GDAL sent where the direct
// reads would go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/block_window_read.h"
#include "engine/pixel_window.h"
#include "engine/workspace.h"
#include "model/object_storage_source.h"
#include "model/raster_info.h"

namespace velmorin {

class SourceReader {
 public:
  // `bands` are 0-based band numbers of `source`, the planes in that order.
  SourceReader(std::string path, const RasterInfo& source, const std::vector<std::int32_t>& bands);

  // One read-only dataset per worker. Raises "Open failed: <path>"; the
  // handles opened before stay open until the reader is destroyed. A direct
  // reader opens nothing; it sets up the transfers before the workers start.
  void open(std::int32_t workers);

  // Reads `window` of every band for `worker`: plane j starts
  // j * plane_stride floats after `planes`, its rows window.width apart.
  void read(std::int32_t worker, const PixelWindow& window, float* planes,
            std::size_t plane_stride) const;

  bool reads_directly() const { return direct_.has_value(); }

 private:
  void read_through_gdal(std::int32_t worker, const PixelWindow& window, float* planes,
                         std::size_t plane_stride) const;

  std::string path_;
  std::vector<int> band_numbers_;               // 1-based
  std::vector<std::optional<float>> nodata_;  // per plane
  bool pixel_interleaved_;
  GdalOptions gdal_options_;  // for every GDAL call on the source
  std::optional<BlockWindowReader> direct_;
  ThreadGdalHandles handles_;
};

// Sets every value equal to `nodata` to NaN.
void nodata_to_nan(float* values, std::size_t count, float nodata);

}  // namespace velmorin
