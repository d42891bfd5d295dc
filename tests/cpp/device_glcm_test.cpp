/*
 * Checks the texture kernel pixel by pixel against a double-precision reference that builds each
 * window's full symmetric co-occurrence matrix and derives features 0 to 17 from it. The fixture's
 * run lays the image out as the engine does: chunks of rows with halo rows, one launch per
 * direction into a zeroed output, and guard sentinels past the last plane. It then stitches each
 * chunk's rows into whole-image planes. The tests then check that results do not depend on
 * chunking, that no-data pairs are skipped, that directions accumulate and average, and that short
 * buffers fault and out-of-limit settings run nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "kernels/glcm.h"

namespace velmorin::test {
namespace {

// No-data marker: a pair with it on either side is dropped from the matrix, and a window left with
// no pair gives NaN features.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Guard value: the run helper writes it past the last plane, and the limits test writes it over
// every plane, so any kernel write outside its range shows up as a changed value.
constexpr float kSentinel = -12345.0f;
using Features = std::array<double, kGlcmFeatureCount>;

// Row-major grid; at multiplies in size_t so row * width cannot overflow int on large images.
struct Image {
  int width;
  int height;
  std::vector<float> values;
  float at(int row, int column) const { return values[static_cast<std::size_t>(row) * width + column]; }
};

// Values at level centres, so that quantisation never sits on a boundary:
// level k of `levels` over [0, levels) is k + 0.5.
Image level_image(int width, int height, int levels, unsigned seed) {
  Image image{width, height, std::vector<float>(static_cast<std::size_t>(width) * height)};
  unsigned state = seed;
  for (float& v : image.values) {
    // Linear congruential step, so a given seed always yields the same image.
    state = state * 1664525u + 1013904223u;
    // The low bits of this generator cycle with short periods, so they are shifted out before the
    // modulo; a draw of 3 stores 3.5, the centre of level 3.
    v = static_cast<float>((state >> 8) % levels) + 0.5f;
  }
  return image;
}

// One kernel configuration; the defaults (3 x 3 window, 8 levels over [0, 8), first direction,
// linear) map a value v to level floor(v).
struct Texture {
  int window = 3;
  int levels = 8;
  float val_min = 0.0f;
  float val_max = 8.0f;
  GlcmDirection direction = kGlcmDirections[0];
  bool log_scale = false;
};

int clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// ---- straightforward reference, in double precision --------------------------

int reference_level(float v, const Texture& s) {
  // Decibels for positive values, e.g. 100 becomes 20; zero and negatives become -100, which lands
  // in level 0 for any range above it.
  if (s.log_scale) v = v > 0 ? 10.0f * std::log10(v) : -100.0f;
  // An empty or reversed range falls back to scale 1, so the level is (v - val_min) x levels,
  // clamped.
  const float scale = s.val_max > s.val_min ? 1.0f / (s.val_max - s.val_min) : 1.0f;
  const float scaled = (v - s.val_min) * scale * static_cast<float>(s.levels);
  // Clamped before truncation: with 8 levels over [4, 12), v = 13.5 scales to 9.5 and gives 7, and
  // v = 2.5 scales to -1.5 and gives 0.
  return static_cast<int>(std::min(std::max(scaled, 0.0f), s.levels - 1.0f));
}

// Near-empty probabilities add nothing instead of 0 x log2(0), which is NaN.
double entropy_term(double q) { return q > 1e-10 ? -q * std::log2(q) : 0.0; }

// The features of pixel (x, y) by the formulas as written: a dense L x L
// matrix, separate x and y marginals. Rows past the image repeat the edge
// row and their neighbours follow them; a neighbour column is taken from the
// clamped column. Pairs with a NaN are skipped.
Features reference_features(const Image& image, const Texture& s, int x, int y) {
  const int L = s.levels;
  // Half window, e.g. 2 for a 5 x 5 window; a window of 1 gives 0 and a single pair per pixel.
  const int h = s.window / 2;
  std::vector<double> P(static_cast<std::size_t>(L) * L, 0.0);
  double total = 0;
  for (int wy = 0; wy < s.window; ++wy) {
    for (int wx = 0; wx < s.window; ++wx) {
      const int u = y - h + wy;
      // The column is clamped first and the neighbour column is taken from it, so at x = 0 with h
      // = 1 and dx = 1 the first pair is columns 0 and 1.
      const int c = clamp(x - h + wx, 0, image.width - 1);
      const float a = image.at(clamp(u, 0, image.height - 1), c);
      const float b = image.at(clamp(u + s.direction.dy, 0, image.height - 1),
                               clamp(c + s.direction.dx, 0, image.width - 1));
      if (std::isnan(a) || std::isnan(b)) continue;
      const int qa = reference_level(a, s);
      const int qb = reference_level(b, s);
      // Each pair is counted both ways, so P is symmetric, total grows by 2 per pair, and px and
      // py come out equal even though they are summed separately.
      P[qa * L + qb] += 1;
      P[qb * L + qa] += 1;
      total += 2;
    }
  }
  Features f;
  // No counted pair: every feature is NaN, which the kernel must reproduce.
  if (total == 0) {
    f.fill(std::nan(""));
    return f;
  }
  for (double& p : P) p /= total;
  // p_sum is indexed by i + j, at most 2L - 2, so its last slot stays 0; p_diff is indexed by |i -
  // j|, at most L - 1.
  std::vector<double> px(L, 0.0), py(L, 0.0), p_sum(2 * L, 0.0), p_diff(L, 0.0);
  for (int i = 0; i < L; ++i) {
    for (int j = 0; j < L; ++j) {
      px[i] += P[i * L + j];
      py[j] += P[i * L + j];
      p_sum[i + j] += P[i * L + j];
      p_diff[std::abs(i - j)] += P[i * L + j];
    }
  }
  double mux = 0, muy = 0, varx = 0, vary = 0, hx = 0, hy = 0;
  for (int i = 0; i < L; ++i) {
    mux += i * px[i];
    muy += i * py[i];
  }
  for (int i = 0; i < L; ++i) {
    varx += (i - mux) * (i - mux) * px[i];
    vary += (i - muy) * (i - muy) * py[i];
    hx += entropy_term(px[i]);
    hy += entropy_term(py[i]);
  }
  // The variance floor makes each deviation at least 1e-5, so a window whose levels are all equal
  // has sx sy = 1e-10.
  const double sx = std::sqrt(std::max(varx, 1e-10)), sy = std::sqrt(std::max(vary, 1e-10));
  f.fill(0.0);
  // Feature order: 0 asm, 1 contrast, 2 correlation, 3 variance, 4 homogeneity, 5 sum average, 6
  // sum variance, 7 sum entropy, 8 entropy, 9 difference variance, 10 difference entropy, 11
  // dissimilarity, 12 autocorrelation, 13 max probability, 14 cluster shade, 15 cluster
  // prominence, 16 imc1, 17 imc2.
  double sum_ij = 0, hxy = 0, hxy1 = 0, hxy2 = 0;
  for (int i = 0; i < L; ++i) {
    for (int j = 0; j < L; ++j) {
      const double p = P[i * L + j];
      const double d = i - j;
      const double s3 = i + j - mux - muy;
      f[0] += p * p;
      f[1] += d * d * p;
      sum_ij += i * j * p;
      f[3] += (i - mux) * (i - mux) * p;
      f[4] += p / (1 + d * d);
      f[11] += std::abs(d) * p;
      // f was filled with 0 just above, so the running maximum starts at 0.
      f[13] = std::max(f[13], p);
      f[14] += s3 * s3 * s3 * p;
      f[15] += s3 * s3 * s3 * s3 * p;
      hxy += entropy_term(p);
      // The 1e-10 keeps log2 finite where a marginal is 0; hxy1 weights log2 g by P, while hxy2 is
      // the entropy of the marginal product itself.
      const double g = px[i] * py[j] + 1e-10;
      hxy1 -= p * std::log2(g);
      hxy2 -= g * std::log2(g);
    }
  }
  // sx sy is eps itself (to rounding) when a variance is 0.
  f[2] = sx * sy > 1.0000001e-10 ? (sum_ij - mux * muy) / (sx * sy) : 0;
  for (int k = 0; k < 2 * L; ++k) f[5] += k * p_sum[k];
  for (int k = 0; k < 2 * L; ++k) {
    // Centred on the sum average f[5], so the loop above must finish first.
    f[6] += (k - f[5]) * (k - f[5]) * p_sum[k];
    f[7] += entropy_term(p_sum[k]);
  }
  f[8] = hxy;
  for (int k = 0; k < L; ++k) {
    // Taken as the uncentred second moment of p_diff.
    f[9] += double(k) * k * p_diff[k];
    f[10] += entropy_term(p_diff[k]);
  }
  f[12] = sum_ij;
  // imc1 is 0 when both marginal entropies vanish, as in a constant window.
  f[16] = std::max(hx, hy) > 1e-10 ? (hxy - hxy1) / std::max(hx, hy) : 0;
  const double dependence = 1 - std::exp(-2 * (hxy2 - hxy));
  // Rounding can make hxy2 - hxy slightly negative, giving a dependence below 0; that case yields
  // 0 instead of the root of a negative number.
  f[17] = dependence > 0 ? std::sqrt(dependence) : 0;
  return f;
}

// ---- running the kernel as the engine lays out its chunks ------------------------

// Planes of a whole image: feature f of pixel (x, y) at f * W * H + y * W + x.
using Planes = std::vector<float>;

// Reads feature f of pixel (x, y) from whole-image planes laid out as in the Planes comment.
float plane_value(const Planes& planes, const Image& image, int f, int x, int y) {
  return planes[static_cast<std::size_t>(f) * image.width * image.height +
                static_cast<std::size_t>(y) * image.width + x];
}

// How run builds each chunk's input: h rows above, h + extra_below rows below.
struct Layout {
  int extra_below = 1;          // halo rows below beyond h: the neighbour row
  bool repeat_edge_rows = true;  // fill rows past the image with copies, as the engine does
};

class DeviceGlcm : public ::testing::Test {
 protected:
  // Runs chunks of chunk_rows rows (0: one chunk) and returns the planes.
  // `launches` directions are added into each chunk's planes in turn.
  Planes run(const Image& image, const Texture& s, int chunk_rows = 0,
             const std::vector<GlcmDirection>& directions = {}, Layout layout = {}) {
    // chunk_rows 0 means the whole image is one chunk.
    const int W = image.width, H = image.height, h = s.window / 2;
    if (chunk_rows == 0) chunk_rows = H;
    Planes planes(static_cast<std::size_t>(kGlcmFeatureCount) * W * H);
    for (int row0 = 0; row0 < H; row0 += chunk_rows) {
      const int rows = std::min(chunk_rows, H - row0);
      // Without repeated rows the buffer starts and ends at the image edges.
      const int above = layout.repeat_edge_rows ? h : std::min(h, row0);
      const int below = layout.repeat_edge_rows ? h + layout.extra_below
                                                : std::min(h + layout.extra_below, H - row0 - rows);
      const int in_h = above + rows + below;
      MappedBuffer<float> in(static_cast<std::size_t>(W) * in_h);
      for (int j = 0; j < in_h; ++j) {
        // Clamping repeats the first or last image row for halo rows outside the image.
        const int image_row = clamp(row0 - above + j, 0, H - 1);
        std::copy_n(&image.values[static_cast<std::size_t>(image_row) * W], W, &in[j * W]);
      }
      // The plane stride comes from chunk_rows, not rows, so a short last chunk (23 rows in chunks
      // of 7 ends with 2 rows) keeps the same plane spacing.
      const std::uint64_t stride = static_cast<std::uint64_t>(W) * chunk_rows;
      // Zeroed because launches add into the planes; 8 sentinels after the last plane catch any
      // write past it and are checked after the run.
      MappedBuffer<float> out(std::vector<float>(kGlcmFeatureCount * stride + 8, 0.0f));
      for (int i = 0; i < 8; ++i) out[kGlcmFeatureCount * stride + i] = kSentinel;
      // By default one launch with the setup's direction; a list launches each entry in turn into
      // the same output, summing their features.
      const std::vector<GlcmDirection> launched =
          directions.empty() ? std::vector<GlcmDirection>{s.direction} : directions;
      for (const GlcmDirection& d : launched) {
        // {above, row0, H} tells the kernel how many buffer rows precede the chunk, where the
        // chunk starts in the image, and the image height.
        launch_glcm_kernel(in.data(), out.data(), W, in_h, {above, row0, H}, W, rows, s.window,
                           s.levels, s.val_min, s.val_max, d.dx, d.dy, stride, s.log_scale,
                           stream_.get());
      }
      // Waits for the launches before the mapped output is read.
      device::stream_synchronize(stream_.get());
      for (int i = 0; i < 8; ++i) EXPECT_EQ(out[kGlcmFeatureCount * stride + i], kSentinel);
      for (int f = 0; f < kGlcmFeatureCount; ++f) {
        // Only the chunk's rows x W values of each plane are copied out; the rest of a stride in a
        // short chunk is not.
        std::copy_n(&out[f * stride], static_cast<std::size_t>(rows) * W,
                    &planes[static_cast<std::size_t>(f) * W * H + static_cast<std::size_t>(row0) * W]);
      }
    }
    return planes;
  }

  // A stream for each test, shared by its launches and waits.
  StreamPtr stream_ = make_stream();
};

// Float sums against double ones; imc2 is compared squared, since the root
// magnifies the rounding of 1 - e^(-2 d) for small d. Cluster shade sums
// terms of both signs, up to prominence^(3/4) in all (ΣP = 1).
void expect_features_near(const Features& expected, const std::array<float, kGlcmFeatureCount>& got,
                          const std::string& where) {
  for (int f = 0; f < kGlcmFeatureCount; ++f) {
    double want = expected[f], have = got[f];
    // An expected NaN requires a NaN, whatever its tolerance.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(have)) << where << " feature " << f << ": " << have;
      continue;
    }
    if (f == 17) {
      want *= want;
      have *= have;
    }
    // Shade can cancel to near 0 while its terms are large, so its scale is at least
    // prominence^(3/4); e.g. want 0.01 with prominence 16 gives scale 8, a tolerance of 1.6e-4.
    const double scale = f == 14 ? std::max(std::abs(want), std::pow(expected[15], 0.75))
                                 : std::abs(want);
    // Relative 2e-5, but never below 2e-5 absolute, plus 2e-6 absolute for the squared imc2.
    const double tolerance = 2e-5 * std::max(1.0, scale) + (f == 17 ? 2e-6 : 0.0);
    EXPECT_NEAR(have, want, tolerance) << where << " feature " << f;
  }
}

std::array<float, kGlcmFeatureCount> pixel_features(const Planes& planes, const Image& image, int x,
                                                     int y) {
  std::array<float, kGlcmFeatureCount> f;
  for (int k = 0; k < kGlcmFeatureCount; ++k) f[k] = plane_value(planes, image, k, x, y);
  return f;
}

void expect_matches_reference(const Planes& planes, const Image& image, const Texture& s,
                              const std::string& name) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      expect_features_near(reference_features(image, s, x, y), pixel_features(planes, image, x, y),
                           name + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
      // Stops at the first failing pixel so one error does not produce a message for every pixel.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(DeviceGlcm, EveryPixelMatchesTheReference) {
  struct Case {
    const char* name;
    Image image;
    Texture setup;
  };
  // Window 5, 16 levels over [-10, 15) dB, with the log flag on.
  Texture log_scale{5, 16, -10.0f, 15.0f, kGlcmDirections[1], true};
  // Scale 1: the level is v x 8, from values (k + 0.5) / 16.
  const Texture empty_range{3, 8, 0.0f, 0.0f, kGlcmDirections[0], false};
  Image sixteenths = level_image(6, 4, 8, 15);
  // Values (k + 0.5) / 16, e.g. 5.5 / 16 = 0.34375, which gives level 2 under scale 1 with 8
  // levels.
  for (float& v : sixteenths.values) v /= 16.0f;
  const Case cases[] = {
      {"window 1", level_image(7, 5, 8, 1), {1, 8, 0, 8, kGlcmDirections[0]}},
      {"window 3, direction 0", level_image(9, 6, 8, 2), {3, 8, 0, 8, kGlcmDirections[0]}},
      {"window 5, direction 1", level_image(8, 7, 16, 3), {5, 16, 0, 16, kGlcmDirections[1]}},
      {"window 5, direction 2", level_image(8, 7, 16, 4), {5, 16, 0, 16, kGlcmDirections[2]}},
      {"window 5, direction 3", level_image(8, 7, 16, 5), {5, 16, 0, 16, kGlcmDirections[3]}},
      {"window wider than the image", level_image(3, 4, 4, 6), {7, 4, 0, 4, kGlcmDirections[3]}},
      {"one column", level_image(1, 6, 8, 7), {3, 8, 0, 8, kGlcmDirections[1]}},
      {"one row", level_image(6, 1, 8, 8), {3, 8, 0, 8, kGlcmDirections[2]}},
      {"2 levels", level_image(6, 5, 2, 9), {3, 2, 0, 2, kGlcmDirections[0]}},
      {"7 levels", level_image(6, 5, 7, 10), {3, 7, 0, 7, kGlcmDirections[0]}},
      {"64 levels", level_image(9, 5, 64, 11), {7, 64, 0, 64, kGlcmDirections[1]}},
      {"128 levels", level_image(9, 4, 128, 12), {9, 128, 0, 128, kGlcmDirections[2]}},
      {"values outside the range", level_image(8, 6, 16, 13), {3, 8, 4.0f, 12.0f, kGlcmDirections[0]}},
      {"log scale, values at or below 0", level_image(8, 6, 40, 14), log_scale},
      {"empty range", sixteenths, empty_range},
  };
  for (const Case& c : cases) {
    Image image = c.image;
    if (c.setup.log_scale) {
      // Values 0.5 to 39.5 become -7.5 to 31.5; the top one is about 15 dB, just inside the range.
      for (float& v : image.values) v -= 8.0f;  // a fifth at or below 0
    }
    expect_matches_reference(run(image, c.setup), image, c.setup, c.name);
  }
}

// Row segments of 1024 columns and ranges of rows: sizes around both.
TEST_F(DeviceGlcm, SizesThatStraddleSegmentAndRangeEdgesMatchTheReference) {
  for (int width : {1023, 1024, 1025, 2049}) {
    // Three rows per width, seeded by the width so each size gets its own image.
    const Image image = level_image(width, 3, 16, width);
    const Texture s{5, 16, 0, 16, kGlcmDirections[3]};
    expect_matches_reference(run(image, s), image, s, "width " + std::to_string(width));
  }
  // 700 rows exercises row ranges with a width too small to fill a segment.
  const Image tall = level_image(2, 700, 8, 99);
  expect_matches_reference(run(tall, Texture{}), tall, Texture{}, "700 rows of 2");
}

TEST_F(DeviceGlcm, OneLevelAndConstantWindowsHaveTheirFixedFeatures) {
  struct Case {
    const char* name;
    int levels;
    float value;
    int level;
  };
  const Case cases[] = {
      {"one level", 1, 3.7f, 0},
      {"constant value in level 5 of 8", 8, 5.5f, 5},
      {"constant value above the range", 8, 100.0f, 7},
  };
  for (const Case& c : cases) {
    // A constant 4 x 3 image makes every window hold one cell, so P has a single 1 at (level,
    // level).
    const Image image{4, 3, std::vector<float>(12, c.value)};
    // Over [0, 8), 3.7 with one level scales to 0.46 and gives level 0, and 100 clamps to level 7.
    const Texture s{3, c.levels, 0.0f, 8.0f, kGlcmDirections[1]};
    const Planes planes = run(image, s);
    const double k = c.level;
    // asm, contrast, correlation, variance, homogeneity, sum_average, sum_variance,
    // sum_entropy, entropy, diff_variance, diff_entropy, dissimilarity,
    // autocorrelation, max_probability, cluster_shade, cluster_prominence, imc1.
    const double expected[17] = {1, 0, 0, 0, 1, 2 * k, 0, 0, 0, 0, 0, 0, k * k, 1, 0, 0, 0};
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        for (int f = 0; f < 17; ++f) {
          // The tolerance grows with k x k so that autocorrelation 49 is compared relatively.
          EXPECT_NEAR(plane_value(planes, image, f, x, y), expected[f], 1e-5 * std::max(1.0, k * k))
              << c.name << " feature " << f;
        }
        // Only the entropies of the empty cells remain in HXY2.
        EXPECT_LT(plane_value(planes, image, 17, x, y), 2e-3f) << c.name;
      }
    }
  }
}

// A pixel's features depend on the image, not on how it is cut into chunks:
// the neighbour row below each chunk comes from the extra halo row.
TEST_F(DeviceGlcm, FeaturesDoNotDependOnTheChunking) {
  Image image = level_image(13, 23, 16, 21);
  // A no-data pixel at row 5, column 4, so the windows around it lose pairs in every chunking.
  image.values[5 * 13 + 4] = kNaN;
  for (GlcmDirection d : kGlcmDirections) {
    const Texture s{5, 16, 0, 16, d};
    const Planes whole = run(image, s);
    // Chunk sizes from one row up to 22, which leaves a one-row last chunk.
    for (int chunk_rows : {1, 2, 3, 7, 22}) {
      for (bool repeat : {true, false}) {
        const Planes chunked = run(image, s, chunk_rows, {}, Layout{1, repeat});
        for (std::size_t i = 0; i < whole.size(); ++i) {
          // Exact equality, with NaN matching NaN, because every pixel must see the same pairs in
          // the same order.
          ASSERT_TRUE(whole[i] == chunked[i] || (std::isnan(whole[i]) && std::isnan(chunked[i])))
              << "direction (" << d.dx << ", " << d.dy << "), chunks of " << chunk_rows
              << (repeat ? "" : " without repeated rows") << ", element " << i;
        }
      }
    }
  }
}

// A buffer without the neighbour row below the chunk cannot serve it.
TEST_F(DeviceGlcm, ABufferShortOfTheRowsTheWindowsReadIsAFault) {
  // The cases launch with a 3 x 3 window (h = 1), 8 levels and dx 0 over a 6-wide image.
  const Image image = level_image(6, 8, 8, 31);
  MappedBuffer<float> in(image.values);
  MappedBuffer<float> out(std::vector<float>(kGlcmFeatureCount * 24, 0.0f));
  struct Case {
    const char* name;
    int in_h;
    GlcmRows rows;
    int out_h;
    int dy;
    std::uint64_t plane_stride;
  };
  // First case: one row above, 3 output rows, one halo row and one neighbour row need 6 rows, but
  // there are 5. Last case: stride 25 pushes the final plane past an output sized for stride 24.
  const Case cases[] = {
      {"no row below for dy 1", 5, {1, 1, 8}, 3, 1, 24},
      {"no row above", 4, {0, 1, 8}, 3, 0, 24},
      {"halo above past the buffer", 8, {9, 0, 8}, 1, 0, 24},
      {"planes past the output", 8, {0, 0, 8}, 4, 0, 25},
  };
  for (const Case& c : cases) {
    launch_glcm_kernel(in.data(), out.data(), 6, c.in_h, c.rows, 6, c.out_h, 3, 8, 0, 8, 0, c.dy,
                       c.plane_stride, false, stream_.get());
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream_.get()); }),
              "CUDA error: an illegal memory access was encountered")
        << c.name;
  }
  // The faulting launches left the output all zeros.
  EXPECT_EQ(out.values(), std::vector<float>(kGlcmFeatureCount * 24, 0.0f));
}

TEST_F(DeviceGlcm, PairsWithNoDataAreNotCounted) {
  Image image = level_image(9, 7, 8, 41);
  // Indices in the 9-wide image: row 0 column 3, row 1 columns 1 to 2, row 3 columns 3 to 5, row 4
  // column 4, and the last pixel.
  for (int i : {3, 10, 11, 30, 31, 32, 40, 62}) image.values[i] = kNaN;
  for (GlcmDirection d : kGlcmDirections) {
    const Texture s{3, 8, 0, 8, d};
    expect_matches_reference(run(image, s), image, s,
                             "direction (" + std::to_string(d.dx) + ", " + std::to_string(d.dy) + ")");
  }
}

TEST_F(DeviceGlcm, AWindowWithoutACountedPairHasNaNFeatures) {
  struct Case {
    const char* name;
    std::vector<float> values;  // 3 x 3
    GlcmDirection direction;
  };
  const Case cases[] = {
      {"all no data", std::vector<float>(9, kNaN), kGlcmDirections[0]},
      // One value per row alternating with no data: no horizontal pair.
      {"no pair in the direction",
       {kNaN, 1.5f, kNaN, kNaN, 1.5f, kNaN, kNaN, 1.5f, kNaN}, kGlcmDirections[0]},
  };
  for (const Case& c : cases) {
    const Image image{3, 3, c.values};
    // Window 1: pixel (1, 1) has a single pair, itself and its neighbour in the direction.
    const Planes planes = run(image, Texture{1, 8, 0, 8, c.direction});
    for (int f = 0; f < kGlcmFeatureCount; ++f) {
      EXPECT_TRUE(std::isnan(plane_value(planes, image, f, 1, 1))) << c.name << " feature " << f;
    }
  }
  // With a vertical neighbour the middle column pairs with itself.
  const Image column{3, 3, cases[1].values};
  const Planes vertical = run(column, Texture{1, 8, 0, 8, kGlcmDirections[2]});
  // One pair of equal values fills a single cell, so asm is 1.
  EXPECT_FLOAT_EQ(plane_value(vertical, column, 0, 1, 1), 1.0f);
}

// The engine's two modes: four directions averaged into 18 planes, or each
// direction d into planes 18 d to 18 d + 17 of 72.
TEST_F(DeviceGlcm, DirectionsAccumulateAverageAndFillTheirOwnPlanes) {
  const Image image = level_image(11, 6, 8, 51);
  const Texture s{3, 8, 0, 8};
  const int W = image.width, H = image.height;
  const std::uint64_t stride = static_cast<std::uint64_t>(W) * H;
  std::vector<Planes> single;
  for (GlcmDirection d : kGlcmDirections) single.push_back(run(image, Texture{3, 8, 0, 8, d}));

  // Two launches of one direction into a zeroed output must give exactly twice each feature,
  // proving the kernel adds rather than overwrites.
  const Planes twice = run(image, s, 0, {kGlcmDirections[0], kGlcmDirections[0]});
  for (std::size_t i = 0; i < twice.size(); ++i) ASSERT_FLOAT_EQ(twice[i], 2 * single[0][i]) << i;

  Planes summed = run(image, s, 0, {kGlcmDirections, kGlcmDirections + kGlcmDirectionCount});
  MappedBuffer<float> averaged(summed);
  // Divides the first kGlcmFeatureCount planes of stride values by the 4 directions summed into
  // them.
  launch_glcm_avg_divide(averaged.data(), static_cast<int>(stride), kGlcmFeatureCount, 4,
                         stream_.get());
  device::stream_synchronize(stream_.get());
  for (std::size_t i = 0; i < summed.size(); ++i) {
    const double mean = (single[0][i] + single[1][i] + single[2][i] + single[3][i]) / 4.0;
    ASSERT_NEAR(averaged[i], mean, 1e-5 * std::max(1.0, std::abs(mean))) << i;
  }

  MappedBuffer<float> in(image.values);
  MappedBuffer<float> separate(std::vector<float>(4 * kGlcmFeatureCount * stride, 0.0f));
  for (int d = 0; d < kGlcmDirectionCount; ++d) {
    // The whole image as a single buffer with no halo rows must match run's padded buffer exactly,
    // so the kernel handles the image edges from the image height it is given.
    launch_glcm_kernel(in.data(), separate.data() + kGlcmFeatureCount * d * stride, W, H, {0, 0, H},
                       W, H, 3, 8, 0, 8, kGlcmDirections[d].dx, kGlcmDirections[d].dy, stride,
                       false, stream_.get());
  }
  device::stream_synchronize(stream_.get());
  for (int d = 0; d < kGlcmDirectionCount; ++d) {
    for (std::size_t i = 0; i < single[d].size(); ++i) {
      ASSERT_EQ(separate[kGlcmFeatureCount * d * stride + i], single[d][i]) << d << " " << i;
    }
  }
}

TEST_F(DeviceGlcm, AverageDivideScalesEveryPlaneWholly) {
  struct Case {
    const char* name;
    int n;
    int n_planes;
    int divisor;
    // Each case scales n x n_planes leading values, e.g. 2 x 18 = 36 of the 40.
    std::size_t scaled;  // leading elements scaled, of 40
  };
  const Case cases[] = {
      {"18 planes of 2", 2, 18, 4, 36},
      {"one plane", 40, 1, 2, 40},
      {"no planes", 5, 0, 4, 0},
      {"no values", 0, 18, 4, 0},
  };
  for (const Case& c : cases) {
    MappedBuffer<float> data(std::vector<float>(40, 8.0f));
    launch_glcm_avg_divide(data.data(), c.n, c.n_planes, c.divisor, stream_.get());
    device::stream_synchronize(stream_.get());
    for (std::size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(data[i], i < c.scaled ? 8.0f / c.divisor : 8.0f) << c.name << " " << i;
    }
  }
  MappedBuffer<float> short_data(std::vector<float>(10, 1.0f));
  // 4 values x 3 planes need 12 floats and the buffer holds 10, so the wait reports a fault.
  launch_glcm_avg_divide(short_data.data(), 4, 3, 4, stream_.get());
  EXPECT_EQ(error_of([&] { device::stream_synchronize(stream_.get()); }),
            "CUDA error: an illegal memory access was encountered");
}

// Configurations the kernel cannot hold run nothing, as a refused launch.
TEST_F(DeviceGlcm, LaunchesOutsideTheLimitsRunNothing) {
  struct Case {
    const char* name;
    int window;
    int levels;
  };
  // 128 levels and positive windows run in the reference test; these lie just outside those
  // limits.
  const Case cases[] = {{"0 levels", 3, 0}, {"129 levels", 3, 129}, {"window 0", 0, 8},
                        {"negative window", -3, 8}};
  const Image image = level_image(4, 4, 8, 61);
  MappedBuffer<float> in(image.values);
  for (const Case& c : cases) {
    MappedBuffer<float> out(std::vector<float>(kGlcmFeatureCount * 16, kSentinel));
    // The output starts as all sentinels; a refused launch leaves every one in place, and the wait
    // raises nothing.
    launch_glcm_kernel(in.data(), out.data(), 4, 4, {0, 0, 4}, 4, 4, c.window, c.levels, 0, 8, 1,
                       0, 16, false, stream_.get());
    device::stream_synchronize(stream_.get());
    EXPECT_EQ(out.values(), std::vector<float>(kGlcmFeatureCount * 16, kSentinel)) << c.name;
  }
}

}  // namespace
}  // namespace velmorin::test
