/*
 * Takes an experience run from preparation through start, stop and jump, and gives the running
 * engine its host. Preparation adds a record to the application's workflow_runtimes, keyed by
 * experience; the start moves it from preparing to running, and a stop or the host's claim moves
 * it to stopping. Commands and the engine's host share that map, so it is used under the app state
 * lock. After the lock has been released a record must be looked up again and its run ID compared,
 * because it may have gone or belong to another run by then.
 */
#include "runs/run_control.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/account_scope.hpp"
#include "app/diagnostics_source.hpp"
#include "app/experience_store_host.hpp"
#include "app/frontend.hpp"
#include "app/guards.hpp"
#include "devices/startability.hpp"
#include "app/scope_services.hpp"
#include "devices/device_records.hpp"
#include "devices/room_selector.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "experience/camera_rules.hpp"
#include "experience/run_task.hpp"
#include "experience/runtime_plan.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/text.hpp"
#include "app/page_events.hpp"
#include "runs/engine_events.hpp"
#include "steps/sleep_prevention.hpp"

namespace corvane::runs {

using diagnostics::kLibTarget;

using app::WorkflowRuntimeState;
using diagnostics::Level;
namespace es = experience;

namespace {


// The run record stores "no source device" as empty text; the page and the log get null for it.
Json source_json(const std::string& source) { return source.empty() ? Json(nullptr) : Json(source); }

// Callers on the start path treat a false result as something to log or ignore, never as a reason
// to end the run.
bool emit_page(app::Application& app, std::string_view name, const Json& payload) {
  return app.emit(name, payload.dump()).has_value();
}

// Without a registered room display service this does nothing, so callers need not check for it.
void reload_rooms(app::Application& app) {
  if (auto* rooms = app.try_state<app::RoomDisplayService>()) rooms->reload_room_displays(app);
}

// Finds device fields by member name at compile time: a node kind with both fields calls f twice,
// one with neither not at all. A new kind whose device field has another name would compile and be
// passed over silently, so its device would miss the connection check at the start.
template <class F>
void for_each_device_text(const Node& node, F&& f) {
  std::visit(
      [&](const auto& data) {
        if constexpr (requires { data.device; }) f(data.device);
        if constexpr (requires { data.tracking_device; }) f(data.tracking_device);
      },
      node.kind.value);
}

bool is_display_type(const std::string& type) { return type == "Tablet" || type == "AndroidTV"; }


}  // namespace

// --- node facts --------------------------------------------------------------------------------

std::set<std::string> experience_device_ids(std::span<const Node> nodes) {
  // The ordered set removes duplicates, so two nodes on one device yield one ID, and fixes the
  // order in which the start checks them.
  std::set<std::string> ids;
  for (const auto& node : nodes)
    for_each_device_text(node, [&](const std::string& text) {
      // Text that does not normalise to an ID is skipped here without an error; check_node_devices
      // reports it for the node kinds it covers.
      if (auto id = app::normalize_device_id(text)) ids.insert(*id);
    });
  return ids;
}

std::vector<std::string> shelly_plug_device_ids(std::span<const Node> nodes) {
  // Collected through a set so that a plug used by several nodes appears once, in sorted order.
  std::set<std::string> ids;
  for (const auto& node : nodes)
    if (const auto* plug = std::get_if<es::NodeType::ShellyPlug>(&node.kind.value))
      if (auto id = app::normalize_device_id(plug->device)) ids.insert(*id);
  return {ids.begin(), ids.end()};
}

// Stops at the first node that fails, and names that node in the error; other node kinds are
// passed over.
Outcome validate_camera_object_sensor_confidence(std::span<const Node> nodes) {
  for (const auto& node : nodes) {
    const auto* camera = std::get_if<es::NodeType::CameraObjectSensor>(&node.kind.value);
    if (!camera) continue;
    if (auto rules = es::validate_camera_object_rules(camera->rules); !rules)
      return std::unexpected("node '" + node.id + "' camera object sensor " + rules.error());
    const float c = camera->minimum_confidence;
    // The finite test is needed because NaN compares false with both bounds and would otherwise
    // pass. With the bounds inclusive, 0.4 and 1.0 are accepted and 0.35 is refused.
    if (!std::isfinite(c) || c < 0.4f || c > 1.0f)
      return std::unexpected("node '" + node.id +
                             "' camera object sensor minimum confidence must be between 40% and 100%");
  }
  return {};
}

// --- statuses ----------------------------------------------------------------------------------

Json workflow_runtime_statuses(app::Application& app) {
  // The entries are copied under the lock, and the sorting and JSON building happen after it is
  // released, so a long list does not hold up other users of the state.
  std::vector<diagnostics::WorkflowRuntimeStatus> statuses;
  {
    auto state = app::lock_app_state(app);
    statuses = app::runtime_status_entries(*state);
  }
  // Sorting by experience ID makes the order of the list independent of the order in which the map
  // yields its runs.
  std::ranges::sort(statuses, {}, &diagnostics::WorkflowRuntimeStatus::experience_id);
  Json list = Json::array();
  for (auto& entry : statuses) {
    Json status = Json::object();
    status["experienceId"] = std::move(entry.experience_id);
    status["runId"] = std::move(entry.run_id);
    status["state"] = std::move(entry.state);
    status["sourceDeviceId"] = entry.source_device_id ? Json(std::move(*entry.source_device_id)) : Json(nullptr);
    status["timerSnapshot"] = std::move(entry.timers);
    list.push_back(std::move(status));
  }
  return list;
}

// --- prepare -----------------------------------------------------------------------------------

namespace {

// The preparation guard, and the room displays told once it has removed the record.
struct PreparationCleanup {
  app::RunPreparationGuard guard;
  std::shared_ptr<app::Application> app;
  PreparationCleanup(app::RunPreparationGuard g, std::shared_ptr<app::Application> a)
      : guard(std::move(g)), app(std::move(a)) {}
  PreparationCleanup(const PreparationCleanup&) = delete;
  PreparationCleanup& operator=(const PreparationCleanup&) = delete;
  ~PreparationCleanup() {
    // A disarmed guard means the preparation succeeded: the record must stay for the start, and
    // the displays have nothing new to show.
    if (!guard.armed()) return;
    { auto released = std::move(guard); }
    // The inner block has already destroyed the guard, so the displays reload from a state without
    // the record. Leaving the guard to ordinary member destruction would reload them too early.
    reload_rooms(*app);
  }
};

}  // namespace

Task<std::expected<std::string, std::string>> prepare_experience_run(std::shared_ptr<app::Application> app,
                                                                     std::string experience_id,
                                                                     std::optional<std::string> source_device_id,
                                                                     std::vector<Node> nodes, Json nodes_json) {
  // This ID ties the steps together: it goes into the record, into the lock request and into the
  // log, and the start must present the same one.
  const std::string run_id = diagnostics::make_uuid_v4();
  // The name serves diagnostics only. It stays null when there is no storage, no current scope or
  // no readable experience, and the preparation goes on regardless.
  Json name = nullptr;
  auto* storage = app->try_state<storage::StorageManager>();
  auto scope = storage ? storage->current_scope(app::scope_storage_host(*app))
                       : std::expected<storage::StorageScope, std::string>(std::unexpected(std::string()));
  if (scope) {
    auto loaded = co_await app::stored_experiences(*app).read_local_experience(app, *scope, experience_id);
    // The read above suspends, and the storage scope can change meanwhile. Checking again keeps a
    // preparation begun in one scope from going on in another.
    if (auto current = storage->ensure_current_scope(*scope); !current) co_return std::unexpected(current.error());
    if (loaded) name = loaded->content.name;
  }
  const std::string source = source_device_id.value_or("");
  {
    diagnostics::log_lazy(Level::info, kLibTarget, "experience.preparing", "Preparing experience run", [&] {
      return Json{{"run_id", run_id},
                  {"experience_id", experience_id},
                  {"experience_name", name},
                  {"source_device_id", source_device_id ? Json(*source_device_id) : Json(nullptr)}};
    });
  }
  {
    // The checks and the insertion share one lock, so two simultaneous requests for an experience
    // cannot both find it free. The key is the experience ID, so there is at most one run for each
    // experience, whatever its state.
    auto state = app::lock_app_state(*app);
    if (state->workflow_runtimes.contains(experience_id))
      co_return std::unexpected(std::string("This experience is already preparing or running."));
    // A source device may have only one run at a time, across all experiences. A request without a
    // source skips this search.
    if (source_device_id)
      for (const auto& [id, run] : state->workflow_runtimes)
        if (run.source_device_id == *source_device_id)
          co_return std::unexpected(std::string("This room tablet has already started an active experience."));
    app::WorkflowRuntime record;
    record.experience_id = experience_id;
    record.run_id = run_id;
    record.source_device_id = source;
    record.nodes = nodes_json;
    // Both this and the timers below need the nodes, which are moved into the lock request further
    // down, so they must be derived first.
    record.plug_device_ids = shelly_plug_device_ids(nodes);
    record.diagnostic_fields =
        with_diagnostic_context(Json{{"experience_id", experience_id}, {"run_id", run_id}, {"experience_name", name}});
    record.timers = es::ExperienceTimerRegistry::for_nodes(app->clock(), nodes);
    state->workflow_runtimes.emplace(experience_id, std::move(record));
  }
  // However the wait below ends (an error, or the command's task dropped), the record of a
  // preparation that did not finish goes with it, or every later start would be refused.
  PreparationCleanup cleanup(app::run_preparation_guard(app, experience_id, run_id), app);
  // The record is in the map and the state lock is released by now, so the displays can already
  // pick up the preparing run.
  reload_rooms(*app);
  // The devices are locked by a mutation request, answered through the one-shot sender it carries;
  // the coroutine waits here for the run ID or an error text.
  auto reply = co_await app::send_mutation<std::string>(
      *app, [&](OneShot<app::RunIdReply>::Sender sender) -> app::MutationRequest {
        return app::mutation::LockExperienceDevices{experience_id, run_id, std::move(nodes), std::move(sender)};
      });
  // Only a successful reply keeps the record. On an error the guard is still armed, and leaving
  // the function removes the record and reloads the displays.
  if (reply) cleanup.guard.disarm();
  co_return reply;
}

// --- start -------------------------------------------------------------------------------------

namespace {

// Returns the text of the first problem found, or nothing when the nodes pass. It works on the
// caller's copy of the devices, so it needs no lock; node kinds without a branch here are not
// checked.
std::optional<std::string> check_node_devices(const std::vector<Node>& nodes,
                                              const std::unordered_map<std::string, app::DeviceEntry>& devices,
                                              SteadyTime now) {
  // Keeps two failures apart: no ID means the text itself is invalid, while an ID with a null
  // pointer means a well-formed ID that no device has. The pointer leads into the devices map,
  // which must stay unchanged while it is used.
  auto lookup = [&](const std::string& text) -> std::pair<std::optional<std::string>, const app::DeviceEntry*> {
    auto id = app::normalize_device_id(text);
    if (!id) return {std::nullopt, nullptr};
    auto it = devices.find(*id);
    return {id, it == devices.end() ? nullptr : &it->second};
  };
  auto is_pi = [](const std::string& t) {
    return t == "RaspberryPi5" || t == "RaspberryPiZeroW" || t == "RaspberryPiZero2W";
  };
  for (const auto& node : nodes) {
    const std::string head = "node '" + node.id + "'";
    if (const auto* audio = std::get_if<es::NodeType::Audio>(&node.kind.value)) {
      auto [id, record] = lookup(audio->device);
      if (!id) return head + " audio playback has invalid device";
      if (!record) return head + " audio playback references missing device";
      if (!is_display_type(record->device_type) && !is_pi(record->device_type))
        return head + " audio playback device is not audio capable";
      // Tablets and Android TVs pass on their type alone, but a Pi must have reported at least one
      // audio output. A RaspberryPi5 with a count of 0, or with no capabilities reported yet, is
      // refused.
      if (is_pi(record->device_type) &&
          (!record->capabilities || !record->capabilities->audio_outputs || *record->capabilities->audio_outputs == 0))
        return head + " audio playback device has no USB audio output";
      // A hash of whitespace only counts as missing.
      if (trim_unicode_whitespace(audio->hash).empty()) return head + " audio playback has no uploaded audio hash";
      if (audio->volume_percent < 1 || audio->volume_percent > 200)
        return head + " audio playback volume_percent must be between 1 and 200";
    } else if (const auto* camera = std::get_if<es::NodeType::CameraObjectSensor>(&node.kind.value)) {
      auto [id, record] = lookup(camera->device);
      if (!id) return head + " camera object sensor has invalid device";
      if (!record) return head + " camera object sensor references missing device";
      // The camera flag is optional inside optional capabilities, so each level is tested before
      // it is read; an unreported camera is refused just like one reported absent.
      if (!is_pi(record->device_type) || !record->capabilities || !record->capabilities->camera ||
          !*record->capabilities->camera)
        return head + " camera object sensor requires a sensor device with a connected camera";
      // As with the confidence, the finite test catches NaN, which would slip past both range
      // comparisons.
      if (!std::isfinite(camera->focus) || camera->focus < 0.0 || camera->focus > 20.0)
        return head + " camera object sensor focus must be between 0.0 and 20.0";
    } else if (std::holds_alternative<es::NodeType::ObjectSensorPuzzle>(node.kind.value) ||
               std::holds_alternative<es::NodeType::TouchSensor>(node.kind.value) ||
               std::holds_alternative<es::NodeType::Switch>(node.kind.value)) {
      std::string device;
      // These three kinds keep their device under a name that for_each_device_text knows, so one
      // branch can serve them without a separate cast for each.
      for_each_device_text(node, [&](const std::string& text) { device = text; });
      auto [id, record] = lookup(device);
      if (!id) return head + " has invalid sensor device";
      if (!record) return head + " sensor device is missing";
      // The helper returns an optional problem, so a value here means failure, and the node's name
      // is put in front of it.
      if (auto bad = devices::validate_sensor_assignment(node.kind, record->sensors, now)) return head + ": " + *bad;
    }
  }
  return std::nullopt;
}

// One timer-state-changed per revision the forwarder wakes for.
Task<void> forward_timer_state_changes(std::shared_ptr<app::Application> app, std::string experience_id,
                                       std::string run_id, WatchChannel<std::uint64_t>::Receiver revisions) {
  while (true) {
    auto changed = co_await revisions.changed();
    if (!changed) break;
    // The value is read after the wake, so the page gets the revision current at that moment.
    // Unlike the engine event forwarder, this loop carries on when an emit fails; a closed channel
    // is what ends it.
    std::uint64_t revision = revisions.borrow_and_update();
    (void)emit_page(*app, page_events::kTimerStateChanged,
                    Json{{"experienceId", experience_id}, {"runId", run_id}, {"revision", revision}});
  }
}

}  // namespace

Task<Outcome> start_workflow_inner(std::shared_ptr<app::Application> app, std::string experience_id,
                                   std::string run_id, std::vector<Node> nodes, std::vector<Edge> edges,
                                   Json nodes_json) {
  // Registered by the step module; the start refuses without it (check_run_control).
  auto steps = app->shared_state<es::StepExecutor>();
  // Refused before any state is touched, so the prepared record stays as it was.
  if (!steps) co_return std::unexpected(std::string(kNoStepExecutorText));
  std::string source;
  {
    // An early check that gives each cause its own text: no record, another run's record, or a
    // record no longer preparing. It reserves nothing, so the conditions are tested again below
    // before anything is changed.
    auto state = app::lock_app_state(*app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it == state->workflow_runtimes.end())
      co_return std::unexpected(std::string("Devices must be locked before starting experience."));
    // Guards against a late start: if run A was prepared and released, and run B then prepared for
    // the same experience, a start that still names A must not start B.
    if (it->second.run_id != run_id)
      co_return std::unexpected("Rejected stale start request. experience_id=" + experience_id +
                                ", expected_run_id=" + run_id + ", active_run_id=" + it->second.run_id);
    if (it->second.state != WorkflowRuntimeState::preparing)
      co_return std::unexpected("Cannot start experience while its runtime is " +
                                std::string(app::to_string(it->second.state)) + ".");
    // Copied out because the iterator must not be used once the lock is released.
    source = it->second.source_device_id;
  }
  std::unordered_map<std::string, app::DeviceEntry> devices;
  {
    auto state = app::lock_app_state(*app);
    // A copy lets the node checks below run without holding the state lock. They judge the devices
    // as they were at this moment.
    devices = state->devices;
  }
  // Covers each device the nodes name, whatever the node kind; the first that is missing or not
  // connected, in sorted order, ends the start.
  for (const auto& id : experience_device_ids(nodes)) {
    auto it = devices.find(id);
    if (it == devices.end() || it->second.connection_state != app::DeviceConnectionState::Connected)
      co_return std::unexpected("Device '" + id + "' is not connected.");
  }
  if (auto valid = validate_camera_object_sensor_confidence(nodes); !valid) co_return valid;
  if (auto bad = check_node_devices(nodes, devices, app->clock().steady_now())) co_return std::unexpected(*bad);
  std::vector<std::string> plugs;
  {
    auto state = app::lock_app_state(*app);
    auto it = state->workflow_runtimes.find(experience_id);
    // The lock was free during the validation, so the record may have been removed, replaced or
    // moved on; only the same run, still preparing, may be written to.
    if (it == state->workflow_runtimes.end() || it->second.run_id != run_id ||
        it->second.state != WorkflowRuntimeState::preparing)
      co_return std::unexpected("Runtime state changed before workflow start. experience_id=" + experience_id +
                                ", run_id=" + run_id);
    // The graph given to the start replaces the one stored at preparation, since claim_run_record
    // later reads the run's nodes back from here. The plug list below is renewed for the same
    // reason.
    it->second.nodes = nodes_json;
    {
      // The step set has its own mutex because it is shared beyond the record; here it is taken
      // inside the state lock, an order other code must not reverse.
      std::lock_guard l(it->second.completed_steps->m);
      it->second.completed_steps->ids.clear();
    }
    plugs = shelly_plug_device_ids(nodes);
    it->second.plug_device_ids = plugs;
  }
  if (auto* power = app->try_state<app::ShellyPowerOffService>()) {
    auto taking = power->take_over_plugs(*app, std::move(plugs), app::PlugPassRun{experience_id, run_id});
    // Awaited before the engine is built, so the takeover of the plugs is over before any step of
    // this run can begin. No state lock is held across this wait.
    co_await std::move(taking);
  }
  auto built = es::ExperienceEngine::build(nodes, edges);
  if (!built) {
    diagnostics::log_lazy(Level::error, kLibTarget, "lib.start_workflow_inner",
                          "Could not create experience engine", [&] {
                            return Json{{"error", built.error()}};
                          });
    // The one error worth its own wording is recognised by its exact text. If the engine's wording
    // changes, this comparison stops matching and the general message is used instead.
    std::string message = built.error() == "Experience must contain at least one reachable end step"
                              ? std::string("Cannot start experience: The ending point must be reachable.")
                              : "Cannot start experience: " + built.error();
    // The devices were locked by the preparation and no run will exist to release them, so it is
    // done here. A failed release is only logged, and the caller still gets the reason the engine
    // could not be built.
    auto released = co_await app::request_experience_unlock(*app, experience_id, run_id);
    if (!released)
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.start_workflow_inner",
                            "Failed to release device locks after experience engine creation failed", [&] {
                              return Json{{"experience_id", experience_id}, {"release_error", released.error()}};
                            });
    co_return std::unexpected(std::move(message));
  }
  // From here the plan is constant, so it can be shared with the run without a lock.
  auto plan = std::make_shared<const es::ExperienceEngine>(std::move(*built));
  es::TriggerSender triggers(es::kTriggerChannelCapacity);
  es::StepBroadcastSender inference(es::kStepBroadcastCapacity);
  // The sending ends go into the run record or to the engine, and the receiving ends to the engine
  // or the forwarder. They must exist before the record says running, since stop_workflow and
  // jump_to_step_inner rely on them.
  auto commands = make_bounded_queue<es::JumpRequest>(es::kUnbounded);
  auto events = es::make_engine_event_channel();
  auto& command_sender = commands.first;
  auto& command_receiver = commands.second;
  auto& event_sender = events.first;
  auto& event_receiver = events.second;
  auto active = std::make_shared<ActiveSteps>();
  {
    // A third check is needed because the plug takeover suspended this coroutine since the last
    // one.
    auto state = app::lock_app_state(*app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it == state->workflow_runtimes.end())
      co_return std::unexpected(std::string("Experience runtime disappeared before start."));
    if (it->second.run_id != run_id || it->second.state != WorkflowRuntimeState::preparing)
      co_return std::unexpected(std::string("Experience runtime changed before start."));
    // The senders and the running state are stored under one lock, so whoever sees a run as
    // running also finds the channels to stop it or jump in it.
    it->second.trigger_sender = triggers;
    it->second.camera_inference_sender = inference;
    it->second.engine_command_sender = command_sender;
    it->second.active_steps = active;
    it->second.state = WorkflowRuntimeState::running;
  }
  // The record may vanish between running and the forwarders; the announcement waits for
  // the last check so that a failed start announces nothing.
  std::optional<WatchChannel<std::uint64_t>::Receiver> revisions;
  {
    auto state = app::lock_app_state(*app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it == state->workflow_runtimes.end() || it->second.run_id != run_id)
      co_return std::unexpected(std::string("Experience runtime disappeared before event setup."));
    // Subscribing here, before the run is spawned, gives the forwarder a receiver ahead of any
    // timer change the run makes. A record without timers gets no timer forwarder.
    if (it->second.timers) revisions.emplace(it->second.timers->subscribe());
  }
  diagnostics::log_lazy(Level::info, kLibTarget, "experience.started", "Experience execution started", [&] {
    return Json{{"run_id", run_id}, {"experience_id", experience_id}, {"source_device_id", source_json(source)}};
  });
  // Emitted before the forwarders are spawned, so the page hears of the run before its step and
  // timer events. A refusal is logged and the run starts all the same.
  if (!emit_page(*app, page_events::kWorkflowStarted,
                 Json{{"experienceId", experience_id}, {"runId", run_id}, {"sourceDeviceId", source_json(source)}}))
    diagnostics::log_lazy(Level::error, kLibTarget, "lib.start_workflow_inner", "Failed to emit workflow-started",
                          [&] {
      return Json{{"experience_id", experience_id}, {"run_id", run_id}};
    });
  if (revisions) app->runtime().spawn(forward_timer_state_changes(app, experience_id, run_id, std::move(*revisions)));
  // Shares the same ActiveSteps object as the run record, so a stop request can log the steps that
  // this forwarder has recorded.
  app->runtime().spawn(forward_engine_events(app, experience_id, run_id, std::move(event_receiver), active));
  es::RunInputs inputs;
  inputs.host = std::make_shared<AppRunHost>(app);
  inputs.steps = std::move(steps);
  // A plain pointer to the application's clock, unlike the shared plan and host: the application
  // must outlive its use by the run.
  inputs.clock = &app->clock();
  inputs.plan = plan;
  inputs.run_id = run_id;
  inputs.experience_id = experience_id;
  inputs.trigger_sender = triggers;
  inputs.step_broadcast_sender = inference;
  inputs.engine_events = std::move(event_sender);
  inputs.jump_requests = std::move(command_receiver);
  Json context = with_diagnostic_context(Json{{"run_id", run_id}, {"experience_id", experience_id}});
  // The run is spawned, not awaited, so the start returns while the experience is still going. The
  // diagnostic scope wraps the whole task to put the run's IDs on what it logs.
  app->runtime().spawn(with_diagnostic_scope(std::move(context), es::run_experience(std::move(inputs))));
  reload_rooms(*app);
  co_return Outcome{};
}

