// The run commands and the run control that the rest of the program reaches.
#include "app/command_bodies.hpp"
#include "app/scope_services.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "runs/run_control.hpp"

namespace corvane::runs {

namespace {

using app::Application;

// The graph arguments as the engine reads them, or the command layer's argument error.
std::expected<std::vector<Node>, std::string> nodes_argument(std::string_view command, const Json& nodes) {
  // A graph that cannot be read is refused with the command's name and the argument's name in the
  // text, so the caller can tell a bad "nodes" from a bad "edges".
  auto read = experience::read_nodes(nodes);
  if (!read) return std::unexpected(app::argument_error(command, "nodes", read.error()));
  return read;
}

std::expected<std::vector<Edge>, std::string> edges_argument(std::string_view command, const Json& edges) {
  auto read = experience::read_edges(edges);
  if (!read) return std::unexpected(app::argument_error(command, "edges", read.error()));
  return read;
}

class EngineRunControl final : public app::RunControlService {
 public:
  Task<app::ScopeResult> release_run(Application& app, std::string experience_id, std::string run_id) override {
    // The release goes through app::request_experience_unlock, as unlock_command's does, and its
    // error text is handed on unchanged.
    auto reply = co_await app::request_experience_unlock(app, std::move(experience_id), std::move(run_id));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The unlock's reply holds nothing the scope needs, so success becomes an empty ScopeResult.
    co_return app::ScopeResult{};
  }
  void stop_workflow(Application& app, std::string_view run_id, std::string_view experience_id) override {
    (void)runs::stop_workflow(app, run_id, experience_id);
  }
};

// Passes each request straight to the lock functions, without the detour through
// app::request_experience_unlock that release_run and unlock_command take.
class WorkerLockHandlers final : public app::ExperienceLockHandlers {
 public:
  Task<app::RunIdReply> lock(Application& app, std::string experience_id, std::string run_id,
                             std::vector<Node> nodes) override {
    co_return co_await lock_experience_devices_internal(app, std::move(experience_id), std::move(run_id),
                                                        std::move(nodes));
  }
  Task<app::VoidReply> unlock(Application& app, std::string experience_id,
                              std::optional<std::string> run_id) override {
    // An absent run ID is passed on as absent; it is not replaced with the current run's ID here.
    co_return co_await release_experience_locks_for_experience(app, std::move(experience_id), std::move(run_id));
  }
  Task<app::VoidReply> relock(Application& app, std::string device_id) override {
    co_return co_await relock_returned_device(app, std::move(device_id));
  }
};

// Both graph arguments are read before the operation record is opened, so a malformed argument
// returns its error without recording an "experience.prepare" operation.
Task<std::expected<std::string, std::string>> prepare_command(std::shared_ptr<Application> app,
                                                              std::string experience_id,
                                                              std::optional<std::string> source, Json nodes_json,
                                                              Json edges_json) {
  auto nodes = nodes_argument("lock_experience_devices", nodes_json);
  if (!nodes) co_return std::unexpected(nodes.error());
  // The edges are read here only for their argument error: preparation takes no edges, and
  // start_command reads them again from its own arguments.
  auto edges = edges_argument("lock_experience_devices", edges_json);
  if (!edges) co_return std::unexpected(edges.error());
  Json fields{{"experience_id", experience_id}, {"source_device_id", source ? Json(*source) : Json(nullptr)}};
  // The callback captures this frame by reference, which holds because the frame stays suspended
  // here until the operation has ended.
  co_return co_await diagnostics::run_operation(
      "experience.prepare", std::move(fields),
      [&](diagnostics::OperationRecord& record) -> Task<std::expected<std::string, std::string>> {
        // The parsed nodes are moved, so the callback can run only once; the original JSON goes
        // along because the run record stores it.
        auto prepared = co_await prepare_experience_run(app, experience_id, source, std::move(*nodes), nodes_json);
        // The run ID is made inside the preparation, so it can join the record's context only
        // afterwards; a failed preparation has none to add.
        if (prepared) record.extend_context(Json{{"run_id", *prepared}});
        co_return prepared;
      });
}

// Takes the run ID that prepare_command returned, so unlike there it is among the operation's
// fields from the outset.
Task<std::expected<Json, std::string>> start_command(std::shared_ptr<Application> app, Json nodes_json,
                                                     Json edges_json, std::string experience_id, std::string run_id) {
  auto nodes = nodes_argument("start_workflow", nodes_json);
  if (!nodes) co_return std::unexpected(nodes.error());
  auto edges = edges_argument("start_workflow", edges_json);
  if (!edges) co_return std::unexpected(edges.error());
  Json fields{{"experience_id", experience_id}, {"run_id", run_id}};
  auto started = co_await diagnostics::run_operation(
      "experience.start", std::move(fields), [&](diagnostics::OperationRecord&) -> Task<Outcome> {
        co_return co_await start_workflow_inner(app, experience_id, run_id, std::move(*nodes), std::move(*edges),
                                                nodes_json);
      });
  if (!started) co_return std::unexpected(started.error());
  // The page expects JSON from the command; a successful start has no value to give and answers
  // null, while a failure carries its text.
  co_return Json(nullptr);
}

Task<std::expected<Json, std::string>> jump_command(std::shared_ptr<Application> app, std::string step_id,
                                                    std::string run_id, std::string experience_id) {
  Json fields{{"experience_id", experience_id}, {"run_id", run_id}, {"step_id", step_id}};
  auto jumped = co_await diagnostics::run_operation(
      "experience.jump", std::move(fields), [&](diagnostics::OperationRecord&) -> Task<Outcome> {
        // The jump takes the application by reference; the shared pointer in this frame keeps it
        // alive until the engine has answered.
        co_return co_await jump_to_step_inner(*app, step_id, run_id, experience_id);
      });
  if (!jumped) co_return std::unexpected(jumped.error());
  co_return Json(nullptr);
}

// Asks for the release directly, without the operation record that prepare, start and jump are
// wrapped in.
Task<std::expected<Json, std::string>> unlock_command(std::shared_ptr<Application> app, std::string experience_id,
                                                      std::string run_id) {
  auto released = co_await app::request_experience_unlock(*app, std::move(experience_id), std::move(run_id));
  if (!released) co_return std::unexpected(released.error());
  co_return Json(nullptr);
}

}  // namespace

// The order of the string arguments differs between commands: unlock takes experience then run,
// while stop takes run then experience and jump takes step, run, experience. They share one type,
// so the compiler does not notice a swap; each handler's parameter order must match what the page
// sends.
void install_run_control(Application& app) {
  app.manage<app::RunControlService>(std::make_shared<EngineRunControl>());
  app.manage<app::ExperienceLockHandlers>(std::make_shared<WorkerLockHandlers>());
  auto& commands = app.commands();
  commands.install_async("lock_experience_devices",
                         app::async_command<std::string, std::optional<std::string>, Json, Json>(prepare_command));
  commands.install_async("start_workflow", app::async_command<Json, Json, std::string, std::string>(start_command));
  // This one can be synchronous because stop_workflow only requests the termination and returns a
  // bool; the run itself winds down later.
  commands.install_sync("stop_workflow",
                        app::sync_command<std::string, std::string>(
                            [](Application& app, std::string run_id, std::string experience_id) {
                              return runs::stop_workflow(app, run_id, experience_id);
                            }));
  commands.install_async("jump_to_step",
                         app::async_command<std::string, std::string, std::string>(jump_command));
  commands.install_async("unlock_experience_devices",
                         app::async_command<std::string, std::string>(unlock_command));
  commands.install_async("get_workflow_runtime_statuses",
                         app::async_command<>([](std::shared_ptr<Application> app) -> Task<Json> {
                           // Nothing is awaited: the list is a snapshot taken at the moment of the
                           // call.
                           co_return workflow_runtime_statuses(*app);
                         }));
}

}  // namespace corvane::runs
