// Keeps concurrent runs from releasing each other's caches. Every engine run
// holds a RunWorkspace from its first release to its last write. The first
// run takes the process-wide caches under one lock; a run that finds them
// held (by a streaming worker, whose producers may be waiting for this very
// caller to consume) does not wait: it works on caches of its own, released
// when it ends.
#pragma once

#include <memory>
#include <mutex>

#include "engine/workspace.h"

namespace velmorin {

class RunWorkspace {
 public:
  RunWorkspace();
  // An engine run's first step: the caches, then begin_engine_run for
  // `engine` (the other engines' caches released, the arena, the budget).
  explicit RunWorkspace(EngineKind engine);
  ~RunWorkspace();
  RunWorkspace(const RunWorkspace&) = delete;
  RunWorkspace& operator=(const RunWorkspace&) = delete;

  EngineCaches& caches() { return *caches_; }
  // The host budget the run began with.
  std::uint64_t budget() const { return budget_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<EngineCaches> own_;
  EngineCaches* caches_;
  std::uint64_t budget_ = 0;
};

}  // namespace velmorin
