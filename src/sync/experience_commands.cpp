/*
 * Binds the editor's command names to their bodies and runs the experience store work behind them.
 * The two repeat checks answer synchronously from their arguments alone; the other commands are
 * coroutines that take the current storage handle first, await the store with it, and return the
 * first error as text. The initial load collects settings, devices and experience documents under
 * one scope, sends the live state, checks that scope again and only then builds its answer. Save
 * and create run inside an operation record, and they reload the room displays only after the
 * store has succeeded.
 */
#include "sync/experience_commands.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "app/experience_store_host.hpp"
#include "app/frontend.hpp"
#include "app/remembered_devices_service.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "experience/repeat_validation.hpp"
#include "experience_storage/canonical_json.hpp"
#include "experience_storage/command_args.hpp"
#include "experience_storage/storage_operations.hpp"
#include "foundation/json.hpp"
#include "storage/json_response.hpp"
#include "storage/settings_commands.hpp"

namespace corvane::sync {

using diagnostics::kLibTarget;

namespace es = experience_storage;
using app::Application;
using app::current_experience_storage_handle;
using app::emit_room_assignment_state;
using app::network_settings;
using app::publish_devices_snapshot;
using app::publish_remembered_devices;
using app::settings_access;

namespace {

// Whole milliseconds since `since`, for the log fields; a fraction is dropped, so 1.9 ms counts as
// 1.
std::uint64_t elapsed_ms(Application& app, SteadyTime since) {
  const auto elapsed = app.clock().steady_now() - since;
  // The result is unsigned: without this check an elapsed time of -1 ms would be logged as
  // 18446744073709551615.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The service is optional: when the application holds no RoomDisplayService this does nothing, and
// the save or creation that called it still succeeds.
void reload_room_displays(Application& app) {
  if (auto* displays = app.try_state<app::RoomDisplayService>()) displays->reload_room_displays(app);
}

// `head` is the serialised payload ending with its empty "experiences" object: the records go
// in before its two closing braces, in the documents' order.
std::string splice_experiences(Application& app, const std::string& head, const es::ExperienceDocuments& documents) {
  // The first pass only measures. With the head `{"experiences":{}}` (18 bytes) the records start
  // at 16; a record "a" of 10 bytes has the 4-byte key `"a":`, so at[0] is 16 and at[1] is 30. A
  // record "b" of 5 bytes has the 5-byte key `,"b":`, so at[2] is 40 and the body is 42 bytes.
  std::vector<std::string> keys(documents.size());
  std::vector<std::size_t> at(documents.size() + 1);
  // `head` must end with the two braces; anything else there would be cut off. With no documents
  // the braces go straight back and the body equals the head.
  std::size_t total = head.size() - 2;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The comma belongs to the key of the later record, so each slice is complete in itself and
    // none trails after the last one.
    if (i > 0) keys[i] += ',';
    es::write_canonical_string(documents[i].id, keys[i]);
    keys[i] += ':';
    at[i] = total;
    total += keys[i].size() + documents[i].size();
  }
  at[documents.size()] = total;
  total += 2;
  std::string body;
  // The new bytes are not cleared first, so the callback has to write every one of the `size`
  // bytes it reports: head, slices and tail meet without a gap.
  body.resize_and_overwrite(total, [&](char* out, std::size_t size) {
    std::memcpy(out, head.data(), head.size() - 2);
    app::AppExperienceStoreHost host(app);
    // The slices do not overlap, so records can be copied in any order and at the same time
    // without a lock. The loop must have finished before the callback returns, since its body
    // refers to locals here.
    host.for_each_index(documents.size(), [&](std::size_t i) {
      char* to = out + at[i];
      std::memcpy(to, keys[i].data(), keys[i].size());
      documents[i].copy_to(to + keys[i].size());
    });
    std::memcpy(out + at[documents.size()], "}}", 2);
    return size;
  });
  return body;
}

// Reads run one after another, and the first failure ends the command with its text, so the page
// gets either the full payload or an error, never a part.
Task<std::expected<app::BinaryBody, std::string>> window_load(std::shared_ptr<Application> app) {
  const SteadyTime started = app->clock().steady_now();
  auto handle = current_experience_storage_handle(*app);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // A reference into `handle`, which lives in the coroutine frame until the end. The lambdas below
  // capture it by value and so carry their own copy of the scope to the pool.
  const storage::StorageScope& scope = handle->scope;

  auto read_remembered = [app, scope] { return publish_remembered_devices(*app, scope, storage::remembered_op::Read{}); };
  auto remembered = co_await off_runtime(app->runtime().blocking_pool(), std::move(read_remembered));
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));

  // The records come back from the pool as text: the answer only splices them in.
  auto experiences = co_await es::list_experience_documents(*handle);
  if (!experiences) co_return std::unexpected(std::move(experiences.error()));
  diagnostics::log_lazy(diagnostics::Level::info, kLibTarget, "lib.window_load", "Stored experiences loaded", [&] {
    return Json{{"stage", "experiences_loaded"}, {"count", experiences->size()}, {"elapsed_ms", elapsed_ms(*app, started)}};
  });

