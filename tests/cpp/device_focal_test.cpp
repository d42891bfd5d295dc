#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "kernels/focal.h"
#include "model/operations.h"

namespace velmorin::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSentinel = -12345.0f;
constexpr int kSquare = 0;
constexpr int kCircle = 1;

// A halo input: in_h rows of in_w floats, row-major.
struct Input {
  int w = 0;
  int h = 0;
  std::vector<float> values;
  float at(int row, int col) const { return values[static_cast<std::size_t>(row) * w + col]; }
};

Input filled(int w, int h, float value) {
  return {w, h, std::vector<float>(std::size_t(w) * h, value)};
}

// Values on a coarse grid (ties for the medians) with NaNs sprinkled in.
Input random_input(int w, int h, unsigned seed, double nan_share) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> level(-40, 40);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Input in{w, h, std::vector<float>(std::size_t(w) * h)};
  for (float& v : in.values) v = unit(gen) < nan_share ? kNaN : level(gen) * 0.25f;
  return in;
}

// Where the image lies in the input (see launch_focal_kernel).
struct Edges {
  bool clamp_border = true;
  int first_image_row = 0;
  int image_height = 0;
};

// Runs the kernel; out has 8 sentinel floats after out_w x out_h, which a
// write there would change.
std::vector<float> focal(const Input& in, int out_w, int out_h, int radius, int stat, int circle,
                         Edges edges = {}) {
  const std::size_t n = std::size_t(out_w) * out_h;
  MappedBuffer<float> in_dev(in.values);
  MappedBuffer<float> out(std::vector<float>(n + 8, kSentinel));
  auto stream = make_stream();
  launch_focal_kernel(in_dev.data(), out.data(), in.w, in.h, out_w, out_h, radius, stat, circle,
                      edges.clamp_border, edges.first_image_row, edges.image_height,
                      stream.get());
  device::stream_synchronize(stream.get());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[n + i], kSentinel) << "write past the output at " << i;
  std::vector<float> result = out.values();
  result.resize(n);
  return result;
}

// The output of a halo input whose out_h = in_h - 2 radius rows have the input's width.
std::vector<float> focal(const Input& in, int radius, int stat, int circle, Edges edges = {}) {
  return focal(in, in.w, in.h - 2 * radius, radius, stat, circle, edges);
}

// ---- the plain reference: every window visited, statistics in double ------

// The values of the window of output pixel (x, y), in window order.
std::vector<float> window_values(const Input& in, int x, int y, int radius, int stat, int circle,
                                 const Edges& edges) {
  std::vector<float> values;
  const bool nine = radius == 1 && stat == kFocalMedian;  // the exact median ignores the shape
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      if (circle && !nine && dx * dx + dy * dy > radius * radius) continue;
      int row = y + radius + dy;
      int col = x + dx;
      if (edges.clamp_border) {
        row = std::clamp(row, 0, in.h - 1);
        col = std::clamp(col, 0, in.w - 1);
      } else {
        const int image_row = edges.first_image_row + row;
        if (row < 0 || row >= in.h || col < 0 || col >= in.w || image_row < 0 ||
            image_row >= edges.image_height) {
          continue;
        }
      }
      const float v = in.at(row, col);
      if (!std::isnan(v)) values.push_back(v);
    }
  }
  return values;
}

float plain_statistic(std::vector<float> v, int radius, int stat) {
  if (stat < 0 || stat > 7) return 0.0f;
  if (v.empty()) return kNaN;
  const double n = static_cast<double>(v.size());
  double sum = 0;
  for (float x : v) sum += x;
  const double mean = sum / n;
  double m2 = 0;
  for (float x : v) m2 += (x - mean) * (x - mean);
  const float lo = *std::min_element(v.begin(), v.end());
  const float hi = *std::max_element(v.begin(), v.end());
  switch (stat) {
    case kFocalMean: return static_cast<float>(mean);
    case kFocalSum: return static_cast<float>(sum);
    case kFocalMin: return lo;
    case kFocalMax: return hi;
    case kFocalStd: return v.size() < 2 ? 0.0f : static_cast<float>(std::sqrt(m2 / (n - 1)));
    case kFocalVariance: return v.size() < 2 ? 0.0f : static_cast<float>(m2 / (n - 1));
    case kFocalRange: return hi - lo;
    default: break;
  }
  std::sort(v.begin(), v.end());
  const float kth = v[(v.size() + 1) / 2 - 1];
  if (radius == 1) return kth;
  const float range = hi - lo;
  if (range < 1e-10f) return lo;
  const float scaled = (kth - lo) / range * 256.0f;
  const int bin = static_cast<int>(std::min(std::max(scaled, 0.0f), 255.0f));
  return std::fma(range, (bin + 0.5f) / 256.0f, lo);
}

