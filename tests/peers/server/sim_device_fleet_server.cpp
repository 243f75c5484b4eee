// Many simulated TLS tablets in one process, for the benches that connect the console to a whole
// venue's worth of them: a process each would cost more than the console under test. Each device
// listens on a loopback port of its own and answers with its own id; all present one certificate,
// as every tablet presents the one the console pins. Each takes the name it is given and reports
// its status (on battery) every STATUS_SECONDS while connected, the devices spread over the period.
// It prints one JSON line with the certificate, its key and the devices ({device_id, address,
// port}), then takes one JSON command a line on standard input, each answered by one JSON line.
// It ends when its input closes.
//
//   sim_device_fleet_server COUNT ID_PREFIX STATUS_SECONDS
//                            device i's id is ID_PREFIX then i in four hex digits
//   {"cmd": "connections"}   devices with a ready session, and ready sessions in all
//   {"cmd": "calls"}         how often the console called each method, over all devices
//   {"cmd": "drop"}          every tablet goes away at once (an access point's restart): its
//                            listener and links closed, answered once all are released
//   {"cmd": "return"}        every tablet listens again on its port, as a new one
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.hpp"
#include "peers/returnable_port.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"

namespace {

using corvane::Json;
using namespace corvane::test_peers;
namespace shared = corvane::shared;

struct Tablet {
  SimDevice::Options options;
  std::unique_ptr<SimDevice> device;
  std::unique_ptr<boost::asio::steady_timer> timer;
};

// The tablet's device, listening on its options' port; it takes the name it is given and
// answers with it.
void make_device(Tablet& tablet, boost::asio::io_context& io) {
  tablet.device = std::make_unique<SimDevice>(io.get_executor(), tablet.options);
  tablet.device->respond(shared::device_method_index<shared::device_service::SetDeviceName>,
                         [](const shared::DeviceServiceRequest& r) {
                           const auto& call = std::get<shared::device_service::SetDeviceName>(r);
                           return SimReply::value(shared::DeviceServiceResponse{
                               shared::Reply<shared::device_service::SetDeviceName>{call.name}});
                         });
}

std::uint64_t next_request_id = 0;  // on the runtime's one thread only

void report_status(SimDevice& device) {
  shared::controller_service::DeviceStatus status;
  status.battery = shared::battery_status::Battery{80};
  status.default_screen_text = "No Screen Selected";
  (void)device.send_console_request(++next_request_id, std::move(status));
}

void repeat_status(Tablet& tablet, std::chrono::steady_clock::duration first, std::chrono::seconds period) {
  tablet.timer->expires_after(first);
  tablet.timer->async_wait([&tablet, period](const boost::system::error_code& ec) {
    if (ec) return;
    if (tablet.device && tablet.device->ready_sessions() > 0) report_status(*tablet.device);
    repeat_status(tablet, period, period);
  });
}

void start_reports(boost::asio::io_context& io, std::vector<std::unique_ptr<Tablet>>& tablets, std::chrono::seconds period) {
  boost::asio::post(io, [&tablets, period] {
    for (std::size_t i = 0; i < tablets.size(); ++i)
      repeat_status(*tablets[i], std::chrono::milliseconds(period) * i / tablets.size(), period);
  });
}

// Ends the reports: what a cancelled wait still runs touches no device.
void stop_reports(boost::asio::io_context& io, std::vector<std::unique_ptr<Tablet>>& tablets) {
  std::promise<void> cancelled;
  boost::asio::post(io, [&] {
    for (auto& t : tablets) t->timer->cancel();
    cancelled.set_value();
  });
  cancelled.get_future().wait();
}

Json answer(const Json& cmd, std::vector<std::unique_ptr<Tablet>>& tablets, boost::asio::io_context& io,
            std::chrono::seconds period) {
  const std::string name = cmd.value("cmd", "");
  if (name == "connections") {
    std::size_t devices = 0, sessions = 0;
    for (const auto& t : tablets) {
      if (!t->device) continue;
      const auto ready = t->device->ready_sessions();
      sessions += ready;
      devices += ready > 0 ? 1 : 0;
    }
    return Json{{"ok", true}, {"devices", devices}, {"ready", sessions}};
  }
  if (name == "calls") {
    std::map<std::string, std::size_t> counts;
    for (const auto& t : tablets)
      if (t->device)
        for (const auto& call : t->device->calls()) ++counts[std::string(shared::device_method_name(call.method))];
    Json calls = Json::object();
    for (const auto& [method, n] : counts) calls[method] = n;
    return Json{{"ok", true}, {"calls", std::move(calls)}};
  }
  if (name == "drop" || name == "return") {
    const bool away = !tablets.empty() && !tablets.front()->device;
    if ((name == "drop") == away) return Json{{"ok", false}, {"error", away ? "already away" : "not away"}};
    if (name == "return") {
      for (auto& t : tablets) make_device(*t, io);
      start_reports(io, tablets, period);
      return Json{{"ok", true}};
    }
    stop_reports(io, tablets);
    std::vector<std::shared_future<void>> gone;
    for (auto& t : tablets) {
      t->device->stop();
      gone.push_back(t->device->released());
      t->device.reset();  // released once nothing of it is left
    }
    for (auto& g : gone) g.wait();
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"error", "unknown command " + name}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: sim_device_fleet_server COUNT ID_PREFIX STATUS_SECONDS\n";
    return 2;
  }
  const auto count = std::stoul(argv[1]);
  const std::string prefix = argv[2];
  const std::chrono::seconds period{std::stoul(argv[3])};
  if (count == 0 || count > 0xFFFF || period.count() == 0) {
    std::cerr << "sim_device_fleet_server: COUNT 1..65535, STATUS_SECONDS > 0\n";
    return 2;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    const auto certificate = make_test_certificate();
    std::vector<std::unique_ptr<Tablet>> tablets;
    Json listed = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "%04zX", i);
      auto tablet = std::make_unique<Tablet>();
      tablet->options.device_id = prefix + id;
      tablet->options.cert_pem = certificate.cert_pem;
      tablet->options.key_pem = certificate.key_pem;
      // A port it can return to, which nothing else takes while it is away.
      corvane::test_peers::on_returnable_port([&](std::uint16_t port) {
        tablet->options.port = port;
        make_device(*tablet, io);
        return true;
      });
      tablet->timer = std::make_unique<boost::asio::steady_timer>(io);
      const auto at = tablet->device->endpoint();
      listed.push_back(Json{{"device_id", *tablet->options.device_id}, {"address", at.address().to_string()}, {"port", at.port()}});
      tablets.push_back(std::move(tablet));
    }
    start_reports(io, tablets, period);
    std::cout << corvane::dump_compact(Json{{"cert_pem", certificate.cert_pem},
                                            {"key_pem", certificate.key_pem},
                                            {"devices", std::move(listed)}})
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto cmd = corvane::parse_json(line);
      std::cout << corvane::dump_compact(cmd && cmd->is_object() ? answer(*cmd, tablets, io, period)
                                                                 : Json{{"ok", false}, {"error", "not a JSON object"}})
                << std::endl;
    }
    stop_reports(io, tablets);
    for (auto& t : tablets)
      if (t->device) t->device->stop();
  }
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
