// The run's pending-screen and audio-session registries: who is told what, and when a report
// finds nothing.
#include <gtest/gtest.h>

#include "experience/step_registries.hpp"

namespace corvane::experience {
namespace {

// Takes the outcome out of the channel, so each one can be read once. Nothing sent yet and closed
// without a value both come back as none.
std::optional<ScreenWaitOutcome> told(OneShot<ScreenWaitOutcome>::Receiver& rx) {
  auto r = rx.try_recv();
  if (!r || !*r) return std::nullopt;
  return **r;
}

TEST(PendingScreens, ReplaceCompleteAndCancelMatchTheShowing) {
  PendingScreenRegistry screens;
  auto first = screens.register_screen("D1", "story");
  // A device has one pending screen at a time: registering again tells the earlier waiter at once
  // that it was replaced.
  auto second = screens.register_screen("D1", "video");
  EXPECT_EQ(told(first.completion), ScreenWaitOutcome::Replaced);
  EXPECT_NE(first.screen_id, second.screen_id);
  EXPECT_EQ(first.screen_id.size(), 36u);
  // The earlier showing's id no longer completes anything; the newer entry stays.
  EXPECT_FALSE(screens.complete("D1", first.screen_id));
  EXPECT_TRUE(screens.has("D1"));
  EXPECT_FALSE(screens.complete("D2", second.screen_id));
  // A late cancel by the replaced step carries the old id, so it must neither remove the newer
  // showing nor tell its waiter anything.
  screens.cancel("D1", first.screen_id);
  EXPECT_FALSE(told(second.completion));
  EXPECT_TRUE(screens.complete("D1", second.screen_id));
  EXPECT_EQ(told(second.completion), ScreenWaitOutcome::Completed);
  EXPECT_EQ(screens.size(), 0u);

  auto third = screens.register_screen("D1", "story");
  // With the current id the same call does take effect, and the waiter hears Cancelled, not
  // Completed or Replaced.
  screens.cancel("D1", third.screen_id);
  EXPECT_EQ(told(third.completion), ScreenWaitOutcome::Cancelled);
}

TEST(PendingScreens, ATakeOverEndsEveryScreenOfTheDisplacedStep) {
  PendingScreenRegistry screens;
  auto a = screens.register_screen("D1", "track");
  auto b = screens.register_screen("D2", "track");
  auto other = screens.register_screen("D3", "story");
  // Matching goes by step and not by device: the entries on D1 and D2 both belong to "track" and
  // are counted, while D3 belongs to "story" and stays.
  EXPECT_EQ(screens.replace_step("track"), 2u);
  EXPECT_EQ(told(a.completion), ScreenWaitOutcome::Replaced);
  EXPECT_EQ(told(b.completion), ScreenWaitOutcome::Replaced);
  EXPECT_FALSE(told(other.completion));
  EXPECT_EQ(screens.size(), 1u);
}

using Outcome = std::optional<std::size_t>;  // the outcome's variant index, none when nothing arrived

Outcome outcome_of(PendingAudioSession& s) {
  auto r = s.outcome.try_recv();
  if (!r) return std::nullopt;
  // 99 lies outside the variant's indexes 0 to 3, so a closed channel fails the comparison and is
  // not taken for "nothing arrived".
  if (!*r) return 99;  // closed without a value
  return (*r)->index();
}

// These follow the order of the outcome variant's alternatives and must change along with it.
constexpr std::size_t kFinished = 0, kReplaced = 1, kRemoved = 2, kDisconnected = 3;

TEST(AudioSessions, EachSessionLeavesOnceWithTheRightOutcome) {
  auto registry = AudioSessionRegistry::create();
  const shared::BackgroundAudioResult done = shared::background_audio_result::Completed{};

  struct Case {
    const char* name;
    std::function<void(AudioSessionRegistry&, PendingAudioSession&)> act;
    Outcome expected;
    std::size_t left;
  };
  // Each case acts on a session of node n1 on D1 over connection 7. A report must match the
  // device, the connection and the audio id; one mismatch leaves the session waiting, with no
  // outcome and a registry size of 1.
  const std::vector<Case> cases = {
      {"matching report", [&](auto& r, auto& s) { EXPECT_TRUE(r.complete("D1", 7, s.audio_id, done)); }, kFinished, 0},
      {"report over another connection",
       [&](auto& r, auto& s) { EXPECT_FALSE(r.complete("D1", 8, s.audio_id, done)); }, std::nullopt, 1},
      {"report with an older audio id", [&](auto& r, auto&) { EXPECT_FALSE(r.complete("D1", 7, "old", done)); },
       std::nullopt, 1},
      {"report for a device without session", [&](auto& r, auto& s) { EXPECT_FALSE(r.complete("D9", 7, s.audio_id, done)); },
       std::nullopt, 1},
      {"its connection ends", [](auto& r, auto&) { r.fail("D1", 7); }, kDisconnected, 0},
      {"another connection ends", [](auto& r, auto&) { r.fail("D1", 3); }, std::nullopt, 1},
      {"branch clean-up", [](auto& r, auto&) { EXPECT_TRUE(r.remove_node("n1")); }, kRemoved, 0},
      {"clean-up of another node", [](auto& r, auto&) { EXPECT_FALSE(r.remove_node("n2")); }, std::nullopt, 1},
      {"own removal", [](auto& r, auto& s) { r.remove(s); }, kRemoved, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = registry->register_session("D1", "n1", 7);
    c.act(*registry, s);
    EXPECT_EQ(outcome_of(s), c.expected);
    EXPECT_EQ(registry->size(), c.left);
    // Empties the registry for the next case. In several cases the session is already gone, so
    // removing it a second time must do no harm.
    registry->remove(s);
  }
}

TEST(AudioSessions, ANewerRegistrationReplacesAndNamesThePreviousPlaybackOnlyOverOneConnection) {
  auto registry = AudioSessionRegistry::create();
  auto first = registry->register_session("D1", "a", 7);
  auto second = registry->register_session("D1", "b", 7);
  EXPECT_EQ(outcome_of(first), kReplaced);
  // Both sessions use connection 7, so the newer one learns which playback is still to be stopped
  // on that link.
  EXPECT_EQ(second.previous_audio_id, first.audio_id);
  // The replaced handle going away leaves the newer session in place.
  registry->remove(first);
  EXPECT_EQ(registry->size(), 1u);
  auto third = registry->register_session("D1", "c", 8);
  EXPECT_EQ(outcome_of(second), kReplaced);
  // The session on connection 8 replaces the one on 7 but is given no earlier id, as that playback
  // was started over another connection.
  EXPECT_FALSE(third.previous_audio_id);
}

TEST(AudioSessions, DroppingTheHandleRemovesItsSessionAndOutlivingTheRegistryIsHarmless) {
  auto registry = AudioSessionRegistry::create();
  { auto s = registry->register_session("D1", "a", 1); }
  // The handle went out of scope at the closing brace, and that alone removed the session.
  EXPECT_EQ(registry->size(), 0u);
  auto s = registry->register_session("D1", "a", 1);
  // The handle now outlives its registry. Dropping its receiver, and later the handle itself at
  // the end of the test, must not reach into the destroyed registry.
  registry.reset();
  s.outcome = {};
}

}  // namespace
}  // namespace corvane::experience
