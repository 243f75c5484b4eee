#pragma once
// Which pages the window may show, and which of them may use the command bridge.
// Pure decisions; the shell parses URLs and calls these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

// A navigation target as the URL parser found it (scheme and host lower case).
struct NavigationTarget {
  std::string url;                  // the whole URL as text
  std::string scheme;               // without the colon
  std::optional<std::string> host;  // absent when the URL has none
  std::optional<int> port;          // the URL's port, or its scheme's default
};

struct NavigationPolicy {
  std::string_view custom_scheme;                     // the shell's own protocol
  std::string_view custom_host;                       // the custom scheme followed by ".localhost"
  std::optional<std::string_view> initial_load_page;  // the shell's placeholder data URL, if any
  // Loopback pages are shown only from the media preview server (while it runs) and, in
  // development builds, from the front end's development server.
  std::optional<std::uint16_t> preview_port;
  bool dev_server = false;
};

// The window's policy now: the shell's own names and the preview server's current port.
NavigationPolicy window_navigation_policy(std::string_view custom_scheme, std::string_view custom_host,
                                          bool dev_server);

// The allow list, without logging.
bool is_trusted_navigation(const NavigationTarget& target, const NavigationPolicy& policy);

// The navigation hook: the allow list, logging every refusal ("lib.run" at warn).
bool trusted_navigation_filter(const NavigationTarget& target, const NavigationPolicy& policy);

// Origin of the page that talks to the bridge.
struct PageOrigin {
  std::string scheme;
  std::string host;
  std::optional<int> port;  // absent when the URL gives none
};

struct BridgePolicy {
  std::string_view app_scheme;  // the custom scheme serving the embedded front end
  std::string_view app_host;
  bool dev_server = false;      // also admit http://localhost:5174 (development builds)
};

inline constexpr int kDevServerPort = 5174;

// Only the program's own page may send commands and receive events.
bool is_bridge_origin(const PageOrigin& origin, const BridgePolicy& policy);

}  // namespace corvane::shell