// Tests for the same executor that start_workflow_inner requires and gives the same error text, so
// the lack can be found without attempting a start.
std::expected<void, std::string> check_run_control(app::Application& app) {
  if (app.try_state<es::StepExecutor>()) return {};
  return std::unexpected(std::string(kNoStepExecutorText));
}

// --- stop and jump -----------------------------------------------------------------------------

bool stop_workflow(app::Application& app, std::string_view expected_run_id, std::string_view expected_experience_id) {
  constexpr std::string_view kStop = "lib.stop_workflow";
  // Held to the end of the function, sending included, so the state tests and the change to
  // stopping form one step for others who take the lock.
  auto state = app::lock_app_state(app);
  auto it = state->workflow_runtimes.find(std::string(expected_experience_id));
  if (it == state->workflow_runtimes.end()) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kStop, "No workflow runtime found for stop request", [&] {
      return Json{{"experience_id", expected_experience_id}};
    });
    return false;
  }
  auto& run = it->second;
  // The page may send a stop for a run that has since been replaced; acting on the experience ID
  // alone would end the wrong run.
  if (run.run_id != expected_run_id) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kStop, "Rejected stale stop request", [&] {
      return Json{{"expected_run_id", expected_run_id},
                  {"expected_experience_id", expected_experience_id},
                  {"active_run_id", run.run_id}};
    });
    return false;
  }
  if (run.state == WorkflowRuntimeState::preparing) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kStop, "No running workflow to terminate", [&] {
      return Json{{"runtime_state", "preparing"}};
    });
    return false;
  }
  // A second stop is reported as success because the first is already under way, and no second
  // termination is sent. A run whose record the host has claimed answers the same way.
  if (run.state == WorkflowRuntimeState::stopping) {
    diagnostics::log_lazy(Level::info, kLibTarget, kStop, "Ignoring duplicate stop request for stopping run", [&] {
      return Json{{"run_id", run.run_id}, {"experience_id", expected_experience_id}};
    });
    return true;
  }
  if (!run.trigger_sender) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kStop,
                          "Stop requested but active workflow run has no trigger sender", [&] {
                            return Json{{"run_id", run.run_id}};
                          });
    return false;
  }
  // A copy of the sender, which keeps the channel usable here independently of the optional in the
  // record.
  auto sender = *run.trigger_sender;
  diagnostics::log_lazy(Level::info, kLibTarget, "experience.stop_requested", "Experience stop requested", [&] {
    Json active = Json::object();
    if (run.active_steps)
      for (const auto& [branch, step] : run.active_steps->by_branch()) active[branch] = step;
    return Json{{"experience_id", expected_experience_id}, {"run_id", run.run_id}, {"active_steps", active}};
  });
  // Set before the trigger is sent. If the order were reversed, the failure branch below would
  // have nothing to undo, but the run could be told to stop before its record says so.
  run.stop_requested = true;
  run.state = WorkflowRuntimeState::stopping;
  if (sender.send(es::WorkflowTrigger::termination())) {
    diagnostics::log_lazy(Level::info, kLibTarget, kStop, "Requested workflow termination", [&] {
      return Json{{"run_id", run.run_id}, {"experience_id", expected_experience_id}};
    });
    return true;
  }
  diagnostics::log_lazy(Level::warn, kLibTarget, kStop, "Failed to request workflow termination", [&] {
    return Json{{"run_id", run.run_id}, {"error", "channel closed"}};
  });
  // The termination reached nobody, so both fields go back and a later stop can try again. The
  // lock was held throughout, so no other holder saw the run as stopping.
  run.stop_requested = false;
  run.state = WorkflowRuntimeState::running;
  return false;
}

