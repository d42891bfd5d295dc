/*
 * Turns failed GDAL reads, writes and opens into exceptions that name the file and the rows, with
 * GDAL's last message appended when one was recorded. Writes from all threads pass through one
 * named OpenMP critical section.
 */
#include "engine/gdal_io.h"

#include <gdal_priv.h>

#include <stdexcept>

namespace velmorin {

namespace {
std::string gdal_reason() {
  const char* msg = CPLGetLastErrorMsg();
  // An empty message adds nothing, so the error text ends at the row range.
  return (msg && *msg) ? std::string(": ") + msg : std::string();
}
}  // namespace

void check_read(CPLErr err, const std::string& path, std::int32_t row0, std::int32_t rows) {
  // Warnings count as success. Example: row0 10, rows 5 reports rows 10 to 14.
  if (err == CE_None || err == CE_Warning) return;
  throw std::runtime_error("Read failed: " + path + " (rows " + std::to_string(row0) + " to " +
                           std::to_string(row0 + rows - 1) + ")" + gdal_reason());
}

void write_strip(GDALRasterBand* band, const float* data, std::int32_t width, std::int32_t row0,
                 std::int32_t rows) {
  CPLErr err;
  std::string reason;
#pragma omp critical(gdal_write)
  {
    // The reset, the write and the reading of the reason all stay inside the section, so another
    // thread's message cannot become this write's reason.
    CPLErrorReset();
    err = band->RasterIO(GF_Write, 0, row0, width, rows, const_cast<float*>(data), width, rows, GDT_Float32, 0,
                         0, nullptr);
    if (err != CE_None && err != CE_Warning) reason = gdal_reason();
  }
  if (err == CE_None || err == CE_Warning) return;
  GDALDataset* ds = band->GetDataset();
  const std::string path = ds ? ds->GetDescription() : std::string();
  throw std::runtime_error("Write failed: " + path + " (rows " + std::to_string(row0) + " to " +
                           std::to_string(row0 + rows - 1) + ")" + reason);
}

void open_read_handles(ThreadGdalHandles& handles, const std::string& path,
                       const std::vector<std::int32_t>& bands, std::int32_t workers) {
  handles.datasets.assign(workers, nullptr);
  handles.bands.assign(workers, {});
  for (std::int32_t t = 0; t < workers; ++t) {
    auto* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
    if (!ds) throw std::runtime_error("Open failed: " + path);
    handles.datasets[t] = ds;
    // b is 0-based and GDAL numbers bands from 1.
    for (std::int32_t b : bands) handles.bands[t].push_back(ds->GetRasterBand(b + 1));
  }
}

}  // namespace velmorin
