/*
 * Answers the requests a connected device sends to the controller. serve_controller_request picks
 * a handler by the request's variant index; the handler then updates the device record, feeds
 * running workflow runs through their senders or emits an event to the page, and replies with the
 * response type of that request. Shared data sits in the app state behind a lock: senders, clients
 * and usage fields are copied out under it and used after it is released, while audio_finished
 * runs its callback inside it. A failed forward is logged at most, and the device still gets its
 * normal reply.
 */
#include "devices/controller_service.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include "app/scope_services.hpp"
#include "devices/disconnect_reasons.hpp"
#include "devices/device_records.hpp"
#include "devices/room_selector.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/log.hpp"
#include "app/page_events.hpp"
#include "shared/rpc_call.hpp"
#include "shared/types_json.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

using diagnostics::Level;
using shared::ControllerServiceResponse;
namespace cs = shared::controller_service;

namespace {

// The senders report a receiver count and no error text, so this string fills the error field when
// that count is zero.
constexpr std::string_view kNoReceiverLeft = "sending on a closed channel";

Json controller_device_fields(const std::string& device_id) {
  Json f = Json::object();
  f["device_id"] = device_id;
  return f;
}

// Drops the result of emit, so a page event that cannot be delivered does not change the reply to
// the device. start_workflow calls emit itself because it logs the failure.
void emit_json(app::Application& app, std::string_view event, const Json& payload) {
  (void)app.emit(event, payload.dump());
}

// Returns a reference into the server's record. The handlers take the shared_ptr by value, so the
// coroutine frame keeps that record alive across a co_await.
const std::string& device_of(const ControllerServer& server) { return server.record.device_id; }

// Sends one trigger to every running run, logging the runs that no longer listen.
void forward_trigger(app::Application& app, const std::string& device_id, const experience::WorkflowTrigger& trigger,
                     std::string_view event, std::string_view idle_text, std::string_view failed_text) {
  // This is a copied list, and the state lock is already released when the sends below run.
  auto senders = active_trigger_senders(app);
  if (senders.empty()) {
    log_lazy(Level::warn, kRpcTarget, event, idle_text, [&] { return controller_device_fields(device_id); });
    return;
  }
  for (const auto& active : senders) {
    // Zero means that nobody holds the receiving end any more. The loop goes on, so one finished
    // run does not keep the trigger from the others.
    if (active.sender.send(trigger) > 0) continue;
    // Skips building the log fields when warnings are off; it must continue and not return, or the
    // remaining runs would miss the trigger.
    if (!diagnostics::enabled(Level::warn, kRpcTarget)) continue;
    Json f = controller_device_fields(device_id);
    f["run_id"] = active.run_id;
    f["experience_id"] = active.experience_id;
    f["error"] = kNoReceiverLeft;
    diagnostics::log_event(Level::warn, kRpcTarget, event, failed_text, f);
  }
}

// Forwards the code to the running runs and replies with the value from reverse_code, whether or
// not a run was listening.
Task<ControllerServiceResponse> code_entered(std::shared_ptr<ControllerServer> server, cs::CodeEntered request) {
  app::Application& app = *server->app;
  const std::string& id = device_of(*server);
  // The code itself stays out of the log.
  log_lazy(Level::debug, kRpcTarget, "device.code_received", "Device submitted an experience code",
           [&] { return controller_device_fields(id); });
  // Must come before the trigger is built, because the next statement moves request.code away.
  const std::string reversed = shared::reverse_code(request.code);
  auto trigger = experience::WorkflowTrigger::keypad_code({id, request.screen_id, std::move(request.code)});
  forward_trigger(app, id, trigger, "rpc.code_entered", "Ignored keypad trigger because no trigger sender is active",
                  "Failed to forward keypad trigger");
  co_return shared::make_reply<cs::CodeEntered>(reversed);
}

Task<ControllerServiceResponse> screen_completed(std::shared_ptr<ControllerServer> server,
                                                 cs::ScreenCompleted request) {
  const std::string& id = device_of(*server);
  auto trigger = experience::WorkflowTrigger::screen_completed({id, std::move(request.screen_id)});
  forward_trigger(*server->app, id, trigger, "rpc.screen_completed",
                  "Ignored screen completion trigger because no trigger sender is active",
                  "Failed to forward screen completion trigger");
  co_return shared::make_reply<cs::ScreenCompleted>(shared::Unit{});
}

// Hands the start request to the page as an event with camelCase keys. The device gets the same
// empty reply when the emit fails; the failure shows in the log.
Task<ControllerServiceResponse> start_workflow(std::shared_ptr<ControllerServer> server, cs::StartWorkflow request) {
  const std::string& id = device_of(*server);
  Json payload = Json::object();
  payload["experienceId"] = request.experience_id;
  payload["sourceDeviceId"] = id;
  auto emitted = server->app->emit(page_events::kStartWorkflow, payload.dump());
  if (!emitted && diagnostics::enabled(Level::warn, kRpcTarget)) {
    Json f = controller_device_fields(id);
    f["error"] = emitted.error();
    diagnostics::log_event(Level::warn, kRpcTarget, "rpc.start_workflow", "Failed to emit start-workflow", f);
  }
  co_return shared::make_reply<cs::StartWorkflow>(shared::Unit{});
}

// Works in two phases: the clients of the claimed outputs are collected under the state lock, then
// called one after another without it. Since the calls are awaited in turn, a slow output delays
// the later ones and the reply to the tracking device.
Task<ControllerServiceResponse> faces_update(std::shared_ptr<ControllerServer> server, cs::FacesUpdate request) {
  app::Application& app = *server->app;
  const std::string& id = device_of(*server);
  const auto outputs = face_tracking_outputs(app, id);
  std::vector<std::pair<std::string, shared::DeviceServiceClient>> targets;
  if (!outputs.empty()) {
    auto state = app::lock_app_state(app);
    for (const auto& output : outputs) {
      auto it = std::as_const(state->devices).find(output);
      // A claim can name an output that has no device entry or no client at the moment; such an
      // output is skipped without a log line.
      if (it == state->devices.end() || !it->second.device_client) continue;
      targets.emplace_back(output, *it->second.device_client);
    }
  }
  for (const auto& [output, client] : targets) {
    // Built inside the loop, after the previous call was awaited, so the outputs do not share one
    // context.
    auto context = shared::default_call_context(app.clock());
    // The call consumes its argument, so every output gets its own copy and request.faces stays
    // intact for the next one.
    auto faces = request.faces;
    auto sent = co_await client.update_face_data(context, std::move(faces));
    if (sent || !diagnostics::enabled(Level::warn, kRpcTarget)) continue;
    Json f = Json::object();
    f["tracking_device_id"] = id;
    f["output_device_id"] = output;
    f["error"] = std::string(sent.error().message());
    diagnostics::log_event(Level::warn, kRpcTarget, "rpc.faces_update", "Failed forwarding face tracking update", f);
  }
  co_return shared::make_reply<cs::FacesUpdate>(shared::Unit{});
}

// Records the signal, lets the backend enforcement settle the capabilities, then writes the whole
// report to the device record in one update. The stored capabilities are those the enforcement
// returns, not those the device sent.
Task<ControllerServiceResponse> device_status(std::shared_ptr<ControllerServer> server, cs::DeviceStatus request) {
  app::Application& app = *server->app;
  const std::string id = device_of(*server);
  std::optional<std::int16_t> dbm;
  if (request.wifi_signal) dbm = request.wifi_signal->dbm;
  // Also called when the request has no wifi signal; dbm is then empty.
  diagnostics::record_device_signal(id, "wifi", dbm);
  const auto& enforce = link_services(app).enforce_camera_inference_backend;
  auto enforced = enforce(server, request.capabilities);
  auto capabilities = co_await std::move(enforced);
  StatusReport report;
  // The await above may take a while, so the report carries the number of the connection it came
  // in on.
  report.connection_number = server->connection_number;
  report.battery = std::move(request.battery);
  report.camera = request.camera;
  report.orientation = request.orientation;
  report.default_screen_text = std::move(request.default_screen_text);
  report.capabilities = std::move(capabilities);
  report.wifi_signal = request.wifi_signal;
  // Read after the await, so the record gets the time of the update and not the time the request
  // arrived.
  const SteadyTime now = app.clock().steady_now();
  update_device_status(app, id, [&report, now](app::DeviceEntry& r) { apply_status_report(r, report, now); });
  co_return shared::make_reply<cs::DeviceStatus>(shared::Unit{});
}

// Applies the snapshot inside the record update and carries the outcome out through a captured
// variable. The reply is the revision on success or the error text on refusal.
Task<ControllerServiceResponse> sensor_snapshot(std::shared_ptr<ControllerServer> server, cs::SensorSnapshot request) {
  app::Application& app = *server->app;
  const std::string id = device_of(*server);
  const std::uint64_t connection = server->connection_number;
  // Starts out as the error, which stands if the update below never runs its callback, for
  // instance because there is no record to hand it.
  std::expected<SensorApplyOutcome, std::string> result =
      std::unexpected(std::string("Sensor device is no longer connected"));
  const SteadyTime now = app.clock().steady_now();
  update_device_status(app, id, [&](app::DeviceEntry& r) {
    result = accept_sensor_snapshot(r, connection, std::move(request.snapshot), now);
  });
  // A placeholder that both branches below overwrite.
  shared::Outcome<std::uint64_t> reply = std::unexpected(std::string());
  if (result) {
    // An accepted snapshot that changed nothing still gets its revision as the reply, but wakes no
    // workflow.
    if (result->changed) link_services(app).broadcast_device_change(app, id);
    log_lazy(Level::debug, kRpcTarget, "sensor.snapshot_applied", "Accepted sensor snapshot", [&] {
      Json f = controller_device_fields(id);
      f["connection_id"] = connection;
      f["revision"] = result->revision;
      return f;
    });
    reply = result->revision;
  } else {
    reply = std::unexpected(std::move(result.error()));
  }
  co_return shared::make_reply<cs::SensorSnapshot>(std::move(reply));
}

// A copy of the usage fields of one device, so that the state before and after an update can be
// compared without holding the lock.
struct UsageView {
  bool known = false;
  std::uint64_t version = 0;
  std::optional<std::string> running_experience;
  std::optional<std::string> room_display_owner;
  std::optional<std::string> room_display_room_id;
  bool operator==(const UsageView&) const = default;
};

// The caller must hold the state lock. An unknown device gives the defaults: known is false, the
// version is 0 and the optionals are empty.
UsageView usage_view(app::AppState& state, const std::string& id) {
  UsageView v;
  auto it = std::as_const(state.devices).find(id);
  if (it == state.devices.end()) return v;
  v.known = it->second.usage_state_known;
  v.version = it->second.usage_version;
  v.running_experience = it->second.running_experience;
  v.room_display_owner = it->second.room_display_owner;
  v.room_display_room_id = it->second.room_display_room_id;
  return v;
}

// Drops stale reports, applies newer ones and compares the usage before and after, to start the
// device task when the room display has just come to this controller.
Task<ControllerServiceResponse> usage_state(std::shared_ptr<ControllerServer> server,
                                            cs::DeviceUsageStateUpdated request) {
  app::Application& app = *server->app;
  const std::string id = device_of(*server);
  UsageView before;
  {
    auto state = app::lock_app_state(app);
    before = usage_view(*state, id);
  }
  // An equal version counts as stale. With version 7 on record, 6 and 7 are ignored and 8 is
  // applied; while no usage is known yet, any version is accepted, even 0.
  if (before.known && request.usage.usage_version <= before.version) {
    if (diagnostics::enabled(Level::warn, kRpcTarget)) {
      Json f = controller_device_fields(id);
      f["incoming_version"] = request.usage.usage_version;
      f["current_version"] = before.version;
      diagnostics::log_event(Level::warn, kRpcTarget, "rpc.device_usage_state_updated",
                             "Ignoring stale device usage update", f);
    }
    // A stale report is answered like an applied one, so the device sees no error.
    co_return shared::make_reply<cs::DeviceUsageStateUpdated>(shared::Unit{});
  }
  const shared::DeviceUsageState usage = request.usage;
  update_device_status(app, id, [&usage](app::DeviceEntry& r) { apply_reported_usage_state(r, usage); });
  UsageView after;
  std::string controller_id;
  {
    auto state = app::lock_app_state(app);
    // Read under the same lock as the new view, so that the ownership test below uses matching
    // values.
    controller_id = state->controller_id;
    after = usage_view(*state, id);
  }
  // The version is left out on purpose of the comparison: a report that raises it but keeps these
  // three fields starts nothing.
  const bool moved = after.running_experience != before.running_experience ||
                     after.room_display_owner != before.room_display_owner ||
                     after.room_display_room_id != before.room_display_room_id;
  // Needs a room and no running experience. An unset owner never equals the controller id. If the
  // owner changes from unset to this controller with a room set, the task starts; a newer report
  // with the same fields leaves moved false and does not start it again.
  if (moved && after.room_display_owner == controller_id && after.room_display_room_id && !after.running_experience)
    spawn_device_task(app, id, controller_id);
  co_return shared::make_reply<cs::DeviceUsageStateUpdated>(shared::Unit{});
}

// The callback runs with the state lock held and works on the state passed to it. It also gets the
// connection number, and its result does not affect the reply.
Task<ControllerServiceResponse> audio_finished(std::shared_ptr<ControllerServer> server,
                                               cs::BackgroundAudioFinished request) {
  app::Application& app = *server->app;
  const auto& complete = link_services(app).complete_audio_sessions;
  {
    auto state = app::lock_app_state(app);
    (void)complete(*state, device_of(*server), server->connection_number, request.audio_id, request.result);
  }
  co_return shared::make_reply<cs::BackgroundAudioFinished>(shared::Unit{});
}

// Shared by the three camera stream handlers. The outcome is success whatever the device reports,
// so a stream's own state has to be read from the extra fields.
void stream_diagnostic(const std::string& device_id, const std::string& session_id, Json extra) {
  // The line's own event name takes the key `event`; the summary stays readable beside it.
  if (const Json* e = find_member(extra, "event")) extra["stream_event"] = *e;
  record_transport_diagnostic(device_id, std::nullopt, session_id, TransportStage::stream_event,
                              TransportOutcome::success, std::move(extra));
}

Task<ControllerServiceResponse> stream_offer(std::shared_ptr<ControllerServer> server, cs::CameraStreamOffer request) {
  app::Application& app = *server->app;
  const std::string& id = device_of(*server);
  Json extra = Json::object();
  // The diagnostic gets a summary behind the word offer; the page gets the full offer in the event
  // below.
  extra["event"] = "offer " + link_services(app).summarize_sdp(request.offer.sdp);
  stream_diagnostic(id, request.session_id, std::move(extra));
  emit_json(app, page_events::kCameraStreamOffer, camera_stream_offer_payload(id, request.session_id, request.offer));
  co_return shared::make_reply<cs::CameraStreamOffer>(shared::Unit{});
}

Task<ControllerServiceResponse> stream_candidate(std::shared_ptr<ControllerServer> server,
                                                 cs::CameraStreamIceCandidate request) {
  app::Application& app = *server->app;
  const std::string& id = device_of(*server);
  Json extra = Json::object();
  // As with the offer, the summary goes to the diagnostic and the full candidate to the page.
  extra["event"] = "ice " + link_services(app).summarize_ice_candidate(request.candidate.candidate);
  stream_diagnostic(id, request.session_id, std::move(extra));
  emit_json(app, page_events::kCameraStreamIceCandidate,
            camera_stream_ice_candidate_payload(id, request.session_id, request.candidate));
  co_return shared::make_reply<cs::CameraStreamIceCandidate>(shared::Unit{});
}

Task<ControllerServiceResponse> stream_state(std::shared_ptr<ControllerServer> server,
                                             cs::CameraStreamStateUpdated request) {
  app::Application& app = *server->app;
  const std::string& id = device_of(*server);
  Json extra = Json::object();
  extra["event"] = "state";
  extra["state"] = describe_stream_state(request.state);
  stream_diagnostic(id, request.session_id, std::move(extra));
  emit_json(app, page_events::kCameraStreamState, camera_stream_state_payload(id, request.session_id, request.state));
  co_return shared::make_reply<cs::CameraStreamStateUpdated>(shared::Unit{});
}

// Passes one camera result to the running runs that take inference messages, then to the object
// rule feedback.
Task<ControllerServiceResponse> inference_result(std::shared_ptr<ControllerServer> server,
                                                 cs::CameraInferenceResult request) {
  app::Application& app = *server->app;
  const std::string id = device_of(*server);
  const shared::CameraInferenceResult& result = request.result;
  log_lazy(Level::debug, kRpcTarget, "rpc.camera_inference_result", "Received camera inference result", [&] {
    Json f = controller_device_fields(id);
    f["frame_id"] = result.frame_id;
    f["frame_size"] = result.frame_width;
    f["frame_height"] = result.frame_height;
    f["inference_ms"] = result.inference_ms;
    f["detection_count"] = result.detections.size();
    return f;
  });
  // Senders are copied out here so that the sends, each with its own copy of the result, happen
  // after the lock is released.
  std::vector<app::CameraInferenceSender> runs;
  {
    auto state = app::lock_app_state(app);
    for (const auto& [experience_id, run] : state->workflow_runtimes)
      if (run.state == app::WorkflowRuntimeState::running && run.camera_inference_sender)
        runs.push_back(*run.camera_inference_sender);
  }
  // Unlike forward_trigger, this ignores a run that no longer listens and logs nothing.
  for (const auto& sender : runs) (void)sender.send(app::CameraInferenceMessage{id, result});
  const auto classes = detected_class_ids(result);
  // Also called with an empty class list, so a frame without detections still reaches the
  // feedback.
  link_services(app).publish_camera_object_rule_feedback(app, id, result, classes);
  co_return shared::make_reply<cs::CameraInferenceResult>(shared::Unit{});
}

// Adapter that lets code knowing just the app interface reach the room display function held in
// the link services.
class LinkRoomDisplays final : public app::RoomDisplayService {
 public:
  void reload_room_displays(app::Application& app) override { link_services(app).for_each_room_display(app); }
};

}  // namespace

