/*
 * Opens, compares, replaces, restores and loads experiences, and starts sync cycles. Each
 * installed command runs a cmd_ coroutine, which awaits a function returning a CloudResult and
 * lets answer_of turn that into the reply. The open, use, continue and restore paths take the
 * storage scope first, work under the experience's cloud action lock, and publish the new cloud
 * head after the locked block has ended. Results of storage calls pass through checked, so a scope
 * that is no longer current ends the command. Paths that replace existing local content make a
 * protective checkpoint first or resume a stored journal.
 */
#include "sync/library_commands.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/experience_store_host.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "diagnostics/stale_scope.hpp"
#include "experience_storage/content.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/json.hpp"
#include "storage/json_response.hpp"
#include "sync/experience_response.hpp"

namespace corvane::sync {

namespace es = experience_storage;
using app::BinaryBody;
using boost::asio::experimental::awaitable_operators::operator||;

namespace {

// Shared by the operation record and the command reply, so a failure has the same JSON form in
// both.
Json library_error_json(const ExperienceCloudError& error) {
  Json j;
  app::to_json(j, error);
  return j;
}

std::uint64_t ms_since(Application& app, SteadyTime since) {
  const auto elapsed = app.clock().steady_now() - since;
  // A negative difference would wrap to a huge number in the unsigned cast, so it is reported as
  // 0. The cast to milliseconds truncates: 1999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

CloudResult<storage::StorageScope> active_scope(Application& app) {
  // Takes the scope current at this moment. The caller keeps this value across its awaits and
  // builds its storage handle from it, which is how a later check can notice that the current
  // scope has moved on.
  auto scope = app.state<storage::StorageManager>().current_scope(app::scope_storage_host(app));
  if (!scope) return std::unexpected(cloud_error_from_code(std::move(scope.error())));
  return std::move(*scope);
}

// A storage operation's result with the scope check after it, whose failure wins.
template <class T>
CloudResult<T> checked(const es::ScopedStorageHandle& handle, std::expected<T, std::string> result) {
  // Runs even when the operation failed, so a storage error met after a scope change is reported
  // as the scope failure. Callers await the operation first and call this afterwards; checking
  // before the await would miss a change made during it.
  if (auto current = es::require_storage_scope(handle); !current)
    return std::unexpected(cloud_error_from_code(std::move(current.error())));
  if (!result) return std::unexpected(cloud_error_from_code(std::move(result.error())));
  return std::move(*result);
}
// The template dereferences its result to move the value out, which an expected<void> does not
// allow. This overload keeps the same order of checks and returns an empty success.
inline CloudResult<void> checked(const es::ScopedStorageHandle& handle, std::expected<void, std::string> result) {
  if (auto current = es::require_storage_scope(handle); !current)
    return std::unexpected(cloud_error_from_code(std::move(current.error())));
  if (!result) return std::unexpected(cloud_error_from_code(std::move(result.error())));
  return {};
}

CloudResult<BinaryBody> record_bytes(const LocalExperienceRecord& record) {
  // Goes through the record's JSON form, then the storage layer's serializer, whose error code
  // becomes a cloud error. The caller gets finished bytes, not a tree.
  auto bytes = storage::serialize_experience_response(es::to_json(record));
  if (!bytes) return std::unexpected(cloud_error_from_code(std::move(bytes.error())));
  return BinaryBody{std::move(*bytes)};
}

// Runs `work` inside an operation record that ends with `cloud_error`.
template <class T>
Task<CloudResult<T>> recorded(std::string_view name, Json fields, Task<CloudResult<T>> work) {
  // The record starts before the work is awaited, and the work runs in the record's diagnostic
  // scope. A command therefore passes its body in as a task and does not await the body itself.
  auto record = diagnostics::OperationRecord::start(name, fields);
  auto result = co_await with_diagnostic_scope(record.scope_context(), std::move(work));
  Json end = Json::object();
  // The key is present on both outcomes: null on success, the error object on failure. It is added
  // before finish, so that the closing entry can include it.
  end["cloud_error"] = result ? Json(nullptr) : library_error_json(result.error());
  record.extend_context(end);
  record.finish(result);
  co_return result;
}

// A checkpoint of the local version the user reviewed, so that the cloud action cannot lose it.
Task<CloudResult<es::SharedRevision>> protective_checkpoint(const es::ScopedStorageHandle& handle,
                                                            const OnlineRequestContext& context,
                                                            const std::string& experience_id,
                                                            const std::string& precondition_hash) {
  // The precondition hash is the one the user reviewed, passed on so the storage layer can compare
  // it with the local version. The result goes through checked because the scope may change while
  // the checkpoint is being made.
  auto made = co_await es::create_protective_checkpoint(handle, request_scope_of(context), experience_id,
                                                        precondition_hash);
  co_return checked(handle, std::move(made));
}

// A downloaded revision adopted as the local version; the stored record's bytes.
Task<CloudResult<BinaryBody>> adopt_downloaded(const es::ScopedStorageHandle& handle, const FetchedRevision& downloaded,
                                               std::optional<std::string> expected_local_hash, bool new_only) {
  // The shared pointer holds its own converted revision, so the adoption does not depend on the
  // lifetime of the caller's downloaded object for the content.
  auto revision = std::make_shared<const es::CloudRevision>(to_cloud_revision(downloaded.revision));
  // The request scope comes from the context of the download itself, so the content is adopted
  // under the same request identity that fetched it. The open path passes no expected hash with
  // new_only true; the use path passes its checkpoint's hash with new_only false.
  auto adopted = co_await es::adopt_cloud_revision(handle, request_scope_of(downloaded.context), revision,
                                                   expected_local_hash, new_only);
  auto stored = checked(handle, std::move(adopted));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The bytes are made from the record that storage returned, not from the download, so the reply
  // shows what was stored.
  co_return record_bytes(*stored);
}

// A new journalled cloud action, promoted and adopted; with the action lock held.
Task<CloudResult<PromotedHead>> begin_and_promote(Application& app, ExperienceSyncManager& sync,
                                                  const storage::StorageScope& scope, CloudActionRequest request) {
  // The two steps are separate calls: begin_cloud_action yields the action that promote_and_adopt
  // then carries out. A failure to begin returns before any promotion. Callers must already hold
  // the experience's action lock, as this function takes none.
  auto begun = co_await sync.begin_cloud_action(app, scope, std::move(request));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  auto done = co_await sync.promote_and_adopt(app, scope, std::move(*begun));
  co_return done;
}

Json id_fields(const std::string& experience_id) {
  Json fields = Json::object();
  fields["experience_id"] = experience_id;
  return fields;
}

// Fills the same summary type as cloud_summary, field by field, so a reply can set the two
// versions side by side.
ExperienceVersionSummary local_version_summary(const LocalExperienceRecord& record) {
  ExperienceVersionSummary s;
  s.experience_id = record.experience_id;
  s.revision_id = record.local.latest_local_revision_id;
  // Hashed from the content with the same function as the cloud side, which makes the two
  // content_hash values comparable. The record's own sync.content_hash is a different field,
  // returned separately as the precondition.
  s.content_hash = es::shareable_hash(record.content);
  s.name = record.content.name;
  s.node_count = record.content.nodes.size();
  s.edge_count = record.content.edges.size();
  s.edited_at = record.local.content_modified_at;
  s.editor_name = record.local.content_modified_by_name;
  return s;
}

ExperienceVersionSummary cloud_summary(const ExperienceRevisionResponse& revision) {
  ExperienceVersionSummary s;
  s.experience_id = revision.metadata.experience_id;
  s.revision_id = revision.metadata.revision_id;
  // Computed here from the downloaded content, so the comparison with the local version does not
  // rest on a hash supplied in the metadata.
  s.content_hash = es::shareable_hash(revision.content);
  s.name = revision.content.name;
  s.node_count = revision.content.nodes.size();
  s.edge_count = revision.content.edges.size();
  s.edited_at = revision.metadata.client_edited_at;
  s.editor_name = revision.metadata.editor.display_name;
  return s;
}

// --- bodies (inside the frame) ---------------------------------------------------------------

Task<CloudResult<BinaryBody>> open_body(Application& app, std::string experience_id, std::string expected_revision_id) {
  // The scope is resolved before any waiting, so the whole command belongs to the account active
  // when it began. Waiting for the lock or the download does not move it to another one.
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  const SteadyTime started = app.clock().steady_now();
  constexpr std::string_view event = "experience_sync.open_cloud_experience";
  diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event, "Opening cloud experience", [&] {
    return Json{{"stage", "started"}, {"experience_id", experience_id}};
  });
  auto& sync = app.state<ExperienceSyncManager>();
  ExperienceHeadSummary head;
  BinaryBody bytes;
  {
    // The lock is chosen by experience id, and held lives until the end of this block. Download,
    // checks and adoption thus form one step with respect to other commands taking the lock for
    // the same experience.
    AsyncMutex action_lock = co_await sync.lock_cloud_action(experience_id);
    auto held = co_await action_lock.lock();
    diagnostics::log_lazy(diagnostics::Level::debug, kExperienceSyncTarget, event,
                          "Cloud experience action lock acquired", [&] {
      return Json{{"stage", "lock_acquired"}, {"experience_id", experience_id},
                  {"elapsed_ms", ms_since(app, started)}};
    });
    auto downloaded = co_await download_current_revision(app, experience_id);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event,
                          "Cloud experience revision downloaded", [&] {
      return Json{{"stage", "downloaded"},
                  {"experience_id", experience_id},
                  {"revision_id", downloaded->revision.metadata.revision_id},
                  {"elapsed_ms", ms_since(app, started)}};
    });
    // Both checks come before storage is touched: first that the answer belongs to the requested
    // experience, then that its revision is still the one the caller expected. If the caller
    // expected r4 and the cloud now has r5, the command ends here with nothing adopted.
    if (auto same = check_revision_experience(downloaded->revision, experience_id); !same)
      co_return std::unexpected(std::move(same.error()));
    if (auto current = ensure_reviewed_head_current(downloaded->revision.metadata, expected_revision_id); !current)
      co_return std::unexpected(std::move(current.error()));
    auto handle = app::experience_storage_handle(app, *scope);
    // No expected local hash is given because this path makes no checkpoint; new_only is true, so
    // the request is for a new local record and not for replacing one.
    auto written = co_await adopt_downloaded(handle, *downloaded, std::nullopt, true);
    if (!written) co_return std::unexpected(std::move(written.error()));
    bytes = std::move(*written);
    // The summary is taken here because downloaded is destroyed at the end of the block, while the
    // head is published after it.
    head = head_summary_from_revision(downloaded->revision);
  }
  // By now the local record has been written. If publishing the head fails, the command returns
  // that error and no bytes, but the adopted record is not rolled back here.
  auto published = co_await sync.record_cloud_head(app, *scope, std::move(head));
  if (!published) co_return std::unexpected(std::move(published.error()));
  diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event, "Cloud experience opened", [&] {
    return Json{{"stage", "returning"}, {"experience_id", experience_id}, {"elapsed_ms", ms_since(app, started)}};
  });
  co_return bytes;
}

