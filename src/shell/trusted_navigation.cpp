/*
 * Decides which URLs the window may open and which page origins may use the bridge.
 * window_navigation_policy captures the current preview port, trusted_navigation_filter tests a
 * target against that policy and logs a refusal. is_bridge_origin is a separate, narrower check
 * that shares only the development port with it.
 */
#include "shell/trusted_navigation.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "foundation/json_fwd.hpp"
#include "media/preview_server.hpp"

namespace corvane::shell {

using diagnostics::kLibTarget;

bool is_trusted_navigation(const NavigationTarget& target, const NavigationPolicy& policy) {
  const auto& scheme = target.scheme;
  if (scheme.empty()) return false;
  if (scheme == policy.custom_scheme || scheme == "asset") return true;
  if (scheme == "about") return target.url == "about:blank";
  // Compared as a whole URL. window_navigation_policy leaves initial_load_page unset, so data URLs
  // are refused unless the caller fills it in.
  if (scheme == "data") return policy.initial_load_page && target.url == *policy.initial_load_page;
  if (scheme == "http" || scheme == "https") {
    if (!target.host) return false;
    const auto& host = *target.host;
    if (host != "localhost" && host != "127.0.0.1" && host != policy.custom_host) return false;
    // Any other port on this machine is some other program's server.
    if (scheme != "http" || !target.port) return false;
    if (policy.preview_port && *target.port == *policy.preview_port) return true;
    return policy.dev_server && host == "localhost" && *target.port == kDevServerPort;
  }
  return false;
}

NavigationPolicy window_navigation_policy(std::string_view custom_scheme, std::string_view custom_host,
                                          bool dev_server) {
  NavigationPolicy policy{custom_scheme, custom_host, std::nullopt};
  // Read at the time of the call, so a policy kept across a preview server restart holds the old
  // port.
  policy.preview_port = media::running_preview_port();
  policy.dev_server = dev_server;
  return policy;
}

bool trusted_navigation_filter(const NavigationTarget& target, const NavigationPolicy& policy) {
  if (is_trusted_navigation(target, policy)) return true;
  using diagnostics::Level;
  if (diagnostics::enabled(Level::warn, kLibTarget)) {
    diagnostics::log_event(Level::warn, kLibTarget, "lib.run", "Blocked untrusted in-app navigation to",
                           Json{{"url", target.url}});
  }
  return false;
}

bool is_bridge_origin(const PageOrigin& origin, const BridgePolicy& policy) {
  // An explicit port disqualifies the app's own origin.
  if (origin.scheme == policy.app_scheme && origin.host == policy.app_host && !origin.port) return true;
  return policy.dev_server && origin.scheme == "http" && origin.host == "localhost" &&
         origin.port == kDevServerPort;
}

}  // namespace corvane::shell
