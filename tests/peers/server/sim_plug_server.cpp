// A simulated Shelly plug as a process of its own, for the window tests of the real program: its
// WebSocket JSON-RPC endpoint (ws://127.0.0.1:<port>/rpc) listens on loopback and answers every
// method with the plug's default answers, its Wi-Fi status with the address it listens on. It prints one JSON line with its address, port and MAC,
// then takes one JSON command a line on standard input and answers each with one JSON line. It
// ends when its input closes. Its switch's output follows what it is asked, as a plug's does.
//
//   sim_plug_server MAC [PORT [on|off]]      MAC: 12 upper-case hexadecimal digits; PORT: where
//                            it listens (0 or absent: any free port), the same plug started
//                            again there; on: its output is on from the start, as a plug that
//                            restores its last state comes back after a power loss
//   {"cmd": "connections"}   WebSocket connections still open
//   {"cmd": "output"}        whether its output is on
//   {"cmd": "hold", "method": m}     answers of m are kept from now on, unanswered
//   {"cmd": "release", "method": m}  m answers at once again; the kept answers go out now
//   {"cmd": "requests"}      every request received, in order: its method, its params (null when
//                            absent) and when it arrived (at_ms: milliseconds since the epoch)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "foundation/json.hpp"
#include "peers/returnable_port.hpp"
#include "peers/shelly_plug.hpp"

namespace {

using corvane::Json;
using corvane::test_peers::FakeShellyPlug;

Json answer(const Json& cmd, FakeShellyPlug& plug) {
  const std::string name = cmd.value("cmd", "");
  if (name == "connections") return Json{{"ok", true}, {"open", plug.open_connections()}};
  if (name == "output") return Json{{"ok", true}, {"on", plug.output()}};
  if (name == "hold") {
    plug.answer(cmd.value("method", ""), FakeShellyPlug::Reply::held());
    return Json{{"ok", true}};
  }
  if (name == "release") {
    plug.clear_answer(cmd.value("method", ""));
    const std::size_t held = plug.held_count();
    plug.release_held();
    return Json{{"ok", true}, {"released", held}};
  }
  if (name == "requests") {
    // Read the times first: a request that arrives in between is then left out of both lists.
    const auto times = plug.request_times();
    const auto requests = plug.requests();
    Json out = Json::array();
    for (std::size_t i = 0; i < times.size() && i < requests.size(); ++i) {
      const Json& r = requests[i];
      const Json* method = corvane::find_member(r, "method");
      const Json* params = corvane::find_member(r, "params");
      out.push_back(Json{{"method", method && method->is_string() ? *method : Json(nullptr)},
                         {"params", params ? *params : Json(nullptr)},
                         {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(times[i].time_since_epoch()).count()}});
    }
    return Json{{"ok", true}, {"requests", std::move(out)}};
  }
  return Json{{"ok", false}, {"error", "unknown command " + name}};
}

bool is_mac(const std::string& text) {
  if (text.size() != 12) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stoul(text) <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  const bool usable = argc >= 2 && argc <= 4 && is_mac(argv[1]) && (argc < 3 || is_port(argv[2])) &&
                      (argc < 4 || std::string(argv[3]) == "on" || std::string(argv[3]) == "off");
  if (!usable) {
    std::cerr << "usage: sim_plug_server MAC [PORT [on|off]] (MAC: 12 upper-case hexadecimal digits)\n";
    return 2;
  }
  const auto port = argc >= 3 ? static_cast<std::uint16_t>(std::stoul(argv[2])) : std::uint16_t{0};
  // Without a port, one it can come back to after a restart, which nothing else takes meanwhile.
  auto made = port != 0 ? std::make_unique<FakeShellyPlug>(argv[1], port)
                        : corvane::test_peers::on_returnable_port([&](std::uint16_t p) { return std::make_unique<FakeShellyPlug>(argv[1], p); });
  FakeShellyPlug& plug = *made;
  plug.set_output(argc == 4 && std::string(argv[3]) == "on");
  // Its Wi-Fi status names the address it is reached at, as a plug's own does.
  plug.set_wifi_address(plug.address().to_string());
  std::cout << corvane::dump_compact(Json{{"address", plug.address().to_string()}, {"port", plug.port()}, {"mac", plug.mac()}})
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    auto cmd = corvane::parse_json(line);
    Json out = cmd && cmd->is_object() ? answer(*cmd, plug) : Json{{"ok", false}, {"error", "not a JSON object"}};
    std::cout << corvane::dump_compact(out) << std::endl;
  }
  return 0;
}
