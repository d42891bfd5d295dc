// Sources addressed in S3 object storage, as GDAL sees them: the path GDAL
// opens and the settings that send GDAL's requests where the direct reads go.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmorin {

// "s3://bucket/key" or "/vsis3/bucket/key".
bool is_object_storage_path(const std::string& path);

// The path GDAL opens: "s3://" becomes "/vsis3/"; any other path is kept.
std::string gdal_source_path(const std::string& path);

using GdalOptions = std::vector<std::pair<std::string, std::string>>;

// For an object-storage path, the GDAL settings equivalent to the
// environment the direct reads use (endpoint, scheme, unsigned requests);
// empty for any other path.
GdalOptions gdal_source_options(const std::string& path);

// Sets `options` as thread-local GDAL configuration for its lifetime, each
// only where neither the user (environment, process-wide or thread-local
// configuration) set it, and clears what it set at its end.
class ScopedGdalOptions {
 public:
  explicit ScopedGdalOptions(const GdalOptions& options);
  ~ScopedGdalOptions();
  ScopedGdalOptions(const ScopedGdalOptions&) = delete;
  ScopedGdalOptions& operator=(const ScopedGdalOptions&) = delete;

 private:
  std::vector<std::string> set_;  // the names this scope set
};

}  // namespace velmorin
