#include "engine/pending_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmorin {

namespace {

// GDAL's virtual paths ("/vsi...") and what is not a regular file (a
// device such as /dev/full, a pipe) are written in place: renaming over them
// would replace the device or pipe itself.
bool written_in_place(const std::string& path) {
  if (path.rfind("/vsi", 0) == 0) return true;
  struct stat status;
  return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// A symbolic link keeps pointing where it did: its target is replaced.
std::string resolved(const std::string& path) {
  char* target = realpath(path.c_str(), nullptr);
  if (!target) return path;
  std::string result = target;
  std::free(target);
  return result;
}

// The mode a file created at the path would have had: 0666 less the umask.
mode_t created_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

PendingOutput::PendingOutput(const std::string& path) : final_(path), written_(path) {
  if (written_in_place(path)) return;
  final_ = resolved(path);
  const std::size_t slash = final_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  std::string temporary = folder + "." + name + ".velmorin-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw std::runtime_error("Cannot create output: " + path);
  close(fd);
  written_ = temporary;
}

PendingOutput::~PendingOutput() {
  if (!committed_ && written_ != final_) std::remove(written_.c_str());
}

void PendingOutput::commit() {
  if (written_ != final_) {
    chmod(written_.c_str(), created_file_mode());
    if (std::rename(written_.c_str(), final_.c_str()) != 0) {
      throw std::runtime_error("Write failed: " + final_ + ": " + std::strerror(errno));
    }
  }
  committed_ = true;
}

}  // namespace velmorin
