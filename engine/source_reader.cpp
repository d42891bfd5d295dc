/*
 * Reads a window of selected bands into band-sequential float planes, then turns each plane's
 * nodata values into NaN. Object-storage sources that the direct block reader accepts go through
 * it; all others go through one GDAL dataset per worker. The constructor settles the route, the
 * 1-based band numbers and the nodata of each plane, and open must come before read.
 */
#include "engine/source_reader.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <cmath>
#include <limits>

#include "engine/gdal_io.h"
#include "remote/range_fetch.h"

namespace velmorin {

SourceReader::SourceReader(std::string path, const RasterInfo& source,
                           const std::vector<std::int32_t>& bands)
    : path_(std::move(path)),
      pixel_interleaved_(source.interleave == "PIXEL"),
      gdal_options_(gdal_source_options(path_)) {
  // Direct reads need both an object-storage path and a source layout that BlockWindowReader
  // accepts; anything else is read through GDAL.
  if (is_object_storage_path(path_) && BlockWindowReader::reads(source)) {
    direct_.emplace(source, bands, parse_s3_location(path_));
  }
  for (std::int32_t b : bands) {
    // GDAL numbers bands from 1.
    band_numbers_.push_back(b + 1);
    // A band beyond the described nodata list is treated as having none.
    const bool known = static_cast<std::size_t>(b) < source.band_nodata.size();
    const std::optional<double> nodata = known ? source.band_nodata[b] : std::nullopt;
    // A NaN nodata value is NaN already.
    nodata_.push_back(nodata && !std::isnan(*nodata) ? std::optional<float>(static_cast<float>(*nodata))
                                                      : std::nullopt);
  }
}

void SourceReader::open(std::int32_t workers) {
  if (direct_) {
    init_transfers();
    return;
  }
  std::vector<std::int32_t> bands;
  // open_read_handles takes 0-based bands, so they are recovered from the stored 1-based numbers.
  for (int number : band_numbers_) bands.push_back(number - 1);
  const ScopedGdalOptions options(gdal_options_);
  open_read_handles(handles_, gdal_source_path(path_), bands, workers);
}

void SourceReader::read(std::int32_t worker, const PixelWindow& w, float* planes,
                        std::size_t plane_stride) const {
  if (direct_) {
    direct_->read(w, planes, plane_stride);
  } else {
    read_through_gdal(worker, w, planes, plane_stride);
  }
  // Nodata conversion follows either route and covers width x height pixels per plane: a 256 x 4
  // window gives 1024.
  const std::size_t pixels = static_cast<std::size_t>(w.width) * w.height;
  for (std::size_t j = 0; j < nodata_.size(); ++j) {
    if (nodata_[j]) nodata_to_nan(planes + j * plane_stride, pixels, *nodata_[j]);
  }
}

void SourceReader::read_through_gdal(std::int32_t worker, const PixelWindow& w, float* planes,
                                     std::size_t plane_stride) const {
  const ScopedGdalOptions options(gdal_options_);
  // Each worker has its own dataset, so concurrent workers never share a handle.
  GDALDataset* ds = handles_.datasets[worker];
  const int count = static_cast<int>(band_numbers_.size());
  CPLErrorReset();  // so that a failure names its own cause
  // AdviseRead only hints the coming window to GDAL before the actual read.
  ds->AdviseRead(w.x0, w.y0, w.width, w.height, w.width, w.height, GDT_Float32, count, nullptr,
                 nullptr);
  // With pixel interleave one request serves all bands. Spacings of 4, 4 * width and 4 *
  // plane_stride bytes place pixels, rows and bands so that each band lands in its own plane.
  if (pixel_interleaved_) {
    // One read of every band straight into the band-sequential planes.
    check_read(ds->RasterIO(GF_Read, w.x0, w.y0, w.width, w.height, planes, w.width, w.height,
                            GDT_Float32, count, const_cast<int*>(band_numbers_.data()), 4,
                            4 * static_cast<GSpacing>(w.width),
                            4 * static_cast<GSpacing>(plane_stride), nullptr),
               path_, w.y0, w.height);
  } else {
    // Otherwise each band is read through its own band handle into its plane, packed at the
    // default spacing.
    for (int j = 0; j < count; ++j) {
      check_read(handles_.bands[worker][j]->RasterIO(GF_Read, w.x0, w.y0, w.width, w.height,
                                                     planes + j * plane_stride, w.width, w.height,
                                                     GDT_Float32, 0, 0, nullptr),
                 path_, w.y0, w.height);
    }
  }
}

void nodata_to_nan(float* values, std::size_t count, float nodata) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The test is exact equality. A NaN nodata would match nothing, which is why the constructor
  // drops it.
  for (std::size_t i = 0; i < count; ++i) values[i] = values[i] == nodata ? nan : values[i];
}

}  // namespace velmorin
