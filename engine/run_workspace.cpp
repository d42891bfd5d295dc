#include "engine/run_workspace.h"

namespace velmorin {

namespace {

std::mutex& run_mutex() {
  static std::mutex m;
  return m;
}

// Process-lifetime caches. At exit the arena is freed unless a run (a
// detached streaming worker) still holds it.
struct ProcessCaches {
  EngineCaches caches;
  ~ProcessCaches() {
    std::unique_lock<std::mutex> lock(run_mutex(), std::try_to_lock);
    if (lock.owns_lock()) release_pinned_arena(caches.arena);
  }
};

EngineCaches& process_caches() {
  // The device layer is set up first so that it outlives these caches.
  static bool device_ready = (device::active_backend(), true);
  (void)device_ready;
  static ProcessCaches instance;
  return instance.caches;
}

}  // namespace

RunWorkspace::RunWorkspace() : lock_(run_mutex(), std::try_to_lock) {
  if (lock_.owns_lock()) {
    caches_ = &process_caches();
  } else {
    own_ = std::make_unique<EngineCaches>();
    caches_ = own_.get();
  }
}

RunWorkspace::~RunWorkspace() {
  if (own_) release_all(*own_);
}

}  // namespace velmorin
