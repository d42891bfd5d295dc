// Target grid of a reprojection.
#pragma once

#include "model/operations.h"
#include "model/raster_info.h"

namespace velmorin {

// North-up Float32 grid in the target CRS covering the source's transformed
// extent (or the explicit one). Throws std::runtime_error "Invalid target
// CRS: <text>", "Cannot create forward coordinate transformation." or, when no
// point of the source's outline transforms, a message naming the target CRS.
RasterInfo compute_reproject_grid(const RasterInfo& source, const ReprojectParams& params);

}  // namespace velmorin