Task<CloudResult<ExperienceHistoryPage>> history_body(Application& app, std::string experience_id,
                                                      std::optional<std::string> cursor,
                                                      std::optional<std::string> lineage_id) {
  constexpr std::string_view event = "experience_sync.get_experience_history";
  const SteadyTime started = app.clock().steady_now();
  // Logs only whether a cursor and a lineage were given, not their values. This must come before
  // the request is built, because both are moved into it.
  diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event, "Loading experience revision history",
                        [&] {
    return Json{{"stage", "started"},
                {"experience_id", experience_id},
                {"cursor_present", cursor.has_value()},
                {"lineage_present", lineage_id.has_value()}};
  });
  // The limit goes to sleep first, so at the request's own equal limit this one wins.
  auto limit = app.clock().sleep_until(started + kHistoryLimit);
  // experience_id is passed without a move because the log entries after the wait still read it.
  // cursor and lineage_id are not used again here, so they can be moved.
  auto request = fetch_history(app, experience_id, std::move(cursor), std::move(lineage_id));
  // The operator waits for whichever side finishes first and cancels the other. The variant's
  // index follows the order of the operands: 0 is the time limit, 1 the request. Swapping the
  // operands would also mean swapping the index test and the get below.
  auto first = co_await (std::move(limit) || std::move(request));
  if (first.index() == 0) {
    diagnostics::log_lazy(
        diagnostics::Level::error, kExperienceSyncTarget, event, "Experience revision history request timed out", [&] {
          return Json{{"stage", "timed_out"}, {"experience_id", experience_id}, {"elapsed_ms", ms_since(app, started)}};
        });
    co_return std::unexpected(cloud_error("request_timed_out", true));
  }
  // Index 1 only says that the request finished, not that it succeeded, so the page still has to
  // be tested for an error.
  auto page = std::move(std::get<1>(first));
  if (!page) {
    diagnostics::log_lazy(diagnostics::Level::error, kExperienceSyncTarget, event,
                          "Experience revision history request failed", [&] {
      return Json{{"stage", "failed"},
                  {"experience_id", experience_id},
                  {"code", page.error().code},
                  {"retryable", page.error().retryable},
                  {"status", status_log_text(page.error().status)},
                  {"elapsed_ms", ms_since(app, started)}};
    });
    co_return std::unexpected(std::move(page.error()));
  }
  diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event, "Experience revision history loaded",
                        [&] {
    return Json{{"stage", "returning"},
                {"experience_id", experience_id},
                {"revision_count", page->revisions.size()},
                {"has_more", page->next_cursor.has_value()},
                {"elapsed_ms", ms_since(app, started)}};
  });
  co_return std::move(*page);
}