// Registers the adapter under the interface type, not its own, which is local to this namespace.
void install_end_device_service(app::Application& app) {
  app.manage<app::RoomDisplayService>(std::make_shared<LinkRoomDisplays>());
}

// The case number, the std::get index and the handler's request type must agree with the order of
// alternatives in ControllerServiceRequest. Index 4, for example, takes out a FacesUpdate and runs
// faces_update.
Task<ControllerServiceResponse> serve_controller_request(std::shared_ptr<ControllerServer> server,
                                                         shared::CallContext context,
                                                         shared::ControllerServiceRequest request) {
  (void)context;
  switch (request.index()) {
    case 0: co_return co_await code_entered(server, std::get<0>(std::move(request)));
    case 1: co_return co_await screen_completed(server, std::get<1>(std::move(request)));
    case 2: co_return co_await device_status(server, std::get<2>(std::move(request)));
    case 3: co_return co_await start_workflow(server, std::get<3>(std::move(request)));
    case 4: co_return co_await faces_update(server, std::get<4>(std::move(request)));
    case 5: co_return co_await sensor_snapshot(server, std::get<5>(std::move(request)));
    case 6: co_return co_await usage_state(server, std::get<6>(std::move(request)));
    case 7: co_return co_await stream_offer(server, std::get<7>(std::move(request)));
    case 8: co_return co_await stream_candidate(server, std::get<8>(std::move(request)));
    case 9: co_return co_await stream_state(server, std::get<9>(std::move(request)));
    case 10: co_return co_await inference_result(server, std::get<10>(std::move(request)));
    // Stands for index 11. A further alternative needs its own case, because std::get<11> throws
    // std::bad_variant_access for any other index.
    default: co_return co_await audio_finished(server, std::get<11>(std::move(request)));
  }
}

