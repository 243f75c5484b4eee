/*
 * Checks two decisions by table: which addresses the window may navigate to, and which page
 * origins may use the bridge. A navigation target carries the full URL beside its scheme, host and
 * port, all written out by hand, so the tests do no URL parsing of their own. Each row goes to the
 * filter with a policy, and the policies vary in preview port, placeholder page and development
 * flag.
 */
#include <gtest/gtest.h>

#include "shell/trusted_navigation.hpp"

using namespace corvane::shell;

namespace {
// Has to match in full: one added space or one changed letter in a data URL is refused below.
constexpr std::string_view kPlaceholder = "data:text/html,<p>loading</p>";
const NavigationPolicy kPolicy{"corvane", "corvane.localhost", kPlaceholder, 41234, false};

NavigationTarget target(std::string url, std::string scheme, std::optional<std::string> host = std::nullopt,
                        std::optional<int> port = std::nullopt) {
  if (!port && scheme == "http") port = 80;
  if (!port && scheme == "https") port = 443;
  return {std::move(url), std::move(scheme), std::move(host), port};
}
}  // namespace

TEST(TrustedNavigation, AllowList) {
  struct Case {
    NavigationTarget t;
    bool allowed;
  };
  // Loopback passes only as plain http on port 41234, under either of its two names; https on that
  // same port fails. Hosts are compared whole, so localhost.evil.com gains nothing from its
  // beginning. The program's own scheme passes with any host tried, while about: passes only as
  // exactly about:blank.
  const Case cases[] = {
      {target("corvane://localhost/rooms?x=1", "corvane", "localhost"), true},
      {target("corvane://anything/", "corvane", "anything"), true},
      {target("asset://localhost/file", "asset", "localhost"), true},
      {target("about:blank", "about"), true},
      {target("about:blank#x", "about"), false},
      {target("about:config", "about"), false},
      {target(std::string(kPlaceholder), "data"), true},
      {target(std::string(kPlaceholder) + " ", "data"), false},
      {target("data:text/html,<p>loadinG</p>", "data"), false},
      {target("http://127.0.0.1:41234/preview/x.png", "http", "127.0.0.1", 41234), true},
      {target("http://localhost:41234/preview/x.png", "http", "localhost", 41234), true},
      {target("https://127.0.0.1:41234/", "https", "127.0.0.1", 41234), false},
      // Other servers on this machine are not the program's.
      {target("http://localhost:5174/rooms", "http", "localhost", 5174), false},
      {target("https://localhost/", "https", "localhost"), false},
      {target("http://127.0.0.1:8080/x?y#z", "http", "127.0.0.1", 8080), false},
      {target("http://127.0.0.1/", "http", "127.0.0.1"), false},
      {target("http://corvane.localhost/", "http", "corvane.localhost"), false},
      {target("https://example.com/", "https", "example.com"), false},
      {target("http://localhost.evil.com/", "http", "localhost.evil.com"), false},
      {target("http://127.0.0.2/", "http", "127.0.0.2"), false},
      {target("http:/path", "http"), false},
      {target("file:///etc/passwd", "file"), false},
      {target("blob:corvane://localhost/uuid", "blob"), false},
      {target("ftp://localhost/", "ftp", "localhost"), false},
      {target("javascript:alert(1)", "javascript"), false},
      {target("", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_navigation_filter(c.t, kPolicy), c.allowed) << c.t.url;
}

TEST(TrustedNavigation, LoopbackOnlyForThePreviewServerAndTheDevelopmentServer) {
  // The port is left at its default, and the address that kPolicy accepts is now refused.
  const NavigationPolicy none{"corvane", "corvane.localhost", std::nullopt};
  EXPECT_FALSE(is_trusted_navigation(target("http://127.0.0.1:41234/", "http", "127.0.0.1", 41234), none));
  NavigationPolicy dev = none;
  dev.dev_server = true;
  // The development flag opens port 5174 and not its neighbour 5175.
  EXPECT_TRUE(is_trusted_navigation(target("http://localhost:5174/rooms", "http", "localhost", 5174), dev));
  EXPECT_FALSE(is_trusted_navigation(target("http://localhost:5175/", "http", "localhost", 5175), dev));
}

TEST(TrustedNavigation, NoPlaceholderPageRefusesEveryDataUrl) {
  const NavigationPolicy policy{"corvane", "corvane.localhost", std::nullopt};
  // The URL is the very one kPolicy accepts, so the missing placeholder alone makes the
  // difference.
  EXPECT_FALSE(is_trusted_navigation(target(std::string(kPlaceholder), "data"), policy));
}

TEST(BridgeOrigin, OnlyTheProgramsOwnPage) {
  const BridgePolicy release{"corvane", "localhost", false};
  const BridgePolicy dev{"corvane", "localhost", true};
  struct Case {
    PageOrigin origin;
    bool release_allowed, dev_allowed;
  };
  const Case cases[] = {
      {{"corvane", "localhost", std::nullopt}, true, true},
      {{"corvane", "localhost", 8080}, false, false},
      {{"corvane", "other", std::nullopt}, false, false},
      {{"http", "localhost", 5174}, false, true},
      {{"http", "localhost", 5173}, false, false},
      {{"https", "localhost", 5174}, false, false},
      {{"http", "127.0.0.1", 5174}, false, false},
      {{"http", "localhost", std::nullopt}, false, false},
      {{"http", "127.0.0.1", 8000}, false, false},
      {{"about", "", std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bridge_origin(c.origin, release), c.release_allowed) << c.origin.scheme << "://" << c.origin.host;
    EXPECT_EQ(is_bridge_origin(c.origin, dev), c.dev_allowed) << c.origin.scheme << "://" << c.origin.host;
  }
}
