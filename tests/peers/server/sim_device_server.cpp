// A simulated end device over TLS as a process of its own, for the window tests of the real
// program (a tablet, say). It listens on loopback with a self-signed certificate of its own,
// prints one JSON line with its address, that certificate (the console pins it) and its key,
// then takes one JSON command a line on standard input and answers each with one JSON line.
// Every method answers its default result. It ends when its input closes.
//
//   sim_device_server DEVICE_ID [PORT CERT_FILE KEY_FILE]
//                            with the last three: the same device started again, on that port
//                            with that certificate and key (PEM files)
//   {"cmd": "connections"}   ready sessions of the link
//   {"cmd": "calls"}         the methods the console called, in order, with the room of each
//                            room-display assignment, the screen id of each screen shown and
//                            the experience of each experience lock and release
//   {"cmd": "usage", "room_display_owner": ..., "room_display_room_id": ...}
//                            the usage state it reports from then on (absent members: none)
//   {"cmd": "complete_screen"}  reports the last screen shown as completed
//   {"cmd": "code", "code": ..., "screen_id": ...}
//                            reports a code entered on the keypad of that screen
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "foundation/json.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"

namespace {

using corvane::Json;
using namespace corvane::test_peers;
namespace shared = corvane::shared;

std::uint64_t console_request_id = 0;

Json answer(const Json& cmd, SimDevice& device) {
  const std::string name = cmd.value("cmd", "");
  if (name == "connections") return Json{{"ok", true}, {"ready", device.ready_sessions()}};
  if (name == "calls") {
    Json calls = Json::array();
    for (const auto& call : device.calls()) {
      Json c{{"method", std::string(shared::device_method_name(call.method))}};
      if (const auto* assign = std::get_if<shared::device_service::AssignRoomDisplay>(&call.request))
        c["room_id"] = assign->room_id;
      if (const auto* shown = std::get_if<shared::device_service::ChangeScreen>(&call.request))
        c["screen_id"] = shown->screen_id;
      if (const auto* lock = std::get_if<shared::device_service::StartExperience>(&call.request))
        c["experience_id"] = lock->experience_id;
      if (const auto* release = std::get_if<shared::device_service::ReleaseExperienceLock>(&call.request))
        c["experience_id"] = release->experience_id;
      calls.push_back(std::move(c));
    }
    return Json{{"ok", true}, {"calls", std::move(calls)}};
  }
  if (name == "usage") {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = cmd.find(key);
      if (it == cmd.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    shared::DeviceUsageState usage;
    usage.room_display_owner = text("room_display_owner");
    usage.room_display_room_id = text("room_display_room_id");
    device.on<shared::device_service::GetUsageState>(SimReply::value(
        shared::DeviceServiceResponse{shared::Reply<shared::device_service::GetUsageState>{std::move(usage)}}));
    return Json{{"ok", true}};
  }
  if (name == "complete_screen") {
    std::optional<std::string> screen;
    for (const auto& call : device.calls())
      if (const auto* shown = std::get_if<shared::device_service::ChangeScreen>(&call.request)) screen = shown->screen_id;
    if (!screen) return Json{{"ok", false}, {"error", "no screen shown"}};
    if (!device.send_console_request(++console_request_id, shared::controller_service::ScreenCompleted{*screen}))
      return Json{{"ok", false}, {"error", "no console link"}};
    return Json{{"ok", true}, {"screen_id", *screen}};
  }
  if (name == "code") {
    shared::controller_service::CodeEntered entered{cmd.value("code", ""), cmd.value("screen_id", "")};
    if (!device.send_console_request(++console_request_id, std::move(entered)))
      return Json{{"ok", false}, {"error", "no console link"}};
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"error", "unknown command " + name}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::cerr << "usage: sim_device_server DEVICE_ID [PORT CERT_FILE KEY_FILE]\n";
    return 2;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto file_text = [](const char* path) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    };
    const auto certificate = argc == 5 ? TestCertificate{file_text(argv[3]), file_text(argv[4])} : make_test_certificate();
    SimDevice::Options options;
    if (argc == 5) options.port = static_cast<std::uint16_t>(std::stoul(argv[2]));
    options.device_id = argv[1];
    options.cert_pem = certificate.cert_pem;
    options.key_pem = certificate.key_pem;
    SimDevice device(io.get_executor(), options);
    const auto at = device.endpoint();
    std::cout << corvane::dump_compact(Json{{"address", at.address().to_string()},
                                            {"port", at.port()},
                                            {"cert_pem", certificate.cert_pem},
                                            {"key_pem", certificate.key_pem}})
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto cmd = corvane::parse_json(line);
      Json out = cmd && cmd->is_object() ? answer(*cmd, device) : Json{{"ok", false}, {"error", "not a JSON object"}};
      std::cout << corvane::dump_compact(out) << std::endl;
    }
    device.stop();
  }
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