Task<Outcome> jump_to_step_inner(app::Application& app, std::string step_id, std::string expected_run_id,
                                 std::string expected_experience_id) {
  // Holds a copy of the sender so that the state lock can be released before the waits below; a
  // lock held across a suspension would block everything else that needs the state.
  std::optional<es::JumpRequestSender> sender;
  {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(expected_experience_id);
    if (it == state->workflow_runtimes.end())
      co_return std::unexpected(std::string("Cannot jump while experience is not running."));
    // Only a running run accepts a jump: one that is preparing has no command channel yet, and one
    // that is stopping must not be sent back to a step.
    if (it->second.run_id != expected_run_id || it->second.state != WorkflowRuntimeState::running)
      co_return std::unexpected("Rejected stale jump request. expected_run_id=" + expected_run_id +
                                ", expected_experience_id=" + expected_experience_id);
    if (!it->second.engine_command_sender)
      co_return std::unexpected(std::string("Experience engine command channel unavailable."));
    sender = it->second.engine_command_sender;
  }
  auto channel = make_oneshot<es::JumpReply>();
  auto& answer = channel.second;
  // The request carries the sending half of a one-shot channel, through which the engine answers
  // this request alone.
  es::JumpRequest request{std::move(step_id), std::move(channel.first)};
  auto queued = co_await sender->send(std::move(request));
  // Two distinct failures: here the engine no longer takes requests, while below it took this one
  // but went away without answering.
  if (!queued) co_return std::unexpected(std::string("Experience engine command channel closed."));
  auto received = co_await answer.recv();
  if (!received) co_return std::unexpected(std::string("Experience engine dropped jump response."));
  // The engine's own verdict is returned as it is, so a jump it refuses reaches the caller as that
  // error.
  co_return std::move(*received);
}

