// Where every engine hands a finished strip, in the fixed order of the
// outputs: its GDAL output first, then the stream sink, then the memory sink.
#pragma once

#include <cstdint>

#include "model/execution_plan.h"

namespace velmorin {

// `data` holds `bands` planes of width x rows floats, one after another. With
// an out_dataset each plane goes to its band; else plane 0 to out_band.
void hand_out_strip(const ExecutionPlan& plan, float* data, std::int32_t width, std::int32_t row0,
                    std::int32_t rows, std::int32_t bands);

}  // namespace velmorin