// Copies the senders of runs that are in the running state and have one. A run may end after the
// lock is released, so callers must expect a send that reaches nobody.
std::vector<ActiveTriggerSender> active_trigger_senders(app::Application& app) {
  std::vector<ActiveTriggerSender> out;
  auto state = app::lock_app_state(app);
  for (const auto& [experience_id, run] : state->workflow_runtimes)
    if (run.state == app::WorkflowRuntimeState::running && run.trigger_sender)
      out.push_back(ActiveTriggerSender{experience_id, run.run_id, *run.trigger_sender});
  return out;
}

// Lists the outputs that claim this device's face tracking, in order of first appearance. Several
// claims may name one output: claims for A, B and A give A and B, so faces_update sends to A once.
// Without claims the list is empty.
std::vector<std::string> face_tracking_outputs(app::Application& app, const std::string& tracking_device_id) {
  std::vector<std::string> out;
  auto state = app::lock_app_state(app);
  auto it = state->face_tracking_claims.find(tracking_device_id);
  if (it == state->face_tracking_claims.end()) return out;
  for (const auto& [key, claim] : it->second)
    if (std::find(out.begin(), out.end(), claim.output_device_id) == out.end()) out.push_back(claim.output_device_id);
  return out;
}

// Tells the running runs that the device changed. With no run, or none listening, it does nothing
// and, unlike forward_trigger, logs no warning.
void broadcast_device_change(app::Application& app, const std::string& device_id) {
  const auto trigger = experience::WorkflowTrigger::device_changed({device_id});
  for (const auto& active : active_trigger_senders(app)) (void)active.sender.send(trigger);
}

