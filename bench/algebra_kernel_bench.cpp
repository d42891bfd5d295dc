// Throughput of the algebra kernel on an NDVI-like program, (B4 - B3) / (B4 + B3),
// over planes in mapped page-locked memory. Prints the backend and one line
// "<backend>_algebra_pixels_per_second <float>" for scripts.
//
// Usage: algebra_kernel_bench [pixels (default 100000000)] [runs (default 5)]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device/device.h"
#include "kernels/algebra.h"

namespace dev = velmorin::device;
using velmorin::Instruction;

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000000ull;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

  // Each of the three planes takes n x 4 bytes, so the default 100,000,000 pixels need 400,000,000
  // bytes per plane.
  const std::size_t bytes = n * sizeof(float);
  // Not write-combined: the check below reads the inputs back on the host.
  auto* b3 = static_cast<float*>(dev::host_alloc(bytes, dev::kHostMapped));
  auto* b4 = static_cast<float*>(dev::host_alloc(bytes, dev::kHostMapped));
  auto* out = static_cast<float*>(dev::host_alloc(bytes, dev::kHostMapped));
  for (std::uint64_t i = 0; i < n; ++i) {
    // Both patterns repeat with different periods, so pixel pairs vary; b3 >= 0 and b4 >= 1, so b4
    // + b3 is never zero (i = 1000: b3 = 0, b4 = 223 x 0.75 + 1 = 168.25).
    b3[i] = static_cast<float>(i % 1000) * 0.5f;
    b4[i] = static_cast<float>(i % 777) * 0.75f + 1.0f;
  }
  std::fill(out, out + n, 0.0f);

  // Postfix order, read against the check below: band 1 (b4) and band 0 (b3) are pushed, Sub
  // leaves their difference, the same pair then gives the sum with Add, and Div divides the two.
  const Instruction program[] = {
      {velmorin::kOpPushBand, 0, 1}, {velmorin::kOpPushBand, 0, 0}, {velmorin::kOpSub, 0, 0},
      {velmorin::kOpPushBand, 0, 1}, {velmorin::kOpPushBand, 0, 0}, {velmorin::kOpAdd, 0, 0},
      {velmorin::kOpDiv, 0, 0}};
  const int count = sizeof program / sizeof program[0];
  // The kernel reads the program from device memory, so it is copied there once, outside the timed
  // runs.
  auto* program_dev = static_cast<Instruction*>(dev::device_alloc(sizeof program));
  dev::copy(program_dev, program, sizeof program, dev::CopyKind::HostToDevice);
  // Mapped page-locked planes are reached through their device aliases, so the kernel reads the
  // inputs in place with no copy; host_device_alias throws for memory not allocated with
  // kHostMapped.
  const float* planes[] = {static_cast<float*>(dev::host_device_alias(b3)),
                           static_cast<float*>(dev::host_device_alias(b4))};
  auto* table_dev = static_cast<const float**>(dev::device_alloc(sizeof planes));
  dev::copy(table_dev, planes, sizeof planes, dev::CopyKind::HostToDevice);
  float* out_dev = static_cast<float*>(dev::host_device_alias(out));

  dev::Stream* stream = dev::stream_create();
  double best = 0.0;
  // runs + 1 launches: run 0 is excluded from the timing.
  for (int run = 0; run <= runs; ++run) {  // run 0 warms up
    const auto start = std::chrono::steady_clock::now();
    velmorin::launch_raster_algebra(program_dev, count, table_dev, out_dev, n, stream);
    // The launch only queues work; waiting here puts the whole kernel inside the timed span and
    // raises any fault of that work.
    dev::stream_synchronize(stream);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    // The fastest run wins: 100,000,000 pixels in 0.05 s gives 2e9 pixels per second.
    if (run > 0) best = std::max(best, static_cast<double>(n) / seconds.count());
  }
  std::uint64_t mismatches = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float expected = (b4[i] - b3[i]) / (b4[i] + b3[i] + 1e-6f);
    // Written as a negated <= so that a NaN result counts as a mismatch; with a tolerance relative
    // to expected, an expected 0 accepts only an exact 0.
    if (!(std::fabs(out[i] - expected) <= 1e-5f * std::fabs(expected))) ++mismatches;
  }
  const bool is_host = dev::active_backend() == dev::Backend::Host;
  std::printf("backend %s (%s)\n", is_host ? "host" : "cuda", dev::backend_reason().c_str());
  std::printf("pixels %llu, best of %d runs, %llu pixels off the reference\n",
              static_cast<unsigned long long>(n), runs,
              static_cast<unsigned long long>(mismatches));
  std::printf("%s_algebra_pixels_per_second %.6g\n", is_host ? "host" : "cuda", best);

  dev::stream_destroy(stream);
  dev::device_free(table_dev);
  dev::device_free(program_dev);
  dev::host_free(out);
  dev::host_free(b4);
  dev::host_free(b3);
  // A nonzero exit status lets scripts reject a fast but wrong backend.
  return mismatches == 0 ? 0 : 1;
}
