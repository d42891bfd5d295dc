#include "engine/run_workspace.h"

#include <cstdlib>

namespace velmorin {

namespace {

// The lock and the process caches are never destroyed: a detached streaming
// worker may still use them while the process exits.
std::mutex& run_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// At exit the arena is freed, unless a run (a streaming worker) still holds it.
void release_arena_at_exit();

EngineCaches& process_caches() {
  static EngineCaches* caches = [] {
    device::active_backend();  // the device layer is set up before the exit handler
    std::atexit(release_arena_at_exit);
    return new EngineCaches;
  }();
  return *caches;
}

void release_arena_at_exit() {
  std::unique_lock<std::mutex> lock(run_mutex(), std::try_to_lock);
  if (lock.owns_lock()) release_pinned_arena(process_caches().arena);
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

RunWorkspace::RunWorkspace(EngineKind engine) : RunWorkspace() {
  budget_ = begin_engine_run(*caches_, engine);
}

RunWorkspace::~RunWorkspace() {
  if (own_) release_all(*own_);
}

}  // namespace velmorin
