#include "model/object_storage_source.h"

#include <cpl_conv.h>

#include "remote/s3_location.h"

namespace velmorin {

bool is_object_storage_path(const std::string& path) {
  return path.starts_with("s3://") || path.starts_with("/vsis3/");
}

std::string gdal_source_path(const std::string& path) {
  return path.starts_with("s3://") ? "/vsis3/" + path.substr(5) : path;
}

GdalOptions gdal_source_options(const std::string& path) {
  if (!is_object_storage_path(path)) return {};
  return gdal_config_options(parse_s3_location(path));
}

// Only this scope's own names are set and cleared again: the user's
// settings are never overwritten, so nothing needs restoring.
ScopedGdalOptions::ScopedGdalOptions(const GdalOptions& options) {
  for (const auto& [name, value] : options) {
    if (CPLGetConfigOption(name.c_str(), nullptr)) continue;
    CPLSetThreadLocalConfigOption(name.c_str(), value.c_str());
    set_.push_back(name);
  }
}

ScopedGdalOptions::~ScopedGdalOptions() {
  for (const std::string& name : set_) CPLSetThreadLocalConfigOption(name.c_str(), nullptr);
}

}  // namespace velmorin