  const storage::SettingsAccess access = settings_access(*app);
  auto read_rooms = [access, scope] { return access.read<storage::RoomMap>(scope, storage::SettingsStoreKind::rooms); };
  auto rooms = co_await off_runtime(app->runtime().blocking_pool(), std::move(read_rooms));
  if (!rooms) co_return std::unexpected(std::move(rooms.error()));
  auto preferences = co_await storage::load_preferences_and_network_ready_async(network_settings(*app), scope,
                                                                             app->runtime().blocking_pool());
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  auto read_tags = [access, scope] {
    return access.read<std::map<std::string, std::string>>(scope, storage::SettingsStoreKind::rfid_tag_names);
  };
  auto tags = co_await off_runtime(app->runtime().blocking_pool(), std::move(read_tags));
  if (!tags) co_return std::unexpected(std::move(tags.error()));

  // A page that has just registered its listeners starts from the current live state.
  publish_devices_snapshot(*app);
  app::frontend::send_bluetooth_devices_updated(*app);
  emit_room_assignment_state(*app);

  // Several awaits lie between taking the handle and this point, so its scope is checked again
  // before data read under it leaves the command.
  if (auto current = es::require_storage_scope(*handle); !current) co_return std::unexpected(std::move(current.error()));

  Json payload = Json::object();
  payload["rooms"] = storage::to_json(*rooms);
  Json names = Json::object();
  // The names are moved out, so `tags` must not be read for its values after this loop.
  for (auto& [uid, name] : *tags) names[uid] = std::move(name);
  payload["rfid_tag_names"] = std::move(names);
  payload["scope_generation"] = scope.generation;
  payload["remembered_devices"] = storage::to_json(*remembered);
  payload["network_ready"] = preferences->network_ready;
  payload["network_credentials"] = storage::network_credentials_json(*preferences);
  payload["preferences"] = storage::to_json(preferences->preferences);
  payload["experience_scan_notice"] =
      es::scan_notices_json(app->state<es::ExperienceStorage>().scan_notices(scope.location_dir));
  // Taken now because the documents are moved into `assemble` below, while the closing log entry
  // still needs their number.
  const std::size_t count = experiences->size();
  // Left empty and added last: splice_experiences puts the records in before the final two braces,
  // so the serialised text must end with this object.
  payload["experiences"] = Json::object();
  auto bytes = storage::serialize_experience_response(payload);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // A large library's answer is hundreds of megabytes: it is put together on the pool, each
  // record copied into its own place by the host's threads, and the records are let go there.
  auto assemble = [app, head = std::move(*bytes), documents = std::move(*experiences)]() mutable {
    std::string body = splice_experiences(*app, head, documents);
    // The swap hands the records to a temporary that dies at the end of this statement, so they
    // are freed on the pool thread and do not wait for the lambda's own destruction.
    es::ExperienceDocuments().swap(documents);
    return body;
  };
  std::string body = co_await off_runtime(app->runtime().blocking_pool(), std::move(assemble));
  diagnostics::log_lazy(diagnostics::Level::info, kLibTarget, "lib.window_load", "Initial application data loaded",
                        [&] {
    return Json{{"stage", "returning"}, {"experience_count", count}, {"elapsed_ms", elapsed_ms(*app, started)}};
  });
  // The body is finished JSON text and goes out as bytes, without being parsed into a Json again.
  co_return app::BinaryBody{std::move(body)};
}

// Stores only the initialized flag and the viewport. Unlike save_experience it reloads no room
// displays and answers null.
Task<std::expected<Json, std::string>> save_experience_view(std::shared_ptr<Application> app, std::string experience_id,
                                                            bool initialized, es::ExperienceViewport viewport) {
  auto handle = current_experience_storage_handle(*app);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto saved = co_await es::save_local_view(*handle, experience_id, initialized, viewport);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return Json(nullptr);
}

// The answer to a save: identity, local state and sync state. The record it is given was requested
// as metadata, so content must not be expected here.
Json local_summary(const es::LocalExperienceRecord& record) {
  Json summary = Json::object();
  summary["experience_id"] = record.experience_id;
  summary["local"] = es::to_json(record.local);
  summary["sync"] = es::to_json(record.sync);
  return summary;
}

// Owns all arguments of one save, so that they can move together into the operation and then into
// the coroutine. The install code fills it by position: a field added or reordered here must be
// changed there too.
struct SaveRequest {
  std::string experience_id;
  // Passed on to the store together with the patch; no comparison happens in this layer.
  std::string expected_content_hash;
  es::ExperienceContentPatch patch;
  es::ExperienceSaveReason reason = es::ExperienceSaveReason::timed_meaningful;
  bool initialized = false;
  es::ExperienceViewport viewport;
};

