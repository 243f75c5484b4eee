/*
 * Takes log records from the front end in two stages. read_record decodes the JSON argument into a
 * FrontendLog; ingest_frontend_log then checks name, sizes and field shape, redacts, and hands the
 * line to the logger. All checks come before the first side effect, so a rejected record leaves no
 * trace. The network hint event additionally updates the shared diagnostics state.
 */
#include "diagnostics/frontend_log.hpp"

#include "diagnostics/log_line.hpp"
#include "diagnostics/redaction.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::diagnostics {
namespace {

// Nine bytes is the length of the prefix "frontend." that valid_event requires.
constexpr std::size_t kMinEventBytes = 9;
constexpr std::size_t kMaxEventBytes = 128;
constexpr std::size_t kMaxTextBytes = 16384;
constexpr std::size_t kMaxFieldsBytes = 65536;

constexpr std::pair<std::string_view, FrontendLogLevel> kLevels[] = {
    {"debug", FrontendLogLevel::debug},
    {"info", FrontendLogLevel::info},
    {"warn", FrontendLogLevel::warn},
    {"error", FrontendLogLevel::error},
};

// Only ASCII letters, digits, underscore and dot pass: "frontend.page_open" is accepted,
// "frontend.page-open" is not.
bool valid_event(std::string_view event) {
  if (event.size() < kMinEventBytes || event.size() > kMaxEventBytes) return false;
  if (!event.starts_with("frontend.")) return false;
  for (char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A missing or non-boolean hint leaves the stored entry as it was. The new entry is built before
// the lock is taken, so the lock covers just the assignment, which replaces any earlier hint.
void record_network_hint(const Json& merged) {
  const Json* hint = find_member(merged, "browser_online_hint");
  if (!hint || !hint->is_boolean()) return;
  const Json* occurred = find_member(merged, "occurred_at");
  Json entry = Json::object();
  entry["status"] = Json::object();
  entry["status"]["online_hint"] = hint->get<bool>();
  entry["observed_elapsed_ms"] = app_elapsed_ms();
  entry["occurred_at"] = occurred ? *occurred : Json();
  auto state = diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
  state->services["browser_connectivity"] = std::move(entry);
}

}  // namespace

Level to_level(FrontendLogLevel level) noexcept {
  switch (level) {
    case FrontendLogLevel::debug: return Level::debug;
    case FrontendLogLevel::info: return Level::info;
    case FrontendLogLevel::warn: return Level::warn;
    case FrontendLogLevel::error: return Level::error;
  }
  // Reached only by a value outside the enumerators.
  return Level::info;
}

std::expected<FrontendLog, std::string> read_record(const Json& json, std::type_identity<FrontendLog>) {
  FieldReader r(json, "FrontendLog");
  r.deny_unknown_fields();
  FrontendLog out;
  if (const Json* level = r.raw("level", false)) {
    auto parsed = read_unit_enum<FrontendLogLevel>(*level, kLevels);
    if (parsed) out.level = *parsed;
    else r.fail(std::move(parsed.error()));
  }
  out.event = r.required<std::string>("event");
  out.text = r.required<std::string>("text");
  // Left out, `fields` stays null; decoding still succeeds, but ingest_frontend_log refuses the
  // record since null is no object.
  if (const Json* fields = r.raw("fields", true)) out.fields = *fields;
  return r.finish(std::move(out));
}

std::expected<void, std::string> ingest_frontend_log(const FrontendLog& record) {
  if (!valid_event(record.event)) return std::unexpected(std::string(kInvalidLogRecord));
  if (record.text.size() > kMaxTextBytes || !record.fields.is_object())
    return std::unexpected(std::string(kInvalidLogRecord));
  // Measured on the compact text before redaction: 65536 bytes pass, 65537 do not. A dump that
  // throws is reported under the separate fields code.
  std::size_t compact_size = 0;
  try {
    compact_size = record.fields.dump().size();
  } catch (const std::exception&) {
    return std::unexpected(std::string(kInvalidLogFields));
  }
  if (compact_size > kMaxFieldsBytes) return std::unexpected(std::string(kInvalidLogRecord));

  Json component = Json::object();
  component["component"] = "frontend";
  Json merged = merge_fields(redact_value(record.fields, 0), component);

  // Done before the level check, so the hint is stored even when the line itself is not logged,
  // and before `merged` is moved into the line.
  if (record.event == kNetworkHintEvent) record_network_hint(merged);

  const Level level = to_level(record.level);
  if (level_enabled(level)) {
    const std::string text = redact_secrets(record.text);
    LogRecord line{level, kFrontendTarget, text, {}};
    line.key_values.emplace_back("fields", std::move(merged));
    line.key_values.emplace_back("event", Json(record.event));
    dispatch_record(line);
  }
  return {};
}

}  // namespace corvane::diagnostics
