// Chain.zonal_stats: the statistics of the source band as it is stored.
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/zonal_engine.h"
#include "model/chain.h"
#include "model/expression_compiler.h"

namespace velmorin {

namespace {

// The statistics are of the stored band: refuses a chain whose operations
// would change the pixels and so be ignored without a word.
void refuse_ignored_operations(const std::vector<ChainOp>& ops, std::int32_t band) {
  std::string ignored;
  for (const ChainOp& op : ops) {
    // The "B1" of a temporal result changes nothing.
    if (op.kind == kAlgebraOp && single_band_reference(op.expression) == band - 1) continue;
    if (op.kind == kZonalOp) continue;
    const std::string name = operation_call(op);
    if (name.empty()) continue;
    ignored += (ignored.empty() ? "" : ", ") + name;
  }
  if (!ignored.empty()) {
    throw std::runtime_error(
        "zonal_stats reads the source band as it is; the chain's " + ignored +
        " would be ignored. Save the chain (save_local) and open the result to take the "
        "zonal statistics of its pixels.");
  }
}

}  // namespace

std::vector<ZoneResult> Chain::zonal_stats(const std::string& geojson,
                                           const std::vector<std::string>& stats, int band,
                                           bool verbose) const {
  const Chain zonal = with_zonal(geojson, stats, band);
  const RasterInfo source = read_raster_info(path);
  ExecutionPlan plan = build_execution_plan(zonal.ops, source);
  refuse_ignored_operations(ops, zonal_source_band(band, source));
  run_engine_zonal(zonal, source, plan, verbose);
  return std::move(plan.zone_results);
}

}  // namespace velmorin
