// A simulated camera device as a process of its own, for the window tests of the real program.
// It listens on loopback (plain TCP, as camera devices speak), prints one JSON line with its
// address, then takes one JSON command a line on standard input and answers each with one JSON
// line. Its sessions carry real video from the aiortc peer. It ends when its input closes.
//
//   sim_camera_server DEVICE_ID PEER_SCRIPT
//   {"cmd": "status", "backend": "hailo" | "ncnn" | null}   a DeviceStatus report
//   {"cmd": "start_delay", "ms": N}                          slow stream starts
//   {"cmd": "sessions"}                                      what the console sent
//   {"cmd": "inference", "detections": [{class_id, confidence, x, y, width, height}]} (0 to 1)
//                                                            one inference result
//   {"cmd": "connections"}                                   ready sessions of the link
//   {"cmd": "drop"}                                          drops the link
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/json.hpp"
#include "peers/sim_camera.hpp"
#include "peers/sim_device.hpp"
#include "peers/webrtc_camera_process.hpp"

namespace {

using corvane::Json;
using namespace corvane::test_peers;
namespace shared = corvane::shared;

Json answer(const Json& cmd, SimDevice& device, SimCamera& camera, WebRtcCameraProcess& media,
            std::uint64_t& request_id) {
  const std::string name = cmd.value("cmd", "");
  if (name == "status") {
    std::optional<shared::CameraInferenceBackend> backend;
    const auto b = cmd.find("backend");
    if (b != cmd.end() && b->is_string())
      backend = b->get<std::string>() == "ncnn" ? shared::CameraInferenceBackend::ncnn
                                               : shared::CameraInferenceBackend::hailo;
    return Json{{"ok", camera.push_status(++request_id, backend)}};
  }
  if (name == "start_delay") {
    camera.set_start_delay(std::chrono::milliseconds(cmd.value("ms", 0)));
    return Json{{"ok", true}};
  }
  if (name == "sessions") {
    Json candidates = Json::array();
    for (const auto& c : camera.candidates()) candidates.push_back(c.candidate);
    Json selections = Json::array();
    for (const auto& sel : camera.selections()) selections.push_back(sel.points.size());
    return Json{{"ok", true},
                {"started", camera.started_sessions()},
                {"stopped", camera.stopped_sessions()},
                {"answers", camera.answers().size()},
                {"candidates", std::move(candidates)},
                {"focus", camera.focus_values()},
                {"consumers", camera.inference_consumers()},
                {"selection_points", std::move(selections)},
                {"media_error", media.last_error()}};
  }
  if (name == "inference") {
    shared::CameraInferenceResult result;
    result.frame_id = ++request_id;
    result.frame_width = 320;
    result.frame_height = 180;
    for (const auto& d : cmd.value("detections", Json::array())) {
      shared::CameraInferenceDetection det;
      det.class_id = d.value("class_id", 0u);
      det.confidence = d.value("confidence", 0.0f);
      det.x = d.value("x", 0.0f);
      det.y = d.value("y", 0.0f);
      det.width = d.value("width", 0.0f);
      det.height = d.value("height", 0.0f);
      result.detections.push_back(det);
    }
    return Json{{"ok", camera.push_inference_result(++request_id, std::move(result))}};
  }
  if (name == "connections") return Json{{"ok", true}, {"ready", device.ready_sessions()}};
  if (name == "drop") {
    device.drop_connections();
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"error", "unknown command " + name}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: sim_camera_server DEVICE_ID PEER_SCRIPT\n";
    return 2;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    SimDevice::Options options;
    options.device_id = argv[1];
    SimDevice device(io.get_executor(), options);
    SimCamera camera(device);
    auto media = WebRtcCameraProcess::spawn(argv[2], camera);
    camera.use_media(media);
    const auto at = device.endpoint();
    std::cout << corvane::dump_compact(Json{{"address", at.address().to_string()},
                                            {"port", at.port()},
                                            {"media", media->ready()}})
              << std::endl;
    std::uint64_t request_id = 0;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto cmd = corvane::parse_json(line);
      Json out = cmd && cmd->is_object() ? answer(*cmd, device, camera, *media, request_id)
                                         : Json{{"ok", false}, {"error", "not a JSON object"}};
      std::cout << corvane::dump_compact(out) << std::endl;
    }
    camera.use_media(nullptr);
    device.stop();
  }
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
