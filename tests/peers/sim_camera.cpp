/*
 * Answers a device's camera calls from a mutex-guarded model and sends camera reports the other
 * way, into the console. The constructor registers handlers on the SimDevice; a call reaches one
 * of them, which updates the model and returns a SimReply. A stream session exists as an entry in
 * a map of event queues: starting creates it, polling drains it and stopping removes it, and the
 * answer and candidate handlers look there to tell whether a session is known. The setters change
 * what later calls get, while the push methods bypass the model and go straight through the
 * device.
 */
#include "peers/sim_camera.hpp"

#include <algorithm>
#include <deque>

namespace corvane::test_peers {

namespace ds = shared::device_service;
namespace cs = shared::controller_service;

// m guards the other fields, since handlers may run on the device's executor while a test thread
// scripts or reads the model.
struct SimCamera::Model {
  mutable std::mutex m;
  shared::CameraStreamStartResult start{shared::CameraStreamStartStatus::started, std::nullopt};
  std::optional<std::string> refusal;
  shared::TemplateCaptureResult capture{"orb-v1", {1, 2, 3, 4}, 120, 80, 1280, 720, {10, 20, 120, 80}};
  bool stop_answer = true;
  shared::WebRtcSessionDescription offer{shared::WebRtcSdpType::offer,
                                         "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"};
  std::vector<shared::WebRtcIceCandidate> offer_candidates{
      {"candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host", 0, std::string("0")}};
  // A key here means that the session is known, even when its queue is empty.
  std::map<std::string, std::deque<shared::CameraStreamSignalEvent>> queues;
  std::vector<std::string> started, stopped, controllers, consumers;
  std::vector<shared::WebRtcSessionDescription> answers;
  std::vector<shared::WebRtcIceCandidate> candidates;
  std::vector<double> focus;
  std::vector<shared::CameraInferenceBackend> backends;
  std::vector<shared::NormalizedPolygonSelection> selections;
  std::shared_ptr<SimCameraMedia> media;
  std::chrono::nanoseconds start_delay{0};
};

namespace {

template <class Method>
SimReply reply(typename Method::Result result) {
  return SimReply::value(shared::make_reply<Method>(std::move(result)));
}

// No text gives success; a text gives an error that carries it.
shared::Outcome<void> refusal_or_ok(const std::optional<std::string>& refusal) {
  if (refusal) return std::unexpected(*refusal);
  return {};
}

}  // namespace

// The handlers capture model by value, not this, so they still work after the SimCamera that
// installed them is gone.
SimCamera::SimCamera(SimDevice& device) : device_(device), model_(std::make_shared<Model>()) {
  auto model = model_;
  device.respond(shared::device_method_index<ds::StartCameraStream>, [model](const shared::DeviceServiceRequest& r) {
    const auto& call = std::get<ds::StartCameraStream>(r);
    std::shared_ptr<SimCameraMedia> media;
    SimReply out;
    {
      // The lock ends with this block, before media->start is called. Media hands its events back
      // through queue_event, which takes the same non-recursive mutex, so a call made with the
      // lock held would deadlock if media answered at once.
      std::lock_guard l(model->m);
      model->started.push_back(call.session_id);
      model->controllers.push_back(call.controller_id);
      // A rejected start has been recorded above but creates no queue, so it doesn't make the
      // session known.
      const bool accepted = model->start.status != shared::CameraStreamStartStatus::rejected;
      if (accepted) {
        // A second start with the same id reuses the queue: events not yet polled stay in front of
        // the new ones.
        auto& q = model->queues[call.session_id];
        // Comes first with or without media. With the default script a poll then yields four
        // events: starting, the offer, one candidate and waiting_for_answer.
        q.push_back(state_event(shared::CameraStreamStatus::starting));
        if (model->media) {
          media = model->media;
        } else {
          q.push_back(offer_event(model->offer));
          for (const auto& c : model->offer_candidates) q.push_back(candidate_event(c));
          q.push_back(state_event(shared::CameraStreamStatus::waiting_for_answer));
        }
      }
      // The delay holds back the reply, not the work: the session's events are queued already, so
      // a poll that arrives before the reply can find them.
      out = SimReply::value(shared::make_reply<ds::StartCameraStream>(model->start), model->start_delay);
    }
    if (media) media->start(call.session_id);
    return out;
  });
  device.respond(shared::device_method_index<ds::SubmitCameraStreamAnswer>,
                 [model](const shared::DeviceServiceRequest& r) {
                   const auto& call = std::get<ds::SubmitCameraStreamAnswer>(r);
                   std::shared_ptr<SimCameraMedia> media;
                   bool known = false;
                   {
                     std::lock_guard l(model->m);
                     model->answers.push_back(call.answer);
                     known = model->queues.contains(call.session_id);
                     media = model->media;
                     // known is tested before indexing, because operator[] would create the
                     // missing queue and so make the session known.
                     if (known && !media)
                       model->queues[call.session_id].push_back(state_event(shared::CameraStreamStatus::streaming));
                   }
                   if (known && media) media->answer(call.session_id, call.answer.sdp);
                   return reply<ds::SubmitCameraStreamAnswer>(known);
                 });
  device.respond(shared::device_method_index<ds::AddCameraStreamIceCandidate>,
                 [model](const shared::DeviceServiceRequest& r) {
                   const auto& call = std::get<ds::AddCameraStreamIceCandidate>(r);
                   std::shared_ptr<SimCameraMedia> media;
                   bool known = false;
                   {
                     std::lock_guard l(model->m);
                     model->candidates.push_back(call.candidate);
                     known = model->queues.contains(call.session_id);
                     media = model->media;
                   }
                   // Runs after the lock is released, since media may queue events from inside the
                   // call.
                   if (known && media) media->candidate(call.session_id, call.candidate);
                   return reply<ds::AddCameraStreamIceCandidate>(known);
                 });
  device.respond(shared::device_method_index<ds::PollCameraStreamEvents>, [model](const shared::DeviceServiceRequest& r) {
    const auto& call = std::get<ds::PollCameraStreamEvents>(r);
    std::lock_guard l(model->m);
    std::vector<shared::CameraStreamSignalEvent> out;
    auto it = model->queues.find(call.session_id);
    if (it != model->queues.end()) {
      out.assign(it->second.begin(), it->second.end());
      // Clearing leaves the key in place, so the next poll gets no old events but the session
      // stays known until it is stopped.
      it->second.clear();
    }
    return reply<ds::PollCameraStreamEvents>(std::move(out));
  });
  device.respond(shared::device_method_index<ds::CaptureTemplateFromLatestFrame>,
                 [model](const shared::DeviceServiceRequest& r) {
                   const auto& call = std::get<ds::CaptureTemplateFromLatestFrame>(r);
                   std::lock_guard l(model->m);
                   // Recorded before the refusal is looked at, so refused captures are in the
                   // record too.
                   model->selections.push_back(call.selection);
                   shared::Outcome<shared::TemplateCaptureResult> out = model->capture;
                   if (model->refusal) out = std::unexpected(*model->refusal);
                   return reply<ds::CaptureTemplateFromLatestFrame>(std::move(out));
                 });
  device.respond(shared::device_method_index<ds::SetCameraFocus>, [model](const shared::DeviceServiceRequest& r) {
    std::lock_guard l(model->m);
    model->focus.push_back(std::get<ds::SetCameraFocus>(r).focus);
    return reply<ds::SetCameraFocus>(refusal_or_ok(model->refusal));
  });
  device.respond(shared::device_method_index<ds::SetCameraInferenceBackend>,
                 [model](const shared::DeviceServiceRequest& r) {
                   std::lock_guard l(model->m);
                   model->backends.push_back(std::get<ds::SetCameraInferenceBackend>(r).backend);
                   return reply<ds::SetCameraInferenceBackend>(refusal_or_ok(model->refusal));
                 });
  device.respond(shared::device_method_index<ds::StartCameraInference>, [model](const shared::DeviceServiceRequest& r) {
    std::lock_guard l(model->m);
    // Unlike focus and back end, a refused start leaves no entry, because the list holds running
    // consumers. An id started twice is listed twice.
    if (!model->refusal) model->consumers.push_back(std::get<ds::StartCameraInference>(r).consumer_id);
    return reply<ds::StartCameraInference>(refusal_or_ok(model->refusal));
  });
  device.respond(shared::device_method_index<ds::StopCameraInference>, [model](const shared::DeviceServiceRequest& r) {
    std::lock_guard l(model->m);
    const auto& id = std::get<ds::StopCameraInference>(r).consumer_id;
    auto it = std::find(model->consumers.begin(), model->consumers.end(), id);
    const bool found = it != model->consumers.end();
    // Removes one match: after two starts of the same id, two stops answer true and the third
    // answers false.
    if (found) model->consumers.erase(it);
    return reply<ds::StopCameraInference>(found);
  });
  device.respond(shared::device_method_index<ds::StopCameraStream>, [model](const shared::DeviceServiceRequest& r) {
    const auto& id = std::get<ds::StopCameraStream>(r).session_id;
    std::shared_ptr<SimCameraMedia> media;
    bool answer = false;
    {
      std::lock_guard l(model->m);
      model->stopped.push_back(id);
      answer = model->stop_answer;
      // With stop_answer false the stop is recorded, but the queue stays and media isn't told, so
      // the session goes on as before.
      if (answer) {
        // erase returns how many keys it removed, 1 or 0, so media is stopped only for a session
        // that existed. A repeated stop still answers true but doesn't reach media again.
        if (model->queues.erase(id) > 0) media = model->media;
      }
    }
    if (media) media->stop(id);
    return reply<ds::StopCameraStream>(answer);
  });
}

void SimCamera::set_start_status(shared::CameraStreamStartStatus status, std::optional<std::string> reason) {
  std::lock_guard l(model_->m);
  model_->start = {status, std::move(reason)};
}
void SimCamera::refuse_with(std::optional<std::string> text) {
  std::lock_guard l(model_->m);
  model_->refusal = std::move(text);
}
// Handlers read the pointer at each call, so a switch also affects running sessions: one begun
// from the script passes its next answer to the new media. Null goes back to the script.
void SimCamera::use_media(std::shared_ptr<SimCameraMedia> media) {
  std::lock_guard l(model_->m);
  model_->media = std::move(media);
}
void SimCamera::set_start_delay(std::chrono::nanoseconds delay) {
  std::lock_guard l(model_->m);
  model_->start_delay = delay;
}
void SimCamera::set_template(shared::TemplateCaptureResult result) {
  std::lock_guard l(model_->m);
  model_->capture = std::move(result);
}
void SimCamera::set_stop_answer(bool answer) {
  std::lock_guard l(model_->m);
  model_->stop_answer = answer;
}
// A start copies these into its queue, so sessions already started keep the offer they were given.
void SimCamera::set_session_script(shared::WebRtcSessionDescription offer,
                                   std::vector<shared::WebRtcIceCandidate> candidates) {
  std::lock_guard l(model_->m);
  model_->offer = std::move(offer);
  model_->offer_candidates = std::move(candidates);
}
// Indexing creates a missing queue, so events can be queued before the start, but the id then
// counts as known.
void SimCamera::queue_event(const std::string& session_id, shared::CameraStreamSignalEvent event) {
  std::lock_guard l(model_->m);
  model_->queues[session_id].push_back(std::move(event));
}
// The lookup and the push share one lock, so a stop can't slip in between them. False means that
// the event was dropped.
bool SimCamera::queue_session_event(const std::string& session_id, shared::CameraStreamSignalEvent event) {
  std::lock_guard l(model_->m);
  auto it = model_->queues.find(session_id);
  if (it == model_->queues.end()) return false;
  it->second.push_back(std::move(event));
  return true;
}

// The getters return copies made under the lock, so a caller can go through one while handlers
// keep adding.
#define SIM_CAMERA_GETTER(type, name, member) \
  type SimCamera::name() const {              \
    std::lock_guard l(model_->m);             \
    return model_->member;                    \
  }
SIM_CAMERA_GETTER(std::vector<std::string>, started_sessions, started)
SIM_CAMERA_GETTER(std::vector<std::string>, stopped_sessions, stopped)
SIM_CAMERA_GETTER(std::vector<shared::WebRtcSessionDescription>, answers, answers)
SIM_CAMERA_GETTER(std::vector<shared::WebRtcIceCandidate>, candidates, candidates)
SIM_CAMERA_GETTER(std::vector<double>, focus_values, focus)
SIM_CAMERA_GETTER(std::vector<shared::CameraInferenceBackend>, backends, backends)
SIM_CAMERA_GETTER(std::vector<shared::NormalizedPolygonSelection>, selections, selections)
SIM_CAMERA_GETTER(std::vector<std::string>, inference_consumers, consumers)
SIM_CAMERA_GETTER(std::vector<std::string>, controller_ids, controllers)
#undef SIM_CAMERA_GETTER

namespace {
// The back end travels inside the capabilities, so it is ignored when with_capabilities is false.
cs::DeviceStatus status_report(std::optional<shared::CameraInferenceBackend> backend, bool with_capabilities) {
  cs::DeviceStatus s;
  s.camera = shared::CameraAvailability::BackOnly;
  if (with_capabilities) {
    shared::DeviceCapabilities caps;
    caps.camera = true;
    caps.camera_inference_backend = backend;
    s.capabilities = caps;
  }
  return s;
}
}  // namespace

// True means that a console link existed and the frame was handed over for writing, not that the
// console has received it. The same holds for the push methods below.
bool SimCamera::push_status(std::uint64_t request_id, std::optional<shared::CameraInferenceBackend> backend,
                            bool with_capabilities) {
  return device_.send_console_request(request_id, status_report(backend, with_capabilities));
}
// session counts console links from 0 in the order they were set up, so a report can go to an
// older connection than the newest.
bool SimCamera::push_status_on(std::size_t session, std::uint64_t request_id,
                               std::optional<shared::CameraInferenceBackend> backend) {
  return device_.send_console_request_on(session, request_id, status_report(backend, true));
}
bool SimCamera::push_inference_result(std::uint64_t request_id, shared::CameraInferenceResult result) {
  return device_.send_console_request(request_id, cs::CameraInferenceResult{std::move(result)});
}
bool SimCamera::push_offer(std::uint64_t request_id, const std::string& session_id,
                           shared::WebRtcSessionDescription offer) {
  return device_.send_console_request(request_id, cs::CameraStreamOffer{session_id, std::move(offer)});
}
bool SimCamera::push_candidate(std::uint64_t request_id, const std::string& session_id,
                               shared::WebRtcIceCandidate candidate) {
  return device_.send_console_request(request_id, cs::CameraStreamIceCandidate{session_id, std::move(candidate)});
}
bool SimCamera::push_state(std::uint64_t request_id, const std::string& session_id, shared::CameraStreamState state) {
  return device_.send_console_request(request_id, cs::CameraStreamStateUpdated{session_id, std::move(state)});
}

// The event builders set kind together with the one field that belongs to it and leave the others
// at their defaults.
shared::CameraStreamSignalEvent SimCamera::offer_event(shared::WebRtcSessionDescription offer) {
  shared::CameraStreamSignalEvent e;
  e.kind = shared::CameraStreamSignalKind::offer;
  e.offer = std::move(offer);
  return e;
}
shared::CameraStreamSignalEvent SimCamera::candidate_event(shared::WebRtcIceCandidate candidate) {
  shared::CameraStreamSignalEvent e;
  e.kind = shared::CameraStreamSignalKind::ice_candidate;
  e.candidate = std::move(candidate);
  return e;
}
shared::CameraStreamSignalEvent SimCamera::state_event(shared::CameraStreamStatus status,
                                                       std::optional<std::string> reason) {
  shared::CameraStreamSignalEvent e;
  e.kind = shared::CameraStreamSignalKind::state;
  e.state = shared::CameraStreamState{status, std::move(reason)};
  return e;
}

}  // namespace corvane::test_peers