// The values the user saw when choosing a version. The revision id guards the cloud side, the
// precondition hash guards the local side, and the two content hashes serve only to tell whether
// the versions differ.
struct ReviewedValues {
  std::string cloud_revision_id;
  std::string cloud_content_hash;
  std::string local_content_hash;
  std::string local_precondition_hash;
};

// Makes the local version the cloud's current one. A matching journal is resumed; otherwise the
// steps are checkpoint, upload, acknowledgement and promotion, each depending on the result of the
// one before. A failure at any step ends the command and leaves the completed steps in place.
Task<CloudResult<Json>> continue_body(Application& app, std::string experience_id, ReviewedValues reviewed) {
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  const SteadyTime started = app.clock().steady_now();
  constexpr std::string_view event = "experience_sync.continue_with_local_experience";
  diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event,
                        "Resolving cloud conflict with local experience", [&] {
                          return Json{{"stage", "started"}, {"experience_id", experience_id}};
                        });
  auto& sync = app.state<ExperienceSyncManager>();
  auto handle = app::experience_storage_handle(app, *scope);
  PromotedHead promoted;
  // Affects only which log entry closes the command; the reply is built the same way on both
  // paths.
  bool recovered = false;
  {
    AsyncMutex action_lock = co_await sync.lock_cloud_action(experience_id);
    auto held = co_await action_lock.lock();
    diagnostics::log_lazy(diagnostics::Level::debug, kExperienceSyncTarget, event,
                          "Experience conflict resolution lock acquired", [&] {
      return Json{{"stage", "lock_acquired"}, {"experience_id", experience_id},
                  {"elapsed_ms", ms_since(app, started)}};
    });
    // Needed for the checkpoint, but fetched before the journal is read, so a failure to get a
    // request context also ends a resume.
    auto context = co_await experience_request_context(app);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The journal has to be read under the lock; otherwise another command for this experience
    // could begin an action between the read and the decision based on it.
    auto loaded = co_await es::load_cloud_action(handle, experience_id);
    auto journal = checked(handle, std::move(loaded));
    if (!journal) co_return std::unexpected(std::move(journal.error()));
    if (*journal) {
      const CloudActionJournal& stored = **journal;
      // An action is resumed only if it is a resolution against the cloud revision the user
      // reviewed. With a restore in the journal, or a resolution expecting r6 when the user
      // reviewed r7, the command answers cloud_action_pending and leaves the journal as it is.
      if (stored.kind != RevisionKind::resolution || stored.expected_current_revision_id != reviewed.cloud_revision_id)
        co_return std::unexpected(cloud_error_from_code("cloud_action_pending"));
      auto resumed = co_await sync.promote_and_adopt(app, *scope, stored);
      if (!resumed) co_return std::unexpected(std::move(resumed.error()));
      promoted = std::move(*resumed);
      recovered = true;
    } else {
      // Applies to new actions only; a resumed one skips it. Equal hashes mean there is nothing to
      // resolve, so the command stops before making a checkpoint or an upload.
      if (auto differ = ensure_versions_differ(reviewed.cloud_content_hash, reviewed.local_content_hash); !differ)
        co_return std::unexpected(std::move(differ.error()));
      auto checkpoint =
          co_await protective_checkpoint(handle, *context, experience_id, reviewed.local_precondition_hash);
      if (!checkpoint) co_return std::unexpected(std::move(checkpoint.error()));
      // Copies the shared pointer, so the revision stays alive through the upload, the
      // acknowledgement and the promotion below.
      const es::SharedRevision revision = *checkpoint;
      diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event,
                            "Protective experience checkpoint created", [&] {
        return Json{{"stage", "checkpoint_ready"},
                    {"experience_id", experience_id},
                    {"revision_id", revision->revision_id},
                    {"elapsed_ms", ms_since(app, started)}};
      });
      // The checkpoint must reach the cloud before the promotion, because the action names its
      // source only by revision id. The result is a pair: the request context used and the
      // server's answer.
      auto uploaded = co_await upload_revision_recorded(app, *scope, *revision);
      if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
      const UploadRevisionResult result = uploaded->second;
      // Tells local storage what became of the uploaded revision, using the context of that upload
      // and not the earlier one. It comes before the promotion, so a failure here means that no
      // cloud action is begun.
      auto answered = co_await es::acknowledge_pending_revision(handle, request_scope_of(uploaded->first), revision,
                                                                to_acknowledgement(result));
      auto acknowledged = checked(handle, std::move(answered));
      if (!acknowledged) co_return std::unexpected(std::move(acknowledged.error()));
      diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event,
                            "Local experience revision upload acknowledged", [&] {
        return Json{{"stage", "uploaded"},
                    {"experience_id", experience_id},
                    {"revision_id", revision->revision_id},
                    {"disposition", std::string(log_name(result.head_disposition))},
                    {"current_head_revision_id", result.current_head_revision_id},
                    {"elapsed_ms", ms_since(app, started)}};
      });
      CloudActionRequest request;
      request.experience_id = experience_id;
      request.source_revision_id = revision->revision_id;
      // The upload itself may have moved the cloud head, and the promotion must expect the head as
      // it is afterwards. If the user reviewed r7 and the upload advanced the head to r8, r8 is
      // expected; with any other disposition it stays r7.
      request.expected_current_revision_id = result.head_disposition == HeadDisposition::advanced
                                                 ? result.current_head_revision_id
                                                 : reviewed.cloud_revision_id;
      // The hash of the checkpoint just made, not one of the reviewed hashes, so the action is
      // tied to exactly the local content that was uploaded.
      request.expected_local_content_hash = revision->content_hash;
      request.kind = RevisionKind::resolution;
      auto done = co_await begin_and_promote(app, sync, *scope, std::move(request));
      if (!done) co_return std::unexpected(std::move(done.error()));
      promoted = std::move(*done);
    }
  }
  // The reply carries metadata only, without the content: this command keeps the user's local
  // version, so the caller is not sent it again.
  Json answer = local_experience_metadata(promoted.record);
  auto published = co_await sync.record_cloud_head(app, *scope, std::move(promoted.head));
  if (!published) co_return std::unexpected(std::move(published.error()));
  if (recovered) {
    diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event,
                          "Pending experience conflict resolution recovered", [&] {
      return Json{{"stage", "recovered"}, {"experience_id", experience_id}, {"elapsed_ms", ms_since(app, started)}};
    });
  } else {
    diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, event,
                          "Experience conflict resolved with local revision", [&] {
      return Json{{"stage", "returning"}, {"experience_id", experience_id}, {"elapsed_ms", ms_since(app, started)}};
    });
  }
  co_return answer;
}

