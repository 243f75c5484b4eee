// Screen steps: a screen is sent under a fresh screen id with the device's operation lock held,
// then the step waits for the device to report that showing done.
#include "devices/connection_tasks.hpp"
#include "shared/protocol_helpers.hpp"
#include "steps/step_executors.hpp"

namespace corvane::steps {

using namespace boost::asio::experimental::awaitable_operators;
using experience::ScreenWaitOutcome;
using experience::WorkflowTrigger;

// A background needs both a hash and a kind. If either is missing the screen is sent without one,
// and scale_background has no effect.
std::optional<shared::PuzzleBackground> build_screen_background(const std::optional<std::string>& hash,
                                                                const std::optional<experience::PuzzleBackgroundKind>& kind,
                                                                bool scale_background) {
  if (!hash || !kind) return std::nullopt;
  // The wire type is a separate enum, so the kind is mapped by hand: video stays video and every
  // other value goes out as image.
  const auto wire = *kind == experience::PuzzleBackgroundKind::video ? shared::PuzzleBackgroundKind::video
                                                                      : shared::PuzzleBackgroundKind::image;
  return shared::PuzzleBackground{*hash, wire, scale_background};
}

shared::Screen story_screen(const experience::StoryScreenFields& s) {
  return shared::screen::Story{s.story_html, s.continue_button_text, s.show_continue_button, s.background_color,
                               build_screen_background(s.background_hash, s.background_kind, s.scale_background),
                               s.is_scroll, s.duration};
}

shared::Screen keypad_screen(const NodeType::KeypadPuzzle& p) {
  // The view borrows the characters of p.font_id, so p must stay unchanged until the font is
  // normalized below. Without a font id, nullopt is passed on and normalize_display_font decides
  // what that means.
  std::optional<std::string_view> font;
  if (p.font_id) font = *p.font_id;
  return shared::screen::Puzzle{p.code, build_screen_background(p.background_hash, p.background_kind, p.scale_background),
                                shared::normalize_display_font(font)};
}

shared::Screen tracking_screen(const NodeType::Tracking& t) {
  return shared::screen::TrackingOut{t.hash, t.animation_speed, t.animation_reverse};
}

// Returns true only if this very call completed the pending screen; false tells the caller to keep
// waiting, even after a cancel. expected_code picks the kind of screen: nullopt means a
// ScreenCompleted report ends it, a value means only a KeypadCode trigger with that code does.
bool match_screen_trigger(const StepContext& context, const std::string& device_id, const std::string& screen_id,
                          const std::optional<std::string>& expected_code, const ReceivedTrigger& received) {
  auto& screens = *context.pending_screens;
  if (!received) {
    // A closed channel can bring no further trigger, so the registration is cancelled. Other
    // receive errors leave it pending and the caller simply receives again.
    if (received.error().is_closed()) screens.cancel(device_id, screen_id);
    return false;
  }
  const WorkflowTrigger& trigger = *received;
  auto matched = [&](std::string_view message, std::string_view kind) {
    step_log(Level::info, "experience.trigger_matched", message, context, [&] {
      Json f = Json::object();
      f["device_id"] = device_id;
      f["screen_id"] = screen_id;
      f["trigger_kind"] = jstr(kind);
      return f;
    });
  };
  switch (trigger.kind) {
    // The cancel goes to the registration rather than into the return value, so
    // execute_screen_step learns of the end through its completion receiver.
    case WorkflowTrigger::Kind::WorkflowTermination: screens.cancel(device_id, screen_id); return false;
    case WorkflowTrigger::Kind::ScreenCompleted: {
      const auto* t = std::get_if<experience::ScreenCompletedTrigger>(&trigger.payload);
      // A keypad screen ignores plain completion reports. Both ids must match, so a late report
      // for an earlier showing on the same device, which had another screen id, does not end this
      // one.
      if (expected_code || !t || t->device_id != device_id || t->screen_id != screen_id) return false;
      // complete decides whether the screen was still pending; when it refuses, nothing is logged
      // and no match is reported.
      if (!screens.complete(device_id, screen_id)) return false;
      matched("Screen completion received", "screen_completed");
      return true;
    }
    case WorkflowTrigger::Kind::KeypadCode: {
      const auto* t = std::get_if<experience::KeypadCodeTrigger>(&trigger.payload);
      // With expected code "12", a trigger carrying "13" returns false here before the
      // registration is touched, so the screen stays pending and a later "12" can still complete
      // it.
      if (!expected_code || !t || t->code != *expected_code || t->device_id != device_id || t->screen_id != screen_id)
        return false;
      if (!screens.complete(device_id, screen_id)) return false;
      matched("Keypad completion condition satisfied", "keypad_code");
      return true;
    }
    case WorkflowTrigger::Kind::DevicesChanged: return false;
  }
  return false;
}

namespace {

using Completion = OneShot<ScreenWaitOutcome>::Receiver;
using TriggerReceiver = experience::TriggerSender::Receiver;

// Writes the result into a slot of the caller, so that the branches joined with || can all be
// Task<void> and the caller sees from the filled slots which one delivered. Both references must
// outlive the await.
Task<void> fill_completion(Completion& rx, std::optional<std::expected<ScreenWaitOutcome, OneShotClosed>>& slot) {
  slot = co_await rx.recv_unless_cancelled();
}
Task<void> fill_screen_trigger(TriggerReceiver& rx, std::optional<ReceivedTrigger>& slot) {
  slot = co_await rx.recv_unless_cancelled();
}

}  // namespace

// Registers the screen, sends it under the device lock, then releases the lock and waits for
// completion, stop or a matching trigger. env and node are held by reference across every
// suspension, so the caller must keep them alive until the task ends.
Task<StepOutcome> execute_screen_step(const StepEnv& env, shared::Screen screen, std::string device,
                                      std::string_view label, std::optional<std::string> expected_code,
                                      const Node& node, StopReceiver* stop) {
  const StepContext& ctx = env.context;
  if (!experience::is_run_active(ctx)) co_return StepOutcome::interrupted;
  // Subscribing comes before the send, because the device may report completion before the code
  // below reaches its wait; a later subscription could miss that.
  TriggerReceiver triggers = subscribe_triggers(ctx);
  std::optional<app::DeviceOperationLocks> locks = co_await lock_device(*env.app, device);
  // Waiting for the lock may have taken long enough for the run to end, so the check is repeated
  // before anything is registered or sent.
  if (!experience::is_run_active(ctx)) co_return StepOutcome::interrupted;

  // Registered before the send because the device must be given the screen id that its reports are
  // matched against.
  auto registration = ctx.pending_screens->register_screen(device, node.id);
  const std::string screen_id = registration.screen_id;
  auto client = device_client(*env.app, device);
  // A missing client only logs: no screen goes out, but the step still enters the wait below and
  // ends by the same rules.
  if (!client) {
    step_log(Level::warn, "step_execution.execute_screen_step", "No device found for screen transition", ctx, [&] {
      Json f = Json::object();
      f["device"] = device;
      f["screen_label"] = jstr(label);
      return f;
    });
  } else {
    // Two layers of result: an empty optional means the stop came first, while a filled one may
    // still hold the error of the call itself.
    auto sent = co_await unless_stopped(
        stop, client->change_screen(shared::default_call_context(env.clock()), std::move(screen), screen_id));
    if (!sent) {
      ctx.pending_screens->cancel(device, screen_id);
      co_return StepOutcome::interrupted;
    }
    if (!*sent) {
      const std::string error = call_error_text(sent->error());
      step_log(Level::warn, "step_execution.execute_screen_step", "Screen transition failed", ctx, [&] {
        Json f = Json::object();
        f["screen_label"] = jstr(label);
        f["device_id"] = device;
        f["node_id"] = node.id;
        f["run_id"] = ctx.run_id;
        f["experience_id"] = ctx.experience_id;
        f["error"] = error;
        return f;
      });
      std::string reason = std::string(label) + " screen transition rpc failed (run_id=" + ctx.run_id +
                           ", experience_id=" + ctx.experience_id + ", error=" + error + ")";
      // A failed call does not end the step. The device is disconnected while its operation lock
      // is still held, and the wait below goes on with the registration intact.
      co_await devices::force_disconnect_device(env.app, device, std::move(reason), true);
    }
  }
  // Released before the wait, which may last as long as a player takes; holding the locks would
  // block other operations on this device for all that time.
  locks.reset();

  for (;;) {
    // Declared inside the loop so that each round starts with empty slots and cannot act on a
    // trigger from the round before.
    std::optional<std::expected<ScreenWaitOutcome, OneShotClosed>> done;
    std::optional<ReceivedTrigger> trigger;
    bool stopped = false;
    // The first branch to finish cancels the others. The stop branch joins only when a stop
    // receiver was given, since stop may be null.
    if (stop)
      co_await (fill_completion(registration.completion, done) || experience::watch_stop_signal(*stop, stopped) ||
                fill_screen_trigger(triggers, trigger));
    else
      co_await (fill_completion(registration.completion, done) || fill_screen_trigger(triggers, trigger));
    // The stop first: the signal was taken off the channel, and a branch that went on after a
    // completed screen would not see it again.
    if (stopped) {
      ctx.pending_screens->cancel(device, screen_id);
      co_return StepOutcome::interrupted;
    }
    // Replaced counts as completed, so a screen that gave way to another lets the step finish
    // normally. Any other outcome, or a completion channel closed without a value, interrupts it.
    if (done) {
      if (*done && (**done == ScreenWaitOutcome::Completed || **done == ScreenWaitOutcome::Replaced))
        co_return StepOutcome::completed;
      co_return StepOutcome::interrupted;
    }
    // The step's own screen was completed just now: no need to wait for the word of it.
    if (trigger && match_screen_trigger(ctx, device, screen_id, expected_code, *trigger)) co_return StepOutcome::completed;
  }
}

// Passing nullopt as the code makes this a screen that ends on a completion report, not on a
// keypad entry. The device key is made once here and then serves the lock, the registration and
// the trigger match alike.
Task<StepOutcome> show_story_screen(const StepEnv& env, const experience::StoryScreenFields& story, const Node& node,
                                    StopReceiver* stop) {
  co_return co_await execute_screen_step(env, story_screen(story), device_key(story.device), "story", std::nullopt,
                                         node, stop);
}

}  // namespace corvane::steps
