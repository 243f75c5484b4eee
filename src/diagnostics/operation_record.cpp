#include "diagnostics/operation_record.hpp"

#include <algorithm>

#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"
#include "diagnostics/stale_scope.hpp"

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
         text == kStaleScope || text.find("no longer current") != std::string_view::npos;
}

Json OperationRecord::Shared::copy() const {
  std::lock_guard l(m);
  if (full) return *full;
  return extensions ? merge_fields(initial_view->get(), *extensions) : initial_view->get();
}

void OperationRecord::open(std::string_view name) {
  name_ = name;
  is_upload_ = name == kUpload;
  shared_->upload = is_upload_;
  shared_->id = make_unique_id_text();
}

void OperationRecord::keep_start_layers() {
  shared_->start_process = DiagnosticContext::process_context_handle();
  shared_->start_task = DiagnosticContext::capture();
}

Json OperationRecord::own_fields(std::string_view id, bool upload) {
  Json own = Json::object();
  own["operation_id"] = std::string(id);
  if (upload) own["upload_id"] = std::string(id);
  return own;
}

void OperationRecord::set_initial(ContextValue initial) {
  shared_->initial = std::move(initial);
  shared_->initial_view = shared_->initial.get();
}

void OperationRecord::started(bool listed) {
  // Only the lines read it: without a logger no clock is read (a line of a record started
  // before the logger came shows a duration of 0).
  if (level_enabled(Level::error)) started_elapsed_ms_ = app_elapsed_ms();
  if (level_enabled(Level::info)) emit(Level::info, "started", operation_label(name_) + " started", Json::object());
  if (listed) track_active();
}

OperationRecord OperationRecord::start(std::string_view name, const Json& fields) {
  OperationRecord record;
  record.shared_ = std::make_shared<Shared>();
  record.open(name);
  record.set_initial(make_context_value(with_diagnostic_context(merge_fields(fields, own_fields(record.operation_id(), record.is_upload_)))));
  record.started();
  return record;
}

OperationRecord::OperationRecord(OperationRecord&& other) noexcept
    : shared_(std::move(other.shared_)),
      name_(other.name_),
      started_elapsed_ms_(other.started_elapsed_ms_),
      outcome_recorded_(other.outcome_recorded_),
      is_upload_(other.is_upload_),
      deferred_(other.deferred_) {}

OperationRecord::~OperationRecord() {
  if (!shared_ || outcome_recorded_) return;
  try {
    if (level_enabled(Level::warn)) {
      Json fields = Json::object();
      fields["reason"] = "task_cancelled_or_unwound";
      emit(Level::warn, "cancelled", "Operation ended before a result was recorded", fields);
    }
  } catch (...) {
  }
  untrack_active();
}

std::string_view OperationRecord::operation_id() const noexcept { return shared_->operation_id(); }

ContextValue OperationRecord::scope_context() const noexcept {
  if (shared_->initial) return shared_->initial;
  return ContextValue(shared_, shared_->initial_view);
}

const Json& OperationRecord::context() const {
  Shared& s = *shared_;
  if (!s.extensions) return s.initial_view->get();
  // Only this record's task writes `full`; the lock keeps the snapshot's copy whole.
  if (!s.full) {
    Json built = merge_fields(s.initial_view->get(), *s.extensions);
    std::lock_guard l(s.m);
    s.full = std::move(built);
  }
  return *s.full;
}

