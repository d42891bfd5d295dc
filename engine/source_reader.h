// The one read step of every engine: a window of the source's bands as
// 32-bit floats, each band's nodata value read as NaN so that it propagates
// through the arithmetic instead of becoming a number. Reads are checked: a
// failure names the file and the rows, never leaves silent zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/workspace.h"
#include "model/raster_info.h"

namespace velmorin {

struct PixelWindow {
  std::int32_t x0;
  std::int32_t y0;
  std::int32_t width;
  std::int32_t height;
};

class SourceReader {
 public:
  // `bands` are 0-based band numbers of `source`, the planes in that order.
  SourceReader(std::string path, const RasterInfo& source, const std::vector<std::int32_t>& bands);

  // One read-only dataset per worker. Raises "Open failed: <path>"; the
  // handles opened before stay open until the reader is destroyed.
  void open(std::int32_t workers);

  // Reads `window` of every band for `worker`: plane j starts
  // j * plane_stride floats after `planes`, its rows window.width apart.
  void read(std::int32_t worker, const PixelWindow& window, float* planes,
            std::size_t plane_stride) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<int> band_numbers_;               // 1-based
  std::vector<std::optional<float>> nodata_;  // per plane
  bool pixel_interleaved_;
  ThreadGdalHandles handles_;
};

// Sets every value equal to `nodata` to NaN.
void nodata_to_nan(float* values, std::size_t count, float nodata);

}  // namespace velmorin