Task<CloudResult<BinaryBody>> restore_body(Application& app, std::string experience_id, std::string source_revision_id,
                                           std::string reviewed_cloud_revision_id,
                                           std::string reviewed_local_precondition_hash) {
  // Follows the same pattern as continue_body, but the source is a revision named by the caller
  // and not the local checkpoint, and the reply is the full stored record.
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto& sync = app.state<ExperienceSyncManager>();
  auto handle = app::experience_storage_handle(app, *scope);
  ExperienceHeadSummary head;
  BinaryBody bytes;
  {
    AsyncMutex action_lock = co_await sync.lock_cloud_action(experience_id);
    auto held = co_await action_lock.lock();
    auto context = co_await experience_request_context(app);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto loaded = co_await es::load_cloud_action(handle, experience_id);
    auto journal = checked(handle, std::move(loaded));
    if (!journal) co_return std::unexpected(std::move(journal.error()));
    PromotedHead promoted;
    if (*journal) {
      const CloudActionJournal& stored = **journal;
      // Three things must match before a stored action is resumed: the kind, the source revision
      // and the expected cloud head. A stored restore of r2 is not continued when the user now
      // asks for r3; the command answers cloud_action_pending instead.
      if (stored.kind != RevisionKind::restore || stored.source_revision_id != source_revision_id ||
          stored.expected_current_revision_id != reviewed_cloud_revision_id)
        co_return std::unexpected(cloud_error_from_code("cloud_action_pending"));
      auto resumed = co_await sync.promote_and_adopt(app, *scope, stored);
      if (!resumed) co_return std::unexpected(std::move(resumed.error()));
      promoted = std::move(*resumed);
    } else {
      // Made before the source is fetched, so the local version the user reviewed is kept even if
      // a later step fails. A local version that no longer fits the reviewed hash is for this call
      // to refuse.
      auto checkpoint =
          co_await protective_checkpoint(handle, *context, experience_id, reviewed_local_precondition_hash);
      if (!checkpoint) co_return std::unexpected(std::move(checkpoint.error()));
      const std::string checkpoint_hash = (*checkpoint)->content_hash;
      // Only the success of this download matters here: the action carries the source's id, not
      // its content. A revision that cannot be fetched therefore ends the command before an action
      // is begun.
      auto source = co_await download_revision(app, experience_id, source_revision_id);
      if (!source) co_return std::unexpected(std::move(source.error()));
      CloudActionRequest request;
      request.experience_id = experience_id;
      request.source_revision_id = source_revision_id;
      request.expected_current_revision_id = reviewed_cloud_revision_id;
      // The restore replaces the local version, so it expects the content that the checkpoint has
      // just preserved. A later local edit would no longer have this hash.
      request.expected_local_content_hash = checkpoint_hash;
      request.kind = RevisionKind::restore;
      auto done = co_await begin_and_promote(app, sync, *scope, std::move(request));
      if (!done) co_return std::unexpected(std::move(done.error()));
      promoted = std::move(*done);
    }
    // Serialized before the head is moved out and published, so a record that cannot be serialized
    // ends the command without recording the new head.
    auto written = record_bytes(promoted.record);
    if (!written) co_return std::unexpected(std::move(written.error()));
    bytes = std::move(*written);
    head = std::move(promoted.head);
  }
  auto published = co_await sync.record_cloud_head(app, *scope, std::move(head));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return bytes;
}

