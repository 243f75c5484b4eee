#pragma once
// Operation records: every long action opens one, which gives it an operation_id, logs its
// start and its end, and always ends with an outcome, "cancelled" when it is dropped unended.
//
//   co_return co_await run_operation("command.save_experience", fields,
//                                    [&](OperationRecord& op) { return save(op, ...); });
//
// The work runs inside a diagnostic scope holding a copy of the record's context, so every
// event it logs carries the operation_id.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "diagnostics/error_classification.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

// The label that begins every start and end text of an operation.
std::string operation_label(std::string_view name);

// True for the error texts of a superseded request, which end a record as cancelled.
bool is_cancellation_text(std::string_view text) noexcept;

// The display text of an action's error. Other error types provide an overload found by
// argument-dependent lookup (cloud errors give their code, BLE RPC errors their message).
inline std::string_view operation_error_text(const std::string& error) noexcept { return error; }
inline std::string_view operation_error_text(std::string_view error) noexcept { return error; }
inline std::string_view operation_error_text(const char* error) noexcept { return error; }

class OperationRecord {
 public:
  // `name` must be static text. Start fields that are no object count as an empty one.
  static OperationRecord start(std::string_view name, const Json& fields = Json::object());
  // As start, but the start fields come from `build()`, run only when the context is first
  // read: by a written line, context(), the work's scope or a diagnostics snapshot. `build`
  // may run on any thread, also after the record has ended, so it owns what it reads; the
  // fields it builds carry neither "user_id" nor "location_id". A step record started with
  // `listed` false joins the running steps only at list_running().
  template <class Build>
  static OperationRecord start_deferred(std::string_view name, Build build, bool listed = true) {
    OperationRecord record;
    // The record's shared part and its deferred context in one block, which the thread's
    // next record of the kind takes over when this one has ended.
    auto shared = std::allocate_shared<DeferredShared<Build>>(
        boost::asio::recycling_allocator<DeferredShared<Build>>(), std::move(build));
    shared->initial_view = &shared->context;
    // Set here, not handed to open(): a handle passed by value is read back from memory just
    // after it was written, which stalls the load.
    record.shared_ = std::move(shared);
    record.open(name);
    record.deferred_ = true;
    record.keep_start_layers();
    record.started(listed);
    return record;
  }

  OperationRecord(OperationRecord&& other) noexcept;
  OperationRecord& operator=(OperationRecord&&) = delete;
  OperationRecord(const OperationRecord&) = delete;
  OperationRecord& operator=(const OperationRecord&) = delete;
  // Logs "<name>.cancelled" at warn when no outcome was recorded.
  ~OperationRecord();

  // Built on first use for a deferred record.
  const Json& context() const;
  // The context right after the start as a task context, for the work's scope; built when
  // first read.
  ContextValue scope_context() const noexcept;
  std::string_view name() const noexcept { return name_; }
  std::string_view operation_id() const noexcept;
  bool outcome_recorded() const noexcept { return outcome_recorded_; }

  // Logs "<name>.<suffix>" with the record's context (not the caller's diagnostic context).
  void emit(Level level, std::string_view suffix, std::string_view text, const Json& fields) const;
  void extend_context(const Json& fields);
  // The same for fields the caller keeps and never changes: the first extension is taken over
  // as it is.
  void extend_context(std::shared_ptr<const Json> fields);
  // Stores classify_error of the error under "error" of the context.
  void record_error(const ErrorDescription& error);
  template <class E>
    requires requires(const E& e) { classify_error(e); }
  void record_error(const E& error) {
    extend_error(classify_error(error));
  }

  // Ends from a result: "finished", or "failed"/"cancelled" by the error text. Only the first
  // end counts.
  void finish_success();
  void finish_error(std::string_view error_text);
  template <class T, class E>
  void finish(const std::expected<T, E>& result) {
    if (result) finish_success();
    else finish_error(operation_error_text(result.error()));
  }
  // Ends with the caller's outcome word ("completed", "interrupted", "end_reached", "skipped").
  void finish_with_outcome(std::string_view outcome);
  // The same with fields that only the end line shows, added when that line is written.
  void finish_with_outcome(std::string_view outcome, const std::shared_ptr<const Json>& end_fields);
  // Lists a record started unlisted among the running steps (again after a change of scope
  // emptied the list).
  void list_running() { track_active(); }

