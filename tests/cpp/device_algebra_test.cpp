/*
 * Tests the device raster-algebra and mask kernels through launch_raster_algebra and
 * launch_apply_mask on mapped buffers. DeviceAlgebra::run places bands, the band table and the
 * program in mapped memory, launches on the fixture's stream, waits, and checks that the sentinels
 * after the output are untouched. The cases cover each operation's result, NaN and infinity
 * handling, division through a flushed reciprocal, stack limits, empty programs, denormal
 * flushing, when a launch's result becomes visible, and errors reported at the wait. DeviceMask
 * checks that only pixels inside each row's spans survive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_test_support.h"
#include "kernels/algebra.h"

namespace velmorin::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// No program here produces this value, so an unchanged output entry shows that nothing was written
// there.
constexpr float kSentinel = -12345.0f;

// Band pushes carry the slot in the third field, and constants carry the value in the second.
Instruction band(int slot) { return {kOpPushBand, 0.0f, slot}; }
Instruction constant(float value) { return {kOpPushConst, value, 0}; }
Instruction op(std::int32_t opcode) { return {opcode, 0.0f, 0}; }

// Runs a program over bands of n pixels and returns the output plane. The
// plane has 8 sentinel floats after n; a write there fails the test.
class DeviceAlgebra : public ::testing::Test {
 protected:
  std::vector<float> run(const std::vector<Instruction>& program,
                         const std::vector<std::vector<float>>& bands, std::uint64_t n,
                         std::optional<int> count = std::nullopt) {
    // The planes stay alive until after the wait, because the table holds their data pointers.
    std::vector<MappedBuffer<float>> planes;
    std::vector<const float*> table;
    for (const auto& values : bands) {
      planes.emplace_back(values);
      table.push_back(planes.back().data());
    }
    MappedBuffer<const float*> table_dev(table);
    MappedBuffer<Instruction> program_dev(program);
    // The 8 extra entries after n catch writes past the last pixel.
    MappedBuffer<float> out(std::vector<float>(n + 8, kSentinel));
    // count defaults to the program length. Tests pass 0 or a negative count to run an empty
    // program.
    launch_raster_algebra(program_dev.data(), count.value_or(static_cast<int>(program.size())),
                          table_dev.data(), out.data(), n,
                          stream_.get());
    // The wait comes before any read of the output, because a launch returns before its kernel
    // runs.
    device::stream_synchronize(stream_.get());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[n + i], kSentinel) << "write past n at " << i;
    std::vector<float> result = out.values();
    // The sentinel tail is dropped after it has been checked.
    result.resize(n);
    return result;
  }

  // The value of a one-pixel program.
  float run_one(const std::vector<Instruction>& program, std::vector<float> band_values = {}) {
    std::vector<std::vector<float>> bands;
    // Each band is a one-pixel plane.
    for (float v : band_values) bands.push_back({v});
    return run(program, bands, 1)[0];
  }

  StreamPtr stream_ = make_stream();
};

struct ProgramCase {
  const char* name;
  std::vector<Instruction> program;
  std::vector<float> bands;  // one pixel per band
  float expected;
};

TEST_F(DeviceAlgebra, OperationsFollowTheirTable) {
  // The value each NaN-skipping operation must return when its other operand is NaN.
  const float a_nan_skip = 3.0f;
  // Each case gives a program, one pixel per band and the expected value. Division always adds
  // 1e-6 to the divisor, so 3 / 0 becomes 3 / 1e-6.
  const ProgramCase cases[] = {
      {"two pushes yield the bottom", {band(0), band(1)}, {7, 9}, 7},
      {"subtract is a - b", {constant(2), constant(5), op(kOpSub)}, {}, -3},
      {"divide by zero adds 1e-6", {band(0), constant(0), op(kOpDiv)}, {3}, 3 / 1e-6f},
      {"divide adds 1e-6 to every divisor", {constant(1), constant(4), op(kOpDiv)}, {}, 1 / (4 + 1e-6f)},
      {"select 1 yields b", {constant(1), constant(10), constant(20), op(kOpSelect)}, {}, 10},
      {"select 0 yields c", {constant(0), constant(10), constant(20), op(kOpSelect)}, {}, 20},
      {"select 0.5 yields the mean", {constant(0.5f), constant(10), constant(20), op(kOpSelect)}, {}, 15},
      {"not equal of NaN and a number", {band(0), constant(1), op(kOpNotEqual)}, {kNaN}, 1},
      {"equal of two NaNs", {band(0), band(0), op(kOpEqual)}, {kNaN}, 0},
      {"greater with NaN", {band(0), constant(1), op(kOpGreater)}, {kNaN}, 0},
      {"less or equal with NaN", {constant(1), band(0), op(kOpLessEqual)}, {kNaN}, 0},
      {"greater or equal", {constant(2), constant(2), op(kOpGreaterEqual)}, {}, 1},
      {"less", {constant(1), constant(2), op(kOpLess)}, {}, 1},
      {"and multiplies", {constant(0.5f), constant(4), op(kOpAnd)}, {}, 2},
      {"or takes the larger", {constant(0), constant(1), op(kOpOr)}, {}, 1},
      {"or skips a NaN", {band(0), constant(a_nan_skip), op(kOpOr)}, {kNaN}, a_nan_skip},
      {"min skips a NaN", {constant(a_nan_skip), band(0), op(kOpMin)}, {kNaN}, a_nan_skip},
      {"max skips a NaN", {band(0), constant(a_nan_skip), op(kOpMax)}, {kNaN}, a_nan_skip},
      {"min", {constant(-1), constant(4), op(kOpMin)}, {}, -1},
      {"not is 1 - a", {constant(0.25f), op(kOpNot)}, {}, 0.75f},
      {"in range inclusive", {constant(5), constant(5), constant(6), op(kOpInRange)}, {}, 1},
      {"in range above", {constant(7), constant(5), constant(6), op(kOpInRange)}, {}, 0},
      {"clamp below", {constant(-3), constant(0), constant(10), op(kOpClamp)}, {}, 0},
      {"clamp above", {constant(30), constant(0), constant(10), op(kOpClamp)}, {}, 10},
      {"clamp of NaN is the upper bound", {band(0), constant(0), constant(10), op(kOpClamp)}, {kNaN}, 10},
      // Bounded evaluation of malformed programs.
      {"an operation short of operands is skipped", {constant(2), op(kOpSub)}, {}, 2},
      {"an unknown code has no effect", {constant(2), op(99), op(-1)}, {}, 2},
      {"a program that ends empty yields 0", {op(kOpAdd)}, {}, 0},
      // Division is a times the flushed reciprocal of the divisor, as on a GPU.
      {"a divisor above 2^126 yields 0", {constant(3), constant(0x1.8p126f), op(kOpDiv)}, {}, 0},
      {"an infinity over a divisor above 2^126 is NaN",
       {constant(kInf), constant(0x1.8p126f), op(kOpDiv)}, {}, kNaN},
      {"an infinite divisor yields 0", {constant(3), constant(kInf), op(kOpDiv)}, {}, 0},
      {"a divisor of 2^126 still divides", {constant(1), constant(0x1p126f), op(kOpDiv)}, {}, 0x1p-126f},
  };
  for (const ProgramCase& c : cases) {
    const float result = run_one(c.program, c.bands);
    // NaN never compares equal, so a NaN expectation is checked with isnan.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result)) << c.name << ": " << result;
    } else {
      // Exact equality: the one-pixel results must match the table bit for bit.
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

// Floats of one sign, in units in the last place.
std::int64_t ulps_apart(float x, float y) {
  // Float bit patterns read as integers. For floats of one sign, adjacent values differ by 1.
  std::int32_t bx, by;
  std::memcpy(&bx, &x, sizeof bx);
  std::memcpy(&by, &y, sizeof by);
  return std::abs(static_cast<std::int64_t>(bx) - by);
}

TEST_F(DeviceAlgebra, QuotientsStayWithinTwoUlpOfTheExactOnes) {
  const std::uint64_t n = 4099;
  std::vector<float> a(n), b(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // a has mantissas in [1, 2), exponents from -20 to 20 and alternating sign. b stays positive
    // with exponents from -18 to 18, so quotient and reference share a sign.
    a[i] = std::ldexp(1.0f + (i % 97) / 97.0f, static_cast<int>(i % 41) - 20) * (i % 2 ? -1 : 1);
    b[i] = std::ldexp(1.0f + (i % 89) / 89.0f, static_cast<int>(i % 37) - 18);
  }
  const std::vector<float> out = run({band(0), band(1), op(kOpDiv)}, {a, b}, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The reference adds the same 1e-6, divides in double and rounds once to float.
    const float divisor = b[i] + 1e-6f;
    const float exact = static_cast<float>(static_cast<double>(a[i]) / divisor);
    // ASSERT stops at the first pixel out of tolerance instead of reporting all 4099.
    ASSERT_LE(ulps_apart(out[i], exact), 2) << a[i] << " / " << divisor << " gave " << out[i];
  }
}

TEST_F(DeviceAlgebra, AFullStackDropsFurtherPushes) {
  // kAlgebraStackDepth pushes of 1 fill the stack. After the extra push is dropped, the adds sum
  // the ones to 24, whereas 1000 would show up in the sum if it had been kept.
  std::vector<Instruction> program(kAlgebraStackDepth, constant(1));
  program.push_back(constant(1000));  // the 25th push: dropped
  for (int i = 0; i < kAlgebraStackDepth - 1; ++i) program.push_back(op(kOpAdd));
  EXPECT_EQ(run_one(program), 24.0f);
}

TEST_F(DeviceAlgebra, AnEmptyProgramWritesZero) {
  // A count of 0 or below runs nothing, even though the program holds a push of 5, and every pixel
  // becomes 0.
  for (int count : {0, -3}) {
    const std::vector<float> out = run({constant(5)}, {}, 10, count);
    EXPECT_EQ(out, std::vector<float>(10, 0.0f)) << count;
  }
}

// (b0 - b1) / (b0 + b1), then clamped to [-0.5, 0.5] where b0 > 0, else b1.
TEST_F(DeviceAlgebra, EveryPixelMatchesAScalarReferenceAcrossBlockEdges) {
  // The stack builds cond = b0 > 0, then the ratio clamped to [-0.5, 0.5], then b1. kOpSelect with
  // cond 1 yields the clamp and with cond 0 yields b1.
  const std::vector<Instruction> program = {
      band(0),  constant(0), op(kOpGreater), band(0),         band(1),      op(kOpSub),
      band(0),  band(1),     op(kOpAdd),     op(kOpDiv),      constant(-0.5f), constant(0.5f),
      op(kOpClamp), band(1), op(kOpSelect)};
  // The sizes sit on both sides of 4, 512 and 32768, and include 0 and 100003, so partial blocks
  // at the edges are exercised.
  for (std::uint64_t n : {0, 1, 3, 4, 5, 10, 511, 512, 513, 32767, 32768, 32769, 100003}) {
    std::vector<float> b0(n), b1(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      // b0 runs from -5 to 11, so b0 > 0 switches on and off. b1 runs from 0 to 7 in steps of
      // 0.25.
      b0[i] = static_cast<float>(static_cast<int>(i % 17) - 5);
      b1[i] = static_cast<float>(i % 29) * 0.25f;
    }
    const std::vector<float> out = run(program, {b0, b1}, n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const float ratio = (b0[i] - b1[i]) / (b0[i] + b1[i] + 1e-6f);
      const float expected = b0[i] > 0 ? std::fmax(-0.5f, std::fmin(ratio, 0.5f)) : b1[i];
      // ASSERT_FLOAT_EQ allows 4 ulps, leaving room for the kernel's reciprocal-based division.
      ASSERT_FLOAT_EQ(out[i], expected) << "n " << n << " pixel " << i;
    }
  }
}

// Denormal inputs and results are flushed in every operation, on each
// thread the kernel spreads over.
TEST_F(DeviceAlgebra, DenormalsAreFlushedOnEveryThreadOfTheKernel) {
  // 1e-40 is below float's smallest normal value, so it is a denormal.
  const float tiny = 1e-40f;
  // Without flushing, each case would keep a tiny non-zero value: for example, min(tiny, 1) is
  // tiny.
  const ProgramCase cases[] = {
      {"a denormal product", {constant(1e-30f), constant(1e-10f), op(kOpMul)}, {}, 0},
      {"a denormal band times 1", {band(0), constant(1), op(kOpMul)}, {tiny}, 0},
      {"min", {constant(tiny), constant(1), op(kOpMin)}, {}, 0},
      {"max", {constant(tiny), constant(-1), op(kOpMax)}, {}, 0},
      {"or", {constant(tiny), constant(-1), op(kOpOr)}, {}, 0},
      {"clamp", {constant(tiny), constant(-1), constant(1), op(kOpClamp)}, {}, 0},
  };
  // 1 << 20 pixels spread the work over the kernel's threads, so every thread must flush.
  for (std::uint64_t n : {1, 1 << 20}) {  // one pixel, then ranges over the whole pool
    for (const ProgramCase& c : cases) {
      std::vector<std::vector<float>> bands;
      // Each band is filled with n copies of its one value.
      for (float value : c.bands) bands.emplace_back(n, value);
      const std::vector<float> out = run(c.program, bands, n);
      // Every one of the n pixels must equal the expected 0, and both 0 and -0 match.
      EXPECT_EQ(std::count(out.begin(), out.end(), c.expected), static_cast<std::ptrdiff_t>(n))
          << c.name << ", n " << n;
    }
  }
}

// A launch returns before its kernel runs; what follows it synchronously or on
// the default stream sees its result without a wait on its stream.
TEST(DeviceAlgebraLaunch, RunsAfterItReturnsAndBeforeSynchronousCallsOnAnyStream) {
  using device::CopyKind;
  // Something done after the launch, returning what it observed of the output, and the value
  // expected from it.
  struct Case {
    const char* name;
    std::function<float(device::Stream* stream, float* out)> then;
    float expected;
  };
  // The program pushes 7, so 7 means the kernel ran first. The fill case expects 0, meaning the
  // fill ran after the kernel.
  const Case cases[] = {
      {"a wait on its stream",
       [](device::Stream* stream, float* out) {
         device::stream_synchronize(stream);
         return out[0];
       },
       7},
      {"a synchronous copy",
       [](device::Stream*, float* out) {
         float value = 0;
         device::copy(&value, out, sizeof value, CopyKind::DeviceToHost);
         return value;
       },
       7},
      {"a synchronous fill",
       [](device::Stream* stream, float* out) {
         device::fill(out, 0, sizeof(float));
         device::stream_synchronize(stream);
         return out[0];
       },
       0},
      {"a copy on the default stream",
       [](device::Stream*, float* out) {
         float value = 0;
         device::copy_async(&value, out, sizeof value, CopyKind::DeviceToHost, nullptr);
         device::stream_synchronize(nullptr);
         return value;
       },
       7},
  };
  MappedBuffer<Instruction> program(std::vector<Instruction>{constant(7)});
  // The single table entry is null, which this program never reads because it pushes only a
  // constant.
  MappedBuffer<const float*> table(std::vector<const float*>{nullptr});
  auto stream = make_stream();
  for (const Case& c : cases) {
    MappedBuffer<float> out(std::vector<float>{kSentinel});
    // The Gate is built on the stream before the launch and opened from another thread 20 ms
    // later. The check right after the launch expects the sentinel, so the kernel has not run when
    // the launch returns.
    Gate gate(stream.get());
    launch_raster_algebra(program.data(), 1, table.data(), out.data(), 1, stream.get());
    EXPECT_EQ(out[0], kSentinel) << c.name;
    std::thread opener([&] {
      // The delay lets c.then start before the gate opens, so c.then itself must wait for the
      // kernel.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.open();
    });
    EXPECT_EQ(c.then(stream.get(), out.data()), c.expected) << c.name;
    // The thread is joined before gate goes out of scope, because it captures gate by reference.
    opener.join();
  }
}

// What a GPU faults on is reported at the wait, and the output is untouched.
TEST_F(DeviceAlgebra, BadAccessesAreFaultsAtTheWait) {
  MappedBuffer<float> plane(std::vector<float>(16, 1.0f));
  MappedBuffer<float> out(std::vector<float>(17, kSentinel));
  MappedBuffer<const float*> table(std::vector<const float*>{plane.data()});
  // This table points one float (4 bytes) into the plane, which is the case the "plane not on 16
  // bytes" entry names.
  MappedBuffer<const float*> bad_table(std::vector<const float*>{plane.data() + 1});
  struct Case {
    const char* name;
    Instruction push;
    const float* const* table;
    float* out;
    std::uint64_t n;
    const char* error;
  };
  // The cases are slot 1 of a one-entry table, slot -1, n = 17 over a 16-float plane, a misaligned
  // plane and a misaligned output.
  const Case cases[] = {
      {"slot past the table", band(1), table.data(), out.data(), 16,
       "CUDA error: an illegal memory access was encountered"},
      {"negative slot", band(-1), table.data(), out.data(), 16,
       "CUDA error: an illegal memory access was encountered"},
      {"plane shorter than n", band(0), table.data(), out.data(), 17,
       "CUDA error: an illegal memory access was encountered"},
      {"plane not on 16 bytes", band(0), bad_table.data(), out.data(), 8,
       "CUDA error: misaligned address"},
      {"output not on 16 bytes", band(0), table.data(), out.data() + 1, 8,
       "CUDA error: misaligned address"},
  };
  for (const Case& c : cases) {
    MappedBuffer<Instruction> program(std::vector<Instruction>{c.push});
    launch_raster_algebra(program.data(), 1, c.table, c.out, c.n, stream_.get());
    // error_of returns the message raised by the wait, which must name the device error.
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream_.get()); }), c.error) << c.name;
    // All 17 entries, including the one out + 1 covers, must still hold the sentinel.
    EXPECT_EQ(out.values(), std::vector<float>(17, kSentinel)) << c.name;
  }
}

// Rows of the mask: (first_col, last_col) spans.
using Spans = std::vector<GpuSpan>;

class DeviceMask : public ::testing::Test {
 protected:
  // Masks `values` (rows of `width`) with one span list per row.
  std::vector<float> mask(std::vector<float> values, int width, const std::vector<Spans>& spans) {
    MappedBuffer<GpuSpanRow> rows(spans.size());
    for (std::size_t r = 0; r < spans.size(); ++r) {
      // Each row's spans are copied into the fixed spans array of its GpuSpanRow.
      rows[r].span_count = static_cast<std::int32_t>(spans[r].size());
      std::copy(spans[r].begin(), spans[r].end(), rows[r].spans);
    }
    MappedBuffer<float> data(values);
    // Pixel g belongs to row g / width, whose span list decides whether it survives.
    launch_apply_mask(data.data(), values.size(), width, rows.data(), stream_.get());
    device::stream_synchronize(stream_.get());
    return data.values();
  }
  StreamPtr stream_ = make_stream();
};

TEST_F(DeviceMask, KeepsThePixelsInsideTheSpansOfTheirRow) {
  struct Case {
    const char* name;
    Spans spans;
    std::vector<float> expected;  // one row of width 8, all ones before the mask
  };
  // Spans include both end columns, a span with first past last keeps nothing, order and overlap
  // do not matter, and spans are clipped to the row.
  const Case cases[] = {
      {"no spans zeroes the row", {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a one-column span", {{5, 5}}, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"first past last keeps nothing", {{4, 2}}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"overlapping spans", {{1, 4}, {3, 5}}, {0, 1, 1, 1, 1, 1, 0, 0}},
      {"unsorted spans", {{6, 7}, {0, 0}}, {1, 0, 0, 0, 0, 0, 1, 1}},
      {"spans past the row edges", {{-3, 0}, {7, 100}}, {1, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    // {c.spans} gives the single row of width 8 one span list.
    EXPECT_EQ(mask(std::vector<float>(8, 1.0f), 8, {c.spans}), c.expected) << c.name;
  }
}

TEST_F(DeviceMask, SetsZeroOutsideEvenForNaNAndKeepsNaNInside) {
  // Five columns: spans {1,1} and {4,9} keep columns 1 and 4.
  const std::vector<float> out = mask({kNaN, kNaN, kInf, -2.0f, kNaN}, 5, {{{1, 1}, {4, 9}}});
  // The masked value is set to 0 rather than multiplied, which would turn NaN into NaN.
  EXPECT_EQ(out[0], 0.0f);          // outside: nodata becomes 0.0, not NaN x 0
  EXPECT_TRUE(std::isnan(out[1]));  // inside: unchanged
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_TRUE(std::isnan(out[4]));  // a span may reach past the row
}

TEST_F(DeviceMask, EachRowUsesItsOwnSpansAndAPartialLastRowWorks) {
  const int width = 300;  // rows straddle the pool's ranges
  // 300007 pixels: 1000 full rows plus a partial row of 7, which needs the 1001st span list.
  const std::uint64_t n = 1000 * width + 7;
  std::vector<Spans> spans(1001);
  // Row r keeps only column r % width.
  for (int r = 0; r < 1001; ++r) spans[r] = {{r % width, r % width}};
  const std::vector<float> out = mask(std::vector<float>(n, 2.0f), width, spans);
  for (std::uint64_t g = 0; g < n; ++g) {
    // The same rule applied to the flat pixel index.
    const bool kept = g % width == (g / width) % width;
    ASSERT_EQ(out[g], kept ? 2.0f : 0.0f) << g;
  }
}

TEST_F(DeviceMask, NothingRunsForNoPixelsOrNoRows) {
  MappedBuffer<float> data(std::vector<float>{3.0f});
  // A null rows pointer with one pixel, then zero pixels with a real row: neither launch may
  // write.
  launch_apply_mask(data.data(), 1, 1, nullptr, stream_.get());
  MappedBuffer<GpuSpanRow> rows(1);
  rows[0].span_count = 0;
  launch_apply_mask(data.data(), 0, 1, rows.data(), stream_.get());
  device::stream_synchronize(stream_.get());
  // 3.0 survives, and the one-row span list of 0 would have zeroed it if either launch had masked.
  EXPECT_EQ(data[0], 3.0f);
}

TEST_F(DeviceMask, ACountAboveTheRowCapacityReadsOnlyTheRow) {
  MappedBuffer<GpuSpanRow> rows(2);
  // The count exceeds the fixed capacity, and each of the row's own spans, {0, -1}, keeps nothing.
  rows[0].span_count = kMaxSpansPerRow + 5;
  for (auto& span : rows[0].spans) span = {0, -1};  // keeps nothing
  // Read as spans of row 0 beyond its capacity, row 1 would keep column 0.
  rows[1].span_count = 0;
  // Row 1 has no spans of its own, so column 0 would survive only if row 0 read past its capacity
  // into row 1.
  rows[1].spans[0] = {0, 3};
  MappedBuffer<float> data(std::vector<float>{1, 1});
  launch_apply_mask(data.data(), 2, 2, rows.data(), stream_.get());
  device::stream_synchronize(stream_.get());
  // Both pixels of the single row of width 2 become 0.
  EXPECT_EQ(data.values(), (std::vector<float>{0, 0}));
}

TEST_F(DeviceMask, RowsShorterThanTheChunkOrNoWidthAreFaults) {
  MappedBuffer<GpuSpanRow> rows(1);
  rows[0].span_count = 0;
  MappedBuffer<float> data(std::vector<float>(8, 1.0f));
  // Width 4 makes the 8 pixels two rows while only one GpuSpanRow exists. Width 0 gives no valid
  // rows at all. Both must raise the illegal-access error.
  for (int width : {4, 0}) {
    launch_apply_mask(data.data(), 8, width, rows.data(), stream_.get());
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream_.get()); }),
              "CUDA error: an illegal memory access was encountered")
        << width;
  }
  // After those errors the data is left as it was.
  EXPECT_EQ(data.values(), std::vector<float>(8, 1.0f));
}

}  // namespace
}  // namespace velmorin::test