// --- the run host ------------------------------------------------------------------------------

bool AppRunHost::is_run_active(std::string_view experience_id, std::string_view run_id) {
  // The host holds the application weakly, so a run does not keep it alive. Each method takes a
  // strong reference for its own duration and falls back to a neutral result when the application
  // is gone.
  auto app = app_.lock();
  if (!app) return false;
  auto state = app::lock_app_state(*app);
  auto it = state->workflow_runtimes.find(std::string(experience_id));
  // Turns false as soon as stop_workflow marks the run, before the engine has handled the
  // termination, and also when another run has taken the experience's place.
  return it != state->workflow_runtimes.end() && it->second.run_id == run_id &&
         it->second.state == WorkflowRuntimeState::running && !it->second.stop_requested;
}

std::shared_ptr<es::CompletedStepSet> AppRunHost::completed_steps(std::string_view experience_id) {
  auto app = app_.lock();
  if (!app) return nullptr;
  auto state = app::lock_app_state(*app);
  auto it = state->workflow_runtimes.find(std::string(experience_id));
  // Looked up by experience alone, since no run ID is given. The caller gets shared ownership, so
  // the set outlives the record's removal, and must lock the set's own mutex to use it.
  return it == state->workflow_runtimes.end() ? nullptr : it->second.completed_steps;
}

