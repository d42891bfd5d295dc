// Host kernel of the zonal reduction. The pixels are cut into ranges fixed by
// n and n_zones alone; each range sums every run of equal zone ids on its own
// and adds it once to the range's private totals, and the ranges' totals are
// added to the accumulators in range order, so the result is the same for the
// same input however the ranges were scheduled.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "device/host_backend.h"
#include "kernels/zonal_backends.h"
#include "kernels/zonal_math.h"

namespace velmorin {
namespace {

constexpr std::uint64_t kMinRangePixels = 1 << 18;

// Each range fills a dense table of zone totals, so ranges grow with the zone
// count to keep that table well below the range's own pixel work.
std::uint64_t range_pixels(std::uint32_t zone_limit) {
  return std::max<std::uint64_t>(kMinRangePixels, 16 * (zone_limit + std::uint64_t{1}));
}

using ZoneEntries = std::vector<std::pair<std::uint16_t, ZoneTotals>>;

// The totals of the zones that pixels [begin, end) count for, in zone order.
ZoneEntries reduce_range(const float* values, const std::uint16_t* zones, std::uint64_t begin,
                         std::uint64_t end, std::int32_t n_zones, std::uint32_t zone_limit) {
  std::vector<ZoneTotals> dense(zone_limit + std::size_t{1}, empty_zone_totals());
  for (std::uint64_t i = begin; i < end;) {
    const std::uint16_t zone = zones[i];
    ZoneTotals run = empty_zone_totals();
    for (; i < end && zones[i] == zone; ++i) {
      if (zone_pixel_counts(zone, values[i], n_zones)) add_zone_pixel(run, values[i]);
    }
    if (run.count > 0) merge_zone_totals(dense[zone], run);
  }
  ZoneEntries entries;
  for (std::uint32_t zone = 1; zone <= zone_limit; ++zone) {
    if (dense[zone].count > 0) entries.emplace_back(static_cast<std::uint16_t>(zone), dense[zone]);
  }
  return entries;
}

}  // namespace

void host_launch_zonal_reduction(const ZonalLaunch& l, device::Stream* stream) {
  device::host_enqueue(stream, [l] {
    const std::uint32_t zone_limit = static_cast<std::uint32_t>(l.n_zones) & 0xffffu;
    const std::size_t entries = zone_limit + std::size_t{1};
    if (device::host_valid_bytes(l.values) < l.n * sizeof(float) ||
        device::host_valid_bytes(l.zones) < l.n * sizeof(std::uint16_t) ||
        device::host_valid_bytes(l.count) < entries * sizeof(ZoneCount) ||
        device::host_valid_bytes(l.sum) < entries * sizeof(double) ||
        device::host_valid_bytes(l.sum_squares) < entries * sizeof(double) ||
        device::host_valid_bytes(l.minimum) < entries * sizeof(float) ||
        device::host_valid_bytes(l.maximum) < entries * sizeof(float)) {
      throw device::DeviceFault(device::kIllegalAddress);
    }
    const std::uint64_t grain = range_pixels(zone_limit);
    std::vector<ZoneEntries> partials((l.n - 1) / grain + 1);
    device::host_parallel_for(partials.size(), 1, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t r = first; r < last; ++r) {
        partials[r] = reduce_range(l.values, l.zones, r * grain, std::min(l.n, (r + 1) * grain),
                                   l.n_zones, zone_limit);
      }
    });
    for (const ZoneEntries& partial : partials) {
      for (const auto& [zone, totals] : partial) {
        ZoneTotals merged{l.count[zone], l.sum[zone], l.sum_squares[zone], l.minimum[zone],
                          l.maximum[zone]};
        merge_zone_totals(merged, totals);
        l.count[zone] = merged.count;
        l.sum[zone] = merged.sum;
        l.sum_squares[zone] = merged.sum_squares;
        l.minimum[zone] = merged.minimum;
        l.maximum[zone] = merged.maximum;
      }
    }
  });
}

}  // namespace velmorin
