/*
 * Filters log records by level and target, turns the admitted ones into one JSON line and passes
 * that line to spdlog or to an in-memory capture. log_event merges the diagnostic context into the
 * fields and calls dispatch_record, which loads one immutable Installed object and takes both
 * filter and writers from it. install_logger and LogCapture swap that object in through
 * set_installed, which also keeps detail::max_enabled_level in step for the cheap check made
 * first. The logging calls swallow exceptions, while filter parsing and installation report
 * problems as error texts.
 */
#include "diagnostics/logger.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "diagnostics/diagnostic_event.hpp"
#include "diagnostics/log_capture.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/diagnostic_context.hpp"

namespace corvane::diagnostics {

std::atomic<int> detail::max_enabled_level{0};
namespace {

// Published as a pointer to const and not changed afterwards, so threads read it without a lock.
struct Installed {
  LogFilter filter;
  std::shared_ptr<spdlog::logger> logger;
  // Set only for a capture: receives every record that passes the filter.
  std::function<void(const LogRecord&, Json&&)> observer;
};

// The slot is allocated once and never freed, so records logged while static objects are being
// destroyed still find it.
std::atomic<std::shared_ptr<const Installed>>& installed() {
  static auto* slot = new std::atomic<std::shared_ptr<const Installed>>();
  return *slot;
}

// The level is only a first sieve and is stored apart from the pointer; dispatch_record still asks
// the filter of the object it loads.
void set_installed(std::shared_ptr<const Installed> next) {
  detail::max_enabled_level.store(next ? static_cast<int>(next->filter.max_level()) : 0);
  installed().store(std::move(next));
}

std::optional<LevelFilter> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  if (lower == "off") return LevelFilter::off;
  if (lower == "error") return LevelFilter::error;
  if (lower == "warn") return LevelFilter::warn;
  if (lower == "info") return LevelFilter::info;
  if (lower == "debug") return LevelFilter::debug;
  if (lower == "trace") return LevelFilter::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `prefix` covers `target` when equal or followed by a path separator.
bool covers(std::string_view prefix, std::string_view target) {
  // The separator test keeps sibling names apart: "tamberlo" covers "tamberlo::ui" but not
  // "tamberlo_lib::logging", whose remainder starts with "_lib".
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Make sure with_diagnostic_context sees the process-wide layer from the first record on.
[[maybe_unused]] const bool g_context_source = (diagnostics_runtime_state(), true);

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

// Cuts one token per pass at the next comma. "warn,frontend=info" sets default_ to warn, then adds
// the directive {"frontend", info}; the first malformed token ends the parse with an error, and an
// empty spec leaves everything off.
std::expected<LogFilter, std::string> LogFilter::parse(std::string_view spec) {
  LogFilter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view token = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (token.empty()) continue;
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(token)) {
        f.default_ = *level;
      } else {
        f.directives_.emplace_back(std::string(token), LevelFilter::trace);
      }
      continue;
    }
    const std::string_view target = trim(token.substr(0, eq));
    const std::string_view level_text = trim(token.substr(eq + 1));
    if (target.empty()) return std::unexpected("missing target in log directive '" + std::string(token) + "'");
    // The split was made at the first '=', so "a=b=info" arrives here with "b=info" as its level.
    if (level_text.find('=') != std::string_view::npos)
      return std::unexpected("invalid log directive '" + std::string(token) + "'");
    auto level = parse_level(level_text);
    if (!level)
      return std::unexpected("invalid log level '" + std::string(level_text) + "' in directive '" +
                             std::string(token) + "'");
    f.directives_.emplace_back(std::string(target), *level);
  }
  return f;
}

LevelFilter LogFilter::level_for(std::string_view target) const noexcept {
  LevelFilter result = default_;
  // Length of the winning prefix: for "a::b::c", a directive for "a::b" (4) beats one for "a" (1)
  // whichever comes first.
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, level] : directives_) {
    // Later equal directives override earlier ones.
    if (covers(prefix, target) && (!found || prefix.size() >= best)) {
      result = level;
      best = prefix.size();
      found = true;
    }
  }
  return result;
}

bool LogFilter::admits(Level level, std::string_view target) const noexcept {
  // Lower numbers are more severe: under warn (2) an error (1) passes and info (3) does not. This
  // holds only while Level is numbered like LevelFilter.
  return static_cast<int>(level) <= static_cast<int>(level_for(target));
}

// An upper bound over all targets: "error,frontend=trace" gives trace, though other targets still
// stop at error.
LevelFilter LogFilter::max_level() const noexcept {
  LevelFilter m = default_;
  for (const auto& d : directives_) m = std::max(m, d.second);
  return m;
}

