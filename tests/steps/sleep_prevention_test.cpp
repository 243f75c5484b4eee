// Keeping the computer awake: the inhibitors a run's guard takes on stand-in login-manager and
// screensaver services on private buses, what it logs when they refuse, and its release.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "diagnostics/log_capture.hpp"
#include "peers/power_bus_peer.hpp"
#include "steps/sleep_prevention.hpp"

namespace corvane::steps {
namespace {

using test_peers::PowerBusPeer;

// Each test gets its own pair of bus peers and its own log capture, so calls, inhibitors and
// messages are counted from zero.
class SleepPreventionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise talk to a bus that is not
    // up.
    ASSERT_TRUE(login.running());
    ASSERT_TRUE(screensaver.running());
  }
  // The login manager's address comes first, the screensaver's second.
  platform::PowerBusSettings buses() const { return {login.address(), screensaver.address()}; }
  // Counts records whose whole message is equal to the text; a longer message that contains it
  // does not count.
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      if (r.message == message) ++n;
    return n;
  }
  // An inhibitor shows closed once every copy of its write end is, the one in the peer's own
  // sent reply too, which may go a moment after the client has closed its copy.
  static std::size_t open_after_release(const PowerBusPeer& peer) {
    // Polls for up to 10 s and returns what is still open, so a leak shows up as a wrong count and
    // not as a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (peer.open_inhibitors() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return peer.open_inhibitors();
  }
  std::vector<std::string> methods(const PowerBusPeer& peer) const {
    std::vector<std::string> out;
    for (const auto& c : peer.calls()) out.push_back(c.method);
    return out;
  }

  PowerBusPeer login{PowerBusPeer::Service::login_manager};
  PowerBusPeer screensaver{PowerBusPeer::Service::screensaver};
  diagnostics::LogCapture capture;
};

TEST_F(SleepPreventionTest, TheGuardHoldsBothInhibitorsForItsLifeAndReleasesThemOnce) {
  const std::string reason = "Pellatrope experience 'exp-1' is running";
  auto guard = acquire_sleep_prevention(buses(), reason);
  // Stops the test if the call is absent, since the next line reads the first element.
  ASSERT_EQ(login.calls().size(), 1u);
  // One request covers both sleep and idle, in the order what, who, why and mode.
  EXPECT_EQ(login.calls()[0].args, (std::vector<std::string>{"sleep:idle", "Corvane Controller", reason, "block"}));
  ASSERT_EQ(screensaver.calls().size(), 1u);
  EXPECT_EQ(screensaver.calls()[0].args, (std::vector<std::string>{"Corvane Controller", reason}));
  // The two services track an inhibitor differently: the login manager by an open descriptor, the
  // screensaver by a cookie that must be handed back with UnInhibit.
  EXPECT_EQ(login.open_inhibitors(), 1u);
  EXPECT_EQ(screensaver.active_cookies(), 1u);
  EXPECT_EQ(count("Windows sleep prevention enabled"), 1u);

  guard->release();
  EXPECT_EQ(open_after_release(login), 0u);
  EXPECT_EQ(screensaver.active_cookies(), 0u);
  EXPECT_EQ(methods(screensaver), (std::vector<std::string>{"Inhibit", "UnInhibit"}));
  // A second release and then the destruction of the guard must send nothing more: the screensaver
  // stays at two calls and the login manager at one.
  guard->release();
  guard.reset();
  EXPECT_EQ(screensaver.calls().size(), 2u);
  EXPECT_EQ(login.calls().size(), 1u);
}

TEST_F(SleepPreventionTest, RefusalsAreLoggedAndTheGuardHoldsLess) {
  struct Case {
    const char* name;
    bool login_fails, screensaver_fails;
    std::size_t warnings;
    bool enabled;
  };
  for (const Case& c : {Case{"system refused", true, false, 1, true}, Case{"display refused", false, true, 1, true},
                        Case{"both refused", true, true, 2, false}}) {
    SCOPED_TRACE(c.name);
    // New peers for each case, because a configured failure and the recorded calls would otherwise
    // carry over to the next one.
    PowerBusPeer l{PowerBusPeer::Service::login_manager};
    PowerBusPeer s{PowerBusPeer::Service::screensaver};
    ASSERT_TRUE(l.running());
    ASSERT_TRUE(s.running());
    // The failure must be set up before the guard is acquired, as that is when Inhibit is called.
    if (c.login_fails) l.fail("Inhibit", "org.freedesktop.DBus.Error.AccessDenied");
    if (c.screensaver_fails) s.fail("Inhibit", "org.freedesktop.DBus.Error.NotSupported");
    diagnostics::LogCapture local;
    auto guard = acquire_sleep_prevention({l.address(), s.address()}, "r");
    std::size_t warnings = 0, enabled = 0;
    for (const auto& r : local.records()) {
      if (r.message == "Failed to request Windows system-required power state") {
        ++warnings;
        // The logged error must carry the D-Bus error name, so the cause of the refusal can be
        // read from the log.
        EXPECT_NE(r.kv()["error"].get<std::string>().find("AccessDenied"), std::string::npos);
      }
      if (r.message == "Failed to request Windows display-required power state") ++warnings;
      if (r.message == "Windows sleep prevention enabled") ++enabled;
    }
    EXPECT_EQ(warnings, c.warnings);
    // One inhibitor is enough for the enabled message: a single refusal gives one warning and the
    // message, two refusals give two warnings and no message.
    EXPECT_EQ(enabled, c.enabled ? 1u : 0u);
    EXPECT_EQ(guard->system_required(), !c.login_fails);
    EXPECT_EQ(guard->display_required(), !c.screensaver_fails);
    // A refused Inhibit is still recorded as a call, so the screensaver shows one call in that
    // case and two, with UnInhibit, otherwise.
    guard->release();
    // Release clears only what was set.
    EXPECT_EQ(methods(s).size(), c.screensaver_fails ? 1u : 2u);
    EXPECT_EQ(open_after_release(l), 0u);
  }
}

TEST_F(SleepPreventionTest, WithoutAnyBusTheRequestIsNotCreatedAndReleaseDoesNothing) {
  // Neither address leads to a bus, so the request itself fails: one message, no warning for a
  // single inhibitor, and still a guard that can be asked and released.
  auto guard = acquire_sleep_prevention({"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus"}, "");
  EXPECT_EQ(count("Failed to create Windows power request"), 1u);
  EXPECT_EQ(count("Failed to request Windows system-required power state"), 0u);
  EXPECT_FALSE(guard->holds_request());
  guard->release();
  // The fixture's login manager is running but was not named, so it must not have been called.
  EXPECT_TRUE(login.calls().empty());
}

TEST_F(SleepPreventionTest, AnEmptyReasonIsSentAsItIs) {
  auto guard = acquire_sleep_prevention(buses(), "");
  ASSERT_EQ(login.calls().size(), 1u);
  // Argument 2 is the reason; an empty one is not replaced by a default text.
  EXPECT_EQ(login.calls()[0].args[2], "");
}

}  // namespace
}  // namespace corvane::steps
