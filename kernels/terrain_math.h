// Per-pixel arithmetic of the terrain kernel, shared by the CUDA kernel and
// the host kernel: the nine metrics of the 3 x 3 window around a pixel.
// Written with selects rather than branches, so host loops over them
// vectorise.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/kernel_attributes.h"
#include "kernels/records.h"

namespace velmorin {

constexpr std::uint32_t kAllTerrainMetrics = (1u << kTerrainMetricCount) - 1;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kFlatAspect = -9999.0f;

// z1 z2 z3 the row above the pixel, z4 z5 z6 its own row (z5 the pixel),
// z7 z8 z9 the row below; z1, z4, z7 the column to the left. Columns grow
// eastwards, rows southwards.
struct TerrainWindow {
  float z1, z2, z3, z4, z5, z6, z7, z8, z9;
};

VELMORIN_HD VELMORIN_ALWAYS_INLINE TerrainWindow terrain_window(const float* above,
                                                               const float* row,
                                                               const float* below, int left,
                                                               int centre, int right) {
  return {above[left], above[centre], above[right], row[left],   row[centre],
          row[right],  below[left],   below[centre], below[right]};
}

// What the launch arguments make of every window: per launch on the host,
// per thread on the GPU. Divisions by cell sizes become products here.
struct TerrainConstants {
  bool zevenbergen;
  std::int32_t unit;        // SlopeUnit; a select on a bool member kept host loops scalar
  float slope_angle_scale;  // per radian: 57.29578 for degrees, else 1
  float gradient_x;   // 1 / (8 cx) for Horn, 1 / (2 cx) for Zevenbergen-Thorne
  float gradient_y;
  float cos_zenith;
  float sin_zenith;
  float sun_east;   // sine of the compass azimuth of the sun
  float sun_north;  // its cosine
  float quadratic_d;  // 1 / (3 cx^2)
  float quadratic_e;  // 1 / (3 cy^2)
  float quadratic_f;  // 1 / (4 cx cy)
  float quadratic_g;  // 1 / (6 cx)
  float quadratic_h;  // 1 / (6 cy)
};

// sun_azimuth is a compass angle (clockwise from north), both in radians.
VELMORIN_HD inline TerrainConstants terrain_constants(float cell_x, float cell_y,
                                                      float sun_azimuth, float sun_altitude,
                                                      bool zevenbergen, std::int32_t unit) {
  const float zenith = 1.57079633f - sun_altitude;
  const float gradient_span = zevenbergen ? 2.0f : 8.0f;
  return {zevenbergen,
          unit,
          unit == kSlopeDegrees ? kDegreesPerRadian : 1.0f,
          1.0f / (gradient_span * cell_x),
          1.0f / (gradient_span * cell_y),
          cosf(zenith),
          sinf(zenith),
          sinf(sun_azimuth),
          cosf(sun_azimuth),
          1.0f / (3.0f * cell_x * cell_x),
          1.0f / (3.0f * cell_y * cell_y),
          1.0f / (4.0f * cell_x * cell_y),
          1.0f / (6.0f * cell_x),
          1.0f / (6.0f * cell_y)};
}

VELMORIN_HD VELMORIN_ALWAYS_INLINE bool is_nan(float v) {
#if defined(__CUDA_ARCH__)
  return isnan(v);
#else
  return __builtin_isnan(v);  // an unordered compare, where std::isnan left a branch
#endif
}

VELMORIN_HD VELMORIN_ALWAYS_INLINE float quiet_nan() {
#if defined(__CUDA_ARCH__)
  return __int_as_float(0x7fffffff);
#else
  return std::numeric_limits<float>::quiet_NaN();
#endif
}

// Source nodata arrives as NaN; every value is tested, since a sum would also
// make NaN of +inf and -inf together.
VELMORIN_HD VELMORIN_ALWAYS_INLINE bool holds_nan(const TerrainWindow& w) {
  return is_nan(w.z1) | is_nan(w.z2) | is_nan(w.z3) | is_nan(w.z4) | is_nan(w.z5) |
         is_nan(w.z6) | is_nan(w.z7) | is_nan(w.z8) | is_nan(w.z9);
}

// atan2 in (-pi, pi]. The GPU's own; on the host a Cephes-style polynomial
// with selects (about 2 ulp), since the library's atan2f is a call that keeps
// the loop scalar. Quotients are taken before the selects so that no branch
// guards them.
VELMORIN_HD VELMORIN_ALWAYS_INLINE float terrain_atan2(float y, float x) {
#if defined(__CUDA_ARCH__)
  return atan2f(y, x);
#else
  const float ax = fabsf(x);
  const float ay = fabsf(y);
  const bool steep = ay > ax;
  const float big = steep ? ay : ax;
  const float small = steep ? ax : ay;
  const float quotient = small / big;
  const float r = big > 0.0f ? quotient : 0.0f;  // tangent in [0, 1]
  // [tan(pi/8), 1] moves to [tan(-pi/8), 0] around pi/4.
  const float reduced = (r - 1.0f) / (r + 1.0f);
  const bool upper = r > 0.41421356f;
  const float t = upper ? reduced : r;
  const float t2 = t * t;
  const float poly =
      (((8.05374449538e-2f * t2 - 1.38776856032e-1f) * t2 + 1.99777106478e-1f) * t2 -
       3.33329491539e-1f) * t2 * t + t;
  float a = poly + (upper ? 0.78539816f : 0.0f);
  a = steep ? 1.57079633f - a : a;
  a = copysignf(1.0f, x) < 0.0f ? 3.14159265f - a : a;
  return copysignf(a, y);
#endif
}

VELMORIN_HD VELMORIN_ALWAYS_INLINE float terrain_atan(float v) {
#if defined(__CUDA_ARCH__)
  return atanf(v);
#else
  return terrain_atan2(v, 1.0f);
#endif
}

// dzdy grows towards the next row (southwards).
struct TerrainGradient {
  float dzdx;
  float dzdy;
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float squared() const { return dzdx * dzdx + dzdy * dzdy; }
};

VELMORIN_HD VELMORIN_ALWAYS_INLINE TerrainGradient terrain_gradient(const TerrainWindow& w,
                                                                   const TerrainConstants& c) {
  const float horn_x = (w.z3 + 2.0f * w.z6 + w.z9) - (w.z1 + 2.0f * w.z4 + w.z7);
  const float horn_y = (w.z7 + 2.0f * w.z8 + w.z9) - (w.z1 + 2.0f * w.z2 + w.z3);
  const float zt_x = w.z6 - w.z4;
  const float zt_y = w.z8 - w.z2;
  return {(c.zevenbergen ? zt_x : horn_x) * c.gradient_x,
          (c.zevenbergen ? zt_y : horn_y) * c.gradient_y};
}

// Below this squared gradient the curvatures along and across the slope are 0.
constexpr float kCurvatureFlatGradient = 1e-10f;

// Coefficients of the quadratic fitted to the window: d and e halves of the
// second derivatives along x and y, f the mixed derivative, g and h the
// first derivatives; all in the frame of x eastwards, y southwards.
struct TerrainQuadratic {
  float d, e, f, g, h;

