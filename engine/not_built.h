// Operations whose engines are still to come.
#pragma once

#include "model/execution_plan.h"

namespace velmorin {

// Refuses, before anything is created, a plan that needs an engine this
// version does not have yet.
void require_built(const ExecutionPlan& plan);

}  // namespace velmorin
