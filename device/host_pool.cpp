// The process-wide worker pool of the host backend. Kernels of all streams
// hand it ranges; at most one range runs per core at any time, so one busy
// stream spreads over every core and many busy streams share them.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "device/host_backend.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace velmorin::device {
namespace {

// The calling thread's floating-point control word, and the same word with
// denormal inputs and results flushed to zero.
#if defined(__x86_64__) || defined(__i386__)
std::uint64_t float_mode() { return _mm_getcsr(); }
void set_float_mode(std::uint64_t mode) { _mm_setcsr(static_cast<unsigned>(mode)); }
std::uint64_t flushing(std::uint64_t mode) {
  constexpr unsigned kFlushToZero = 0x8000;
  constexpr unsigned kDenormalsAreZero = 0x0040;
  return mode | kFlushToZero | kDenormalsAreZero;
}
#elif defined(__aarch64__)
std::uint64_t float_mode() {
  std::uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
}
void set_float_mode(std::uint64_t mode) { asm volatile("msr fpcr, %0" : : "r"(mode)); }
std::uint64_t flushing(std::uint64_t mode) { return mode | (1ull << 24); }
#else
std::uint64_t float_mode() { return 0; }
void set_float_mode(std::uint64_t) {}
std::uint64_t flushing(std::uint64_t mode) { return mode; }
#endif

// Flushes denormals on the calling thread while it lives, then restores the
// thread's own mode.
class DenormalFlush {
 public:
  DenormalFlush() : saved_(float_mode()) { set_float_mode(flushing(saved_)); }
  ~DenormalFlush() { set_float_mode(saved_); }
  DenormalFlush(const DenormalFlush&) = delete;
  DenormalFlush& operator=(const DenormalFlush&) = delete;

 private:
  const std::uint64_t saved_;
};

// A range body running on this thread, in a core slot; a nested parallel_for
// runs inline in that slot so that it cannot wait for cores its caller holds.
thread_local bool in_range_body = false;

struct Job {
  const RangeBody* body;
  std::uint64_t count;
  std::uint64_t grain;
  std::uint64_t ranges;
  std::uint64_t claimed = 0;   // guarded by the pool mutex
  std::uint64_t finished = 0;  // guarded by the pool mutex
  std::exception_ptr error;    // first failure, guarded by the pool mutex
};

class WorkerPool {
 public:
  WorkerPool() : cores_(std::max(1u, std::thread::hardware_concurrency())) {
    // Detached: the pool lives as long as the process and is never waited for.
    for (unsigned i = 0; i < cores_; ++i) std::thread([this] { work(); }).detach();
  }

  // The caller helps with its own job while a core is free; a job of one
  // range it runs itself once a core is free.
  void run(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    if (job.ranges > 1) wake_.notify_all();
    while (job.finished < job.ranges) {
      if (job.claimed < job.ranges && running_ < cores_) {
        run_range(lock, job);
      } else {
        wake_.wait(lock);
      }
    }
  }

 private:
  void work() {
    flush_denormals_in_this_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!jobs_.empty() && running_ < cores_) {
        run_range(lock, *jobs_[next_job_++ % jobs_.size()]);
      } else {
        wake_.wait(lock);
      }
    }
  }

  // Called with the lock held; runs one range of job without it.
  void run_range(std::unique_lock<std::mutex>& lock, Job& job) {
    const std::uint64_t range = job.claimed++;
    if (job.claimed == job.ranges) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    ++running_;
    lock.unlock();
    std::exception_ptr error;
    in_range_body = true;
    try {
      const std::uint64_t begin = range * job.grain;
      (*job.body)(begin, std::min(job.count, begin + job.grain));
    } catch (...) {
      error = std::current_exception();
    }
    in_range_body = false;
    lock.lock();
    --running_;
    if (error && !job.error) job.error = error;
    ++job.finished;
    wake_.notify_all();
  }

  const unsigned cores_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job*> jobs_;  // jobs with ranges left to claim
  std::size_t next_job_ = 0;
  unsigned running_ = 0;  // ranges running now, at most cores_
};

WorkerPool& pool() {
  static WorkerPool* instance = new WorkerPool;  // never destroyed, see above
  return *instance;
}

}  // namespace

void flush_denormals_in_this_thread() { set_float_mode(flushing(float_mode())); }

void host_parallel_for(std::uint64_t count, std::uint64_t grain, const RangeBody& body) {
  if (count == 0) return;
  grain = std::max<std::uint64_t>(grain, 1);
  const DenormalFlush flush;  // for the ranges the caller runs itself
  if (in_range_body) {
    body(0, count);
    return;
  }
  Job job{&body, count, grain, (count - 1) / grain + 1, 0, 0, nullptr};
  pool().run(job);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace velmorin::device