std::shared_ptr<es::ExperienceTimerRegistry> AppRunHost::timer_registry(std::string_view experience_id,
                                                                       std::string_view run_id) {
  auto app = app_.lock();
  if (!app) return nullptr;
  auto state = app::lock_app_state(*app);
  auto it = state->workflow_runtimes.find(std::string(experience_id));
  // A run that has been replaced gets nothing, so it cannot reach the timers of its successor.
  if (it == state->workflow_runtimes.end() || it->second.run_id != run_id) return nullptr;
  return it->second.timers;
}

std::shared_ptr<es::AudioSessionRegistry> AppRunHost::audio_sessions(std::string_view experience_id,
                                                                     std::string_view run_id) {
  auto app = app_.lock();
  if (!app) return nullptr;
  auto state = app::lock_app_state(*app);
  auto it = state->workflow_runtimes.find(std::string(experience_id));
  // The same test as for the timers: audio sessions are handed only to the run that owns the
  // record.
  if (it == state->workflow_runtimes.end() || it->second.run_id != run_id) return nullptr;
  return it->second.audio_sessions;
}

namespace {

// The power requests are bus calls (logind, the screensaver) that may hang: they are made on
// the bus pool, the two side by side, and the run never waits for them. The release follows
// once both have ended; a pool with no free thread gets no call, and the release then only
// drops the connections, which ends both inhibits as well.
class BusSleepPrevention final : public es::SleepPreventionGuard {
 public:
  BusSleepPrevention(BusPool& pool, platform::PowerBusSettings buses, std::string reason)
      : shared_(std::make_shared<Shared>(pool)) {
    // The diagnostic context is captured on the calling thread and reinstated on the bus thread;
    // without that, what the bus calls log would lack the run's fields. The closure owns Shared,
    // so the opening may finish after this object is destroyed.
    std::move_only_function<void()> open = [shared = shared_, buses = std::move(buses), reason = std::move(reason),
                                            context = DiagnosticContext::capture()]() mutable {
      DiagnosticScope scope(std::move(context));
      shared->opened(steps::PowerRequestGuard::open(buses, std::move(reason)));
    };
    // With no thread free the guard is never made. The count then stays at 1 and the guard null,
    // so the later drop finds nothing to release.
    if (!pool.try_run(open)) warn_refused();
  }
  BusSleepPrevention(const BusSleepPrevention&) = delete;
  BusSleepPrevention& operator=(const BusSleepPrevention&) = delete;
  // Returns without waiting for bus calls: it only marks the drop and, if the requests are over,
  // hands the release to the pool.
  ~BusSleepPrevention() override { shared_->dropped(); }

