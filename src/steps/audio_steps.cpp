// Background audio: the playback is registered in the run's session registry before the start
// request goes out, and the step waits on its session until the device reports the end, a newer
// playback replaces it, the link ends or the branch stops (then the playback is stopped).
#include "steps/step_executors.hpp"

namespace corvane::steps {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kAudioEvent = "step_execution.execute_audio_step";

bool stop_requested(StopReceiver* stop) { return stop && experience::stop_signal_set(*stop); }

bool must_leave(const StepContext& ctx, StopReceiver* stop) {
  return !experience::is_run_active(ctx) || stop_requested(stop);
}

float audio_volume(std::uint32_t percent) {
  const std::uint32_t v = std::clamp<std::uint32_t>(percent, 1, 200);
  return static_cast<float>(v) / 100.0f;
}

// Watches the stop signal while the start request runs; the request itself is never abandoned.
Task<void> remove_on_stop(StopReceiver& stop, bool& stopped, experience::AudioSessionRegistry& registry,
                          const experience::PendingAudioSession& handle) {
  co_await experience::watch_stop_signal(stop, stopped);
  if (stopped) registry.remove(handle);
  CancellationSignal never;
  try {
    co_await never.cancelled();
  } catch (const boost::system::system_error&) {
  }
}

using AudioOutcomeSlot = std::optional<std::expected<experience::AudioSessionOutcome, OneShotClosed>>;
Task<void> fill_outcome(OneShot<experience::AudioSessionOutcome>::Receiver& rx, AudioOutcomeSlot& slot) {
  slot = co_await rx.recv_unless_cancelled();
}

Json audio_fields(const std::string& device, const std::string& node_id) {
  Json f = Json::object();
  f["device_id"] = device;
  f["node_id"] = node_id;
  return f;
}

}  // namespace

Task<void> stop_background_audio(const StepEnv& env, const std::string& device, const std::string& audio_id,
                                 const std::string& node_id, const shared::DeviceServiceClient& client) {
  auto stopped = co_await client.stop_background_audio(shared::default_call_context(env.clock()), audio_id);
  if (!stopped) {
    const std::string error = call_error_text(stopped.error());
    step_log(Level::warn, "step_execution.stop_background_audio", "Background audio stop failed", env.context, [&] {
      Json f = audio_fields(device, node_id);
      f["error"] = error;
      return f;
    });
  }
}

Task<StepOutcome> execute_audio_step(const StepEnv& env, const Node& node, const NodeType::Audio& audio,
                                     StopReceiver* stop) {
  const StepContext& ctx = env.context;
  if (must_leave(ctx, stop)) co_return StepOutcome::interrupted;
  const std::string device = device_key(audio.device);
  std::optional<app::DeviceOperationLocks> locks = co_await lock_device(*env.app, device);
  if (must_leave(ctx, stop)) co_return StepOutcome::interrupted;

  std::optional<shared::DeviceServiceClient> client;
  std::optional<experience::PendingAudioSession> handle;
  {
    auto state = app::lock_app_state(*env.app);
    auto it = state->device_connections.find(device);
    if (it != state->device_connections.end() && !it->second.client.is_shut_down()) {
      client = it->second.client;
      handle.emplace(ctx.audio_sessions->register_session(device, node.id, it->second.connection_number));
    }
  }
  if (!client) {
    step_log(Level::warn, kAudioEvent, "No device connection available for background audio", ctx,
             [&] { return audio_fields(audio.device, node.id); });
    co_return StepOutcome::completed;
  }
  if (handle->previous_audio_id)
    co_await stop_background_audio(env, audio.device, *handle->previous_audio_id, node.id, *client);
  if (must_leave(ctx, stop)) {
    ctx.audio_sessions->remove(*handle);
    co_return StepOutcome::interrupted;
  }
  if (client->is_shut_down()) co_return StepOutcome::completed;

  auto request = client->start_background_audio(shared::default_call_context(env.clock()), handle->audio_id,
                                                audio.hash, audio_volume(audio.volume_percent), audio.loop);
  std::optional<std::expected<shared::Outcome<void>, shared::CallError>> started;
  bool stopped_during_start = false;
  if (stop)
    co_await (fill_slot(std::move(request), started) ||
              remove_on_stop(*stop, stopped_during_start, *ctx.audio_sessions, *handle));
  else
    co_await fill_slot(std::move(request), started);
  if (stopped_during_start || must_leave(ctx, stop) || !started) {
    ctx.audio_sessions->remove(*handle);
    co_await stop_background_audio(env, audio.device, handle->audio_id, node.id, *client);
    co_return StepOutcome::interrupted;
  }
  if (!*started) {
    const std::string error = call_error_text(started->error());
    step_log(Level::warn, kAudioEvent, "Background audio start failed", ctx, [&] {
      Json f = audio_fields(audio.device, node.id);
      f["error"] = error;
      return f;
    });
    co_return StepOutcome::completed;
  }
  if (!**started) {
    step_log(Level::warn, kAudioEvent, "Background audio start rejected", ctx, [&] {
      Json f = audio_fields(audio.device, node.id);
      f["error"] = (*started)->error();
      return f;
    });
    co_return StepOutcome::completed;
  }
  locks.reset();

  AudioOutcomeSlot received;
  bool stopped = false;
  if (stop) co_await (fill_outcome(handle->outcome, received) || experience::watch_stop_signal(*stop, stopped));
  else co_await fill_outcome(handle->outcome, received);
  experience::AudioSessionOutcome outcome = experience::AudioSessionRemoved{};
  if (stopped) ctx.audio_sessions->remove(*handle);
  else if (received && *received) outcome = std::move(**received);
  if (must_leave(ctx, stop)) outcome = experience::AudioSessionRemoved{};

  if (const auto* finished = std::get_if<experience::AudioSessionFinished>(&outcome)) {
    if (const auto* failed = std::get_if<shared::background_audio_result::Failed>(&finished->result))
      step_log(Level::warn, kAudioEvent, "Background audio playback reported an error", ctx, [&] {
        Json f = audio_fields(audio.device, node.id);
        f["audio_id"] = handle->audio_id;
        f["error"] = failed->message;
        return f;
      });
    co_return StepOutcome::completed;
  }
  if (std::holds_alternative<experience::AudioSessionReplaced>(outcome)) co_return StepOutcome::completed;
  if (std::holds_alternative<experience::AudioSessionDisconnected>(outcome)) {
    step_log(Level::warn, kAudioEvent, "Device disconnected while waiting for background audio", ctx, [&] {
      Json f = audio_fields(audio.device, node.id);
      f["audio_id"] = handle->audio_id;
      f["connection_id"] = handle->connection_id;
      return f;
    });
    co_return StepOutcome::completed;
  }
  ctx.audio_sessions->remove(*handle);
  locks = co_await lock_device(*env.app, device);
  co_await stop_background_audio(env, audio.device, handle->audio_id, node.id, *client);
  co_return StepOutcome::interrupted;
}

}  // namespace corvane::steps
