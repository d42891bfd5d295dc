// Host kernels of band algebra and clip masks. The algebra program is checked
// and laid out once per launch, then run one instruction at a time over
// blocks of pixels held as a stack of arrays, so every inner loop is a plain
// vectorisable loop.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/host_backend.h"
#include "kernels/algebra_backends.h"
#include "kernels/algebra_math.h"
#include "kernels/host_simd.h"

namespace velmorin {
namespace {

// 24 entries of 512 floats: 48 KB of stack, within L1 + L2 of one core.
constexpr std::uint64_t kBlockPixels = 512;
constexpr std::uint64_t kRangePixels = 64 * kBlockPixels;  // one pool range
constexpr std::uint64_t kMaskRangePixels = 1 << 16;

[[noreturn]] void fault(const char* description) { throw device::DeviceFault(description); }

// A plane a kernel reads or writes must hold n floats; with a four-pixel
// phase (n >= 4) it must start on 16 bytes, as a float4 access requires.
void check_plane(const float* plane, std::uint64_t n) {
  if (device::host_valid_bytes(plane) < n * sizeof(float)) fault(device::kIllegalAddress);
  if (n >= 4 && reinterpret_cast<std::uintptr_t>(plane) % 16 != 0) {
    fault(device::kMisalignedAddress);
  }
}

// An instruction that takes effect, with the stack entry it writes (its
// deepest operand, or the entry it pushes).
struct Step {
  std::int32_t opcode;
  int arity;
  int entry;
  float constant;
  const float* band;
};

struct Program {
  std::vector<Step> steps;
  bool has_result = false;  // the final depth is at least 1
};

// The depth is the same for every pixel, so the bounded stack rules resolve
// here once. Faults where the GPU would: a program, band table or plane
// shorter than it is read, a band slot outside the table.
Program lay_out(const Instruction* program, int count, const float* const* band_table,
                std::uint64_t n) {
  Program laid_out;
  if (count <= 0) return laid_out;
  if (device::host_valid_bytes(program) < static_cast<std::size_t>(count) * sizeof(Instruction)) {
    fault(device::kIllegalAddress);
  }
  const std::size_t table_entries = device::host_valid_bytes(band_table) / sizeof(float*);
  int depth = 0;
  for (int k = 0; k < count; ++k) {
    const Instruction& instruction = program[k];
    const int arity = algebra_arity(instruction.opcode);
    if (!algebra_runs(arity, depth)) continue;
    Step step{instruction.opcode, arity, arity == 0 ? depth : depth - arity, instruction.constant,
              nullptr};
    if (instruction.opcode == kOpPushBand) {
      const std::int32_t slot = instruction.band_slot;
      if (slot < 0 || static_cast<std::size_t>(slot) >= table_entries) {
        fault(device::kIllegalAddress);
      }
      step.band = band_table[slot];
      check_plane(step.band, n);
    }
    laid_out.steps.push_back(step);
    depth = algebra_depth_after(arity, depth);
  }
  laid_out.has_result = depth >= 1;
  return laid_out;
}

using Block = float[kBlockPixels];

VELMORIN_ALWAYS_INLINE void run_step(const Step& step, Block* stack, std::uint64_t first, int len) {
  float* __restrict a = stack[step.entry];
  switch (step.arity) {
    case 0:
      if (step.opcode == kOpPushBand) {
        std::memcpy(a, step.band + first, len * sizeof(float));
      } else {
        std::fill(a, a + len, step.constant);
      }
      return;
    case 1:
      for (int i = 0; i < len; ++i) a[i] = NotFn{}(a[i]);
      return;
    case 2: {
      const float* __restrict b = stack[step.entry + 1];
      visit_binary(step.opcode, [&](auto fn) __attribute__((always_inline)) {
        for (int i = 0; i < len; ++i) a[i] = fn(a[i], b[i]);
      });
      return;
    }
    default: {
      const float* __restrict b = stack[step.entry + 1];
      const float* __restrict c = stack[step.entry + 2];
      visit_ternary(step.opcode, [&](auto fn) __attribute__((always_inline)) {
        for (int i = 0; i < len; ++i) a[i] = fn(a[i], b[i], c[i]);
      });
      return;
    }
  }
}

VELMORIN_SIMD_CLONES
void evaluate_range(const Program& program, float* out, std::uint64_t begin, std::uint64_t end) {
  alignas(64) Block stack[kAlgebraStackDepth];
  for (std::uint64_t first = begin; first < end; first += kBlockPixels) {
    const int len = static_cast<int>(std::min(kBlockPixels, end - first));
    for (const Step& step : program.steps) run_step(step, stack, first, len);
    if (program.has_result) {
      std::memcpy(out + first, stack[0], len * sizeof(float));
    } else {
      std::fill(out + first, out + first + len, 0.0f);
    }
  }
}

void mask_range(float* data, std::uint64_t width, const GpuSpanRow* rows, std::uint64_t begin,
                std::uint64_t end) {
  for (std::uint64_t g = begin; g < end;) {
    const std::uint64_t row = g / width;
    const std::uint64_t row_end = std::min(end, (row + 1) * width);
    for (std::uint64_t column = g - row * width; g < row_end; ++g, ++column) {
      data[g] = span_factor(rows[row], static_cast<std::int32_t>(column)) * data[g];
    }
  }
}

}  // namespace

void host_launch_raster_algebra(const Instruction* program, int count,
                                const float* const* band_table, float* out, std::uint64_t n,
                                device::Stream* stream) {
  device::host_enqueue(stream, [=] {
    if (n == 0) return;
    check_plane(out, n);
    const Program laid_out = lay_out(program, count, band_table, n);
    device::host_parallel_for(n, kRangePixels, [&](std::uint64_t begin, std::uint64_t end) {
      evaluate_range(laid_out, out, begin, end);
    });
  });
}

// A width below 1 has no rows; it is refused rather than divided by.
void host_launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                            device::Stream* stream) {
  device::host_enqueue(stream, [=] {
    if (width < 1) fault(device::kIllegalAddress);
    const std::uint64_t row_count = (n - 1) / width + 1;
    if (device::host_valid_bytes(data) < n * sizeof(float) ||
        device::host_valid_bytes(rows) < row_count * sizeof(GpuSpanRow)) {
      fault(device::kIllegalAddress);
    }
    device::host_parallel_for(n, kMaskRangePixels, [&](std::uint64_t begin, std::uint64_t end) {
      mask_range(data, static_cast<std::uint64_t>(width), rows, begin, end);
    });
  });
}

}  // namespace velmorin
