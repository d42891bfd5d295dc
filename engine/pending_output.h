// An output file that appears whole or not at all: the run writes a
// temporary file beside the path, created exclusively under an unpredictable
// name, and only commit() renames it over the path. Without a commit the
// temporary is removed and whatever was at the path stays as it was.
#pragma once

#include <string>

namespace velmorin {

class PendingOutput {
 public:
  // Raises "Cannot create output: <path>" when no file can be created
  // beside it. GDAL's virtual paths ("/vsi...") are written in place.
  explicit PendingOutput(const std::string& path);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Where the run writes.
  const std::string& path() const { return written_; }
  // The run has succeeded: the file takes the final path.
  void commit();

 private:
  std::string final_;
  std::string written_;
  bool committed_ = false;
};

}  // namespace velmorin
