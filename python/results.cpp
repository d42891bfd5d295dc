/*
 * Turns engine results into Python objects. Raster pixels and queue chunks become float32 numpy
 * arrays without a copy, each backed by a capsule that owns the memory behind it. Chain info and
 * zone statistics become dicts. chunk_queue_next waits for the queue without the interpreter lock,
 * and on Ctrl-C it cancels the queue before raising.
 */
#include "python/results.h"

#include "python/interruptible.h"

#include <pybind11/numpy.h>

#include <memory>
#include <vector>

namespace velmorin::python {

namespace {

// Fewer than two bands drops the band axis: 1 band, height 100, width 200 gives (100, 200), while
// 3 bands give (3, 100, 200).
std::vector<py::ssize_t> array_shape(std::int64_t bands, std::int64_t height, std::int64_t width) {
  if (bands < 2) return {height, width};
  return {bands, height, width};
}

void free_chunk_buffer(void* p) { delete static_cast<std::vector<float>*>(p); }

}  // namespace

py::object raster_result_data(const std::shared_ptr<RasterResult>& result) {
  // The array is a view of the result's pixels and keeps the result alive: a
  // copy would need the memory of the result a second time.
  auto* owner = new std::shared_ptr<RasterResult>(result);
  // The shared_ptr lives on the heap so the capsule can delete it once numpy frees the array,
  // which ends the array's hold on the result.
  py::capsule keep_alive(owner, [](void* p) { delete static_cast<std::shared_ptr<RasterResult>*>(p); });
  return py::array_t<float>(array_shape(result->bands, result->height, result->width), result->data.data(),
                            keep_alive);
}

py::object chunk_queue_next(const std::shared_ptr<ChunkQueue>& queue) {
  // On Ctrl-C the queue is cancelled before KeyboardInterrupt is raised.
  wait_interruptibly([&](auto slice) { return queue->wait_ready(slice); }, [&] { queue->cancel(); });
  std::optional<Chunk> chunk = queue->pop();
  // pop returns nothing at the end of the stream, which Python sees as None.
  if (!chunk) return py::none();

  const std::int64_t pixels = static_cast<std::int64_t>(chunk->width) * chunk->height;
  // The band count comes from the buffer size: a 256 by 64 strip holding 49152 floats has 3 bands.
  // A strip with no pixels counts as one band, so there is no division by zero.
  const std::int64_t bands = pixels == 0 ? 1 : static_cast<std::int64_t>(chunk->data.size()) / pixels;
  // The strip's buffer becomes the array's storage: no copy.
  auto buffer = std::make_unique<std::vector<float>>(std::move(chunk->data));
  float* storage = buffer->data();
  py::capsule owner(buffer.get(), free_chunk_buffer);
  // The release comes only after the capsule exists, so a throw while building the capsule still
  // frees the buffer through the unique_ptr.
  buffer.release();  // the capsule owns it now
  py::array_t<float> array(array_shape(bands, chunk->height, chunk->width), storage, owner);

  py::dict d;
  d["y_offset"] = chunk->y_offset;
  d["width"] = chunk->width;
  d["height"] = chunk->height;
  d["data"] = std::move(array);
  return std::move(d);
}

py::dict chain_get_info(const Chain& chain) {
  const RasterInfo info = chain.output_info();
  py::list geotransform;
  for (double g : info.geotransform) geotransform.append(g);
  py::dict d;
  d["width"] = info.width;
  d["height"] = info.height;
  d["geotransform"] = std::move(geotransform);
  // The "crs" key holds the WKT text of the output.
  d["crs"] = info.wkt;
  return d;
}

py::dict zone_result_to_dict(const ZoneResult& zone) {
  py::dict d;
  d["zone_id"] = zone.zone_id;
  d["mean"] = zone.mean;
  d["min"] = zone.min;
  d["max"] = zone.max;
  d["std_dev"] = zone.std_dev;
  d["count"] = zone.count;
  d["sum"] = zone.sum;
  return d;
}

}  // namespace velmorin::python
