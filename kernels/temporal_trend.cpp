#include <cstddef>
#include <vector>

#include "kernels/temporal.h"

namespace velmorin {

TrendTimes centre_trend_times(const std::vector<float>& times) {
  const std::size_t n = times.size();
  double mean = 0.0;
  for (float t : times) mean += t;
  if (n > 0) mean /= static_cast<double>(n);
  TrendTimes trend{std::vector<float>(n), 0.0f};
  // The denominator is formed from the rounded centred values the kernel
  // reads, so that it fits the same times as the kernel's numerator.
  double sum = 0.0, sum_squares = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    trend.centred[k] = static_cast<float>(times[k] - mean);
    sum += trend.centred[k];
    sum_squares += static_cast<double>(trend.centred[k]) * trend.centred[k];
  }
  trend.denominator = static_cast<float>(static_cast<double>(n) * sum_squares - sum * sum);
  return trend;
}

}  // namespace velmorin
