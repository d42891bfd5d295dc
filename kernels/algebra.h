// Launchers of the algebra and mask kernels. Both take the stream last,
// return nothing and report nothing: a device fault shows at the next wait or
// copy on that stream. Every pointer must be device-visible (device memory or
// the alias of mapped page-locked memory); band planes and the output plane of
// the algebra kernel start on 16-byte boundaries.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/records.h"

namespace velmorin {

// out[i] = the program evaluated for pixel i, i < n, with band pushes reading
// band_table[band_slot][i].
void launch_raster_algebra(const Instruction* program, int count, const float* const* band_table,
                           float* out, std::uint64_t n, device::Stream* stream);

// data[i] *= 1 when column i % width lies in a span of row i / width, else 0.
// rows holds one GpuSpanRow per row. Nothing runs when n is 0 or rows is null.
void launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                       device::Stream* stream);

}  // namespace velmorin
