// Settings of the test build that the window tests drive: the harness hands it the loopback
// cloud peer's address, authority and grant key. The shipped program never reads these.
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "app/app_settings.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/device_entry.hpp"
#include "devices/link_services.hpp"
#include "foundation/json.hpp"
#include "platform/shell.hpp"
#include "shell/shell_runner.hpp"

namespace corvane::e2e {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string file_text(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

app::AppSettings peer_test_settings() {
  app::AppSettings s = app::build_settings();
  s.cloud_base_url = variable("CORVANE_TEST_CLOUD_BASE_URL");
  s.cloud_ca_pem = file_text(variable("CORVANE_TEST_CLOUD_CA_FILE"));
  s.offline_grant_public_keys = variable("CORVANE_TEST_OFFLINE_GRANT_KEYS");
  s.fail_on_command_mismatch = true;
  return s;
}

namespace {

// The devices discovery would have found, as the harness lists them in CORVANE_TEST_DEVICES:
// [{"device_id", "display_name", "device_type", "address", "port"}].
void seed_devices(app::Application& app) {
  auto listed = parse_json(variable("CORVANE_TEST_DEVICES"));
  if (!listed || !listed->is_array()) return;
  auto state = app::lock_app_state(app);
  for (const auto& d : *listed) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v4(d.value("address", ""), ec);
    if (ec) continue;
    auto entry = app::make_device_entry(d.value("device_id", ""), d.value("display_name", ""),
                                        d.value("device_type", ""), address, d.value("port", 0));
    state->devices[entry.device_id] = std::move(entry);
  }
}

// The certificate the harness's TLS devices present, in CORVANE_TEST_DEVICE_CERT_FILE, pinned
// in place of the one built into the program.
void pin_device_certificate(app::Application& app) {
  std::string pem = file_text(variable("CORVANE_TEST_DEVICE_CERT_FILE"));
  if (pem.empty()) return;
  app.state<devices::DeviceLinkServices>().pinned_certificate_pem = std::move(pem);
}

}  // namespace

namespace {

// The open dialog of a window test: it answers the paths listed, one a line, in the file that
// CORVANE_TEST_OPEN_DIALOG_ANSWER names, read at each opening (no line: cancelled). The page's
// alert and confirm boxes are answered at once (confirm with no).
class AnsweringDialogs final : public platform::NativeDialogs {
 public:
  explicit AnsweringDialogs(std::string answer_file) : answer_file_(std::move(answer_file)) {}
  void message(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
  bool ask(std::string_view, std::string_view) override { return false; }
  std::vector<std::string> open(const platform::OpenDialogOptions&) override {
    std::vector<std::string> paths;
    std::istringstream lines(file_text(answer_file_));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) paths.push_back(line);
    return paths;
  }

 private:
  std::string answer_file_;
};

}  // namespace

void install_peer_test_dialogs(shell::ShellOptions& options) {
  std::string answer_file = variable("CORVANE_TEST_OPEN_DIALOG_ANSWER");
  if (!answer_file.empty()) options.dialogs = std::make_shared<AnsweringDialogs>(std::move(answer_file));
}

platform::ShellHooks with_peer_test_devices(platform::ShellHooks hooks, app::Application& app) {
  hooks.setup = [setup = std::move(hooks.setup), &app](platform::Shell& shell) -> std::expected<void, std::string> {
    auto done = setup(shell);
    if (done) {
      pin_device_certificate(app);
      seed_devices(app);
    }
    return done;
  };
  return hooks;
}

}  // namespace corvane::e2e
