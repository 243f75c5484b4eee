// A simulated end device over TLS as a process of its own, for the window tests of the real
// program (a tablet, say). It listens on loopback with a self-signed certificate of its own,
// prints one JSON line with its address, that certificate (the console pins it) and its key,
// then takes one JSON command a line on standard input and answers each with one JSON line.
// Every method answers its default result, but the device keeps the name it is given
// (set_device_name) and says so on a line of its own, {"event": "name", "name": ...}, which its
// mDNS announcement carries from then on. It ends when its input closes.
//
//   sim_device_server DEVICE_ID [--plain] [--name NAME]
//                            --plain: plain TCP, as the sensor boxes speak; NAME: the name it
//                            holds at start
//   sim_device_server DEVICE_ID PORT CERT_FILE KEY_FILE [--name NAME]
//                            the same device started again, on that port with that
//                            certificate and key (PEM files)
//   {"cmd": "name"}          the name it holds
//   {"cmd": "connections"}   ready sessions of the link
//   {"cmd": "calls"}         the methods the console called, in order, with the room of each
//                            room-display assignment, the screen id of each screen shown and
//                            the experience of each experience lock and release, and when
//                            each arrived (at_ms: milliseconds since the epoch)
//   {"cmd": "usage", "room_display_owner": ..., "room_display_room_id": ...}
//                            the usage state it reports from then on (absent members: none)
//   {"cmd": "complete_screen"}  reports the last screen shown as completed
//   {"cmd": "code", "code": ..., "screen_id": ...}
//                            reports a code entered on the keypad of that screen
//   {"cmd": "status", "battery_percent": n, "rfid_readers": n}
//                            reports its status: on battery at n % (absent: no battery), with
//                            that many RFID readers (absent: no capabilities)
//   {"cmd": "rfid", "reader": id, "tag": uid or null}
//                            its reader `id` reads the tag from now on; the sensor snapshot goes
//                            out at once and again every 5 s, as a sensor box keeps its view live
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "foundation/json.hpp"
#include "peers/returnable_port.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"

