// Shelly plug steps: one switch-off, or on-pulses with a hold, optionally repeated. A failed
// switch never fails the step; in the power-on sequence it ends the pulses and one recovery
// switch-off follows.
#include "steps/step_executors.hpp"

#include "app/page_events.hpp"

namespace corvane::steps {

namespace {

constexpr std::string_view kShellyEvent = "step_execution.execute_shelly_step";

using SwitchOutcome = std::expected<void, std::string>;

// The switch itself, on its own task: one the step stops waiting for still ends as it would.
Task<void> switch_and_send(devices::PlugSwitch plug_switch, std::shared_ptr<app::Application> app,
                           std::string device, bool on, std::string run_id, OneShot<SwitchOutcome>::Sender reply) {
  auto switching = plug_switch(std::move(app), std::move(device), on, std::move(run_id));
  auto switched = co_await std::move(switching);
  (void)reply.send(std::move(switched));
}

// One switch command (the plug switch takes the plug's operation lock for its write); none once
// the branch is told to stop: a switch still out does not hold the run's end, which switches the
// plug off after it. A switch the plug confirmed is told to the page.
Task<std::optional<SwitchOutcome>> switch_plug(const StepEnv& env, const Node& node, const std::string& device,
                                               bool on, StopReceiver* stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [reply, outcome] = make_oneshot<SwitchOutcome>();
  spawn_task(env.app->runtime().executor(), switch_and_send(env.plug_switch(), env.app, device, on, env.context.run_id,
                                                                std::move(reply)));
  std::optional<std::optional<std::expected<SwitchOutcome, OneShotClosed>>> received;
  if (!stop) {
    auto receiving = outcome.recv_unless_cancelled();
    received.emplace(co_await std::move(receiving));
  } else {
    bool stopped = false;
    auto receiving = outcome.recv_unless_cancelled();
    auto watching = experience::watch_stop_signal(*stop, stopped);
    auto first = co_await (std::move(receiving) || std::move(watching));
    if (stopped || first.index() != 0) co_return std::nullopt;
    received.emplace(std::get<0>(std::move(first)));
  }
  if (!*received) co_return std::nullopt;
  if (!**received) co_return SwitchOutcome(std::unexpected(std::string("Shelly plug switch ended without an answer")));
  SwitchOutcome switched = std::move(***received);
  if (switched)
    (void)env.app->emit(page_events::kPropPowerConfirmed,
                        dump_compact(prop_power_confirmed_payload(env.context.experience_id, env.context.run_id,
                                                                  node.id, device, on)));
  co_return switched;
}

void shelly_warn(const StepContext& ctx, std::string_view message, const std::string& device, const std::string& node_id,
                 std::optional<std::uint32_t> pulse, const std::string& error) {
  step_log(Level::warn, kShellyEvent, message, ctx, [&] {
    Json f = Json::object();
    f["device_id"] = device;
    f["node_id"] = node_id;
    if (pulse) f["pulse"] = std::to_string(*pulse);
    f["error"] = error;
    return f;
  });
}

StepOutcome final_outcome(const StepContext& ctx) {
  return experience::is_run_active(ctx) ? StepOutcome::completed : StepOutcome::interrupted;
}

}  // namespace

Json prop_power_confirmed_payload(std::string_view experience_id, std::string_view run_id, std::string_view node_id,
                                  std::string_view device_id, bool on) {
  Json out = Json::object();
  out["experienceId"] = std::string(experience_id);
  out["runId"] = std::string(run_id);
  out["nodeId"] = std::string(node_id);
  out["deviceId"] = std::string(device_id);
  out["on"] = on;
  return out;
}

Task<StepOutcome> execute_shelly_step(const StepEnv& env, const Node& node, const NodeType::ShellyPlug& plug,
                                      StopReceiver* stop) {
  const StepContext& ctx = env.context;
  if (!experience::is_run_active(ctx)) co_return StepOutcome::interrupted;
  const std::string device = device_key(plug.device);
  if (plug.mode == experience::ShellyPlugAction::power_off) {
    auto off = co_await switch_plug(env, node, device, false, stop);
    if (!off) co_return StepOutcome::interrupted;
    if (!*off) shelly_warn(ctx, "Shelly Plug power-off step failed", plug.device, node.id, std::nullopt, off->error());
    co_return final_outcome(ctx);
  }
  const std::uint32_t pulses =
      !plug.repeat ? 1u : (plug.repeat_count == UINT32_MAX ? UINT32_MAX : plug.repeat_count + 1u);
  bool failed = false;
  for (std::uint32_t i = 0; i < pulses; ++i) {
    if (!experience::is_run_active(ctx)) co_return StepOutcome::interrupted;
    auto on = co_await switch_plug(env, node, device, true, stop);
    if (!on) co_return StepOutcome::interrupted;
    if (!*on) {
      shelly_warn(ctx, "Shelly Plug power-on step failed while turning on", plug.device, node.id, i + 1, on->error());
      failed = true;
      break;
    }
    if (!plug.duration) {
      // On for the rest of the run: only a stop ends this step.
      for (;;) {
        if (co_await wait_while_run_active(kPollSlice, env, stop)) co_return StepOutcome::interrupted;
      }
    }
    if (co_await wait_while_run_active(std::chrono::seconds(*plug.duration), env, stop))
      co_return StepOutcome::interrupted;
    auto off = co_await switch_plug(env, node, device, false, stop);
    if (!off) co_return StepOutcome::interrupted;
    if (!*off) {
      shelly_warn(ctx, "Shelly Plug power-on step failed while turning off", plug.device, node.id, i + 1, off->error());
      failed = true;
      break;
    }
    if (i + 1 < pulses) {
      const bool cut = co_await wait_while_run_active(std::chrono::seconds(plug.repeat_delay), env, stop);
      if (cut) co_return StepOutcome::interrupted;
    }
  }
  if (failed) {
    auto off = co_await switch_plug(env, node, device, false, stop);
    if (!off) co_return StepOutcome::interrupted;
    if (!*off) shelly_warn(ctx, "Shelly Plug power-on recovery failed", plug.device, node.id, std::nullopt, off->error());
  }
  co_return final_outcome(ctx);
}

}  // namespace corvane::steps
