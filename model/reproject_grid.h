// Target grid of a reprojection.
#pragma once

#include <vector>

#include "model/operations.h"
#include "model/raster_info.h"

namespace velmorin {

// North-up Float32 grid in the target CRS covering the source's transformed
// extent (or the explicit one). Throws std::runtime_error "Invalid target
// CRS: <text>", "Cannot create forward coordinate transformation." or, when no
// point of the source's outline transforms, a message naming the target CRS.
RasterInfo compute_reproject_grid(const RasterInfo& source, const ReprojectParams& params);

// The first reprojection of a chain, which sets its output grid; null without one.
const ChainOp* first_reprojection(const std::vector<ChainOp>& ops);

// The grid a chain's output has: its first reprojection's target, else the source's.
RasterInfo output_grid(const std::vector<ChainOp>& ops, const RasterInfo& source);

}  // namespace velmorin
