// Per-pixel arithmetic of the zonal reduction, shared by the CUDA kernel and
// the host kernel: the totals of a group of pixels of one zone, and how two
// groups combine.
#pragma once

#include <cstdint>

#include "kernels/algebra_math.h"
#include "kernels/zonal.h"

namespace velmorin {

// Whether a pixel counts for its zone: a valid id and a value that is not NaN.
VELMORIN_HD inline bool zone_pixel_counts(std::uint16_t zone, float value, std::int32_t n_zones) {
  return zone != 0 && zone <= (static_cast<std::uint32_t>(n_zones) & 0xffffu) && value == value;
}

struct ZoneTotals {
  ZoneCount count;
  double sum;
  double sum_squares;
  float minimum;
  float maximum;
};

VELMORIN_HD inline ZoneTotals empty_zone_totals() {
  return {0, 0.0, 0.0, kZoneMinimumIdentity, kZoneMaximumIdentity};
}

// A float squared is exact in double (48 significant bits), so the sum of
// squares rounds only in its additions.
VELMORIN_HD inline void add_zone_pixel(ZoneTotals& totals, float value) {
  const double v = value;
  totals.count += 1;
  totals.sum += v;
  totals.sum_squares += v * v;
  totals.minimum = nan_skipping_min(totals.minimum, value);
  totals.maximum = nan_skipping_max(totals.maximum, value);
}

VELMORIN_HD inline void merge_zone_totals(ZoneTotals& into, const ZoneTotals& other) {
  into.count += other.count;
  into.sum += other.sum;
  into.sum_squares += other.sum_squares;
  into.minimum = nan_skipping_min(into.minimum, other.minimum);
  into.maximum = nan_skipping_max(into.maximum, other.maximum);
}

}  // namespace velmorin