std::vector<float> plain_focal(const Input& in, int out_w, int out_h, int radius, int stat,
                               int circle, const Edges& edges) {
  std::vector<float> out;
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      const std::vector<float> values = window_values(in, x, y, radius, stat, circle, edges);
      out.push_back(plain_statistic(values, radius, stat));
    }
  }
  return out;
}

// Sums, means and variances may differ from the reference by float rounding
// of values of the given scale; the others are exact.
void expect_matches(const std::vector<float>& got, const std::vector<float>& want, int stat,
                    double scale, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const bool rounded = stat == kFocalMean || stat == kFocalSum || stat == kFocalStd ||
                       stat == kFocalVariance;
  const double tolerance = stat == kFocalVariance ? 1e-9 * scale * scale : 1e-9 * scale;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << what << " pixel " << i << ": " << got[i];
    } else if (rounded && !std::isinf(want[i])) {
      ASSERT_NEAR(got[i], want[i], 2e-7 * std::fabs(want[i]) + tolerance)
          << what << " pixel " << i;
    } else {
      ASSERT_EQ(got[i], want[i]) << what << " pixel " << i;
    }
  }
}

const char* const kStatNames[] = {"mean", "sum",      "min",    "max",
                                  "std",  "variance", "median", "range"};

// Sizes that straddle the 32 x 8 blocks of the tiled instances and the host's
// tiles, radii of every instance and of the generic kernel, both shapes,
// clamped and unclamped edges at the top, inside and at the bottom of an
// image, with NaNs in some windows.
TEST(DeviceFocal, EveryStatisticMatchesAPlainReference) {
  struct Geometry {
    const char* name;
    int out_w, out_h;
    bool clamp_border;
    int first_row;  // image row of output row 0
    int image_extra_rows;  // image rows below the last output row
    int extra_cols = 0;  // input columns beyond the output's
  };
  const Geometry geometries[] = {
      {"clamped 33 x 9", 33, 9, true, 0, 0},
      {"whole image 130 x 41, unclamped", 130, 41, false, 0, 0},
      {"inside an image 31 x 17, unclamped", 31, 17, false, 40, 100},
      {"bottom chunk 65 x 7, unclamped", 65, 7, false, 30, 1},
      {"one pixel, unclamped", 1, 1, false, 0, 0},
      {"input wider than the output, clamped", 29, 10, true, 0, 0, 5},
      {"input narrower than the output, unclamped", 36, 9, false, 3, 10, -4},
  };
  for (int radius : {0, 1, 2, 3, 4, 5, 7, 10, 15, 16, 20}) {
    for (const Geometry& g : geometries) {
      const int in_w = g.out_w + g.extra_cols;
      const Input in = random_input(in_w, g.out_h + 2 * radius, 17 * radius + g.out_w, 0.05);
      const int image_height = g.first_row + g.out_h + g.image_extra_rows;
      const Edges edges{g.clamp_border, g.first_row - radius, image_height};
      for (int circle : {kSquare, kCircle}) {
        for (int stat = 0; stat < 8; ++stat) {
          const std::string what = std::string(kStatNames[stat]) +
                                   (circle ? " circle" : " square") + " radius " +
                                   std::to_string(radius) + ", " + g.name;
          expect_matches(focal(in, g.out_w, g.out_h, radius, stat, circle, edges),
                         plain_focal(in, g.out_w, g.out_h, radius, stat, circle, edges), stat, 10.0,
                         what);
        }
      }
    }
  }
}

