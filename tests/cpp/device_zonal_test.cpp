/*
 * Checks the device zonal reduction against a host reference. Each launch adds the count, sum, sum
 * of squares, minimum and maximum of the pixel values for each zone id into five caller-owned
 * accumulator arrays indexed by id. The fixture copies starting accumulators into mapped buffers,
 * launches once per chunk on its stream, waits, and reads all five arrays back. The tests then
 * compare entry by entry with a plain per-pixel loop: counts and extremes must match exactly and
 * sums within a relative 1e-12. Further cases cover id 0, ids past the zone count, NaN and
 * infinities, chunks adding to held values, bitwise repeatability, moments against float64, and
 * faults from short buffers.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "device_test_support.h"
#include "kernels/zonal.h"

namespace velmorin::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The five accumulators as the engine reads them back.
struct Zones {
  std::vector<ZoneCount> count;
  std::vector<double> sum;
  std::vector<double> sum_squares;
  std::vector<float> minimum;
  std::vector<float> maximum;

  // Every entry starts at the identity of its statistic, so an entry that no pixel reaches reads
  // back a zero count, zero sums and the extreme identities; the NaN-only check expects those
  // identities to be FLT_MAX and -FLT_MAX.
  explicit Zones(std::size_t entries)
      : count(entries, 0),
        sum(entries, 0.0),
        sum_squares(entries, 0.0),
        minimum(entries, kZoneMinimumIdentity),
        maximum(entries, kZoneMaximumIdentity) {}
};

// Plain per-pixel accumulation, the reference for the kernel; its sums in
// long double, so that their own rounding stays below the tolerance.
Zones reference(const std::vector<float>& values, const std::vector<std::uint16_t>& ids,
                int n_zones) {
  // There is one entry more than n_zones because ids 1 to n_zones index the arrays directly; entry
  // 0 stays at its identity.
  Zones z(n_zones + 1);
  std::vector<long double> sum(n_zones + 1, 0.0L), sum_squares(n_zones + 1, 0.0L);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int id = ids[i];
    // Id 0, ids above n_zones and NaN values add nothing to the count or to any sum or extreme.
    if (id == 0 || id > n_zones || std::isnan(values[i])) continue;
    z.count[id] += 1;
    sum[id] += values[i];
    // The cast comes before the multiply, so the square is also formed in long double.
    sum_squares[id] += static_cast<long double>(values[i]) * values[i];
    z.minimum[id] = std::min(z.minimum[id], values[i]);
    z.maximum[id] = std::max(z.maximum[id], values[i]);
  }
  // The long-double sums are converted once at the end, so each double carries a single rounding.
  for (int id = 0; id <= n_zones; ++id) {
    z.sum[id] = static_cast<double>(sum[id]);
    z.sum_squares[id] = static_cast<double>(sum_squares[id]);
  }
  return z;
}

// Equal, both NaN, or within `relative` of each other.
::testing::AssertionResult close(double got, double want, double relative) {
  // NaN never equals itself, so two NaN sums, such as +inf plus -inf, are matched explicitly. When
  // want is zero the relative bound is zero, and only exact equality passes.
  if ((std::isnan(got) && std::isnan(want)) || got == want ||
      std::fabs(got - want) <= relative * std::fabs(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " against " << want;
}

// Mean and population std as the engine forms them from the accumulators.
struct Moments {
  double mean;
  double std_dev;
};
Moments moments(const Zones& z, int id) {
  // Worked example: pixels -5 and 7 give sum 2, count 2 and sum of squares 74, so the mean is 1,
  // E[x²] is 37, the variance is fma(-1, 1, 37) = 36 and std is 6.
  const double mean = z.sum[id] / z.count[id];
  // fma rounds -mean·mean + E[x²] once; cancellation can still leave a small negative variance,
  // which the next line clamps to 0 instead of taking its square root.
  const double variance = std::fma(-mean, mean, z.sum_squares[id] / z.count[id]);
  return {mean, variance > 0 ? std::sqrt(variance) : 0.0};
}

// Two passes in double over the pixels of one zone.
Moments exact_moments(const std::vector<float>& values, const std::vector<std::uint16_t>& ids,
                      int id) {
  double sum = 0;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (ids[i] == id) sum += values[i], ++count;
  }
  // The second pass subtracts the mean before squaring, which avoids the cancellation of the
  // sum-of-squares form; that makes this the float64 reference for moments().
  const double mean = sum / count;
  double squares = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (ids[i] == id) squares += (values[i] - mean) * (values[i] - mean);
  }
  return {mean, std::sqrt(squares / count)};
}

class DeviceZonal : public ::testing::Test {
 protected:
  // Launches once per chunk over accumulators that start at `start` (the
  // identities by default) and returns them after the wait.
  Zones run(const std::vector<std::vector<float>>& value_chunks,
            const std::vector<std::vector<std::uint16_t>>& id_chunks, int n_zones,
            std::size_t entries, const Zones* start = nullptr) {
    // A supplied start lets a test preload values that the launches must add to rather than
    // overwrite.
    const Zones initial = start ? *start : Zones(entries);
    MappedBuffer<ZoneCount> count(initial.count);
    MappedBuffer<double> sum(initial.sum);
    MappedBuffer<double> sum_squares(initial.sum_squares);
    MappedBuffer<float> minimum(initial.minimum);
    MappedBuffer<float> maximum(initial.maximum);
    // Every chunk is a separate launch over the same accumulators. The wait inside the loop keeps
    // the chunk's value and id buffers alive until the kernel has read them, since they are
    // destroyed at the end of each iteration.
    for (std::size_t c = 0; c < value_chunks.size(); ++c) {
      MappedBuffer<float> values(value_chunks[c]);
      MappedBuffer<std::uint16_t> ids(id_chunks[c]);
      launch_zonal_reduction(values.data(), ids.data(), values.size(), count.data(), sum.data(),
                             sum_squares.data(), minimum.data(), maximum.data(), n_zones,
                             stream_.get());
      device::stream_synchronize(stream_.get());
    }
    // The result is sized from entries, then each array is replaced by what the device buffers
    // hold after the last wait.
    Zones result(entries);
    result.count = count.values();
    result.sum = sum.values();
    result.sum_squares = sum_squares.values();
    result.minimum = minimum.values();
    result.maximum = maximum.values();
    return result;
  }
  Zones run(const std::vector<float>& values, const std::vector<std::uint16_t>& ids, int n_zones) {
    // A single chunk with n_zones + 1 entries, the size the reference uses.
    return run({values}, {ids}, n_zones, n_zones + 1);
  }

  StreamPtr stream_ = make_stream();
};

void expect_zones_equal(const Zones& got, const Zones& want, const std::string& name) {
  // Stops the test on a size mismatch, because the loop below indexes got by the size of want.
  ASSERT_EQ(got.count.size(), want.count.size()) << name;
  for (std::size_t z = 0; z < want.count.size(); ++z) {
    EXPECT_EQ(got.count[z], want.count[z]) << name << " zone " << z;
    // Sums may differ with accumulation order, so they get a relative 1e-12; counts and float
    // extremes involve no rounding and must match exactly.
    EXPECT_TRUE(close(got.sum[z], want.sum[z], 1e-12)) << name << " zone " << z;
    EXPECT_TRUE(close(got.sum_squares[z], want.sum_squares[z], 1e-12)) << name << " zone " << z;
    EXPECT_EQ(got.minimum[z], want.minimum[z]) << name << " zone " << z;
    EXPECT_EQ(got.maximum[z], want.maximum[z]) << name << " zone " << z;
  }
}

TEST_F(DeviceZonal, SmallChunksFollowTheRules) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<std::uint16_t> ids;
    int n_zones;
  };
  // Each case runs through both the kernel and reference() with the same n_zones. In the second
  // case, ids 4 and 0 drop pixels 4 and 5, so zones 1 to 3 get one pixel each.
  const Case cases[] = {
      {"an all-zero zone plane changes nothing", {1, 2, 3, 4}, {0, 0, 0, 0}, 3},
      {"ids above n_zones are skipped", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 0}, 3},
      {"minus five and seven", {-5, 7}, {2, 2}, 3},
      {"a NaN pixel is left out of every statistic", {kNaN, 1, 2, kNaN}, {1, 1, 1, 2}, 2},
      {"infinities count", {INFINITY, -INFINITY}, {1, 1}, 1},
      {"no zones: every id is skipped", {1, 2}, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    expect_zones_equal(run(c.values, c.ids, c.n_zones), reference(c.values, c.ids, c.n_zones),
                       c.name);
  }
  // Pins exact numbers: -5 and 7 give sum 2 and sum of squares 25 + 49 = 74, both exact in double.
  const Zones z = run({-5.0f, 7.0f}, {2, 2}, 3);
  EXPECT_EQ(z.count[2], 2);
  EXPECT_EQ(z.sum[2], 2.0);
  EXPECT_EQ(z.sum_squares[2], 74.0);
  EXPECT_EQ(z.minimum[2], -5.0f);
  EXPECT_EQ(z.maximum[2], 7.0f);
  // A zone whose only pixel is NaN keeps count 0 and leaves its minimum and maximum at their
  // identities.
  const Zones nan_only = run({kNaN}, {1}, 1);
  EXPECT_EQ(nan_only.count[1], 0);
  EXPECT_EQ(nan_only.minimum[1], FLT_MAX);
  EXPECT_EQ(nan_only.maximum[1], -FLT_MAX);
}

// Only the low 16 bits of n_zones bound the ids; entry 0 is never touched.
TEST_F(DeviceZonal, TheZoneLimitIsTheLowSixteenBitsOfTheZoneCount) {
  // n_zones is 65536 + 3, whose low 16 bits are 3, so id 3 counts and id 4 is skipped. The 65536 +
  // 4 entries keep the buffers long enough for ids up to the full zone count.
  const Zones z = run({{1, 2, 3, 4}}, {{0, 1, 3, 4}}, 65536 + 3, 65536 + 4);
  EXPECT_EQ(z.count[0], 0);
  EXPECT_EQ(z.count[1], 1);
  EXPECT_EQ(z.count[3], 1);
  EXPECT_EQ(z.count[4], 0);
  EXPECT_EQ(z.minimum[0], FLT_MAX);
}

TEST_F(DeviceZonal, ChunksAddToWhatTheAccumulatorsHold) {
  Zones start(3);
  start.count[1] = 5;
  start.sum[1] = 10;
  start.sum_squares[1] = 30;
  start.minimum[1] = 0.5f;
  start.maximum[1] = 3.0f;
  // Chunk one adds 1 to zone 1 and 2 to zone 2; chunk two adds 8 and -1 to zone 1. That gives
  // count 5 + 3 = 8, sum 10 + 1 + 8 - 1 = 18, squares 30 + 1 + 64 + 1 = 96, min -1 and max 8.
  const Zones z = run({{1, 2}, {8, -1}}, {{1, 2}, {1, 1}}, 2, 3, &start);
  EXPECT_EQ(z.count[1], 8);
  EXPECT_EQ(z.sum[1], 18.0);
  EXPECT_EQ(z.sum_squares[1], 96.0);
  EXPECT_EQ(z.minimum[1], -1.0f);
  EXPECT_EQ(z.maximum[1], 8.0f);
  EXPECT_EQ(z.count[2], 1);
}

// Id patterns that exercise the pre-aggregation: lane-to-lane alternation,
// runs, mixes with skipped ids, at sizes around warps, blocks and ranges.
TEST_F(DeviceZonal, MatchesAPlainReferenceForEveryIdPatternAcrossBlockEdges) {
  const int n_zones = 5;
  struct Pattern {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing, so they convert to it.
    std::uint16_t (*id)(std::size_t i, std::mt19937& random);
  };
  const Pattern patterns[] = {
      {"alternating", [](std::size_t i, std::mt19937&) { return std::uint16_t(1 + i % 2); }},
      {"1 1 2 0 2",
       [](std::size_t i, std::mt19937&) {
         const std::uint16_t cycle[] = {1, 1, 2, 0, 2};
         return cycle[i % 5];
       }},
      {"runs of 37", [](std::size_t i, std::mt19937&) { return std::uint16_t(i / 37 % 7); }},
      {"random with skipped ids",
       [](std::size_t, std::mt19937& random) { return std::uint16_t(random() % 8); }},
  };
  // Each boundary appears as one less, equal and one more (31/32/33, 255/256/257,
  // 262143/262144/262145), alongside sizes that sit on none of them.
  for (std::size_t n : {1, 31, 32, 33, 255, 256, 257, 300, 511, 262143, 262144, 262145, 1000003}) {
    for (const Pattern& pattern : patterns) {
      // Seeding with n makes each size reproducible and gives every pattern the same value stream.
      std::mt19937 random(static_cast<unsigned>(n));
      std::vector<float> values(n);
      std::vector<std::uint16_t> ids(n);
      for (std::size_t i = 0; i < n; ++i) {
        ids[i] = pattern.id(i, random);
        // Every pixel with i % 101 == 7 is NaN; the rest are multiples of 0.01 in [-100, 100].
        // With n_zones 5, the random ids 6 and 7 and the run id 6 fall outside the zones.
        values[i] = i % 101 == 7 ? kNaN : static_cast<float>(random() % 20001) * 0.01f - 100.0f;
      }
      expect_zones_equal(run(values, ids, n_zones), reference(values, ids, n_zones),
                         std::string(pattern.name) + ", n " + std::to_string(n));
    }
  }
}

TEST_F(DeviceZonal, TheLargestZoneCountAndRepeatedRunsGiveIdenticalBits) {
  const int n_zones = 65535;
  const std::size_t n = 3000007;
  std::mt19937 random(11);
  std::vector<float> values(n);
  std::vector<std::uint16_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Ids cover 0 to 65535, so with n_zones 65535 every nonzero id lands in a zone.
    ids[i] = static_cast<std::uint16_t>(random() % 65536);
    // Values are k·2^-7 with k at most 1000002, which is below 2^24, so each value is exact in
    // float.
    values[i] = std::ldexp(static_cast<float>(random() % 1000003), -7);
  }
  const Zones first = run(values, ids, n_zones);
  expect_zones_equal(first, reference(values, ids, n_zones), "65535 zones");
  const Zones second = run(values, ids, n_zones);
  // The second run must reproduce the sums bit for bit, so the kernel's accumulation order may not
  // change between launches.
  EXPECT_EQ(std::memcmp(first.sum.data(), second.sum.data(), first.sum.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(first.sum_squares.data(), second.sum_squares.data(),
                        first.sum_squares.size() * sizeof(double)),
            0);
}

// Sums in float lose every digit here; in double they agree with a
// two-pass float64 computation.
TEST_F(DeviceZonal, MeanAndStdAgreeWithFloat64) {
  struct Case {
    const char* name;
    std::size_t n;
    double centre;
    double spread;
    double tolerance;
  };
  const Case cases[] = {
      {"values of a few hundred", 3000000, 250.0, 200.0, 1e-9},
      {"ten million pixels of 3000 +- 5", 10000000, 3000.0, 5.0, 1e-6},
  };
  for (const Case& c : cases) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> noise(-c.spread, c.spread);
    std::vector<float> values(c.n);
    std::vector<std::uint16_t> ids(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      // Values lie within spread of centre, for example 3000 ± 5, so the mean dwarfs the
      // deviations and E[x²] − mean² cancels most of its digits.
      values[i] = static_cast<float>(c.centre + noise(random));
      ids[i] = i % 1000 < 900 ? 1 : 2;  // zone 1 holds 90 % of the pixels
    }
    const Zones z = run(values, ids, 2);
    for (int id : {1, 2}) {
      const Moments got = moments(z, id);
      const Moments want = exact_moments(values, ids, id);
      // The tolerance scales with the float64 value: relative 1e-9 for the first case and 1e-6 for
      // the 3000 ± 5 case.
      EXPECT_NEAR(got.mean, want.mean, c.tolerance * want.mean) << c.name << " zone " << id;
      EXPECT_NEAR(got.std_dev, want.std_dev, c.tolerance * want.std_dev)
          << c.name << " zone " << id;
    }
  }
}

TEST_F(DeviceZonal, ShortBuffersAreFaultsAtTheWait) {
  // Sixteen pixels, all in zone 1, against accumulators of three entries.
  MappedBuffer<float> values(std::vector<float>(16, 1.0f));
  MappedBuffer<std::uint16_t> ids(std::vector<std::uint16_t>(16, 1));
  MappedBuffer<ZoneCount> count(std::vector<ZoneCount>(3, 0));
  MappedBuffer<double> sum(std::vector<double>(3, 0.0));
  MappedBuffer<double> sum_squares(std::vector<double>(3, 0.0));
  MappedBuffer<float> minimum(std::vector<float>(3, FLT_MAX));
  MappedBuffer<float> maximum(std::vector<float>(3, -FLT_MAX));
  struct Case {
    const char* name;
    std::uint64_t n;
    int n_zones;
  };
  const Case cases[] = {
      {"planes shorter than n", 17, 2},
      {"accumulators shorter than n_zones + 1", 16, 3},
  };
  // Each case must surface only at the wait, not at launch, with the illegal-memory-access
  // message; count must then still read three zeros.
  for (const Case& c : cases) {
    launch_zonal_reduction(values.data(), ids.data(), c.n, count.data(), sum.data(),
                           sum_squares.data(), minimum.data(), maximum.data(), c.n_zones,
                           stream_.get());
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream_.get()); }),
              "CUDA error: an illegal memory access was encountered")
        << c.name;
    EXPECT_EQ(count.values(), std::vector<ZoneCount>(3, 0)) << c.name;
  }
  // No pixels: nothing runs, so nothing is checked.
  launch_zonal_reduction(nullptr, nullptr, 0, count.data(), sum.data(), sum_squares.data(),
                         minimum.data(), maximum.data(), 2, stream_.get());
  device::stream_synchronize(stream_.get());
}

}  // namespace
}  // namespace velmorin::test
