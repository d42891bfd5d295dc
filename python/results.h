// Conversions of native results into Python values.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/chunk_queue.h"
#include "engine/raster_result.h"
#include "model/chain.h"
#include "model/zone_result.h"

namespace velmorin::python {

namespace py = pybind11;

// float32 array, (height, width) for fewer than two bands, else (bands, height, width).
py::object raster_result_data(const std::shared_ptr<RasterResult>& result);
py::object chunk_queue_next(const std::shared_ptr<ChunkQueue>& queue);
py::dict chain_get_info(const Chain& chain);
py::dict zone_result_to_dict(const ZoneResult& zone);

}  // namespace velmorin::python
