/*
 * Writes a finished strip of one or more planes to the plan's GDAL output, then passes the same
 * buffer to each sink the plan has.
 */
#include "engine/strip_outputs.h"

#include <gdal_priv.h>

#include "engine/gdal_io.h"

namespace velmorin {

void hand_out_strip(const ExecutionPlan& plan, float* data, std::int32_t width, std::int32_t row0,
                    std::int32_t rows, std::int32_t bands) {
  const std::size_t strip = static_cast<std::size_t>(width) * rows;
  // An output dataset takes precedence over a single output band. The sinks receive the buffer
  // holding all planes.
  if (plan.out_dataset) {
    for (std::int32_t k = 0; k < bands; ++k) {
      write_strip(plan.out_dataset->GetRasterBand(k + 1), data + k * strip, width, row0, rows);
    }
  } else if (plan.out_band) {
    write_strip(plan.out_band, data, width, row0, rows);
  }
  if (plan.stream_sink) plan.stream_sink(width, rows, data, row0);
  if (plan.memory_sink) plan.memory_sink(width, rows, data, row0);
}

}  // namespace velmorin
