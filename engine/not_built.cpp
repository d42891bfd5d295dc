/*
 * Declared operations that have no implementation raise a runtime error naming the operation.
 */
#include "engine/not_built.h"

#include <stdexcept>
#include <string>

#include "model/chain.h"

namespace velmorin {

namespace {
[[noreturn]] void throw_not_built(const std::string& operation) {
  throw std::runtime_error("Not built yet in this version of velmorin: " + operation);
}
}  // namespace

void require_built(const ExecutionPlan& plan) {
  // Any plan that has a reprojection is refused under the name reprojection().
  if (plan.has_reproject) throw_not_built("reproject()");
}

std::vector<ZoneResult> Chain::zonal_stats(const std::string&, const std::vector<std::string>&, int,
                                           bool) const {
  // The arguments are ignored, and the call never returns normally.
  throw_not_built("zonal_stats()");
}

std::shared_ptr<Chain> StackChain::temporal(const std::string&, int, int, const std::string&,
                                            const std::vector<float>&) const {
  throw_not_built("temporal()");
}

}  // namespace velmorin