void OperationRecord::emit(Level level, std::string_view suffix, std::string_view text, const Json& fields) const {
  try {
    if (!level_enabled(level)) return;
    const std::uint64_t now = app_elapsed_ms();
    Json own = Json::object();
    own["operation"] = std::string(name_);
    own["duration_ms"] = now >= started_elapsed_ms_ ? now - started_elapsed_ms_ : 0;
    Json event_fields = merge_fields(context(), merge_fields(fields, own));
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
  if (fields.is_object() && !fields.empty()) {
    Shared& s = *shared_;
    add_extension(s.extensions ? std::make_shared<const Json>(merge_fields(*s.extensions, fields))
                               : std::make_shared<const Json>(fields),
                  fields);
  }
  track_active();
}

void OperationRecord::extend_context(std::shared_ptr<const Json> fields) {
  merge_extension(std::move(fields));
  track_active();
}

void OperationRecord::merge_extension(std::shared_ptr<const Json> fields) {
  if (fields && fields->is_object() && !fields->empty()) {
    Shared& s = *shared_;
    const Json& added = *fields;
    add_extension(s.extensions ? std::make_shared<const Json>(merge_fields(*s.extensions, added)) : std::move(fields),
                  added);
  }
}

void OperationRecord::add_extension(std::shared_ptr<const Json> extensions, const Json& added) {
  Shared& s = *shared_;
  std::optional<Json> full;
  if (s.full) full = merge_fields(*s.full, added);
  std::lock_guard l(s.m);
  s.extensions = std::move(extensions);
  s.full = std::move(full);
}

void OperationRecord::record_error(const ErrorDescription& error) { extend_error(classify_error(error)); }

void OperationRecord::extend_error(Json classification) {
  Json fields = Json::object();
  fields["error"] = std::move(classification);
  extend_context(fields);
}

void OperationRecord::finish_success() {
  if (outcome_recorded_) return;
  if (level_enabled(Level::info)) {
    Json fields = Json::object();
    fields["outcome"] = "completed";
    emit(Level::info, "finished", operation_label(name_) + " completed", fields);
  }
  outcome_recorded_ = true;
  untrack_active();
}

void OperationRecord::finish_error(std::string_view error_text) {
  if (outcome_recorded_) return;
  Json error;
  if (const Json* stored = find_member(context(), "error")) {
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

void OperationRecord::finish_with_outcome(std::string_view outcome, const std::shared_ptr<const Json>& end_fields) {
  if (level_enabled(Level::info)) merge_extension(end_fields);
  finish_with_outcome(outcome);
}

void OperationRecord::finish_with_outcome(std::string_view outcome) {
  if (level_enabled(Level::info)) {
    const std::string_view suffix = outcome == "interrupted" ? "interrupted" : "finished";
    Json fields = Json::object();
    fields["outcome"] = std::string(outcome);
    emit(Level::info, suffix, operation_label(name_) + " " + with_blanks(outcome), fields);
  }
  outcome_recorded_ = true;
  untrack_active();
}

bool OperationRecord::is_tracked_kind() const noexcept { return is_upload_ || name_ == kStep; }

namespace {

// The context's value of `key` without building a deferred context: its start fields never
// carry the key, so it comes from the extensions, the task context or the process context.
const Json* layered_member(const Json* extensions, const ContextValue& task, const Json* process,
                           std::string_view key) {
  if (extensions)
    if (const Json* v = find_member(*extensions, key)) return v;
  if (task)
    if (const Json* v = find_member(task->get(), key)) return v;
  if (process)
    if (const Json* v = find_member(*process, key)) return v;
  return nullptr;
}

// A task context's "user_id" and "location_id", looked up once per context on each thread:
// the steps of a branch all start under the same one. The weak handle keeps the context's
// control block, so a later context can never be taken for the remembered one.
struct ScopeMembers {
  const Json* user = nullptr;
  const Json* location = nullptr;
};

ScopeMembers task_scope_members(const ContextValue& task) {
  if (!task) return {};
  thread_local std::weak_ptr<const DeferredJson> remembered;
  thread_local const DeferredJson* remembered_at = nullptr;
  thread_local ScopeMembers found;
  if (task.get() != remembered_at || remembered.owner_before(task) || task.owner_before(remembered)) {
    const Json& context = task->get();
    found = {find_member(context, "user_id"), find_member(context, "location_id")};
    remembered = task;
    remembered_at = task.get();
  }
  return found;
}

bool same_member(const Json* mine, const Json& process_context, std::string_view key) {
  const Json* theirs = find_member(process_context, key);
  if (!mine || !theirs) return (mine ? mine->is_null() : true) && (theirs ? theirs->is_null() : true);
  return json_equal(*mine, *theirs);
}

}  // namespace

void OperationRecord::track_active() {
  if (!is_tracked_kind()) return;
  Shared& s = *shared_;
  // A running step's list entry is the record itself, which shows every later extension: as
  // long as no change of scope has emptied the list since, it is still there as it should be.
  if (!is_upload_ && s.listed_in != 0 && s.listed_in == diagnostics_scope_generation()) return;
  const Json* user = nullptr;
  const Json* location = nullptr;
  // Both taken from the process-wide layer the record started under.
  bool from_start_process = false;
  if (deferred_ && !s.extensions) {
    // The deferred build captured these same layers; read them the same way.
    const ScopeMembers task = task_scope_members(s.start_task);
    from_start_process = !task.user && !task.location;
    const Json* process = s.start_process.get();
    user = task.user ? task.user : process ? find_member(*process, "user_id") : nullptr;
    location = task.location ? task.location : process ? find_member(*process, "location_id") : nullptr;
  } else if (deferred_) {
    user = layered_member(s.extensions.get(), s.start_task, s.start_process.get(), "user_id");
    location = layered_member(s.extensions.get(), s.start_task, s.start_process.get(), "location_id");
  } else {
    user = find_member(context(), "user_id");
    location = find_member(context(), "location_id");
  }
  // A record of an earlier user or location stays out of the lists that were emptied for it.
  // Under the very process-wide context it started with, it is of the current ones.
  auto same_scope = [&](const Json* process) {
    static const Json unset;
    const Json& current = process ? *process : unset;
    return (from_start_process && s.start_process.get() == process) ||
           (same_member(user, current, "user_id") && same_member(location, current, "location_id"));
  };
  if (!is_upload_) {
    // The list checks the scope against the context its own lock keeps in step.
    s.listed_in = running_steps().add(shared_, same_scope);
    return;
  }
  auto state = diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
  if (!same_scope(state->process_context_shared.get())) return;
  state->uploads.insert_or_assign(std::string(s.operation_id()), s.copy());
}

void OperationRecord::untrack_active() noexcept {
  if (!is_tracked_kind()) return;
  Shared& s = *shared_;
  if (!is_upload_) {
    // Never listed, or emptied out by a change of scope since: nothing to take out.
    if (s.listed_in == 0 || s.listed_in != diagnostics_scope_generation()) return;
    running_steps().remove(s);
    s.listed_in = 0;
    return;
  }
  auto state = diagnostics_runtime_state().lock();
  if (!state) return;
  (*state)->uploads.erase(std::string(s.operation_id()));
}

}  // namespace corvane::diagnostics
