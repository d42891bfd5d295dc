// Statistics of one zone, as the zonal engine reports them.
#pragma once

#include <cstdint>

namespace velmorin {

struct ZoneResult {
  std::int32_t zone_id = 0;
  double mean = 0.0;
  double min = 0.0;
  double max = 0.0;
  double std_dev = 0.0;
  std::int64_t count = 0;
  double sum = 0.0;
};

}  // namespace velmorin
