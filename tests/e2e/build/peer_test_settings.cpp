// Settings of the test build that the window tests drive: the harness hands it the loopback
// cloud peer's address, authority and grant key. The shipped program never reads these.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app_settings.hpp"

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
  return s;
}

}  // namespace corvane::e2e