// Gives the distinct class ids up to and including 79 in ascending order. Detections with ids 56,
// 0, 80 and 0 give 0 and 56.
std::vector<std::uint32_t> detected_class_ids(const shared::CameraInferenceResult& result) {
  std::vector<std::uint32_t> out;
  for (const auto& d : result.detections)
    if (d.class_id <= 79) out.push_back(d.class_id);
  // std::unique removes equal neighbours only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The three payload builders share the deviceId and sessionId keys and differ in the third. The
// keys go out as event text, so renaming one changes what the page receives.
Json camera_stream_offer_payload(const std::string& device_id, const std::string& session_id,
                                 const shared::WebRtcSessionDescription& offer) {
  Json p = Json::object();
  p["deviceId"] = device_id;
  p["sessionId"] = session_id;
  p["offer"] = shared::to_named_json(offer);
  return p;
}

Json camera_stream_ice_candidate_payload(const std::string& device_id, const std::string& session_id,
                                         const shared::WebRtcIceCandidate& candidate) {
  Json p = Json::object();
  p["deviceId"] = device_id;
  p["sessionId"] = session_id;
  p["candidate"] = shared::to_named_json(candidate);
  return p;
}

Json camera_stream_state_payload(const std::string& device_id, const std::string& session_id,
                                 const shared::CameraStreamState& state) {
  Json p = Json::object();
  p["deviceId"] = device_id;
  p["sessionId"] = session_id;
  p["state"] = shared::to_named_json(state);
  return p;
}

// Builds the one-line text for the stream diagnostic. A state without a reason ends in
// reason=none, which reads the same as a reason whose text is none.
std::string describe_stream_state(const shared::CameraStreamState& state) {
  return "status=" + std::string(shared::to_name(state.status)) + " reason=" + state.reason.value_or("none");
}

}  // namespace corvane::devices
