// The Python module: bindings and conversions only.
#include <gdal.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/chunk_queue.h"
#include "engine/raster_result.h"
#include "engine/workspace.h"
#include "model/chain.h"
#include "model/zone_result.h"
#include "python/interruptible.h"
#include "python/results.h"

namespace py = pybind11;
using namespace velmorin;
using velmorin::python::chain_get_info;
using velmorin::python::chunk_queue_next;
using velmorin::python::raster_result_data;
using velmorin::python::run_interruptibly;
using velmorin::python::zone_result_to_dict;

namespace {

// As Python's own open(): a NUL would silently cut the path short.
const std::string& checked_path(const std::string& path) {
  // Raises ValueError for a path holding a NUL. It returns the same reference, so a caller can
  // pass the check's result straight on, as open does.
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null character");
  return path;
}

using ChainPtr = std::shared_ptr<Chain>;

// save_local and save_s3: the path is checked, the call runs interruptibly.
auto saving_to(void (Chain::*save)(const std::string&, bool) const) {
  // The Chain is taken by shared_ptr and copied into the work. A cancelled save that outlives the
  // call therefore still keeps its chain alive, as run_interruptibly requires. save_local and
  // save_s3 share this member signature.
  return [save](ChainPtr self, const std::string& path, bool verbose) {
    checked_path(path);
    run_interruptibly([=] { ((*self).*save)(path, verbose); });
  };
}

}  // namespace