std::expected<void, std::string> install_logger(LogFilter filter,
                                                std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (installed().load()) return std::unexpected(std::string("a process-wide logger is already installed"));
  try {
    auto logger = std::make_shared<spdlog::logger>("tamberlo", sinks.begin(), sinks.end());
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string("\n")));
    // LogFilter has already decided, so spdlog must not drop anything itself; flushing is left to
    // explicit calls such as flush_logger.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);
    auto next = std::make_shared<Installed>();
    next->filter = std::move(filter);
    next->logger = std::move(logger);
    set_installed(std::move(next));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool logger_installed() noexcept { return installed().load() != nullptr; }

void uninstall_logger_for_tests() noexcept { set_installed(nullptr); }

bool detail::target_enabled(Level level, std::string_view target) noexcept {
  const auto inst = installed().load();
  return inst && inst->filter.admits(level, target);
}

void dispatch_record(const LogRecord& record) noexcept {
  try {
    // This shared pointer keeps filter and writers alive to the end of the call, even if another
    // thread swaps the logger meanwhile.
    const auto inst = installed().load();
    if (!inst || !inst->filter.admits(record.level, record.target)) return;
    Json line = format_log_line(record);
    if (inst->logger) inst->logger->log(to_spdlog(record.level), dump_compact(line));
    if (inst->observer) inst->observer(record, std::move(line));
  } catch (...) {
    // A record that cannot be written is dropped; logging never fails its caller.
  }
}

void log_event(Level level, std::string_view target, std::string_view event,
               std::string_view text, const Json& fields) noexcept {
  // A line no filter admits costs the level check alone: the merge has no effect of its own.
  if (!level_enabled(level)) return;
  try {
    // The copy is made inside the try, since allocating it can throw and this function is
    // noexcept.
    log_event(level, target, event, text, Json(fields));
  } catch (...) {
  }
}

void log_event(Level level, std::string_view target, std::string_view event,
               std::string_view text, Json&& fields) noexcept {
  if (!level_enabled(level)) return;
  try {
    Json merged = with_diagnostic_context(std::move(fields));
    // The record merely views the caller's target and text, which is enough because
    // dispatch_record finishes before this returns; an observer that keeps them must copy.
    LogRecord record{level, target, text, {}};
    record.key_values.reserve(2);
    record.key_values.emplace_back("fields", std::move(merged));
    record.key_values.emplace_back("event", Json(std::string(event)));
    dispatch_record(record);
  } catch (...) {
  }
}

void emit_diagnostic(const DiagnosticEvent& event) noexcept {
  log_event(event.level, kDiagnosticsTarget, event.event, event.text, event.fields);
}

const Json& no_fields() noexcept {
  static const Json empty = Json::object();
  return empty;
}

void flush_logger() noexcept {
  try {
    if (const auto inst = installed().load(); inst && inst->logger) inst->logger->flush();
  } catch (...) {
  }
}

// ---- capture ----

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

// The view points into this record's line, so it must not outlive the record; a missing or
// non-string event gives an empty view.
std::string_view CapturedRecord::event() const {
  const Json* kv = find_member(line, "kv");
  const Json* ev = kv ? find_member(*kv, "event") : nullptr;
  return ev && ev->is_string() ? std::string_view(ev->get_ref<const std::string&>()) : std::string_view{};
}

const Json& CapturedRecord::kv() const {
  static const Json empty = Json::object();
  const Json* kv = find_member(line, "kv");
  return kv ? *kv : empty;
}

// Takes the place of the installed logger without closing it: with no spdlog logger set here,
// admitted records go to the observer alone. A filter that fails to parse is replaced by
// kDefaultLogFilter.
LogCapture::LogCapture(std::string_view filter) : state_(std::make_shared<State>()) {
  auto next = std::make_shared<Installed>();
  auto parsed = LogFilter::parse(filter);
  next->filter = parsed ? *parsed : *LogFilter::parse(kDefaultLogFilter);
  // Weak, because a thread inside dispatch_record can still hold this Installed after the capture
  // is gone; the record is then dropped.
  std::weak_ptr<State> weak = state_;
  next->observer = [weak](const LogRecord& record, Json&& line) {
    auto state = weak.lock();
    if (!state) return;
    CapturedRecord captured{record.level, std::string(record.target), std::string(record.message),
                            std::move(line)};
    std::lock_guard lock(state->mutex);
    state->records.push_back(std::move(captured));
  };
  previous_ = installed().load();
  set_installed(std::move(next));
}

// Puts back what was installed at construction, so nested captures must end in reverse order of
// their creation.
LogCapture::~LogCapture() {
  set_installed(std::static_pointer_cast<const Installed>(previous_));
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<CapturedRecord> LogCapture::with_event(std::string_view event) const {
  std::vector<CapturedRecord> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.event() == event) out.push_back(r);
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records) out.push_back(dump_compact(r.line));
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace corvane::diagnostics
