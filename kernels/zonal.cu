// CUDA kernel of the zonal reduction: one thread per pixel, the lanes of a
// warp that share a zone combined before one set of atomic updates per zone.
#include <cuda_runtime.h>

#include "kernels/zonal_backends.h"
#include "kernels/zonal_math.h"

namespace velmorin {
namespace {

constexpr int kBlock = 256;
constexpr unsigned kFullWarp = 0xffffffffu;

__device__ inline ZoneTotals shuffled(const ZoneTotals& t, int lane) {
  ZoneTotals s;
  s.count = __shfl_sync(kFullWarp, static_cast<long long>(t.count), lane);
  s.sum = __shfl_sync(kFullWarp, t.sum, lane);
  s.sum_squares = __shfl_sync(kFullWarp, t.sum_squares, lane);
  s.minimum = __shfl_sync(kFullWarp, t.minimum, lane);
  s.maximum = __shfl_sync(kFullWarp, t.maximum, lane);
  return s;
}

// Tree reduction within each group of lanes of equal key (peers holds the
// lane's group). Round j: every lane whose rank in its group is a multiple of
// 2^j takes the totals of rank + 2^j, which by then covers ranks up to
// rank + 2^(j+1) - 1; lanes with bit j of their rank set drop out. After
// log2(group size) rounds the lowest lane of each group holds the group's
// totals. Every lane takes part in every shuffle, so the mask is the warp.
__device__ ZoneTotals reduce_group(ZoneTotals totals, unsigned peers, unsigned lane) {
  unsigned rank = __popc(peers & ((1u << lane) - 1u));
  unsigned higher = peers & ~((2u << lane) - 1u);  // lanes of the group above this one
  while (__any_sync(kFullWarp, higher != 0)) {
    const int next = __ffs(higher) - 1;
    const ZoneTotals other = shuffled(totals, next < 0 ? static_cast<int>(lane) : next);
    if (next >= 0) merge_zone_totals(totals, other);
    higher &= ~__ballot_sync(kFullWarp, rank & 1u);
    rank >>= 1;
  }
  return totals;
}

// Lowers *address to value unless it is already at most value; a failed swap
// retries with the value the swap found.
__device__ inline void atomic_lower(float* address, float value) {
  int* bits = reinterpret_cast<int*>(address);
  float current = *address;
  while (value < current) {
    const int seen = atomicCAS(bits, __float_as_int(current), __float_as_int(value));
    if (seen == __float_as_int(current)) return;
    current = __int_as_float(seen);
  }
}

__device__ inline void atomic_raise(float* address, float value) {
  int* bits = reinterpret_cast<int*>(address);
  float current = *address;
  while (value > current) {
    const int seen = atomicCAS(bits, __float_as_int(current), __float_as_int(value));
    if (seen == __float_as_int(current)) return;
    current = __int_as_float(seen);
  }
}

// No early return: every lane of the warp must reach the match and the
// shuffles. Lanes whose pixel does not count share the key 0, which no
// counted pixel has, and update nothing.
__global__ void kernel_zonal_reduction(const float* __restrict__ values,
                                       const unsigned short* __restrict__ zones,
                                       unsigned long long n, ZoneCount* count, double* sum,
                                       double* sum_squares, float* minimum, float* maximum,
                                       int n_zones) {
  const unsigned long long i =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const unsigned lane = threadIdx.x % 32;
  unsigned short zone = 0;
  float value = 0.0f;
  if (i < n) {
    zone = __ldg(zones + i);
    value = __ldg(values + i);
  }
  const bool counts = i < n && zone_pixel_counts(zone, value, n_zones);
  ZoneTotals totals = empty_zone_totals();
  if (counts) add_zone_pixel(totals, value);
  const unsigned peers = __match_any_sync(kFullWarp, counts ? zone : 0u);
  totals = reduce_group(totals, peers, lane);
  if (!counts || lane != static_cast<unsigned>(__ffs(peers) - 1)) return;
  atomicAdd(reinterpret_cast<unsigned long long*>(count + zone),
            static_cast<unsigned long long>(totals.count));
  atomicAdd(sum + zone, totals.sum);
  atomicAdd(sum_squares + zone, totals.sum_squares);
  atomic_lower(minimum + zone, totals.minimum);
  atomic_raise(maximum + zone, totals.maximum);
}

}  // namespace

void cuda_launch_zonal_reduction(const ZonalLaunch& l, void* cuda_stream) {
  const auto grid = static_cast<unsigned>((l.n + kBlock - 1) / kBlock);
  kernel_zonal_reduction<<<grid, kBlock, 0, static_cast<cudaStream_t>(cuda_stream)>>>(
      l.values, l.zones, l.n, l.count, l.sum, l.sum_squares, l.minimum, l.maximum, l.n_zones);
}

}  // namespace velmorin