// Tells pybind11 that the module cannot be loaded into more than one interpreter.
PYBIND11_MODULE(velmorin, m, py::multiple_interpreters::not_supported()) {
  // GDAL's drivers are registered once, before any Chain can open a file.
  GDALAllRegister();
  init_host_budget();

  // The functions come first in the namespace, but their signatures name the
  // classes, which must be registered before a signature is built.
  m.attr("open") = py::none();
  m.attr("open_stack") = py::none();
  // Classes held by shared_ptr share ownership between C++ and their Python objects. ZoneResult
  // keeps pybind11's default holder.
  py::class_<Chain, std::shared_ptr<Chain>> chain(m, "Chain");
  py::class_<StackChain, std::shared_ptr<StackChain>> stack(m, "StackChain");
  py::class_<RasterResult, std::shared_ptr<RasterResult>> raster_result(m, "RasterResult");
  py::class_<ZoneResult> zone_result(m, "ZoneResult");
  py::class_<ChunkQueue, std::shared_ptr<ChunkQueue>> chunk_queue(m, "ChunkQueue");

  // The Chain is built while the interpreter lock is held, not interruptibly.
  m.def(
      "open", [](const std::string& path) { return std::make_shared<Chain>(checked_path(path)); },
      py::arg("path"),
      "Open a GeoTIFF and return a lazy Chain.");
  m.def(
      "open_stack",
      [](const std::vector<std::string>& files) {
        // Every path is checked before any file is opened, so one bad path raises ValueError and
        // opens nothing.
        for (const std::string& file : files) checked_path(file);
        return std::make_shared<StackChain>(files);
      },
      py::arg("files"), "Open multiple co-registered GeoTIFFs as a StackChain.");

  // Methods bound straight to member pointers run holding the interpreter lock and cannot be
  // interrupted. For Chain, only zonal_stats, save_local, save_s3 and to_memory run interruptibly.
  chain.def("algebra", &Chain::algebra, py::arg("expression"))
      .def("clip", &Chain::clip, py::arg("geojson"))
      .def("get_info", &chain_get_info)
      .def("reproject", &Chain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0, py::arg("res_y") = 0.0,
           py::arg("resampling") = "bilinear", py::arg("nodata") = -9999.0, py::arg("te_xmin") = 0.0,
           py::arg("te_ymin") = 0.0, py::arg("te_xmax") = 0.0, py::arg("te_ymax") = 0.0)
      .def("focal", &Chain::focal, py::arg("stat") = "mean", py::arg("radius") = 1, py::arg("shape") = "square",
           py::arg("clamp_border") = true,
           "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range.")
      .def("terrain", &Chain::terrain, py::arg("metrics") = std::vector<std::string>{},
           py::arg("unit") = "degrees", py::arg("sun_azimuth") = 315.0, py::arg("sun_altitude") = 45.0,
           py::arg("method") = "horn",
           "Terrain analysis. metrics: slope/aspect/hillshade/tri/tpi/roughness/prof_curv/plan_curv.")
      .def("texture", &Chain::texture, py::arg("features") = std::vector<std::string>{}, py::arg("window") = 11,
           py::arg("levels") = 32, py::arg("direction_mode") = "average", py::arg("log_scale") = false,
           py::arg("val_min") = 0.0f, py::arg("val_max") = 0.0f,
           "GLCM texture features. Returns 18-band raster with Haralick features.")
      .def(
          "zonal_stats",
          [](ChainPtr self, const std::string& geojson, const std::vector<std::string>& stats, int band,
             bool verbose) {
            // The work copies geojson, stats, band and verbose along with self, so a run that
            // outlives this call after a cancel reads nothing from the caller's frame.
            return run_interruptibly([=] { return self->zonal_stats(geojson, stats, band, verbose); });
          },
          py::arg("geojson"), py::arg("stats") = std::vector<std::string>{}, py::arg("band") = 1,
          py::arg("verbose") = false, "Compute zonal statistics. Returns list of dicts with zone stats.")
      .def("save_local", saving_to(&Chain::save_local), py::arg("path"), py::arg("verbose") = false)
      .def("save_s3", saving_to(&Chain::save_s3), py::arg("s3_path"), py::arg("verbose") = false)
      .def(
          "to_memory", [](ChainPtr self, bool verbose) { return run_interruptibly([=] { return self->to_memory(verbose); }); },
          py::arg("verbose") = false)
      .def("iter_begin", &Chain::iter_begin, py::arg("buf_chunks") = 4);

  // For StackChain, only temporal runs interruptibly. algebra and reproject hold the interpreter
  // lock for their whole call.
  stack.def("algebra", &StackChain::algebra, py::arg("expression"))
      .def("reproject", &StackChain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0,
           py::arg("res_y") = 0.0, py::arg("resampling") = "bilinear", py::arg("nodata") = -9999.0)
      .def(
          "temporal",
          [](std::shared_ptr<StackChain> self, const std::string& op, int t0, int t1, const std::string& baseline,
             const std::vector<float>& time_values) {
            // op, baseline and time_values are copied into the work for the same reason as in
            // zonal_stats.
            return run_interruptibly([=] { return self->temporal(op, t0, t1, baseline, time_values); });
          },
          py::arg("op"), py::arg("t0") = 0, py::arg("t1") = -1,
           py::arg("baseline") = "mean", py::arg("time_values") = std::vector<float>{},
           "Reduce the scene stack to a single output via a temporal operation.\n"
           "op: diff, ratio, anomaly_mean, trend, mean, std, min, max");

  // The attributes are read-only copies of the fields. data returns a view that keeps the whole
  // RasterResult alive.
  raster_result.def_readonly("width", &RasterResult::width)
      .def_readonly("height", &RasterResult::height)
      .def_readonly("bands", &RasterResult::bands)
      .def_readonly("proj", &RasterResult::proj)
      .def("data", &raster_result_data);

  // Every field is read-only. to_dict gives the same seven values as a plain dict.
  zone_result.def_readonly("zone_id", &ZoneResult::zone_id)
      .def_readonly("mean", &ZoneResult::mean)
      .def_readonly("min", &ZoneResult::min)
      .def_readonly("max", &ZoneResult::max)
      .def_readonly("std_dev", &ZoneResult::std_dev)
      .def_readonly("count", &ZoneResult::count)
      .def_readonly("sum", &ZoneResult::sum)
      .def("to_dict", &zone_result_to_dict);

  // next blocks without the interpreter lock until a chunk or the end is ready. Ctrl-C cancels the
  // queue.
  chunk_queue.def("next", &chunk_queue_next,
                  "Return the next chunk dict {y_offset, width, height, data} or None at EOF.");
}
