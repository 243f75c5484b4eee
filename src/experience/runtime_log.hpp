#pragma once
// Log records of the engine: the run's base fields with the record's own merged over them; the
// fields are built only when the level is enabled for the engine's target.
#include <string_view>

#include "diagnostics/log.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/step_context.hpp"

namespace corvane::experience {

template <class Build>
void engine_log(diagnostics::Level level, const StepContext& context, std::string_view event, std::string_view text,
                Build&& build) {
  diagnostics::log_lazy(level, kEngineTarget, event, text, [&] { return step_context_clone(context, build()); });
}

template <class Build>
void engine_log(const StepContext& context, std::string_view event, std::string_view text, Build&& build) {
  engine_log(diagnostics::Level::info, context, event, text, std::forward<Build>(build));
}

}  // namespace corvane::experience
