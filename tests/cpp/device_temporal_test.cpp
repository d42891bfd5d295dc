/*
 * Checks the per-pixel temporal reduction kernel against hand-worked values, a double-precision
 * scalar reference and its behaviour on bad reads. Each fixture test builds a stack of scenes on
 * the host and uploads every scene as its own mapped plane, together with a table of their
 * pointers. It launches launch_temporal_kernel on the fixture's stream and reads the output plane
 * only after that stream is synchronised. The trend code takes its centred times and denominator
 * from centre_trend_times, which is tested on its own and reaches the kernel through Params.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "kernels/temporal.h"

namespace velmorin::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// A value no case produces, so any slot still holding it was never written.
constexpr float kSentinel = -12345.0f;

using Stack = std::vector<std::vector<float>>;  // scene after scene, pixel p at index p

// Arguments of one launch. t0 and t1 are scene indices used by diff, ratio and the anomaly codes.
// times and denominator feed only the trend, and an empty times vector reaches the kernel as a
// null pointer.
struct Params {
  std::int32_t op;
  std::int32_t t0 = 0;
  std::int32_t t1 = 0;
  std::vector<float> times = {};  // centred, for the trend
  float denominator = 1.0f;
};

// The trend's parameters for raw times, as the engine prepares them.
Params trend(const std::vector<float>& times) {
  // As the cases below bear out, the kernel returns N · Σ(centred time · value) / denominator.
  // Times 0, 1, 2 centre to -1, 0, 1 with denominator 3 · 2 = 6, so values 1, 2, 6 give 3 · 5 / 6
  // = 2.5, the least-squares slope.
  const TrendTimes prepared = centre_trend_times(times);
  return {kTemporalTrend, 0, 0, prepared.centred, prepared.denominator};
}

// Owns one stream per test; every launch of a test is queued on it and waited for before its
// output is read.
class DeviceTemporal : public ::testing::Test {
 protected:
  // Reduces the stack and returns its output plane; 8 sentinels after the
  // pixel count must stay untouched.
  std::vector<float> run(const Stack& scenes, const Params& params) {
    // The pixel count comes from the first scene, so every scene needs at least that many floats;
    // an empty stack throws here through at().
    const std::uint64_t count = scenes.at(0).size();
    std::vector<MappedBuffer<float>> planes;
    std::vector<const float*> table;
    for (const auto& scene : scenes) {
      // Each scene gets its own mapped plane, and the table lists their pointers in scene order,
      // so entry k is scene k.
      planes.emplace_back(scene);
      table.push_back(planes.back().data());
    }
    MappedBuffer<const float*> table_dev(table);
    MappedBuffer<float> times(params.times);
    MappedBuffer<float> out(std::vector<float>(count + 8, kSentinel));
    // Only the trend case sets times; every other code gets a null times pointer.
    launch_temporal_kernel(table_dev.data(), out.data(), count,
                           static_cast<std::int32_t>(scenes.size()), params.op, params.t0,
                           params.t1, params.times.empty() ? nullptr : times.data(),
                           params.denominator, stream_.get());
    // The launch is only queued; results and any device fault are seen after this wait.
    device::stream_synchronize(stream_.get());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[count + i], kSentinel) << "write past the count";
    // values() returns the whole buffer, sentinels included; resizing drops them once they have
    // been checked.
    std::vector<float> result = out.values();
    result.resize(count);
    return result;
  }
  float run_one(const std::vector<float>& pixel, const Params& params) {
    Stack scenes;
    // One float per scene makes a one-pixel stack whose series is the case's values.
    for (float v : pixel) scenes.push_back({v});
    return run(scenes, params)[0];
  }

  StreamPtr stream_ = make_stream();
};

::testing::AssertionResult same(float got, float want, float relative) {
  // NaN matches NaN, and exact equality also covers infinities, where got - want would be NaN.
  // Otherwise the gap may be at most relative · |want|, so with want 0 only an exact 0 passes.
  if ((std::isnan(got) && std::isnan(want)) || got == want ||
      std::fabs(got - want) <= relative * std::fabs(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " against " << want;
}

TEST_F(DeviceTemporal, EveryCodeOnOnePixel) {
  struct Case {
    const char* name;
    std::vector<float> pixel;  // one value per scene
    Params params;
    float expected;
  };
  // Mean 5 and population variance (9 + 1 + 16) / 3 = 26/3 for the std case.
  const std::vector<float> s = {2, 4, 9};
  // Diff is v[t1] - v[t0] (9 - 2 = 7, then 4 - 9 = -5) and anomaly_baseline is v[t0] - v[t1].
  // Ratio adds 1e-6 to the divisor, so 0 gives 3e6, -1e-6 gives 3/0 = inf and 0/0 gives NaN.
  // Uneven times 0, 1, 3 centre to -4/3, -1/3, 5/3 with denominator 3 · 42/9 = 14, so 3 · 8 / 14 =
  // 12/7. Denominators of 0, 1e-10 or NaN all give 0.
  const Case cases[] = {
      {"diff", s, {kTemporalDiff, 0, 2}, 7},
      {"diff reversed", s, {kTemporalDiff, 2, 1}, -5},
      {"ratio", {4, 3}, {kTemporalRatio, 0, 1}, 3 / (4 + 1e-6f)},
      {"ratio over zero", {0, 3}, {kTemporalRatio, 0, 1}, 3e6f},
      {"ratio over -1e-6", {-1e-6f, 3}, {kTemporalRatio, 0, 1}, kInf},
      {"ratio of zero over -1e-6", {-1e-6f, 0}, {kTemporalRatio, 0, 1}, kNaN},
      {"anomaly_mean", s, {kTemporalAnomalyMean, 1}, 4 - 5},
      {"anomaly_baseline", s, {kTemporalAnomalyBaseline, 2, 0}, 7},
      {"trend over 0, 1, 2", {1, 2, 6}, trend({0, 1, 2}), 2.5f},
      {"trend over uneven times", {1, 2, 6}, trend({0, 1, 3}), 12.0f / 7.0f},
      {"trend with equal times", {1, 2, 6}, trend({5, 5, 5}), 0},
      {"trend with a NaN time", {1, 2, 6}, trend({0, kNaN, 2}), 0},
      {"trend with an infinite time", {1, 2, 6}, trend({0, kInf, 2}), 0},
      {"mean", s, {kTemporalMean}, 5},
      {"std", s, {kTemporalStd}, std::sqrt(26.0f / 3.0f)},
      {"std of equal values", {0.1f, 0.1f, 0.1f}, {kTemporalStd}, 0},
      {"min", s, {kTemporalMin}, 2},
      {"max", s, {kTemporalMax}, 9},
      // One scene.
      {"one scene: std", {7}, {kTemporalStd}, 0},
      {"one scene: trend", {7}, trend({2010}), 0},
      {"one scene: mean", {7}, {kTemporalMean}, 7},
      {"one scene: anomaly_mean", {7}, {kTemporalAnomalyMean, 0}, 0},
      {"one scene: diff", {7}, {kTemporalDiff, 0, 0}, 0},
      // The denominator as given.
      {"trend with D of 1e-10", {1, 2, 6}, {kTemporalTrend, 0, 0, {-1, 0, 1}, 1e-10f}, 0},
      {"trend with D of 0", {1, 2, 6}, {kTemporalTrend, 0, 0, {-1, 0, 1}, 0}, 0},
      {"trend with a NaN D", {1, 2, 6}, {kTemporalTrend, 0, 0, {-1, 0, 1}, kNaN}, 0},
      {"trend with D of 1 is N", {1, 2, 6}, {kTemporalTrend, 0, 0, {-1, 0, 1}, 1}, 15},
      // NaN rules: sums propagate NaN, min and max skip it.
      {"NaN in a scene: mean", {1, kNaN, 3}, {kTemporalMean}, kNaN},
      {"NaN in a scene: anomaly_mean", {1, kNaN, 3}, {kTemporalAnomalyMean, 0}, kNaN},
      {"NaN in a scene: trend", {1, kNaN, 3}, trend({0, 1, 2}), kNaN},
      {"NaN in a scene: std", {1, kNaN, 3}, {kTemporalStd}, kNaN},
      {"NaN in the first scene: std", {kNaN, 1, 3}, {kTemporalStd}, kNaN},
      {"NaN in a scene: min", {5, kNaN, 3}, {kTemporalMin}, 3},
      {"NaN in a scene: max", {5, kNaN, 3}, {kTemporalMax}, 5},
      {"NaN in every scene: min", {kNaN, kNaN}, {kTemporalMin}, kNaN},
      {"NaN in every scene: max", {kNaN, kNaN}, {kTemporalMax}, kNaN},
      {"an infinity: std", {1, kInf}, {kTemporalStd}, kNaN},
  };
  // The tolerance is relative, so every expected 0, such as the flat trends, must come out exactly
  // 0.
  for (const Case& c : cases) {
    EXPECT_TRUE(same(run_one(c.pixel, c.params), c.expected, 1e-6f)) << c.name;
  }
}

TEST_F(DeviceTemporal, AnUnknownCodeWritesNothing) {
  // Unknown codes leave every pixel at the sentinel. They also raise no fault, although t0 = 5 and
  // t1 = 7 lie past the two scenes.
  for (std::int32_t op : {-1, 9, 100}) {
    EXPECT_EQ(run({{1, 2, 3}, {4, 5, 6}}, {op, 5, 7}), std::vector<float>(3, kSentinel)) << op;
  }
}

// Centred times are the times minus their mean, and the denominator is N times the sum of their
// squares. The years 2000 to 2020 centre to -10..10, whose squares sum to 770, hence 21 · 770.
// Equal times, one scene and no times all give 0.
TEST(DeviceTemporalTimes, CentredTimesAndTheirDenominator) {
  struct Case {
    const char* name;
    std::vector<float> times;
    std::vector<float> centred;
    float denominator;
  };
  std::vector<float> years, offsets;
  for (int y = 2000; y <= 2020; ++y) years.push_back(y), offsets.push_back(y - 2010.0f);
  const Case cases[] = {
      {"0, 1, 2", {0, 1, 2}, {-1, 0, 1}, 6},
      {"years 2000 to 2020", years, offsets, 21 * 770},
      {"equal times", {3, 3, 3}, {0, 0, 0}, 0},
      {"one scene", {2010}, {0}, 0},
      {"no times", {}, {}, 0},
  };
  for (const Case& c : cases) {
    const TrendTimes got = centre_trend_times(c.times);
    EXPECT_EQ(got.centred, c.centred) << c.name;
    EXPECT_EQ(got.denominator, c.denominator) << c.name;
  }
  EXPECT_TRUE(std::isnan(centre_trend_times({1, kNaN}).denominator));
}

// Least-squares slope and population std of one pixel's float values, in
// double with two passes.
double exact_slope(const std::vector<float>& times, const std::vector<double>& values) {
  // Subtracting both means before multiplying keeps the shared offset (years near 2000, values
  // near 10,000) out of the products. Equal times would give 0/0; every caller passes distinct
  // times.
  const std::size_t n = times.size();
  double mt = 0, mv = 0;
  for (std::size_t k = 0; k < n; ++k) mt += times[k], mv += values[k];
  mt /= n, mv /= n;
  double num = 0, den = 0;
  for (std::size_t k = 0; k < n; ++k) {
    num += (times[k] - mt) * (values[k] - mv);
    den += (times[k] - mt) * (times[k] - mt);
  }
  return num / den;
}
// Population std: it divides by N, works from deviations about a mean found in a first pass, and
// turns NaN if any value is NaN.
double exact_std(const std::vector<double>& values) {
  double m = 0;
  for (double v : values) m += v;
  m /= values.size();
  double q = 0;
  for (double v : values) q += (v - m) * (v - m);
  return std::sqrt(q / values.size());
}

// Values near 10,000: single-precision sums over raw values and raw years
// cancel every digit; the kernel's results agree with float64 to 1e-4.
TEST_F(DeviceTemporal, TrendAndStdNearTenThousandAgreeWithFloat64) {
  // Years 2000..2020 and uneven times from 2000.37 to about 2023.4, in steps of 1.13 plus a wobble
  // of 0 to 0.42.
  std::vector<float> years, uneven;
  for (int k = 0; k < 21; ++k) {
    years.push_back(2000.0f + k);
    uneven.push_back(2000.37f + 1.13f * k + (k % 3) * 0.21f);
  }
  const std::uint64_t pixels = 1000;
  for (const auto& times : {years, uneven}) {
    // Reseeding with 3 for each time set repeats the slopes and noise, so only the times differ
    // between the two runs.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-0.05, 0.05), slope_of(0.02, 0.08);
    Stack scenes(times.size(), std::vector<float>(pixels));
    std::vector<double> slopes(pixels);
    for (std::uint64_t p = 0; p < pixels; ++p) {
      const double slope = slope_of(random);
      std::vector<double> values;
      for (std::size_t k = 0; k < times.size(); ++k) {
        scenes[k][p] = static_cast<float>(10000.0 + slope * (times[k] - times[0]) + noise(random));
        // The reference reads the value after rounding to float, so both sides start from
        // identical inputs and the bound measures only the kernel's arithmetic.
        values.push_back(scenes[k][p]);
      }
      slopes[p] = exact_slope(times, values);
    }
    const std::vector<float> got = run(scenes, trend(times));
    for (std::uint64_t p = 0; p < pixels; ++p) {
      // The bound is relative to each slope: for a slope of 0.02 it is 2e-6 per time unit.
      ASSERT_NEAR(got[p], slopes[p], 1e-4 * std::fabs(slopes[p])) << "pixel " << p;
    }
  }
  // A spread of 10 around 10,000, for stacks of several depths.
  for (std::size_t n : {2, 21, 200}) {
    // Seeding by depth gives each stack its own values.
    std::mt19937 random(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> spread(-10.0, 10.0);
    Stack scenes(n, std::vector<float>(pixels));
    for (auto& scene : scenes) {
      for (float& v : scene) v = static_cast<float>(10000.0 + spread(random));
    }
    const std::vector<float> got = run(scenes, {kTemporalStd});
    for (std::uint64_t p = 0; p < pixels; ++p) {
      std::vector<double> values;
      for (const auto& scene : scenes) values.push_back(scene[p]);
      const double want = exact_std(values);
      ASSERT_NEAR(got[p], want, 1e-4 * want) << n << " scenes, pixel " << p;
    }
  }
}

// A scalar reference per code, at sizes around blocks and pool ranges.
TEST_F(DeviceTemporal, EveryPixelMatchesAScalarReferenceAcrossBlockEdges) {
  // Uneven raw times. trend() centres them for the kernel, while exact_slope uses them raw.
  const std::vector<float> raw_times = {1.0f, 2.5f, 4.0f, 4.5f};
  const Params params[] = {
      {kTemporalDiff, 1, 3},
      {kTemporalRatio, 0, 2},
      {kTemporalAnomalyMean, 2},
      {kTemporalAnomalyBaseline, 3, 1},
      trend(raw_times),
      {kTemporalMean},
      {kTemporalStd},
      {kTemporalMin},
      {kTemporalMax},
  };
  // The counts sit on and one either side of 256, 512 and 32768, plus a single pixel and 100003.
  for (std::uint64_t count : {1, 255, 256, 257, 511, 512, 513, 32767, 32768, 32769, 100003}) {
    Stack scenes(raw_times.size(), std::vector<float>(count));
    for (std::size_t k = 0; k < scenes.size(); ++k) {
      for (std::uint64_t p = 0; p < count; ++p) {
        // Because k runs over only 4 scenes, (p + k) % 13 == 5 holds for at most one of them, so a
        // pixel has at most one NaN and its scene shifts with p. The other values end in .5, so
        // they are never 0 or near -1e-6, which keeps ratio divisors away from zero.
        scenes[k][p] = (p + k) % 13 == 5 ? kNaN : static_cast<float>((p * (k + 3)) % 29) - 7.5f;
      }
    }
    for (const Params& c : params) {
      const std::vector<float> got = run(scenes, c);
      for (std::uint64_t p = 0; p < count; ++p) {
        std::vector<double> v;
        for (const auto& scene : scenes) v.push_back(scene[p]);
        const double n = v.size();
        double mean = 0;
        for (double x : v) mean += x;
        mean /= n;
        double want = 0;
        switch (c.op) {
          case kTemporalDiff:
            want = v[c.t1] - v[c.t0];
            break;
          case kTemporalRatio:
            // The same 1e-6 offset as the kernel, widened to double.
            want = v[c.t1] / (v[c.t0] + 1e-6f);
            break;
          case kTemporalAnomalyMean:
            want = v[c.t0] - mean;
            break;
          case kTemporalAnomalyBaseline:
            want = v[c.t0] - v[c.t1];
            break;
          case kTemporalTrend:
            want = exact_slope(raw_times, v);
            break;
          case kTemporalMean:
            want = mean;
            break;
          case kTemporalStd:
            want = exact_std(v);
            break;
          case kTemporalMin:
          case kTemporalMax: {
            want = std::numeric_limits<double>::quiet_NaN();
            for (double x : v) {
              if (std::isnan(x)) continue;
              // NaN is skipped; the result stays NaN only when every scene is NaN.
              want = std::isnan(want) ? x : c.op == kTemporalMin ? std::min(want, x) : std::max(want, x);
            }
            break;
          }
        }
        // Results under 1e-3 in size get no relative bound and must match exactly or within the
        // absolute 1e-5 below; larger ones may also differ by 1e-5 relative.
        const float tolerance = std::fabs(want) < 1e-3 ? 0 : 1e-5f;
        ASSERT_TRUE(same(got[p], static_cast<float>(want), tolerance) ||
                    std::fabs(got[p] - want) < 1e-5)
            << "code " << c.op << ", count " << count << ", pixel " << p;
      }
    }
  }
}

TEST_F(DeviceTemporal, ReadsOutsideTheStackAreFaultsAtTheWait) {
  // Each case asks for data the buffers do not hold: scene index 2 or -1 of two, 17 pixels from
  // 16-float planes, a third pointer from a two-entry table, or a trend with no times. Each must
  // raise an illegal-access error at the wait and leave all 16 outputs at the sentinel, in-range
  // pixels included.
  MappedBuffer<float> plane(std::vector<float>(16, 1.0f));
  // Both table entries point at the same plane of 1s.
  MappedBuffer<const float*> table(std::vector<const float*>{plane.data(), plane.data()});
  MappedBuffer<float> times(std::vector<float>{-0.5f, 0.5f});
  MappedBuffer<float> out(std::vector<float>(16, kSentinel));
  struct Case {
    const char* name;
    std::uint64_t count;
    std::int32_t n;
    Params params;
    const float* times;
  };
  const Case cases[] = {
      {"t0 past the stack", 16, 2, {kTemporalDiff, 2, 0}, nullptr},
      {"negative t1", 16, 2, {kTemporalRatio, 0, -1}, nullptr},
      {"negative t0 for anomaly_mean", 16, 2, {kTemporalAnomalyMean, -1}, nullptr},
      {"planes shorter than the count", 17, 2, {kTemporalMean}, nullptr},
      {"a table shorter than n", 16, 3, {kTemporalMax}, nullptr},
      {"anomaly_mean over a table shorter than n", 16, 3, {kTemporalAnomalyMean, 0}, nullptr},
      {"no time values for the trend", 16, 2, {kTemporalTrend}, nullptr},
  };
  for (const Case& c : cases) {
    launch_temporal_kernel(table.data(), out.data(), c.count, c.n, c.params.op, c.params.t0,
                           c.params.t1, c.times, 1.0f, stream_.get());
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream_.get()); }),
              "CUDA error: an illegal memory access was encountered")
        << c.name;
    EXPECT_EQ(out.values(), std::vector<float>(16, kSentinel)) << c.name;
  }
  // Codes 4 to 8 do not read t0 and t1; no pixels: nothing runs.
  launch_temporal_kernel(table.data(), out.data(), 16, 2, kTemporalTrend, -9, 99, times.data(),
                         1.0f, stream_.get());
  // With a count of 0 no pixel is processed, so the null table and output are never dereferenced.
  launch_temporal_kernel(nullptr, nullptr, 0, 2, kTemporalMean, 0, 0, nullptr, 1.0f, stream_.get());
  device::stream_synchronize(stream_.get());
  // The trend launch above ran despite t0 = -9 and t1 = 99. All values are 1 and the centred times
  // are -0.5 and 0.5, so every pixel gets 2 · (-0.5 + 0.5) / 1 = 0.
  EXPECT_EQ(out.values(), std::vector<float>(16, 0.0f));
}

}  // namespace
}  // namespace velmorin::test