// Takes the request by value because its strings and patch must stay alive in the coroutine frame
// while the store is awaited.
Task<std::expected<Json, std::string>> save_experience(std::shared_ptr<Application> app, SaveRequest request) {
  const SteadyTime started = app->clock().steady_now();
  diagnostics::log_lazy(diagnostics::Level::info, kLibTarget, "lib.save_experience", "Saving experience locally", [&] {
    return Json{{"stage", "started"}, {"experience_id", request.experience_id}};
  });
  auto handle = current_experience_storage_handle(*app);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // The answer carries no content.
  auto saved = co_await es::save_local_experience(*handle, request.experience_id, request.expected_content_hash,
                                                  request.patch, request.reason, request.initialized, request.viewport,
                                                  es::SavedAnswer::metadata);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Reached only after a successful save, so a refused one leaves the displays as they are.
  reload_room_displays(*app);
  Json summary = local_summary(*saved);
  diagnostics::log_lazy(diagnostics::Level::info, kLibTarget, "lib.save_experience", "Experience saved locally", [&] {
    return Json{{"stage", "returning"}, {"experience_id", saved->experience_id}, {"elapsed_ms", elapsed_ms(*app, started)}};
  });
  co_return summary;
}

// Answers with the JSON of the created record itself, where save_experience returns just a
// summary.
Task<std::expected<Json, std::string>> create_experience(std::shared_ptr<Application> app, std::string experience_id,
                                                         es::ExperienceContent content) {
  diagnostics::log_lazy(diagnostics::Level::debug, kLibTarget, "lib.create_experience", "Create experience", [&] {
    return Json{{"experience_id", experience_id}};
  });
  auto handle = current_experience_storage_handle(*app);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto created = co_await es::create_local_experience(*handle, experience_id, content);
  if (!created) co_return std::unexpected(std::move(created.error()));
  reload_room_displays(*app);
  co_return es::to_json(*created);
}

}  // namespace

// The template arguments of each wrapper name the parameter types in the order the lambda takes
// them; the two lists have to be changed together.
void install_experience_commands(app::Application& app) {
  app::CommandBodies& commands = app.commands();

  commands.install_sync("validate_repeat_edges",
                        app::sync_command<std::vector<Json>, std::vector<Json>>(
                            [](Application&, std::vector<Json> nodes, std::vector<Json> edges) {
                              return experience::validate_repeat_edges(nodes, edges);
                            }));

  commands.install_sync(
      "validate_repeat_connection",
      app::sync_command<std::vector<Json>, std::vector<Json>, experience::RepeatConnection>(
          [](Application&, std::vector<Json> nodes, std::vector<Json> edges, experience::RepeatConnection connection) {
            return experience::validate_repeat_connection(nodes, edges, connection);
          }));

  commands.install_async("window_load", app::async_command<>([](std::shared_ptr<Application> app) {
                           return window_load(std::move(app));
                         }));

  commands.install_async("save_experience_view",
                         app::async_command<std::string, bool, es::ExperienceViewport>(
                             [](std::shared_ptr<Application> app, std::string id, bool initialized,
                                es::ExperienceViewport viewport) {
                               return save_experience_view(std::move(app), std::move(id), initialized, viewport);
                             }));

  commands.install_async(
      "save_experience",
      app::async_command<std::string, std::string, es::ExperienceContentPatch, es::ExperienceSaveReason, bool,
                    es::ExperienceViewport>(
          [](std::shared_ptr<Application> app, std::string id, std::string hash, es::ExperienceContentPatch patch,
             es::ExperienceSaveReason reason, bool initialized, es::ExperienceViewport viewport) {
            // Copies the id for the operation record before the next statement moves it into the
            // request; in the other order the record would carry a moved-from string.
            Json fields{{"experience_id", id}};
            SaveRequest request{std::move(id), std::move(hash), std::move(patch), reason, initialized, viewport};
            return diagnostics::run_operation(
                "command.save_experience", std::move(fields),
                [app = std::move(app), request = std::move(request)](diagnostics::OperationRecord&) mutable {
                  // Moves the captures into the coroutine's own parameters, so the task does not
                  // depend on this lambda afterwards. The lambda can therefore be run only once.
                  return save_experience(std::move(app), std::move(request));
                });
          }));

  commands.install_async(
      "create_experience",
      app::async_command<std::string, es::ExperienceContent>(
          [](std::shared_ptr<Application> app, std::string id, es::ExperienceContent content) {
            // As in the save command, the id is copied here before the capture below moves it.
            Json fields{{"experience_id", id}};
            return diagnostics::run_operation(
                "command.create_experience", std::move(fields),
                [app = std::move(app), id = std::move(id),
                 content = std::move(content)](diagnostics::OperationRecord&) mutable {
                  return create_experience(std::move(app), std::move(id), std::move(content));
                });
          }));
}

}  // namespace corvane::sync
