#include "engine/not_built.h"

#include <stdexcept>
#include <string>

namespace velmorin {

namespace {
[[noreturn]] void throw_not_built(const std::string& operation) {
  throw std::runtime_error("Not built yet in this version of velmorin: " + operation);
}
}  // namespace

void require_built(const ExecutionPlan& plan) {
  if (plan.has_focal || plan.has_terrain || plan.has_texture) {
    throw_not_built("focal, terrain and texture operations");
  }
}

}  // namespace velmorin
