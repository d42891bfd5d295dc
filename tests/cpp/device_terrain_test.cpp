/*
 * Tests the terrain kernel, which turns a height grid into up to nine metric planes, against
 * closed-form surfaces and a double-precision reference. run_terrain lays the image out as the
 * engine does, with the first and last rows repeated above and below. It launches
 * launch_terrain_kernel with one output plane per set mask bit, lowest bit first, and checks the
 * sentinels between and after the planes. window_at, gradient and reference recompute each metric
 * from the same 3×3 window with edges repeated, and expect_near_reference gives each metric its
 * own tolerance. Other tests cover stream order, faults reported at the wait and launches that
 * never run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_test_support.h"
#include "kernels/terrain.h"

namespace velmorin::test {
namespace {

constexpr float kSentinel = -12345.0f;
constexpr double kPi = 3.14159265358979323846;
// Degrees per radian: degrees divided by it give radians, radians times it give degrees.
constexpr double kRadian = 180.0 / kPi;
// The nine lowest bits (2^9 - 1); the tests treat bits from 512 upwards as not metrics.
constexpr std::uint32_t kEveryMetric = 511;
// In ascending bit order, which is the order the kernel writes planes in, so index k here is plane
// k of an every-metric run.
constexpr std::uint32_t kMetricBits[] = {
    kMetricSlope,      kMetricAspect,           kMetricHillshade,
    kMetricTri,        kMetricTpi,              kMetricRoughness,
    kMetricProfileCurvature, kMetricPlanCurvature, kMetricTotalCurvature};

// Aggregate initialisation fills the fields in this order, so TerrainArgs{mask, zevenbergen, unit}
// sets the first three. Angles stay in degrees until run_terrain converts them for the launch.
struct TerrainArgs {
  std::uint32_t mask = kMetricSlope;
  bool zevenbergen = false;
  int unit = kSlopeDegrees;
  float cell_x = 1.0f;
  float cell_y = 1.0f;
  double azimuth = 315.0;  // compass degrees
  double altitude = 45.0;
};

// A row-major image, width x height.
struct Image {
  int width;
  int height;
  std::vector<float> values;
  float at(int x, int y) const {
    // Clamping repeats the nearest edge pixel for reads outside the image, which is the edge rule
    // the kernel is held to.
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return values[static_cast<std::size_t>(y) * width + x];
  }
};

template <class F>
Image image_of(int width, int height, F&& value) {
  // Filled row by row, each value(x, y) rounded to float.
  Image image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.values.push_back(static_cast<float>(value(x, y)));
  }
  return image;
}

// Ridges across the rows on ground that falls southwards, with noise: the
// gradient stays away from 0 (flat ground is ill-conditioned for aspect and
// curvature) and heights stay small (float rounding grows with them).
Image relief(int width, int height, unsigned seed) {
  // x % 40 - 20 gives a V-shaped ridge every 40 columns with gradient ±0.9, and -0.6 y makes
  // heights drop row by row. Heights stay near 100.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(0.0, 0.2);
  return image_of(width, height, [&](int x, int y) {
    return 100.0 + 0.9 * std::abs(x % 40 - 20) - 0.6 * y +
           1.5 * std::sin(0.21 * x) * std::cos(0.17 * y) + noise(random);
  });
}

// A plane that falls by `drop` per cell towards the compass direction `facing`.
Image plane_facing(double facing, double drop, int width = 6, int height = 5) {
  // Facing 0 gives east 0, north 1, so the height is drop · y: it rises southwards and so faces
  // north, matching how aspect is measured.
  const double east = std::sin(facing / kRadian);
  const double north = std::cos(facing / kRadian);
  // Rows grow southwards: one row down is one cell south.
  return image_of(width, height, [&](int x, int y) { return -drop * (east * x - north * y); });
}

// Planes of a run, one per set metric bit, each width x height.
using Planes = std::vector<std::vector<float>>;

// Runs the kernel as the engine does: the image with one copy of its first
// row above and of its last row below. Output planes are `gap` floats apart
// beyond width x height, and the floats between and after them must stay
// sentinels.
Planes run_terrain(const Image& image, const TerrainArgs& args, std::uint64_t gap = 7) {
  // Halo row j is image row j - 1, clamped, so rows 0 and h + 1 repeat the first and last rows.
  // Columns get no copies, so for edge pixels to match window_at the kernel has to repeat the left
  // and right columns itself.
  const int w = image.width;
  const int h = image.height;
  std::vector<float> halo;
  for (int j = 0; j < h + 2; ++j) {
    for (int x = 0; x < w; ++x) halo.push_back(image.at(x, j - 1));
  }
  MappedBuffer<float> in(halo);
  // For a 10 × 6 image and the default gap of 7, planes start 67 floats apart.
  const std::uint64_t stride = static_cast<std::uint64_t>(w) * h + gap;
  // Bits above 511 are dropped before counting. With no planes, one stride is still allocated so
  // the whole buffer can be checked for stray writes.
  const int planes = std::popcount(args.mask & kEveryMetric);
  MappedBuffer<float> out(std::vector<float>(std::max(planes, 1) * stride, kSentinel));
  auto stream = make_stream();
  // The input is w wide and h + 2 tall while the output is w × h, and azimuth and altitude go in
  // as radians.
  launch_terrain_kernel(in.data(), out.data(), w, h + 2, w, h, args.mask, args.cell_x, args.cell_y,
                        static_cast<float>(args.azimuth / kRadian),
                        static_cast<float>(args.altitude / kRadian), args.zevenbergen, args.unit,
                        stride, stream.get());
  device::stream_synchronize(stream.get());
  Planes result;
  for (int p = 0; p < planes; ++p) {
    const float* plane = out.data() + p * stride;
    result.emplace_back(plane, plane + static_cast<std::size_t>(w) * h);
    for (std::uint64_t i = 0; i < gap; ++i) {
      EXPECT_EQ(plane[w * h + i], kSentinel) << "write past plane " << p;
    }
  }
  if (planes == 0) EXPECT_EQ(out.values(), std::vector<float>(stride, kSentinel));
  return result;
}

// ---- a plain reference, in double precision ----------------------------------

// z[1] .. z[9] of the window centred on (x, y), edges repeated.
using Window = std::array<double, 10>;
// z[1] is the north-west neighbour, z[5] the centre and z[9] the south-east, row by row. Index 0
// is left unused so the indices match z1..z9.
Window window_at(const Image& image, int x, int y) {
  Window z{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) z[1 + 3 * r + c] = image.at(x - 1 + c, y - 1 + r);
  }
  return z;
}

struct Gradient {
  double dzdx;  // eastwards
  double dzdy;  // southwards
};
// Zevenbergen-Thorne takes central differences of the four edge neighbours only, while Horn
// weights the middle row or column twice over 8 cell sizes. dzdy grows with height southwards,
// because rows grow southwards.
Gradient gradient(const Window& z, const TerrainArgs& a) {
  if (a.zevenbergen) return {(z[6] - z[4]) / (2 * a.cell_x), (z[8] - z[2]) / (2 * a.cell_y)};
  return {((z[3] + 2 * z[6] + z[9]) - (z[1] + 2 * z[4] + z[7])) / (8 * a.cell_x),
          ((z[7] + 2 * z[8] + z[9]) - (z[1] + 2 * z[2] + z[3])) / (8 * a.cell_y)};
}

// Any NaN in the window makes every metric NaN. d and e are half the second derivatives along x
// and y (z = a·x² gives (6a/2 - 0)/3 = a), f is the mixed derivative, and gx and hy are the fitted
// first derivatives. Curvatures use these fit terms; slope, aspect and hillshade use the chosen
// gradient.
double reference(std::uint32_t bit, const Window& z, const TerrainArgs& a) {
  for (int i = 1; i <= 9; ++i) {
    if (std::isnan(z[i])) return std::numeric_limits<double>::quiet_NaN();
  }
  const Gradient g = gradient(z, a);
  const double slope = std::atan(std::hypot(g.dzdx, g.dzdy));
  // Quadratic fit, x eastwards and y southwards.
  const double d = ((z[1] + z[3] + z[4] + z[6] + z[7] + z[9]) / 2 - (z[2] + z[5] + z[8])) /
                   (3 * a.cell_x * a.cell_x);
  const double e = ((z[1] + z[2] + z[3] + z[7] + z[8] + z[9]) / 2 - (z[4] + z[5] + z[6])) /
                   (3 * a.cell_y * a.cell_y);
  const double f = (z[9] - z[7] - z[3] + z[1]) / (4 * a.cell_x * a.cell_y);
  const double gx = (z[3] + z[6] + z[9] - z[1] - z[4] - z[7]) / (6 * a.cell_x);
  const double hy = (z[7] + z[8] + z[9] - z[1] - z[2] - z[3]) / (6 * a.cell_y);
  const double s = gx * gx + hy * hy;
  switch (bit) {
    case kMetricSlope:
      if (a.unit == kSlopeDegrees) return slope * kRadian;
      if (a.unit == kSlopePercent) return 100 * std::tan(slope);
      // Any unit other than degrees or percent gives radians, as units 5 and -1 are expected to.
      return slope;
    case kMetricAspect: {
      // -9999 marks ground too flat to have a facing direction.
      if (slope < 1e-6) return -9999;
      // Down the slope: -dzdx eastwards, +dzdy northwards.
      const double compass = std::atan2(-g.dzdx, g.dzdy) * kRadian;
      // atan2 gives -180..180; adding 360 to negative angles maps them onto 0..360 clockwise from
      // north.
      return compass < 0 ? compass + 360 : compass;
    }
    case kMetricHillshade: {
      // The unit normal (east, north, up) against the unit vector to the sun.
      const double n = std::sqrt(1 + g.dzdx * g.dzdx + g.dzdy * g.dzdy);
      const double az = a.azimuth / kRadian;
      const double alt = a.altitude / kRadian;
      const double cosine = (-g.dzdx * std::sin(az) * std::cos(alt) +
                             g.dzdy * std::cos(az) * std::cos(alt) + std::sin(alt)) / n;
      // Faces turned away from the sun get 0 rather than a negative shade.
      return std::max(0.0, 255 * cosine);
    }
    case kMetricTri: {
      double sum = 0;
      // The centre's own term adds 0.
      for (int i = 1; i <= 9; ++i) sum += (z[i] - z[5]) * (z[i] - z[5]);
      return std::sqrt(sum);
    }
    case kMetricTpi:
      return z[5] - (z[1] + z[2] + z[3] + z[4] + z[6] + z[7] + z[8] + z[9]) / 8;
    case kMetricRoughness:
      return *std::max_element(z.begin() + 1, z.end()) - *std::min_element(z.begin() + 1, z.end());
    case kMetricProfileCurvature:
      // At or below s = 1e-10 there is no gradient direction, so profile and plan curvature are 0.
      // For z = rise·u + bend·u² along the rows, d = bend and e = f = hy = 0, so profile curvature
      // is -2 · bend and plan curvature is 0.
      return s <= 1e-10 ? 0 : -2 * (d * gx * gx + e * hy * hy + f * gx * hy) / s;
    case kMetricPlanCurvature:
      return s <= 1e-10 ? 0 : -2 * (d * hy * hy + e * gx * gx - f * gx * hy) / s;
    default:
      // Total curvature needs no gradient, so it stays defined on flat ground; for the parabolic
      // profile above it is 2 · bend.
      return 2 * (d + e);
  }
}

// Tolerance of each metric against the double-precision reference, relative
// to the size of what it is computed from.
void expect_near_reference(float actual, double expected, std::uint32_t bit, const Window& z,
                           const std::string& where) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << where << ": " << actual;
    return;
  }
  if (bit == kMetricAspect) {
    // Aspect is compared through the signed angle between the two values, so 359.999 against 0.001
    // counts as 0.002 apart.
    const double turn = std::remainder(actual - expected, 360.0);
    EXPECT_NEAR(turn, 0.0, 2e-3) << where << ": " << actual << " against " << expected;
    return;
  }
  double scale = 1;
  // The other metrics scale with the largest |height| in the window (at least 1), since float
  // rounding grows with the heights.
  for (int i = 1; i <= 9; ++i) scale = std::max(scale, std::abs(z[i]));
  double tolerance = 1e-3;  // slope in any unit, hillshade
  if (bit == kMetricTri || bit == kMetricTpi || bit == kMetricRoughness) {
    tolerance = 3.2e-6 * scale;
  } else if (bit >= kMetricProfileCurvature) {
    tolerance = 8e-6 * scale + 1e-4 * std::abs(expected);
  }
  EXPECT_NEAR(actual, expected, tolerance) << where;
}

void expect_planes_match_reference(const Image& image, const TerrainArgs& args,
                                   const Planes& planes, const std::string& name) {
  // p counts only the planes present and advances once per set bit, in kMetricBits order.
  int p = 0;
  for (std::uint32_t bit : kMetricBits) {
    if ((args.mask & bit) == 0) continue;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const Window z = window_at(image, x, y);
        expect_near_reference(planes[p][static_cast<std::size_t>(y) * image.width + x],
                              reference(bit, z, args), bit, z,
                              name + " metric " + std::to_string(bit) + " at (" +
                                  std::to_string(x) + ", " + std::to_string(y) + ")");
        // Stops at the first failing pixel, so a wrong metric reports once rather than at every
        // pixel.
        if (::testing::Test::HasFailure()) return;
      }
    }
    ++p;
  }
}

// The value of one metric at one pixel.
float metric_at(const Image& image, TerrainArgs args, std::uint32_t bit, int x, int y) {
  // args is a copy, so replacing its mask leaves the caller's args unchanged; with one bit set,
  // plane 0 is the metric asked for.
  args.mask = bit;
  return run_terrain(image, args)[0][static_cast<std::size_t>(y) * image.width + x];
}

// ---- the tests ------------------------------------------------------------------

TEST(DeviceTerrain, FlatGroundIsLevelUnlitBySlopeAndUncurved) {
  // At height 812.5 everywhere, slope, TRI, TPI, roughness and the curvatures are 0 in any unit.
  // Aspect is the -9999 marker and hillshade is 255 · sin(altitude), which is 255 at altitude 90.
  const Image flat = image_of(5, 4, [](int, int) { return 812.5; });
  struct Case {
    int unit;
    bool zevenbergen;
    double altitude;
  };
  const Case cases[] = {{kSlopeDegrees, false, 45}, {kSlopeRadians, true, 45},
                        {kSlopePercent, false, 30}, {kSlopePercent, true, 90}};
  for (const Case& c : cases) {
    TerrainArgs args{kEveryMetric, c.zevenbergen, c.unit};
    args.altitude = c.altitude;
    const Planes planes = run_terrain(flat, args);
    const float hillshade = static_cast<float>(255 * std::sin(c.altitude / kRadian));
    const std::vector<float> expected = {0, -9999, hillshade, 0, 0, 0, 0, 0, 0};
    for (std::size_t p = 0; p < planes.size(); ++p) {
      for (float v : planes[p]) {
        EXPECT_NEAR(v, expected[p], 1e-3) << "plane " << p << " unit " << c.unit;
      }
    }
  }
}

// Aspect is the direction the ground faces, down the slope, clockwise from north.
TEST(DeviceTerrain, InclinedPlanesHaveTheirSlopeAndFacingDirection) {
  struct Case {
    const char* name;
    Image image;
    float cell_x;
    float cell_y;
    double slope;   // degrees
    double aspect;  // degrees
  };
  // A rise of 1 per cell along both axes gives gradient length √2, hence a slope of atan(√2) ≈
  // 54.7°.
  const double diagonal = std::atan(std::sqrt(2.0)) * kRadian;
  // On cells 2 wide and 0.5 tall, z = 2x + 0.5y rises 1 per ground unit both eastwards and
  // southwards, so it matches x + y on unit cells.
  const Case cases[] = {
      {"rising southwards faces north", image_of(6, 5, [](int, int y) { return y; }), 1, 1, 45, 0},
      {"rising westwards faces east", image_of(6, 5, [](int x, int) { return -x; }), 1, 1, 45, 90},
      {"rising northwards faces south", image_of(6, 5, [](int, int y) { return -y; }), 1, 1, 45, 180},
      {"rising eastwards faces west", image_of(6, 5, [](int x, int) { return x; }), 1, 1, 45, 270},
      {"rising south-west faces north-east", image_of(6, 5, [](int x, int y) { return y - x; }), 1, 1,
       diagonal, 45},
      {"rising north-west faces south-east", image_of(6, 5, [](int x, int y) { return -x - y; }), 1,
       1, diagonal, 135},
      {"rising north-east faces south-west", image_of(6, 5, [](int x, int y) { return x - y; }), 1,
       1, diagonal, 225},
      {"rising south-east faces north-west", image_of(6, 5, [](int x, int y) { return x + y; }), 1,
       1, diagonal, 315},
      {"cells of 2 by 0.5 ground units", image_of(6, 5, [](int x, int y) { return 2 * x + 0.5 * y; }),
       2, 0.5f, diagonal, 315},
      {"a gentle slope of 1 in 1000", plane_facing(200, 0.001), 1, 1, std::atan(0.001) * kRadian,
       200},
  };
  for (const Case& c : cases) {
    for (bool zevenbergen : {false, true}) {
      TerrainArgs args{kMetricSlope | kMetricAspect, zevenbergen};
      args.cell_x = c.cell_x;
      args.cell_y = c.cell_y;
      const Planes planes = run_terrain(c.image, args);
      // Interior pixels: at the edges the repeated column or row halves the rise.
      for (int y = 1; y + 1 < c.image.height; ++y) {
        for (int x = 1; x + 1 < c.image.width; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * c.image.width + x;
          EXPECT_NEAR(planes[0][i], c.slope, 1e-4) << c.name << (zevenbergen ? " (ZT)" : " (Horn)");
          EXPECT_NEAR(planes[1][i], c.aspect, 1e-3) << c.name << (zevenbergen ? " (ZT)" : " (Horn)");
        }
      }
    }
  }
}

TEST(DeviceTerrain, BothGradientsFollowTheirOwnNeighbours) {
  // Only the corners differ from a plane: Horn sees them, Zevenbergen-Thorne does not.
  const Image image = image_of(3, 3, [](int x, int y) {
    // The corners (0,0), (2,0), (0,2) and (2,2) hold -4, 6, -4 and 6 instead of 0, 2, 0 and 2; the
    // middle of each edge keeps the plane's x.
    const bool corner = x != 1 && y != 1;
    return x + (corner ? 4.0 * (x - 1) : 0.0);
  });
  struct Case {
    bool zevenbergen;
    double dzdx;
  };
  // Horn: ((z3 + 2 z6 + z9) - (z1 + 2 z4 + z7)) / 8 = (6 + 4 + 6 - (-4 + 0 - 4)) / 8 = 3.
  for (const Case& c : {Case{false, 3.0}, Case{true, 1.0}}) {
    // Zevenbergen-Thorne sees (z6 - z4) / 2 = (2 - 0) / 2 = 1. Both methods find dzdy = 0 because
    // the top and bottom rows are equal, so percent slope is 100 · dzdx.
    TerrainArgs args{kMetricSlope, c.zevenbergen, kSlopePercent};
    EXPECT_NEAR(metric_at(image, args, kMetricSlope, 1, 1), 100 * c.dzdx, 1e-3)
        << (c.zevenbergen ? "ZT" : "Horn");
  }
}

TEST(DeviceTerrain, SlopeIsGivenInItsUnit) {
  struct Case {
    int unit;
    double expected;  // for a rise of 3 per cell
  };
  // atan(3) ≈ 1.249 rad ≈ 71.57°, and percent is 100 · tan(slope) = 300.
  const double angle = std::atan(3.0);
  const Case cases[] = {{kSlopeDegrees, angle * kRadian}, {kSlopeRadians, angle},
                        {kSlopePercent, 300}, {5, angle}, {-1, angle}};
  const Image image = image_of(4, 4, [](int x, int) { return 3.0 * x; });
  for (const Case& c : cases) {
    TerrainArgs args{kMetricSlope, false, c.unit};
    EXPECT_NEAR(metric_at(image, args, kMetricSlope, 1, 1), c.expected, 1e-5 * c.expected)
        << "unit " << c.unit;
  }
}

// The default light (azimuth 315, altitude 45) gives what it always gave.
// Every other azimuth lights the plane that faces it brightest.
TEST(DeviceTerrain, HillshadeIsLitFromTheCompassAzimuth) {
  // A drop of 0.5 per cell is a slope of atan(0.5) ≈ 26.57°. At altitude 45 the plane facing the
  // sun gets 255 · cos(18.43°) ≈ 241.9, the plane across it 255 · cos 45° · cos 26.57° ≈ 161.3,
  // and the plane facing away 255 · cos(71.57°) ≈ 80.6.
  const double drop = 0.5;
  const double slope = std::atan(drop);
  for (double azimuth : {0.0, 45.0, 90.0, 135.0, 180.0, 225.0, 270.0, 315.0, 10.0, 200.0}) {
    for (double altitude : {45.0, 30.0}) {
      TerrainArgs args{kMetricHillshade};
      args.azimuth = azimuth;
      args.altitude = altitude;
      const double zenith = (90 - altitude) / kRadian;
      // (2, 2) is inside the 6 × 5 plane, so the window sees no repeated edge and the gradient is
      // exact.
      const float facing = metric_at(plane_facing(azimuth, drop), args, kMetricHillshade, 2, 2);
      const float away = metric_at(plane_facing(azimuth + 180, drop), args, kMetricHillshade, 2, 2);
      const float across = metric_at(plane_facing(azimuth + 90, drop), args, kMetricHillshade, 2, 2);
      const std::string name = "azimuth " + std::to_string(azimuth) + " altitude " +
                               std::to_string(altitude);
      EXPECT_NEAR(facing, 255 * std::cos(zenith - slope), 0.01) << name;
      EXPECT_NEAR(away, 255 * std::cos(zenith + slope), 0.01) << name;
      EXPECT_NEAR(across, 255 * std::cos(zenith) * std::cos(slope), 0.01) << name;
      EXPECT_GT(facing, across) << name;
      EXPECT_GT(across, away) << name;
    }
  }
}

TEST(DeviceTerrain, HillshadeUnderTheDefaultLightKeepsItsFormula) {
  // 255 (cos Z cos s + sin Z sin s cos(A - a)), a = atan2(-dzdy, dzdx), for
  // the azimuths where that formula and the compass agree.
  const Image image = relief(9, 7, 5);
  for (double azimuth : {315.0, 135.0}) {
    // Horn gradients and altitude 45. The reference gradient comes from the same clamped window,
    // so edge pixels are checked too.
    TerrainArgs args{kMetricHillshade};
    args.azimuth = azimuth;
    const Planes planes = run_terrain(image, args);
    const double zenith = (90 - args.altitude) / kRadian;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const Gradient g = gradient(window_at(image, x, y), args);
        const double s = std::atan(std::hypot(g.dzdx, g.dzdy));
        const double a = std::atan2(-g.dzdy, g.dzdx);
        const double shade = 255 * (std::cos(zenith) * std::cos(s) +
                                    std::sin(zenith) * std::sin(s) * std::cos(azimuth / kRadian - a));
        EXPECT_NEAR(planes[0][y * image.width + x], std::max(0.0, shade), 0.01) << x << ", " << y;
      }
    }
  }
}

TEST(DeviceTerrain, PlanesFollowTheSetBitsLowestFirst) {
  const Image image = relief(10, 6, 1);
  TerrainArgs every{kEveryMetric};
  const Planes all = run_terrain(image, every);
  ASSERT_EQ(all.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) {
    TerrainArgs one{kMetricBits[k]};
    // A one-bit run must give exactly the same values as the matching plane of the full run, so no
    // metric depends on which other metrics were requested.
    EXPECT_EQ(run_terrain(image, one)[0], all[k]) << "metric " << kMetricBits[k];
  }
  struct Case {
    const char* name;
    std::uint32_t mask;
    std::vector<std::size_t> metrics;  // indices into `all`
  };
  const Case cases[] = {
      {"aspect and total curvature", kMetricAspect | kMetricTotalCurvature, {1, 8}},
      {"tri, roughness and plan curvature", kMetricTri | kMetricRoughness | kMetricPlanCurvature,
       {3, 5, 7}},
      {"bits above the last metric are ignored", kMetricSlope | 512 | 0x80000000u, {0}},
      {"no metric writes nothing", 0, {}},
      {"only bits above the last metric write nothing", 1024, {}},
  };
  // Planes come out in ascending bit order whatever the gaps in the mask: aspect with total
  // curvature gives planes 1 and 8 of the full run.
  for (const Case& c : cases) {
    TerrainArgs args{c.mask};
    const Planes planes = run_terrain(image, args);
    ASSERT_EQ(planes.size(), c.metrics.size()) << c.name;
    for (std::size_t p = 0; p < planes.size(); ++p) {
      EXPECT_EQ(planes[p], all[c.metrics[p]]) << c.name << " plane " << p;
    }
  }
}

TEST(DeviceTerrain, AWindowHoldingNaNGivesNaN) {
  struct Case {
    const char* name;
    int x;
    int y;
  };
  // At the corner and on the last column the NaN is also read through the repeated halo row or the
  // clamped column. It must still reach only the pixels whose 3×3 window holds it.
  const Case cases[] = {{"inside", 4, 3}, {"at the corner", 0, 0}, {"on the last column", 8, 2}};
  for (const Case& c : cases) {
    Image image = relief(9, 6, 2);
    image.values[c.y * image.width + c.x] = std::numeric_limits<float>::quiet_NaN();
    for (bool zevenbergen : {false, true}) {
      TerrainArgs args{kEveryMetric, zevenbergen};
      const Planes planes = run_terrain(image, args);
      for (std::size_t p = 0; p < planes.size(); ++p) {
        for (int y = 0; y < image.height; ++y) {
          for (int x = 0; x < image.width; ++x) {
            const bool touches = std::abs(x - c.x) <= 1 && std::abs(y - c.y) <= 1;
            EXPECT_EQ(std::isnan(planes[p][y * image.width + x]), touches)
                << c.name << (zevenbergen ? " (ZT)" : " (Horn)") << " plane " << p << " at " << x
                << ", " << y;
          }
        }
      }
    }
  }
}

// A ridge of the same profile has the same curvatures whichever way it runs.
TEST(DeviceTerrain, CurvaturesOfAParabolicProfileInEveryOrientation) {
  const double rise = 2.0;
  const double bend = 0.25;  // z = rise u + bend u^2 along the profile
  struct Case {
    const char* name;
    double along_x;
    double along_y;
  };
  // Along the diagonals u = r(x - 2) ± r(y - 2), so d = e = bend/2, |f| = bend and |gx| = |hy| =
  // rise · r. Profile curvature becomes -2 · bend · rise² / rise² = -2 · bend again, and the plan
  // terms cancel to 0.
  const double r = std::sqrt(0.5);
  const Case cases[] = {{"along the rows", 1, 0}, {"along the columns", 0, 1},
                        {"along one diagonal", r, r}, {"along the other diagonal", r, -r}};
  for (const Case& c : cases) {
    const Image image = image_of(5, 5, [&](int x, int y) {
      const double u = c.along_x * (x - 2) + c.along_y * (y - 2);
      return 50 + rise * u + bend * u * u;
    });
    TerrainArgs args{kMetricProfileCurvature | kMetricPlanCurvature | kMetricTotalCurvature};
    const Planes planes = run_terrain(image, args);
    // The centre pixel (2, 2) of the 5 × 5 image, where u = 0.
    const std::size_t centre = 2 * 5 + 2;
    EXPECT_NEAR(planes[0][centre], -2 * bend, 1e-5) << c.name;
    EXPECT_NEAR(planes[1][centre], 0, 1e-5) << c.name;
    EXPECT_NEAR(planes[2][centre], 2 * bend, 1e-5) << c.name;
  }
}

TEST(DeviceTerrain, CurvaturesScaleWithTheCellSize) {
  // On a 3 × 3 image, index 4 is the centre pixel (1, 1), and with every metric set, planes 6, 7
  // and 8 are profile, plan and total curvature. Curvatures shrink with the square of the cell
  // size: for 0.5x², d = 0.5 / 100 on cells of 10.
  const Image image = image_of(3, 3, [](int x, int y) { return 3.0 * x + 0.5 * x * x + 0.2 * y * y; });
  for (float cell : {1.0f, 2.0f, 10.0f}) {
    TerrainArgs args{kEveryMetric};
    args.cell_x = args.cell_y = cell;
    const Window z = window_at(image, 1, 1);
    const Planes planes = run_terrain(image, args);
    for (std::uint32_t k : {6, 7, 8}) {
      expect_near_reference(planes[k][4], reference(kMetricBits[k], z, args), kMetricBits[k], z,
                            "cell " + std::to_string(cell) + " metric " + std::to_string(k));
    }
  }
}

// Every metric of every pixel, edges included, at sizes around the 32 x 16
// blocks of the GPU and the row ranges of the host.
TEST(DeviceTerrain, EveryPixelMatchesTheReferenceAcrossBlockAndRangeEdges) {
  struct Size {
    int width;
    int height;
  };
  // Sizes sit one either side of the 32 × 16 block and include single rows, single columns and a
  // 5000-wide strip. Cells of 1.5 by 0.75 and azimuth 100 test x and y scaling separately and use
  // a light other than the default.
  const Size sizes[] = {{1, 1}, {1, 5}, {4, 1}, {2, 3},   {31, 15},  {32, 16},
                        {33, 17}, {65, 33}, {300, 7}, {1000, 70}, {5000, 9}};
  // Pre-incremented, so the sizes get seeds 11 upwards, each its own relief.
  unsigned seed = 10;
  for (const Size& size : sizes) {
    const Image image = relief(size.width, size.height, ++seed);
    for (bool zevenbergen : {false, true}) {
      TerrainArgs args{kEveryMetric, zevenbergen};
      args.cell_x = 1.5f;
      args.cell_y = 0.75f;
      args.azimuth = 100;
      const std::string name = std::to_string(size.width) + " x " + std::to_string(size.height) +
                               (zevenbergen ? " (ZT)" : " (Horn)");
      expect_planes_match_reference(image, args, run_terrain(image, args), name);
      if (HasFailure()) return;
    }
  }
}

TEST(DeviceTerrain, RunsOnItsStreamAfterTheWorkQueuedBefore) {
  // One output row of 4 pixels plus its two halo rows: 3 × 4 input floats, all 1.
  MappedBuffer<float> in(std::vector<float>(3 * 4, 1.0f));
  MappedBuffer<float> out(std::vector<float>(4, kSentinel));
  auto stream = make_stream();
  // The gate holds the stream until opened, so the kernel queued behind it must not run yet; the
  // 20 ms sleep gives it time to run if it did not wait.
  Gate gate(stream.get());
  launch_terrain_kernel(in.data(), out.data(), 4, 3, 4, 1, kMetricTpi, 1, 1, 0, 0, false, 0, 4,
                        stream.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(out.values(), std::vector<float>(4, kSentinel));
  gate.open();
  device::stream_synchronize(stream.get());
  // TPI of a constant surface is 1 - 8/8 = 0 at every pixel.
  EXPECT_EQ(out.values(), std::vector<float>(4, 0.0f));
}

// What a GPU faults on is reported at the wait, and the output is untouched.
TEST(DeviceTerrain, BadBuffersAreFaultsAtTheWait) {
  const int w = 8;
  const int h = 4;
  // w × (h + 2) = 48 input floats and 2 × w × h = 64 output floats, room for exactly two planes.
  MappedBuffer<float> in(std::vector<float>(w * (h + 2), 1.0f));
  MappedBuffer<float> out(std::vector<float>(2 * w * h, kSentinel));
  struct Case {
    const char* name;
    int in_offset;
    int in_w;
    int in_h;
    std::uint32_t mask;
    std::uint64_t stride;
  };
  // Offset 1 makes the last row end one float past the buffer, and width w + 1 needs 9 × 6 = 54
  // floats. Three planes 32 apart need 96, and two planes 33 apart need 65. Empty input dimensions
  // also fault rather than run as empty.
  const Case cases[] = {
      {"input rows past the buffer", 1, w, h + 2, kMetricSlope, w * h},
      {"input rows wider than the buffer's", 0, w + 1, h + 2, kMetricSlope, w * h},
      {"no input columns", 0, 0, h + 2, kMetricSlope, w * h},
      {"no input rows", 0, w, 0, kMetricSlope, w * h},
      {"a third plane past the output", 0, w, h + 2, kMetricSlope | kMetricAspect | kMetricTri,
       w * h},
      {"a plane stride past the output", 0, w, h + 2, kMetricSlope | kMetricAspect, w * h + 1},
  };
  auto stream = make_stream();
  for (const Case& c : cases) {
    launch_terrain_kernel(in.data() + c.in_offset, out.data(), c.in_w, c.in_h, w, h, c.mask, 1, 1,
                          0, 0, false, 0, c.stride, stream.get());
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }),
              "CUDA error: an illegal memory access was encountered")
        << c.name;
    // Nothing is written, not even the part of the output that was in range.
    EXPECT_EQ(out.values(), std::vector<float>(2 * w * h, kSentinel)) << c.name;
  }
}

// Launches a GPU refuses are not run and not reported.
TEST(DeviceTerrain, NothingRunsForAnEmptyOrTooTallOutput) {
  struct Case {
    const char* name;
    int out_w;
    int out_h;
  };
  // Null buffers are passed because nothing may read them. 65,535 × 16 = 1,048,560 rows fit, and
  // one row more needs a 65,536th block down the grid.
  const Case cases[] = {{"no columns", 0, 4},
                        {"no rows", 4, 0},
                        {"negative width", -3, 4},
                        {"more rows than 65,535 blocks of 16", 4, 65535 * 16 + 1}};
  auto stream = make_stream();
  for (const Case& c : cases) {
    launch_terrain_kernel(nullptr, nullptr, 4, 4, c.out_w, c.out_h, kEveryMetric, 1, 1, 0, 0,
                          false, 0, 16, stream.get());
    // An empty string means the wait raised no error.
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }), "") << c.name;
  }
}

}  // namespace
}  // namespace velmorin::test
