#include "diagnostics/operation_record.hpp"

#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::diagnostics {
namespace {

constexpr std::string_view kUpload = "file.upload";
constexpr std::string_view kStep = "experience.step";

constexpr std::pair<std::string_view, std::string_view> kFixedLabels[] = {
    {"file.upload", "File upload"},
    {"experience.step", "Experience step"},
    {"experience.jump", "Experience step jump"},
    {"experience.start", "Experience start request"},
    {"experience.prepare", "Experience preparation"},
    {"file.presence_check", "Device file lookup"},
    {"cloud.revision_upload", "Cloud revision upload"},
    {"cloud.revision_promote", "Cloud revision promotion"},
    {"cloud.revision_download", "Cloud revision download"},
};

Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v ? *v : Json();
}

std::string with_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

}  // namespace

std::string operation_label(std::string_view name) {
  for (const auto& [fixed, label] : kFixedLabels)
    if (fixed == name) return std::string(label);
  if (name.starts_with("command.")) name.remove_prefix(8);
  std::string out = with_blanks(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool is_cancellation_text(std::string_view text) noexcept {
  return text.find("no longer preparing") != std::string_view::npos || text.starts_with("Rejected stale ") ||
         text == "stale_scope" || text.find("no longer current") != std::string_view::npos;
}

OperationRecord OperationRecord::start(std::string_view name, const Json& fields) {
  OperationRecord record;
  record.name_ = name;
  record.is_upload_ = name == kUpload;
  record.operation_id_ = make_uuid_v4();
  Json own = Json::object();
  own["operation_id"] = record.operation_id_;
  if (record.is_upload_) own["upload_id"] = record.operation_id_;
  record.context_ = with_diagnostic_context(merge_fields(fields, own));
  record.started_elapsed_ms_ = app_elapsed_ms();
  record.emit(Level::info, "started", operation_label(name) + " started", Json::object());
  record.track_active();
  return record;
}

OperationRecord::OperationRecord(OperationRecord&& other) noexcept
    : context_(std::move(other.context_)),
      name_(other.name_),
      operation_id_(std::move(other.operation_id_)),
      started_elapsed_ms_(other.started_elapsed_ms_),
      outcome_recorded_(other.outcome_recorded_),
      is_upload_(other.is_upload_),
      live_(std::exchange(other.live_, false)) {}

OperationRecord::~OperationRecord() {
  if (!live_ || outcome_recorded_) return;
  try {
    Json fields = Json::object();
    fields["reason"] = "task_cancelled_or_unwound";
    emit(Level::warn, "cancelled", "Operation ended before a result was recorded", fields);
  } catch (...) {
  }
  untrack_active();
}

void OperationRecord::emit(Level level, std::string_view suffix, std::string_view text, const Json& fields) const {
  try {
    if (!level_enabled(level)) return;
    const std::uint64_t now = app_elapsed_ms();
    Json own = Json::object();
    own["operation"] = std::string(name_);
    own["duration_ms"] = now >= started_elapsed_ms_ ? now - started_elapsed_ms_ : 0;
    Json event_fields = merge_fields(context_, merge_fields(fields, own));
    std::string event;
    event.reserve(name_.size() + 1 + suffix.size());
    event.append(name_).append(".").append(suffix);
    LogRecord record{level, kDiagnosticsTarget, text, {}};
    record.key_values.reserve(2);
    record.key_values.emplace_back("fields", std::move(event_fields));
    record.key_values.emplace_back("event", Json(std::move(event)));
    dispatch_record(record);
  } catch (...) {
    // Logging never fails the action.
  }
}

void OperationRecord::extend_context(const Json& fields) {
  context_ = merge_fields(std::move(context_), fields);
  track_active();
}

void OperationRecord::record_error(const ErrorDescription& error) { extend_error(classify_error(error)); }

void OperationRecord::extend_error(Json classification) {
  Json fields = Json::object();
  fields["error"] = std::move(classification);
  extend_context(fields);
}

void OperationRecord::finish_success() {
  if (outcome_recorded_) return;
  Json fields = Json::object();
  fields["outcome"] = "completed";
  emit(Level::info, "finished", operation_label(name_) + " completed", fields);
  outcome_recorded_ = true;
  untrack_active();
}

void OperationRecord::finish_error(std::string_view error_text) {
  if (outcome_recorded_) return;
  Json error;
  if (const Json* stored = find_member(context_, "error")) {
    error = *stored;
  } else {
    error = Json::object();
    error["message"] = std::string(error_text);
  }
  const bool cancelled = is_cancellation_text(error_text);
  const std::string_view word = cancelled ? "cancelled" : "failed";
  Json fields = Json::object();
  fields["error"] = std::move(error);
  fields["outcome"] = std::string(word);
  emit(cancelled ? Level::info : Level::error, word, operation_label(name_) + " " + std::string(word), fields);
  outcome_recorded_ = true;
  untrack_active();
}

void OperationRecord::finish_with_outcome(std::string_view outcome) {
  const std::string_view suffix = outcome == "interrupted" ? "interrupted" : "finished";
  Json fields = Json::object();
  fields["outcome"] = std::string(outcome);
  emit(Level::info, suffix, operation_label(name_) + " " + with_blanks(outcome), fields);
  outcome_recorded_ = true;
  untrack_active();
}

bool OperationRecord::is_tracked_kind() const noexcept { return is_upload_ || name_ == kStep; }

void OperationRecord::track_active() {
  if (!is_tracked_kind()) return;
  auto state = diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
  // A record of an earlier user or location stays out of the lists that were emptied for it.
  if (!json_equal(member_or_null(context_, "user_id"), member_or_null(state->process_context, "user_id")) ||
      !json_equal(member_or_null(context_, "location_id"), member_or_null(state->process_context, "location_id")))
    return;
  auto& list = is_upload_ ? state->uploads : state->active_steps;
  list.insert_or_assign(operation_id_, context_);
}

void OperationRecord::untrack_active() noexcept {
  if (!is_tracked_kind()) return;
  auto state = diagnostics_runtime_state().lock();
  if (!state) return;
  auto& list = is_upload_ ? (*state)->uploads : (*state)->active_steps;
  list.erase(operation_id_);
}

}  // namespace corvane::diagnostics