  // Along the slope: the second derivative in the gradient's direction, negated.
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float profile() const {
    return per_squared_gradient(d * g * g + e * h * h + f * g * h);
  }
  // Across the slope: the second derivative along the contour, negated.
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float plan() const {
    return per_squared_gradient(d * h * h + e * g * g - f * g * h);
  }
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float total() const { return 2.0f * (d + e); }

 private:
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float per_squared_gradient(float half_form) const {
    const float s = g * g + h * h;
    const float value = -2.0f * half_form * (1.0f / s);
    return s <= kCurvatureFlatGradient ? 0.0f : value;
  }
};

VELMORIN_HD VELMORIN_ALWAYS_INLINE TerrainQuadratic terrain_quadratic(const TerrainWindow& w,
                                                                     const TerrainConstants& c) {
  return {((w.z1 + w.z3 + w.z4 + w.z6 + w.z7 + w.z9) * 0.5f - (w.z2 + w.z5 + w.z8)) * c.quadratic_d,
          ((w.z1 + w.z2 + w.z3 + w.z7 + w.z8 + w.z9) * 0.5f - (w.z4 + w.z5 + w.z6)) * c.quadratic_e,
          (w.z1 - w.z3 - w.z7 + w.z9) * c.quadratic_f,
          (w.z3 + w.z6 + w.z9 - w.z1 - w.z4 - w.z7) * c.quadratic_g,
          (w.z7 + w.z8 + w.z9 - w.z1 - w.z2 - w.z3) * c.quadratic_h};
}

// ---- the metrics, one functor each ------------------------------------------

struct SlopeMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants& c) const {
    const float rise = sqrtf(terrain_gradient(w, c).squared());  // tangent of the slope
    return c.unit == kSlopePercent ? 100.0f * rise : terrain_atan(rise) * c.slope_angle_scale;
  }
};