TEST(DeviceFocal, EqualWindowsGiveTheValueAndCountTheWindowSize) {
  struct Size {
    int radius, square_n, circle_n;
  };
  const Size sizes[] = {{1, 9, 5},     {2, 25, 13},    {3, 49, 29},   {5, 121, 81},
                        {7, 225, 149}, {10, 441, 317}, {15, 961, 709}};
  const float value = 2.5f;
  for (const Size& s : sizes) {
    const Input in = filled(40, 5 + 2 * s.radius, value);
    for (int circle : {kSquare, kCircle}) {
      const float n = static_cast<float>(circle ? s.circle_n : s.square_n);
      const float expected[] = {value, n * value, value, value, 0, 0, value, 0};
      for (int stat = 0; stat < 8; ++stat) {
        const std::vector<float> out = focal(in, s.radius, stat, circle);
        EXPECT_EQ(std::count(out.begin(), out.end(), expected[stat]), std::ptrdiff_t(out.size()))
            << kStatNames[stat] << " radius " << s.radius << (circle ? " circle" : " square");
      }
    }
  }
}

TEST(DeviceFocal, RadiusZeroIsThePixelItself) {
  const Input in = random_input(37, 11, 5, 0.0);
  for (int stat = 0; stat < 8; ++stat) {
    const std::vector<float> out = focal(in, 0, stat, kSquare);
    const bool spread = stat == kFocalStd || stat == kFocalVariance || stat == kFocalRange;
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], spread ? 0.0f : in.values[i]) << kStatNames[stat] << " pixel " << i;
    }
  }
}

// One window centred on a 5 x 5 input: the centre pixel's value.
float centre_of(const std::vector<float>& values, int radius, int stat, int circle,
                Edges edges = {}) {
  const int side = 2 * radius + 1;
  Input in{side, side, values};
  const std::vector<float> out = focal(in, side, 1, radius, stat, circle, edges);
  return out[radius];
}