// Shared by retry and refresh, which differ only in the request they pass. A failed cycle returns
// its error; otherwise the reply is a state snapshot taken after the cycle, so it shows the
// cycle's effects.
Task<CloudResult<Json>> run_cycle_command(Application& app, SyncCycleRequest request) {
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto& sync = app.state<ExperienceSyncManager>();
  auto ran = co_await sync.run_sync_cycle(app, *scope, request);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto state = co_await sync.sync_state_snapshot(app);
  co_return to_json(state);
}

}  // namespace

// --- records ----------------------------------------------------------------------------------

Json to_json(const ExperienceVersionSummary& s) {
  // Every key is written, including those of the two optional fields, so a reader can count on the
  // same set of members for local and cloud summaries.
  Json j = Json::object();
  j["experience_id"] = s.experience_id;
  j["revision_id"] = optional_json(s.revision_id);
  j["content_hash"] = s.content_hash;
  j["name"] = s.name;
  j["node_count"] = s.node_count;
  j["edge_count"] = s.edge_count;
  j["edited_at"] = s.edited_at;
  j["editor_name"] = optional_json(s.editor_name);
  return j;
}

Json to_json(const ExperienceVersionReview& review) {
  Json j = Json::object();
  j["local"] = to_json(review.local);
  j["cloud"] = to_json(review.cloud);
  // Kept beside the two summaries because it is not a display value: the caller sends it back with
  // a use, continue or restore command to show which local version was reviewed.
  j["local_precondition_hash"] = review.local_precondition_hash;
  return j;
}