 private:
  // What the record shares with the running list: its context, readable from the snapshot's
  // thread while the record's own task extends it.
  struct Shared : RunningContext {
    std::array<char, 36> id{};
    bool upload = false;
    // The context right after the start: `initial`, or for a deferred record the context kept
    // in the same block (handed out as an alias of the block).
    ContextValue initial;
    const DeferredJson* initial_view = nullptr;
    // A deferred record's layers under its start fields, as they were at the start.
    std::shared_ptr<const Json> start_process;
    ContextValue start_task;
    mutable std::mutex m;
    // Merged over `initial` in order; null until extended. Never changed in place, so an
    // extension the caller keeps ready is taken over without a copy.
    std::shared_ptr<const Json> extensions;
    std::optional<Json> full;  // initial with the extensions, made by the record's own task
    // The scope generation under which the record was last put into its list; 0 when it is not
    // there. Only the record's own task reads or writes it.
    std::uint64_t listed_in = 0;

    std::string_view operation_id() const noexcept override { return {id.data(), id.size()}; }
    Json copy() const override;
  };

  template <class Build>
  struct DeferredShared final : Shared {
    // Built from the start fields and the layers the record started under, on first read.
    struct Context final : DeferredJson {
      explicit Context(const DeferredShared& o) : owner(o) {}
      Json build() const override {
        Json fields = merge_fields(owner.build(), own_fields(owner.operation_id(), owner.upload));
        return merge_context_layers(owner.start_process.get(),
                                    owner.start_task ? &owner.start_task->get() : nullptr, fields);
      }
      const DeferredShared& owner;
    };
    explicit DeferredShared(Build b) : build(std::move(b)), context(*this) {}
    Build build;
    Context context;
  };

  OperationRecord() = default;
  // Fills in the shared part set in `shared_`.
  void open(std::string_view name);
  // A deferred record's layers under its start fields.
  void keep_start_layers();
  static Json own_fields(std::string_view id, bool upload);
  void set_initial(ContextValue initial);
  void started(bool listed = true);
  bool is_tracked_kind() const noexcept;
  void track_active();
  void untrack_active() noexcept;
  void extend_error(Json classification);
  void add_extension(std::shared_ptr<const Json> extensions, const Json& added);
  void merge_extension(std::shared_ptr<const Json> fields);

  std::shared_ptr<Shared> shared_;  // null once moved from
  std::string_view name_;
  // Past every clock reading until read.
  std::uint64_t started_elapsed_ms_ = UINT64_MAX;
  bool outcome_recorded_ = false;
  bool is_upload_ = false;
  bool deferred_ = false;
};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// Synchronous form: runs body(record) on this thread inside a diagnostic scope holding a copy
// of the record's context, then ends the record with the body's std::expected result.
template <class F>
auto run_operation_sync(std::string_view name, const Json& fields, F&& body) {
  auto record = OperationRecord::start(name, fields);
  auto result = run_with_diagnostic_context(record.scope_context(), [&] { return std::forward<F>(body)(record); });
  static_assert(detail::is_expected<decltype(result)>::value, "the body returns std::expected");
  record.finish(result);
  return result;
}

// Asynchronous form: body(record) returns an awaitable of std::expected. Cancellation or an
// exception drops the record unended, which logs it as cancelled.
template <class F>
auto run_operation(std::string_view name, Json fields, F body)
    -> std::invoke_result_t<F&, OperationRecord&> {
  auto record = OperationRecord::start(name, fields);
  auto work = body(record);
  auto result = co_await with_diagnostic_scope(record.scope_context(), std::move(work));
  record.finish(result);
  co_return result;
}

}  // namespace corvane::diagnostics
