/*
 * Tests share one process-wide diagnostics state, so the fixture base resets it on construction
 * and again on destruction; the JSON helpers let tests compare key order and event fields.
 */
#pragma once
// A clean diagnostics state, captured log records and virtual time for one test.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/clock.hpp"

namespace corvane::diagnostics::testing {

// Poison is cleared before the lock is taken. Running steps are kept outside the state object, so
// assigning a fresh one does not reach them and they are reset separately.
inline void reset_diagnostics_state() {
  auto& guarded = diagnostics_runtime_state();
  guarded.clear_poison();
  auto state = guarded.lock_or_die();
  *state = DiagnosticsRuntimeState{};
  running_steps().rescope(nullptr, true);
}

// Needs valid JSON, as the parse result is dereferenced directly.
inline Json parse(const char* text) { return *parse_json(text); }

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The "kv" object of a record without the line's own keys.
inline Json event_fields(const CapturedRecord& record) {
  Json kv = record.kv();
  for (const char* k : {"event", "schema_version", "app_session_id", "app_elapsed_ms", "component"}) kv.erase(k);
  return kv;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() { reset_diagnostics_state(); }
  ~DiagnosticsTest() override { reset_diagnostics_state(); }

  void advance_ms(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
  static void set_process_context(Json context) {
    auto state = diagnostics_runtime_state().lock_or_die();
    set_global_diagnostic_context(*state, std::move(context));
  }

  ManualClock clock;
  // Declared after the clock it uses, so it is destroyed first.
  ScopedElapsedClock elapsed{clock};
  LogCapture capture;
};

}  // namespace corvane::diagnostics::testing
