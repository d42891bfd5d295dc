// CUDA kernels of band algebra and clip masks.
#include <cuda_runtime.h>

#include "kernels/algebra_backends.h"
#include "kernels/algebra_math.h"

namespace velmorin {
namespace {

constexpr int kBlock = 256;

// Lanes consecutive pixels: 4 in the main phase (one 16-byte load per band
// push and one store), 1 in the tail.
template <int Lanes>
struct Pixels {
  float lane[Lanes];
};

template <int Lanes>
__device__ inline Pixels<Lanes> load(const float* plane, unsigned long long i) {
  Pixels<Lanes> p;
  if constexpr (Lanes == 4) {
    const float4 v = __ldg(reinterpret_cast<const float4*>(plane + i));
    p.lane[0] = v.x; p.lane[1] = v.y; p.lane[2] = v.z; p.lane[3] = v.w;
  } else {
    p.lane[0] = __ldg(plane + i);
  }
  return p;
}

template <int Lanes>
__device__ inline void store(float* plane, unsigned long long i, const Pixels<Lanes>& p) {
  if constexpr (Lanes == 4) {
    *reinterpret_cast<float4*>(plane + i) = make_float4(p.lane[0], p.lane[1], p.lane[2], p.lane[3]);
  } else {
    plane[i] = p.lane[0];
  }
}

// The program for pixels i .. i + Lanes - 1: the bottom entry, or 0 when the
// stack ends empty. Program, band table and planes are const __restrict__ or
// __ldg, so they go through the read-only data path.
template <int Lanes>
__device__ Pixels<Lanes> evaluate(const Instruction* __restrict__ program, int count,
                                  const float* const* __restrict__ bands, unsigned long long i) {
  Pixels<Lanes> stack[kAlgebraStackDepth];
  int depth = 0;
  for (int k = 0; k < count; ++k) {
    const int opcode = program[k].opcode;
    const int arity = algebra_arity(opcode);
    if (!algebra_runs(arity, depth)) continue;
    Pixels<Lanes>& a = stack[arity == 0 ? depth : depth - arity];
    if (opcode == kOpPushBand) {
      a = load<Lanes>(bands[program[k].band_slot], i);
    } else if (opcode == kOpPushConst) {
      const float constant = program[k].constant;
      for (int l = 0; l < Lanes; ++l) a.lane[l] = constant;
    } else if (arity == 1) {
      for (int l = 0; l < Lanes; ++l) a.lane[l] = NotFn{}(a.lane[l]);
    } else if (arity == 2) {
      const Pixels<Lanes>& b = stack[depth - 1];
      visit_binary(opcode, [&](auto fn) {
        for (int l = 0; l < Lanes; ++l) a.lane[l] = fn(a.lane[l], b.lane[l]);
      });
    } else {
      const Pixels<Lanes>& b = stack[depth - 2];
      const Pixels<Lanes>& c = stack[depth - 1];
      visit_ternary(opcode, [&](auto fn) {
        for (int l = 0; l < Lanes; ++l) a.lane[l] = fn(a.lane[l], b.lane[l], c.lane[l]);
      });
    }
    depth = algebra_depth_after(arity, depth);
  }
  if (depth >= 1) return stack[0];
  Pixels<Lanes> zero;
  for (int l = 0; l < Lanes; ++l) zero.lane[l] = 0.0f;
  return zero;
}

__global__ void kernel_raster_algebra(const Instruction* __restrict__ program, int count,
                                      const float* const* __restrict__ bands,
                                      float* __restrict__ out, unsigned long long n) {
  const unsigned long long g =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const unsigned long long stride = 4ull * blockDim.x * gridDim.x;
  for (unsigned long long i = 4 * g; i + 3 < n; i += stride) {
    store<4>(out, i, evaluate<4>(program, count, bands, i));
  }
  const unsigned long long j = n / 4 * 4 + g;
  if (j < n) store<1>(out, j, evaluate<1>(program, count, bands, j));
}

__global__ void kernel_apply_mask(float* data, unsigned long long n, int width,
                                  const GpuSpanRow* rows) {
  const unsigned long long g =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (g >= n) return;
  const unsigned long long w = static_cast<unsigned long long>(static_cast<long long>(width));
  const int row = static_cast<int>(g / w);
  const int column = static_cast<int>(g % w);
  // Set, not multiplied: a NaN outside the clip becomes 0.0 too.
  if (!span_holds(rows[row], column)) data[g] = 0.0f;
}

}  // namespace

void cuda_launch_raster_algebra(const Instruction* program, int count,
                                const float* const* band_table, float* out, std::uint64_t n,
                                void* cuda_stream) {
  const auto grid = static_cast<unsigned>(((n + 3) / 4 + kBlock - 1) / kBlock);
  kernel_raster_algebra<<<grid, kBlock, 0, static_cast<cudaStream_t>(cuda_stream)>>>(
      program, count, band_table, out, n);
}

void cuda_launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                            void* cuda_stream) {
  const auto grid = static_cast<unsigned>((n + kBlock - 1) / kBlock);
  kernel_apply_mask<<<grid, kBlock, 0, static_cast<cudaStream_t>(cuda_stream)>>>(data, n, width,
                                                                                  rows);
}

}  // namespace velmorin
