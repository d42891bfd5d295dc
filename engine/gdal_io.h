// GDAL reads and writes of the engines, with their results checked: a failed
// read or write (a damaged block, a full disk) is an error naming the file,
// never silent zeros or a reported success.
#pragma once

#include <cpl_error.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/workspace.h"

class GDALRasterBand;

namespace velmorin {

// Keeps the GDAL messages of the calling thread off any process-wide handler
// (Python's, which may need a lock its caller holds) while it lives; the
// checked reads and writes still record them.
struct QuietGdalMessages {
  QuietGdalMessages() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietGdalMessages() { CPLPopErrorHandler(); }
  QuietGdalMessages(const QuietGdalMessages&) = delete;
  QuietGdalMessages& operator=(const QuietGdalMessages&) = delete;
};

void check_read(CPLErr err, const std::string& path, std::int32_t row0, std::int32_t rows);

// Writes a full-width strip into `band` inside the process-wide critical
// section `gdal_write`.
void write_strip(GDALRasterBand* band, const float* data, std::int32_t width, std::int32_t row0,
                 std::int32_t rows);

// One read-only dataset per worker with the bands of `bands` (0-based).
// Raises "Open failed: <path>"; the handles opened before stay in `handles`.
void open_read_handles(ThreadGdalHandles& handles, const std::string& path,
                       const std::vector<std::int32_t>& bands, std::int32_t workers);

}  // namespace velmorin