Json local_experience_metadata(const LocalExperienceRecord& record) {
  // Leaves out record.content on purpose of size and meaning: only the id and the two bookkeeping
  // parts are copied.
  Json j = Json::object();
  j["experience_id"] = record.experience_id;
  j["local"] = es::to_json(record.local);
  j["sync"] = es::to_json(record.sync);
  return j;
}

// Success means that the texts differ; equal ones give versions_already_match. Two empty texts
// count as equal. The comparison is exact, so both hashes must use the same spelling.
std::expected<void, ExperienceCloudError> ensure_versions_differ(std::string_view first, std::string_view second) {
  if (first != second) return {};
  return std::unexpected(cloud_error_from_code("versions_already_match"));
}

std::string status_log_text(const std::optional<std::uint16_t>& status) {
  // Writes the status in the form of an optional value: 404 becomes Some(404), and a failure
  // without a status becomes None.
  if (!status) return "None";
  return "Some(" + std::to_string(*status) + ")";
}

// --- the commands ---------------------------------------------------------------------------

Task<CloudResult<BinaryBody>> get_experience_revision(Application& app, std::string experience_id,
                                                      std::string revision_id) {
  // Only reads from the cloud: it takes no storage scope and no action lock, and stores nothing.
  // The bytes come straight from the downloaded revision, so they need not match any local record.
  auto downloaded = co_await download_revision(app, std::move(experience_id), std::move(revision_id));
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  auto bytes = serialize_experience_response(downloaded->revision);
  if (!bytes) co_return std::unexpected(cloud_error_from_code(std::move(bytes.error())));
  co_return BinaryBody{std::move(*bytes)};
}

Task<CloudResult<BinaryBody>> open_cloud_experience(Application& app, std::string experience_id,
                                                    std::string expected_revision_id) {
  // The fields are built before the call because experience_id is moved into the body there.
  // Inside one call the order of evaluating arguments is unspecified, so the id could already be
  // gone.
  Json fields = id_fields(experience_id);
  auto result = co_await recorded("cloud.open", std::move(fields),
                                  open_body(app, std::move(experience_id), std::move(expected_revision_id)));
  co_return result;
}

Task<CloudResult<BinaryBody>> use_cloud_experience(Application& app, std::string experience_id,
                                                   std::string reviewed_cloud_revision_id,
                                                   std::string reviewed_cloud_content_hash,
                                                   std::string reviewed_local_content_hash,
                                                   std::string reviewed_local_precondition_hash) {
  // Replaces the local version with the cloud's. Unlike continue_body it reads no journal, since
  // nothing is promoted in the cloud; the protection lies in the checkpoint and the hash taken
  // from it.
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto& sync = app.state<ExperienceSyncManager>();
  auto handle = app::experience_storage_handle(app, *scope);
  ExperienceHeadSummary head;
  BinaryBody bytes;
  {
    AsyncMutex action_lock = co_await sync.lock_cloud_action(experience_id);
    auto held = co_await action_lock.lock();
    auto context = co_await experience_request_context(app);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // Tested before the checkpoint, so a request with equal hashes leaves no extra local revision
    // behind.
    if (auto differ = ensure_versions_differ(reviewed_cloud_content_hash, reviewed_local_content_hash); !differ)
      co_return std::unexpected(std::move(differ.error()));
    auto checkpoint = co_await protective_checkpoint(handle, *context, experience_id, reviewed_local_precondition_hash);
    if (!checkpoint) co_return std::unexpected(std::move(checkpoint.error()));
    // Copied out as a string for the adoption below, where it states which local content may be
    // replaced.
    const std::string checkpoint_hash = (*checkpoint)->content_hash;
    // The current cloud version is fetched again and not assumed from the review, since the head
    // may have moved meanwhile. It is then compared with the reviewed revision id before anything
    // is replaced.
    auto downloaded = co_await download_current_revision(app, experience_id);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    if (auto same = check_revision_experience(downloaded->revision, experience_id); !same)
      co_return std::unexpected(std::move(same.error()));
    if (auto current = ensure_reviewed_head_current(downloaded->revision.metadata, reviewed_cloud_revision_id);
        !current)
      co_return std::unexpected(std::move(current.error()));
    // The expected hash closes the gap between checkpoint and adoption: if the local content is
    // edited during the download, it no longer has the hash passed here. new_only is false because
    // an existing record is to be replaced.
    auto written = co_await adopt_downloaded(handle, *downloaded, checkpoint_hash, false);
    if (!written) co_return std::unexpected(std::move(written.error()));
    bytes = std::move(*written);
    head = head_summary_from_revision(downloaded->revision);
  }
  auto published = co_await sync.record_cloud_head(app, *scope, std::move(head));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return bytes;
}

