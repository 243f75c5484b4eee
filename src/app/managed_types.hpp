#pragma once
// Managed types of modules that are not built yet. Each stands in, registered in its place in
// the set-up order, until its module brings the real type.
#include <expected>
#include <memory>
#include <string>

namespace corvane::app {

class Application;

namespace pending {

struct ExperienceSyncManager {};
struct NetworkCredentialManager {};
struct WifiScanner {};

// The sign-in module builds its manager from the application; this stand-in holds nothing.
struct AuthManager {
  static std::expected<std::shared_ptr<AuthManager>, std::string> create(Application& app);
};

}  // namespace pending
}  // namespace corvane::app
