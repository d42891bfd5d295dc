// Small GeoTIFFs written through GDAL into a per-process temporary directory.
#pragma once

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmorin::testing {

// Created on first use, removed at exit.
inline std::filesystem::path fixture_dir() {
  struct Dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("velmorin_tests_" + std::to_string(getpid()));
    Dir() { std::filesystem::create_directories(path); }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

inline std::string fixture_path(const std::string& name) { return (fixture_dir() / name).string(); }

inline std::string wkt_of(const char* crs) {
  OGRSpatialReference reference;
  reference.SetFromUserInput(crs);
  char* wkt = nullptr;
  reference.exportToWkt(&wkt);
  std::string text = wkt;
  CPLFree(wkt);
  return text;
}

struct GeoTiff {
  std::string name;
  int width = 8;
  int height = 8;
  int bands = 1;
  std::vector<std::string> options;  // creation options, NAME=VALUE
  std::vector<double> geotransform;  // empty: no georeferencing
  std::string crs;                   // empty: no projection
};

// Writes the file (pixels left at zero) and returns its path.
inline std::string write_geotiff(const GeoTiff& tiff) {
  GDALAllRegister();
  const std::string path = fixture_path(tiff.name);
  CPLStringList options;
  for (const std::string& option : tiff.options) options.AddString(option.c_str());
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* dataset = driver->Create(path.c_str(), tiff.width, tiff.height, tiff.bands,
                                        GDT_Float32, options.List());
  if (!dataset) throw std::runtime_error("cannot write fixture " + path);
  if (!tiff.geotransform.empty()) {
    std::vector<double> geotransform = tiff.geotransform;
    dataset->SetGeoTransform(geotransform.data());
  }
  if (!tiff.crs.empty()) dataset->SetProjection(wkt_of(tiff.crs.c_str()).c_str());
  GDALClose(dataset);
  return path;
}

// Writes `values` (width x height, row after row) into band `band` of the
// file at `path`, with `nodata` as the band's nodata value when given.
inline void write_band(const std::string& path, int band, const std::vector<float>& values,
                       std::optional<double> nodata = std::nullopt) {
  GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_Update));
  if (!dataset) throw std::runtime_error("cannot update fixture " + path);
  GDALRasterBand* target = dataset->GetRasterBand(band);
  if (nodata) target->SetNoDataValue(*nodata);
  const CPLErr err = target->RasterIO(GF_Write, 0, 0, dataset->GetRasterXSize(),
                                      dataset->GetRasterYSize(), const_cast<float*>(values.data()),
                                      dataset->GetRasterXSize(), dataset->GetRasterYSize(),
                                      GDT_Float32, 0, 0, nullptr);
  GDALClose(dataset);
  if (err != CE_None) throw std::runtime_error("cannot write fixture " + path);
}

inline std::string write_text_file(const std::string& name, const std::string& text) {
  const std::string path = fixture_path(name);
  VSILFILE* file = VSIFOpenL(path.c_str(), "wb");
  VSIFWriteL(text.data(), 1, text.size(), file);
  VSIFCloseL(file);
  return path;
}

}  // namespace velmorin::testing