Task<CloudResult<ExperienceVersionReview>> review_experience_versions(Application& app, std::string experience_id) {
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto handle = app::experience_storage_handle(app, *scope);
  // The local record is read first, so an experience without a readable local version fails before
  // any download. No action lock is taken, because the review changes nothing; the later commands
  // check the returned values again.
  auto read = co_await es::read_local_record(handle, experience_id);
  auto record = checked(handle, std::move(read));
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto downloaded = co_await download_current_revision(app, experience_id);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  // The scope was checked after the local read, but the download is another wait. Without this
  // second check a review could show one account's local version after a switch to another.
  if (auto current = es::require_storage_scope(handle); !current)
    co_return std::unexpected(cloud_error_from_code(std::move(current.error())));
  ExperienceVersionReview review;
  review.local = local_version_summary(*record);
  review.cloud = cloud_summary(downloaded->revision);
  review.local_precondition_hash = record->sync.content_hash;
  co_return review;
}

Task<CloudResult<BinaryBody>> load_local_experience(Application& app, std::string experience_id,
                                                    std::string expected_content_hash, std::uint64_t scope_generation) {
  auto scope = active_scope(app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // The caller names the scope generation it was working in. If it asked in generation 4 and the
  // active scope is now 5, the command fails as stale before reading local data.
  if (scope->generation != scope_generation)
    co_return std::unexpected(cloud_error_from_code(std::string(diagnostics::kStaleScope)));
  auto handle = app::experience_storage_handle(app, *scope);
  auto read = co_await es::read_local_experience(handle, experience_id);
  auto record = checked(handle, std::move(read));
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Compares with the hash kept in the record's sync part, the same field a review returns as
  // local_precondition_hash. An edit since the caller learned the hash gives local_version_changed
  // instead of newer content.
  if (record->sync.content_hash != expected_content_hash)
    co_return std::unexpected(cloud_error_from_code("local_version_changed"));
  // Resolves the active scope afresh, since the one taken above is only a saved copy. This catches
  // a switch that happened during the read; no wait follows it, so the answer is built for the
  // generation just confirmed.
  auto again = active_scope(app);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (again->generation != scope_generation)
    co_return std::unexpected(cloud_error_from_code(std::string(diagnostics::kStaleScope)));
  auto bytes = record_bytes(*record);
  co_return bytes;
}

Task<CloudResult<ExperienceHistoryPage>> get_experience_history(Application& app, std::string experience_id,
                                                                std::optional<std::string> cursor,
                                                                std::optional<std::string> lineage_id) {
  // Copies the id into the record's fields before it is moved into the body.
  Json fields = id_fields(experience_id);
  auto result = co_await recorded(
      "cloud.history", std::move(fields),
      history_body(app, std::move(experience_id), std::move(cursor), std::move(lineage_id)));
  co_return result;
}

Task<CloudResult<Json>> continue_with_local_experience(Application& app, std::string experience_id,
                                                       std::string reviewed_cloud_revision_id,
                                                       std::string reviewed_cloud_content_hash,
                                                       std::string reviewed_local_content_hash,
                                                       std::string reviewed_local_precondition_hash) {
  Json fields = id_fields(experience_id);
  // Gathers four strings of the same type under names. The initializers follow the order of the
  // struct's members, so reordering those members would silently swap values.
  ReviewedValues reviewed{std::move(reviewed_cloud_revision_id), std::move(reviewed_cloud_content_hash),
                          std::move(reviewed_local_content_hash), std::move(reviewed_local_precondition_hash)};
  auto result = co_await recorded("cloud.resolve_with_local", std::move(fields),
                                  continue_body(app, std::move(experience_id), std::move(reviewed)));
  co_return result;
}

Task<CloudResult<BinaryBody>> restore_experience_revision(Application& app, std::string experience_id,
                                                          std::string source_revision_id,
                                                          std::string reviewed_cloud_revision_id,
                                                          std::string reviewed_local_precondition_hash) {
  Json fields = id_fields(experience_id);
  // Adds the source revision to the record's fields. It has to be copied here, before the move
  // into the body below.
  fields["revision_id"] = source_revision_id;
  auto result = co_await recorded("cloud.restore", std::move(fields),
                                  restore_body(app, std::move(experience_id), std::move(source_revision_id),
                                               std::move(reviewed_cloud_revision_id),
                                               std::move(reviewed_local_precondition_hash)));
  co_return result;
}

Task<CloudResult<Json>> retry_experience_sync(Application& app) {
  // Sets all three flags of the request, while refresh leaves the last one false. The flags are
  // positional, so their order must match the members of SyncCycleRequest.
  auto result = co_await run_cycle_command(app, SyncCycleRequest{true, true, true});
  co_return result;
}

Task<CloudResult<Json>> refresh_experience_catalog(Application& app) {
  auto result = co_await run_cycle_command(app, SyncCycleRequest{true, true, false});
  co_return result;
}

// --- wiring -----------------------------------------------------------------------------------

namespace {

using Answer = platform::CommandAnswer;
using AppPtr = std::shared_ptr<Application>;

// Picks the reply's form from the result type at compile time: raw bytes for records, JSON as it
// is, and the type's to_json for the rest. A new result type needs a to_json overload or a branch
// of its own.
template <class T>
Answer answer_of(CloudResult<T> result) {
  if (!result) return app::error_answer(library_error_json(result.error()));
  if constexpr (std::is_same_v<T, BinaryBody>) {
    return app::bytes_answer(std::move(result->bytes));
  } else if constexpr (std::is_same_v<T, Json>) {
    return app::json_answer(*result);
  } else if constexpr (std::is_same_v<T, ExperienceHistoryPage>) {
    // A history page is available here as JSON text, so it is parsed back into a tree for
    // json_answer. Text that does not parse is answered as an error.
    auto value = parse_json(to_json_text(*result));
    if (!value) return app::error_answer(Json(value.error()));
    return app::json_answer(*value);
  } else {
    return app::json_answer(to_json(*result));
  }
}

// The pointer is taken by value, so the coroutine's frame keeps the application alive until the
// awaited command ends; the command itself holds only a reference. The other cmd_ coroutines rely
// on the same.
Task<Answer> cmd_revision(AppPtr app, std::string id, std::string revision_id) {
  auto r = co_await get_experience_revision(*app, std::move(id), std::move(revision_id));
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_open(AppPtr app, std::string id, std::string expected) {
  auto r = co_await open_cloud_experience(*app, std::move(id), std::move(expected));
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_use(AppPtr app, std::string id, std::string cloud_revision, std::string cloud_hash,
                     std::string local_hash, std::string precondition) {
  auto r = co_await use_cloud_experience(*app, std::move(id), std::move(cloud_revision), std::move(cloud_hash),
                                         std::move(local_hash), std::move(precondition));
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_review(AppPtr app, std::string id) {
  auto r = co_await review_experience_versions(*app, std::move(id));
  co_return answer_of(std::move(r));
}
// The generation is a number and the other arguments are text, which is why this command's entry
// in the table below names a 64-bit type last.
Task<Answer> cmd_load(AppPtr app, std::string id, std::string expected, std::uint64_t generation) {
  auto r = co_await load_local_experience(*app, std::move(id), std::move(expected), generation);
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_history(AppPtr app, std::string id, std::optional<std::string> cursor,
                         std::optional<std::string> lineage) {
  auto r = co_await get_experience_history(*app, std::move(id), std::move(cursor), std::move(lineage));
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_continue(AppPtr app, std::string id, std::string cloud_revision, std::string cloud_hash,
                          std::string local_hash, std::string precondition) {
  auto r = co_await continue_with_local_experience(*app, std::move(id), std::move(cloud_revision),
                                                   std::move(cloud_hash), std::move(local_hash),
                                                   std::move(precondition));
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_restore(AppPtr app, std::string id, std::string source, std::string cloud_revision,
                         std::string precondition) {
  auto r = co_await restore_experience_revision(*app, std::move(id), std::move(source), std::move(cloud_revision),
                                                std::move(precondition));
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_retry(AppPtr app) {
  auto r = co_await retry_experience_sync(*app);
  co_return answer_of(std::move(r));
}
Task<Answer> cmd_refresh(AppPtr app) {
  auto r = co_await refresh_experience_catalog(*app);
  co_return answer_of(std::move(r));
}

}  // namespace

void install_experience_library_commands(Application& app) {
  // The type lists must match each coroutine's parameters after the application pointer. Most
  // arguments are plain strings, so two of them in the wrong order would still compile and would
  // only show up as failed checks at run time.
  auto& commands = app.commands();
  using S = std::string;
  using O = std::optional<std::string>;
  // Argument order is the command table's key order.
  commands.install_async("get_experience_revision", app::async_command<S, S>(&cmd_revision));
  commands.install_async("open_cloud_experience", app::async_command<S, S>(&cmd_open));
  commands.install_async("use_cloud_experience", app::async_command<S, S, S, S, S>(&cmd_use));
  commands.install_async("review_experience_versions", app::async_command<S>(&cmd_review));
  commands.install_async("load_local_experience", app::async_command<S, S, std::uint64_t>(&cmd_load));
  // The optional types let a caller leave out the cursor and the lineage; history_body receives
  // them as absent values.
  commands.install_async("get_experience_history", app::async_command<S, O, O>(&cmd_history));
  commands.install_async("continue_with_local_experience", app::async_command<S, S, S, S, S>(&cmd_continue));
  commands.install_async("restore_experience_revision", app::async_command<S, S, S, S>(&cmd_restore));
  commands.install_async("retry_experience_sync", app::async_command<>(&cmd_retry));
  commands.install_async("refresh_experience_catalog", app::async_command<>(&cmd_refresh));
}

}  // namespace corvane::sync