namespace {

using corvane::Json;
using namespace corvane::test_peers;
namespace shared = corvane::shared;

std::atomic<std::uint64_t> console_request_id = 0;

// Answers and the device's own event lines share standard output, one whole line at a time.
std::mutex out_mutex;
void write_line(const Json& line) {
  std::lock_guard l(out_mutex);
  std::cout << corvane::dump_compact(line) << std::endl;
}

// The name the device holds, as a tablet stores it.
struct StoredName {
  std::mutex m;
  std::string name;
  std::string get() {
    std::lock_guard l(m);
    return name;
  }
  void set(std::string next) {
    std::lock_guard l(m);
    name = std::move(next);
  }
};

// What the device's sensors read, sent as one snapshot; a new reading raises the revision.
struct Sensors {
  std::mutex m;
  shared::SensorSnapshot snapshot;
  bool reported = false;
};

bool send_snapshot(SimDevice& device, Sensors& sensors) {
  shared::SensorSnapshot copy;
  {
    std::lock_guard l(sensors.m);
    if (!sensors.reported) return true;
    copy = sensors.snapshot;
  }
  return device.send_console_request(++console_request_id, shared::controller_service::SensorSnapshot{std::move(copy)});
}

Json answer(const Json& cmd, SimDevice& device, Sensors& sensors, StoredName& stored) {
  const std::string name = cmd.value("cmd", "");
  if (name == "name") return Json{{"ok", true}, {"name", stored.get()}};
  if (name == "connections") return Json{{"ok", true}, {"ready", device.ready_sessions()}};
  if (name == "calls") {
    Json calls = Json::array();
    for (const auto& call : device.calls()) {
      Json c{{"method", std::string(shared::device_method_name(call.method))},
             {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(call.at.time_since_epoch()).count()}};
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
  if (name == "status") {
    shared::controller_service::DeviceStatus status;
    if (auto it = cmd.find("battery_percent"); it != cmd.end() && it->is_number_unsigned())
      status.battery = shared::battery_status::Battery{it->get<std::uint32_t>()};
    else
      status.battery = shared::battery_status::NoBattery{};
    status.default_screen_text = "No Screen Selected";
    if (auto it = cmd.find("rfid_readers"); it != cmd.end() && it->is_number_unsigned()) {
      shared::DeviceCapabilities caps;
      caps.rfid_readers = it->get<std::uint32_t>();
      caps.switches = 0;
      caps.touch_sensors = 0;
      caps.camera = false;
      caps.audio_outputs = 0;
      status.capabilities = caps;
    }
    if (!device.send_console_request(++console_request_id, std::move(status)))
      return Json{{"ok", false}, {"error", "no console link"}};
    return Json{{"ok", true}};
  }
  if (name == "rfid") {
    const std::string reader = cmd.value("reader", "r1");
    std::optional<std::string> tag;
    if (auto it = cmd.find("tag"); it != cmd.end() && it->is_string()) tag = it->get<std::string>();
    {
      std::lock_guard l(sensors.m);
      auto& readings = sensors.snapshot.rfid;
      // The same reader keeps its generation; only its value changes.
      std::uint64_t generation = 1;
      if (auto old = readings.find(reader); old != readings.end())
        if (const auto* sample = std::get_if<shared::SensorSample<std::optional<std::string>>>(&old->second))
          generation = sample->generation;
      readings[reader] = shared::SensorSample<std::optional<std::string>>{generation, std::move(tag)};
      ++sensors.snapshot.revision;
      sensors.reported = true;
    }
    if (!send_snapshot(device, sensors)) return Json{{"ok", false}, {"error", "no console link"}};
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"error", "unknown command " + name}};
}

// Sends the sensor snapshot again every 5 s until `done`.
void repeat_snapshots(boost::asio::steady_timer& timer, SimDevice& device, Sensors& sensors) {
  timer.expires_after(std::chrono::seconds(5));
  timer.async_wait([&timer, &device, &sensors](const boost::system::error_code& ec) {
    if (ec) return;
    (void)send_snapshot(device, sensors);
    repeat_snapshots(timer, device, sensors);
  });
}

}  // namespace

int main(int argc, char** argv) {
  StoredName stored;
  if (argc >= 4 && std::string(argv[argc - 2]) == "--name") {
    stored.set(argv[argc - 1]);
    argc -= 2;
  }
  const bool plain = argc == 3 && std::string(argv[2]) == "--plain";
  if (argc != 2 && argc != 5 && !plain) {
    std::cerr << "usage: sim_device_server DEVICE_ID [--plain | PORT CERT_FILE KEY_FILE] [--name NAME]\n";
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
    if (!plain) {
      options.cert_pem = certificate.cert_pem;
      options.key_pem = certificate.key_pem;
    }
    // Without a port, one it can come back to after a restart, which nothing else takes meanwhile.
    auto made = argc == 5 ? std::make_unique<SimDevice>(io.get_executor(), options)
                          : corvane::test_peers::on_returnable_port([&](std::uint16_t port) {
                              options.port = port;
                              return std::make_unique<SimDevice>(io.get_executor(), options);
                            });
    SimDevice& device = *made;
    // A device stores the name it is given, answers with it and announces it from then on.
    device.respond(shared::device_method_index<shared::device_service::SetDeviceName>,
                   [&stored](const shared::DeviceServiceRequest& r) {
                     const auto& call = std::get<shared::device_service::SetDeviceName>(r);
                     stored.set(call.name);
                     write_line(Json{{"event", "name"}, {"name", call.name}});
                     return SimReply::value(shared::DeviceServiceResponse{
                         shared::Reply<shared::device_service::SetDeviceName>{call.name}});
                   });
    Sensors sensors;
    boost::asio::steady_timer timer(io);
    boost::asio::post(io, [&] { repeat_snapshots(timer, device, sensors); });
    const auto at = device.endpoint();
    write_line(Json{{"address", at.address().to_string()},
                    {"port", at.port()},
                    {"cert_pem", certificate.cert_pem},
                    {"key_pem", certificate.key_pem}});
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto cmd = corvane::parse_json(line);
      write_line(cmd && cmd->is_object() ? answer(*cmd, device, sensors, stored)
                                         : Json{{"ok", false}, {"error", "not a JSON object"}});
    }
    std::promise<void> cancelled;
    boost::asio::post(io, [&] {
      timer.cancel();
      cancelled.set_value();
    });
    cancelled.get_future().wait();
    device.stop();
  }
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