TEST(DeviceFocal, MediansFollowTheirRules) {
  const float o = 0, t = 10, N = kNaN;
  struct Case {
    const char* name;
    int radius, circle;
    std::vector<float> values;  // one window, row by row
    float expected;
  };
  const Case cases[] = {
      {"thirteen 0s and twelve 10s: the centre of bin 0", 2, kSquare,
       {o, t, o, t, o, t, o, t, o, t, o, t, o, t, o, t, o, t, o, t, o, t, o, t, o}, 0.01953125f},
      {"a range below 1e-10 gives exactly the minimum", 2, kSquare,
       {1e-20f, 1.5e-20f, 1e-20f, 1.5e-20f, 1e-20f, 1.5e-20f, 1e-20f, 1.5e-20f, 1e-20f, 1.5e-20f,
        1e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f,
        1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f, 1.5e-20f},
       1e-20f},
      {"radius 1 with a circle takes all nine", 1, kCircle, {0, 1, 0, 2, 5, 3, 0, 4, 0}, 1},
      {"radius 1 square", 1, kSquare, {9, 1, 8, 2, 5, 3, 7, 4, 6}, 5},
      {"radius 1 with four NaNs: the 3rd of five", 1, kSquare, {N, 1, N, 2, 5, 3, N, 4, N}, 3},
      {"radius 1 with five NaNs: the lower of the middle two", 1, kSquare,
       {N, 1, N, 2, N, 3, N, 4, N}, 2},
      {"radius 1, all NaN", 1, kSquare, {N, N, N, N, N, N, N, N, N}, kNaN},
      // 13 values inside the circle (seven 10s, six 0s), 100 outside: only
      // the circle counts, and its 7th value is 10, the top bin.
      {"radius 2 circle uses only its 13 values", 2, kCircle,
       {100, 100, o, 100, 100, 100, o, t, o, 100, o, t, t, t, o, 100, o, t, t, 100, 100, 100, t,
        100, 100},
       10 * 255.5f / 256},
      // The same 13 values with NaN outside the circle in a square window:
      // NaN counted in bin 0 would make the median the centre of bin 0.
      {"radius 2, NaNs are not counted in bin 0", 2, kSquare,
       {N, N, o, N, N, N, o, t, o, N, o, t, t, t, o, N, o, t, t, N, N, N, t, N, N},
       10 * 255.5f / 256},
      {"radius 2, all NaN", 2, kSquare, std::vector<float>(25, kNaN), kNaN},
  };
  for (const Case& c : cases) {
    const float got = centre_of(c.values, c.radius, kFocalMedian, c.circle);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(DeviceFocal, NaNPixelsAreLeftOutOfEveryStatistic) {
  // 3 x 3 window around the centre of a 3-row input: 1, NaN, 3 / NaN, 5, NaN / 7, NaN, 9.
  const std::vector<float> some = {1, kNaN, 3, kNaN, 5, kNaN, 7, kNaN, 9};
  const double m2 = 4 * 4 + 2 * 2 + 0 + 2 * 2 + 4 * 4;  // about the mean 5
  const float expected[] = {5, 25, 1, 9, static_cast<float>(std::sqrt(m2 / 4)),
                            static_cast<float>(m2 / 4), 5, 8};
  for (int stat = 0; stat < 8; ++stat) {
    EXPECT_FLOAT_EQ(centre_of(some, 1, stat, kSquare), expected[stat]) << kStatNames[stat];
    for (int radius : {1, 2, 4}) {
      const int side = 2 * radius + 1;
      const float got = centre_of(std::vector<float>(side * side, kNaN), radius, stat, kSquare);
      EXPECT_TRUE(std::isnan(got)) << kStatNames[stat] << " radius " << radius << ": " << got;
    }
  }
  // One value left: std and variance 0.
  std::vector<float> one(9, kNaN);
  one[0] = 4;
  EXPECT_EQ(centre_of(one, 1, kFocalStd, kSquare), 0.0f);
  EXPECT_EQ(centre_of(one, 1, kFocalVariance, kSquare), 0.0f);
}

TEST(DeviceFocal, ClampedEdgesRepeatTheEdgeColumnsAndRows) {
  // Columns 0, 3, 6, 9: a 3 x 3 mean at column 0 weights column 0 twice.
  Input ramp{4, 3, {0, 3, 6, 9, 0, 3, 6, 9, 0, 3, 6, 9}};
  EXPECT_EQ(focal(ramp, 1, kFocalMean, kSquare), (std::vector<float>{1, 3, 6, 8}));
  // Rows beyond the input repeat its last row: output rows 0 and 1 of a
  // 2-row input with radius 1, centred on input rows 1 and 2, read rows
  // 0, 1, 1 and 1, 1, 1, and column 0 three times.
  Input rows{1, 2, {1, 4}};
  EXPECT_EQ(focal(rows, 1, 2, 1, kFocalSum, kSquare), (std::vector<float>{27, 36}));
}

TEST(DeviceFocal, UnclampedEdgesLeaveOutPixelsBeyondTheImage) {
  // A 5 x 4 image of ones in one chunk: its halo rows (image rows -1 and 4)
  // are copies, filled here with 100 to show they are not read.
  Input in = filled(5, 6, 1.0f);
  std::fill(in.values.begin(), in.values.begin() + 5, 100.0f);
  std::fill(in.values.end() - 5, in.values.end(), 100.0f);
  const Edges whole_image{false, -1, 4};
  EXPECT_EQ(focal(in, 1, kFocalSum, kSquare, whole_image),
            (std::vector<float>{4, 6, 6, 6, 4, 6, 9, 9, 9, 6, 6, 9, 9, 9, 6, 4, 6, 6, 6, 4}));
  // The same rows inside a taller image: the halo rows are image rows.
  const Edges inside{false, 9, 20};
  EXPECT_EQ(focal(in, 1, kFocalSum, kSquare, inside),
            (std::vector<float>{204, 306, 306, 306, 204, 6, 9, 9, 9, 6, 6, 9, 9, 9, 6, 204, 306,
                                306, 306, 204}));
  // Clamped, the copied rows count as they stand.
  EXPECT_EQ(focal(in, 1, kFocalSum, kSquare)[0], 306.0f);
  // A circle of radius 2 at a corner keeps its 6 offsets with dx, dy >= 0.
  const Input ones = filled(7, 11, 1.0f);
  EXPECT_EQ(focal(ones, 2, kFocalSum, kCircle, {false, -2, 7})[0], 6.0f);
  // Means and medians are taken over the part inside: (0 + 3) / 2 at column 0.
  Input ramp{4, 3, {0, 3, 6, 9, 0, 3, 6, 9, 0, 3, 6, 9}};
  EXPECT_EQ(focal(ramp, 1, kFocalMean, kSquare, {false, 0, 10}),
            (std::vector<float>{1.5f, 3, 6, 7.5f}));
  // A window with nothing inside the image gives NaN.
  EXPECT_TRUE(std::isnan(focal(in, 5, 1, 1, kFocalMean, kSquare, {false, -10, 4})[0]));
}

TEST(DeviceFocal, OtherCodesAndNegativeRadii) {
  const Input in = random_input(9, 5, 3, 0.0);
  for (int stat : {-1, 8, 100}) {
    EXPECT_EQ(focal(in, 9, 3, 1, stat, kSquare), std::vector<float>(27, 0.0f)) << stat;
  }
  for (int stat = 0; stat < 8; ++stat) {
    for (float v : focal(in, 9, 5, -2, stat, kSquare)) {
      ASSERT_TRUE(std::isnan(v)) << kStatNames[stat];
    }
  }
}

// Sums are exact to the windows' own values: an offset far above the spread,
// extreme values and infinities elsewhere in the row leave a window alone.
TEST(DeviceFocal, SumsStayExactWhateverTheRowHolds) {
  const int w = 3000;
  Input in = filled(w, 3, 1.0f);
  for (int c = 0; c < 20; ++c) in.values[c] = in.values[w + c] = -3.4e38f;
  in.values[2 * w + 25] = kInf;
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> noise(-1e-3f, 1e-3f);
  for (int c = 100; c < w; ++c) {
    for (int r = 0; r < 3; ++r) in.values[r * w + c] = 1e4f + noise(gen);
  }
  for (int stat : {kFocalMean, kFocalSum, kFocalStd, kFocalVariance}) {
    for (int circle : {kSquare, kCircle}) {
      const Edges edges{true, 0, 0};
      const std::string what = std::string(kStatNames[stat]) + (circle ? " circle" : " square");
      expect_matches(focal(in, 1, stat, circle), plain_focal(in, w, 1, 1, stat, circle, edges),
                     stat, 1e-3, what);
    }
  }
  // The window holding +inf: sum and mean +inf, variance NaN; its neighbour
  // beyond reach is finite.
  EXPECT_EQ(focal(in, 1, kFocalSum, kSquare)[25], kInf);
  EXPECT_TRUE(std::isnan(focal(in, 1, kFocalVariance, kSquare)[25]));
  EXPECT_EQ(focal(in, 1, kFocalSum, kSquare)[27], 9.0f);
}

TEST(DeviceFocal, InfinitiesAreWindowValues) {
  const std::vector<float> up = {kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf};
  EXPECT_EQ(centre_of(up, 1, kFocalMin, kSquare), kInf);
  EXPECT_EQ(centre_of(up, 1, kFocalMedian, kSquare), kInf);
  const std::vector<float> down(9, -kInf);
  EXPECT_EQ(centre_of(down, 1, kFocalMax, kSquare), -kInf);
}

TEST(DeviceFocal, BuffersShorterThanTheLaunchAreFaults) {
  MappedBuffer<float> in(std::vector<float>(10 * 6, 1.0f));
  MappedBuffer<float> out(std::vector<float>(10 * 4, kSentinel));
  auto stream = make_stream();
  struct Case {
    const char* name;
    int in_h, out_h;
  };
  const Case cases[] = {{"input shorter than its rows", 7, 4},
                        {"output shorter than its rows", 6, 5}};
  for (const Case& c : cases) {
    launch_focal_kernel(in.data(), out.data(), 10, c.in_h, 10, c.out_h, 1, kFocalMean, 0, true, 0,
                        0, stream.get());
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }),
              "CUDA error: an illegal memory access was encountered")
        << c.name;
    EXPECT_EQ(out.values(), std::vector<float>(40, kSentinel)) << c.name;
  }
}

}  // namespace
}  // namespace velmorin::test