 private:
  static void warn_refused() {
    diagnostics::log_lazy(diagnostics::Level::warn, steps::kSleepTarget, "sleep_prevention.acquire",
                          "Failed to create Windows power request", [] {
                            return Json{{"error", kBusNoReply}};
                          });
  }

  // The state held in common by the owner and the bus jobs, whichever lasts longer. It refers to
  // the pool without owning it, so the pool must outlive it.
  struct Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(BusPool& p) : pool(p) {}
    BusPool& pool;
    std::mutex mutex;
    std::unique_ptr<steps::PowerRequestGuard> guard;
    // Counts the work that still needs the guard. If the owner drops during the opening, the count
    // is 1 and only dropped_ is set; opened() makes it 2, the two requests bring it to 1 and then
    // 0, and the last one releases the guard.
    int in_flight = 1;  // the opening, then the two requests
    bool dropped_ = false;

    void opened(std::unique_ptr<steps::PowerRequestGuard> made) {
      steps::PowerRequestGuard* g = made.get();
      {
        // The guard and the count of 2 are set together, before either request starts; otherwise
        // the first request to end could bring the count to 0 too soon.
        std::lock_guard lock(mutex);
        guard = std::move(made);
        in_flight = 2;
      }
      auto context = DiagnosticContext::capture();
      // The raw pointer stays valid because the guard is not released while a request is still
      // counted, and self keeps Shared alive on the other thread.
      std::move_only_function<void()> system = [self = shared_from_this(), g, context]() mutable {
        DiagnosticScope scope(std::move(context));
        g->request_system_required();
        self->ended();
      };
      // This thread makes the display request itself when no other is free.
      if (!pool.try_run(system)) system();
      g->request_display_required();
      ended();
    }
    void ended() {
      std::unique_ptr<steps::PowerRequestGuard> release;
      {
        std::lock_guard lock(mutex);
        // Only the second request to end gets past this line, so the report and a pending release
        // happen once.
        if (--in_flight > 0) return;
        if (guard) guard->report_enabled();
        // The owner has already gone, so nobody else will release the guard. It is moved out under
        // the lock and destroyed after it, which keeps slow bus calls from holding the mutex.
        if (dropped_) release = std::move(guard);
      }
      // On a bus thread already: the clearing calls are made here.
      release.reset();
    }
    void dropped() {
      std::unique_ptr<steps::PowerRequestGuard> release;
      {
        std::lock_guard lock(mutex);
        dropped_ = true;
        // While work is in flight the release is left to ended(), which sees dropped_. Since both
        // sides test under the same mutex, exactly one of them takes the guard.
        if (in_flight > 0 || !guard) return;
        release = std::move(guard);
      }
      // Ownership leaves the smart pointer so that destroying an unused job does not destroy the
      // guard; a refused job leaves it to the branch below.
      auto* g = release.release();
      std::move_only_function<void()> job = [g, context = DiagnosticContext::capture()]() mutable {
        DiagnosticScope scope(std::move(context));
        delete g;
      };
      if (!pool.try_run(job)) {
        // The pool took no job, so the guard is owned here again and told to abandon before it is
        // destroyed on this thread.
        std::unique_ptr<steps::PowerRequestGuard> owned(g);
        owned->abandon();
      }
    }
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<es::SleepPreventionGuard> AppRunHost::acquire_sleep_prevention(std::string reason) {
  auto app = app_.lock();
  if (!app) return nullptr;
  const auto& settings = app->settings();
  // Returned at once, before the bus has answered: holding this object does not prove that sleep
  // is already prevented.
  return std::make_unique<BusSleepPrevention>(
      app->runtime().bus_pool(),
      platform::PowerBusSettings{settings.system_bus_address, settings.session_bus_address}, std::move(reason));
}

// Called when a run finishes, to take over its record. A missing application or record returns the
// claim as constructed, and a record with another run ID is marked stale and left untouched.
es::RunRecordClaim AppRunHost::claim_run_record(std::string_view experience_id, std::string_view run_id) {
  es::RunRecordClaim claim;
  auto app = app_.lock();
  if (!app) return claim;
  auto state = app::lock_app_state(*app);
  auto it = state->workflow_runtimes.find(std::string(experience_id));
  if (it == state->workflow_runtimes.end()) return claim;
  if (it->second.run_id != run_id) {
    claim.kind = es::RunRecordClaim::Kind::Stale;
    return claim;
  }
  auto& run = it->second;
  claim.kind = es::RunRecordClaim::Kind::Owned;
  // Reads back the graph that the start stored. If it cannot be read, the claim keeps its initial
  // nodes and the finish goes on.
  if (auto nodes = es::read_nodes(run.nodes)) claim.nodes = std::move(*nodes);
  claim.completed_steps = run.completed_steps;
  // Clearing this does not make the run active again, because the state is set to stopping below
  // and is_run_active requires running.
  run.stop_requested = false;
  // Dropping the record's senders cuts off further triggers and jumps through it. The record
  // itself stays in the map, so the experience cannot be prepared again until it is removed.
  run.trigger_sender.reset();
  run.camera_inference_sender.reset();
  run.engine_command_sender.reset();
  run.state = WorkflowRuntimeState::stopping;
  return claim;
}

Task<void> AppRunHost::cleanup_camera_inference_after_run(std::string run_id) {
  auto app = app_.lock();
  if (!app) co_return;
  // Without a registered cleanup service there is nothing to await, and the finish simply
  // continues.
  if (auto* cleanup = app->try_state<app::PostRunCleanupService>())
    co_await cleanup->cleanup_camera_inference(*app, std::move(run_id));
}

Task<void> AppRunHost::cleanup_tracking_after_run(std::string run_id) {
  auto app = app_.lock();
  if (!app) co_return;
  // Optional in the same way as the camera cleanup, and the strong application reference lasts
  // across the wait.
  if (auto* cleanup = app->try_state<app::PostRunCleanupService>())
    co_await cleanup->cleanup_tracking(*app, std::move(run_id));
}

std::vector<std::string> AppRunHost::shelly_plug_device_ids(std::span<const Node> nodes) {
  // The qualification is needed: an unqualified call would find this member again and recurse
  // without end.
  return runs::shelly_plug_device_ids(nodes);
}

Task<void> AppRunHost::power_off_shelly_devices(std::string experience_id, std::string run_id,
                                                std::vector<std::string> device_ids, std::string reason) {
  auto app = app_.lock();
  if (!app) co_return;
  if (auto* power = app->try_state<app::ShellyPowerOffService>()) {
    // The pass carries the experience and run IDs, so the power service knows which run it belongs
    // to; the run waits until the pass is over.
    auto pass = power->power_off_devices(*app, std::move(device_ids), std::move(reason),
                                         app::PlugPassRun{std::move(experience_id), std::move(run_id)});
    co_await std::move(pass);
  }
}

Task<Outcome> AppRunHost::release_experience_locks(std::string experience_id, std::string run_id) {
  auto app = app_.lock();
  // Unlike the cleanups, a release that cannot be requested is reported as an error, so the finish
  // can tell that the locks were not released.
  if (!app) co_return std::unexpected(std::string(app::kMutationWorkerUnavailable));
  co_return co_await app::request_experience_unlock(*app, std::move(experience_id), std::move(run_id));
}

void AppRunHost::run_stopping(std::string_view experience_id, std::string_view run_id) {
  log_run_stopping(experience_id, run_id);
}

void AppRunHost::run_stopped(std::string_view experience_id, std::string_view run_id) {
  // The temporary strong reference lasts until the end of the full call, so the raw pointer stays
  // valid within it; an application already gone arrives as null and leads to the warning.
  emit_run_stopped(app_.lock().get(), experience_id, run_id);
}

void AppRunHost::reload_room_displays() {
  // Skipped when the application has gone.
  if (auto app = app_.lock()) reload_rooms(*app);
}

}  // namespace corvane::runs