// The compass direction the surface faces (down the slope), clockwise from
// north; flat where the slope angle, and so its tangent, is below 1e-6.
struct AspectMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants& c) const {
    const TerrainGradient g = terrain_gradient(w, c);
    // Down the slope is -dzdx eastwards and +dzdy northwards.
    const float compass = terrain_atan2(-g.dzdx, g.dzdy) * kDegreesPerRadian;  // (-180, 180]
    // Into [0, 360): 0 and -0 become 0, and so does a tiny negative angle
    // whose sum with 360 rounds to 360.
    const float turned = compass <= 0.0f ? compass + 360.0f : compass;
    const float wrapped = turned < 360.0f ? turned : 0.0f;
    return g.squared() < 1e-12f ? kFlatAspect : wrapped;
  }
};

// 255 x the cosine of the angle between the surface normal and the sun. With
// s the slope angle, sin s x cos(facing - sun azimuth) is the gradient's
// component against the sun direction times cos s, so no angle is needed.
struct HillshadeMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants& c) const {
    const TerrainGradient g = terrain_gradient(w, c);
    const float cos_slope = 1.0f / sqrtf(1.0f + g.squared());
    const float towards_sun = (c.sun_north * g.dzdy - c.sun_east * g.dzdx) * cos_slope;
    const float shade = 255.0f * (c.cos_zenith * cos_slope + c.sin_zenith * towards_sun);
    return shade > 0.0f ? shade : 0.0f;
  }
};

struct RuggednessMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants&) const {
    const float d1 = w.z1 - w.z5, d2 = w.z2 - w.z5, d3 = w.z3 - w.z5, d4 = w.z4 - w.z5;
    const float d6 = w.z6 - w.z5, d7 = w.z7 - w.z5, d8 = w.z8 - w.z5, d9 = w.z9 - w.z5;
    return sqrtf(d1 * d1 + d2 * d2 + d3 * d3 + d4 * d4 + d6 * d6 + d7 * d7 + d8 * d8 + d9 * d9);
  }
};

struct PositionMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants&) const {
    return w.z5 - (w.z1 + w.z2 + w.z3 + w.z4 + w.z6 + w.z7 + w.z8 + w.z9) * 0.125f;
  }
};

struct RoughnessMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants&) const {
    const float values[9] = {w.z1, w.z2, w.z3, w.z4, w.z5, w.z6, w.z7, w.z8, w.z9};
    float high = values[0];
    float low = values[0];
    for (int i = 1; i < 9; ++i) {
      high = values[i] > high ? values[i] : high;
      low = values[i] < low ? values[i] : low;
    }
    return high - low;
  }
};

struct ProfileCurvatureMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants& c) const {
    return terrain_quadratic(w, c).profile();
  }
};

struct PlanCurvatureMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants& c) const {
    return terrain_quadratic(w, c).plan();
  }
};

struct TotalCurvatureMetric {
  VELMORIN_HD VELMORIN_ALWAYS_INLINE float operator()(const TerrainWindow& w,
                                                      const TerrainConstants& c) const {
    return terrain_quadratic(w, c).total();
  }
};

// Hands `visit` the functor of one TerrainMetric bit.
template <class Visitor>
VELMORIN_HD VELMORIN_ALWAYS_INLINE void visit_terrain_metric(std::uint32_t bit, Visitor&& visit) {
  switch (bit) {
    case kMetricSlope: visit(SlopeMetric{}); break;
    case kMetricAspect: visit(AspectMetric{}); break;
    case kMetricHillshade: visit(HillshadeMetric{}); break;
    case kMetricTri: visit(RuggednessMetric{}); break;
    case kMetricTpi: visit(PositionMetric{}); break;
    case kMetricRoughness: visit(RoughnessMetric{}); break;
    case kMetricProfileCurvature: visit(ProfileCurvatureMetric{}); break;
    case kMetricPlanCurvature: visit(PlanCurvatureMetric{}); break;
    case kMetricTotalCurvature: visit(TotalCurvatureMetric{}); break;
    default: break;
  }
}

// A metric of a window that holds a NaN is NaN.
template <class Metric>
VELMORIN_HD VELMORIN_ALWAYS_INLINE float terrain_value(Metric metric, const TerrainWindow& w,
                                                       const TerrainConstants& c) {
  const float value = metric(w, c);
  return holds_nan(w) ? quiet_nan() : value;
}

}  // namespace velmorin
