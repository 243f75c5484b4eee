#pragma once
// An event held for later emission (repeated diagnostics, discovery, signals, services).

#include <string_view>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

struct DiagnosticEvent {
  Level level = Level::info;
  Json fields;
  std::string_view event;  // static text
  std::string_view text;   // static text
};

}  // namespace corvane::diagnostics
