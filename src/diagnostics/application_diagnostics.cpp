/*
 * Reports the state of the whole application to the log, at start and then periodically, and
 * assembles the diagnostic state of one device on request. log_application_started sets the global
 * context, seeds the service table, logs a first snapshot and hands its source to
 * run_interface_scan, which repeats the snapshot from its own loop. AppState is reached through
 * AppDiagnosticsSource, while observations and services sit in the shared diagnostics runtime
 * state behind its own lock. That lock is taken in short blocks, and calls to the source are made
 * outside them.
 */
#include "diagnostics/application_diagnostics.hpp"

#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/diagnostics_snapshot.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/repeated_diagnostics.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/runtime.hpp"

namespace corvane::diagnostics {
namespace {

constexpr std::string_view kLockPoisoned = "diagnostics runtime state lock poisoned";
constexpr std::string_view kSeededServices[] = {"api_health", "cloud_api", "experience_sync", "controller_wifi",
                                                "browser_connectivity"};

// Takes and releases the runtime state lock itself and returns the result by value, so the caller
// can go on to read the remembered devices and log without holding it.
Json observations_now() {
  auto state = diagnostics_runtime_state().lock_or_die(kLockPoisoned);
  return diagnostics_snapshot(*state, app_elapsed_ms());
}

// Turns anything the enumerator throws into error text, so a failing scan comes back from the pool
// as an ordinary result that the loop can record.
std::expected<std::vector<NetworkAdapter>, std::string> enumerate_guarded(const AdapterEnumerator& enumerate) {
  try {
    return enumerate();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("interface enumeration failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("interface enumeration failed"));
  }
}

}  // namespace

Json bluetooth_device_entry(Json device, bool provisioning_cooldown) {
  // A value that is not an object has no place for the key and is passed through unchanged.
  if (!device.is_object()) return device;
  device["provisioning_cooldown"] = provisioning_cooldown;
  return device;
}

void log_application_snapshot(AppDiagnosticsSource& source, std::string_view reason) {
  try {
    auto parts = source.snapshot_parts();
    if (!parts) return;
    Json observations = observations_now();
    Json remembered;
    Json remembered_error;
    // Three outcomes stay distinguishable in the log: both fields null when there is nothing to
    // read from, the devices with a null error on success, and null devices with the error text on
    // failure.
    if (auto read = source.remembered_devices()) {
      if (*read) remembered = std::move(**read);
      else remembered_error = std::move(read->error());
    }
    if (!enabled(Level::info, kDiagnosticsRuntimeTarget)) return;
    Json fields = Json::object();
    fields["reason"] = std::string(reason);
    fields["controller_id"] = std::move(parts->controller_id);
    fields["devices"] = std::move(parts->devices);
    fields["bluetooth_devices"] = std::move(parts->bluetooth_devices);
    fields["experiences"] = std::move(parts->experiences);
    fields["room_assignments"] = std::move(parts->room_assignments);
    fields["observations"] = std::move(observations);
    fields["remembered_devices"] = std::move(remembered);
    fields["remembered_devices_error"] = std::move(remembered_error);
    log_event(Level::info, kDiagnosticsRuntimeTarget, "application.snapshot", "Application diagnostic state",
              std::move(fields));
  } catch (...) {
    // A snapshot never fails its caller.
  }
}

void log_application_started(std::shared_ptr<AppDiagnosticsSource> source, const boost::asio::any_io_executor& executor,
                             InterfaceScanOptions options) {
  // Fetched before the first block below, so the AppState lookup does not run under the
  // diagnostics lock.
  const std::string controller_id = source->controller_id();
  {
    Json context = Json::object();
    context["controller_id"] = controller_id;
    context["user_id"] = nullptr;
    context["location_id"] = nullptr;
    context["auth_phase"] = "loading";
    context["auth_mode"] = nullptr;
    auto state = diagnostics_runtime_state().lock_or_die(kLockPoisoned);
    set_global_diagnostic_context(*state, std::move(context));
  }
  if (enabled(Level::info, kDiagnosticsRuntimeTarget)) {
    Json fields = Json::object();
    fields["app_version"] = source->app_version();
    fields["platform"] = std::string(kPlatformName);
    fields["architecture"] = source->architecture();
    fields["log_level"] = "info";
    log_event(Level::info, kDiagnosticsRuntimeTarget, "application.started", "Controller application started", fields);
  }
  {
    auto state = diagnostics_runtime_state().lock_or_die(kLockPoisoned);
    for (std::string_view name : kSeededServices) {
      Json placeholder = Json::object();
      placeholder["status"] = nullptr;
      placeholder["observed_elapsed_ms"] = nullptr;
      // try_emplace leaves an existing entry alone, so a service that already has an observation
      // keeps it instead of falling back to the null placeholder.
      state->services.try_emplace(std::string(name), std::move(placeholder));
    }
  }
  log_application_snapshot(*source, "startup");
  if (!options.enumerate || !options.blocking_pool) return;
  // Moves the source into the coroutine, which then shares ownership for as long as it runs. This
  // has to come last, since the steps above still dereference the pointer.
  spawn_detached(executor, run_interface_scan(std::move(source), std::move(options)));
}

Json device_diagnostic_state(AppDiagnosticsSource& source, std::string_view device_id) {
  // Completed before the diagnostics lock is taken below, so the two states are read one after the
  // other and not as a single instant.
  DeviceStateParts parts = source.device_state_parts(device_id);
  Json base;
  if (parts.device_fields) {
    base = std::move(*parts.device_fields);
  } else {
    base = Json::object();
    base["device_id"] = std::string(device_id);
  }
  Json signals;
  {
    // Only the device's own entries: an attempt runs once per device, so a pass over every
    // device's would cost each attempt the whole venue.
    auto state = diagnostics_runtime_state().lock_or_die(kLockPoisoned);
    signals = device_signal_entries(*state, device_id, app_elapsed_ms());
  }
  Json extra = Json::object();
  extra["affected_runs"] = std::move(parts.affected_runs);
  extra["signals"] = std::move(signals);
  return merge_fields(std::move(base), extra);
}

boost::asio::awaitable<void> run_interface_scan(std::shared_ptr<AppDiagnosticsSource> source,
                                                InterfaceScanOptions options) {
  Clock& clock = options.clock ? *options.clock : system_clock();
  // The fixed origin of the tick grid. Because next_tick starts here too, the first scan is due at
  // once and not after an interval.
  const SteadyTime grid_start = clock.steady_now();
  SteadyTime next_tick = grid_start;
  Json previous;
  std::uint64_t last_periodic_ms = app_elapsed_ms();
  for (;;) {
    co_await clock.sleep_until(next_tick);
    // A late tick fires once; the ticks after it stay on the grid that began with the first.
    const SteadyTime fired = clock.steady_now();
    next_tick += kInterfaceScanInterval;
    if (next_tick <= fired) {
      // Finds the first grid point after the late tick. With a 5 s interval, a tick due at 5 s
      // that fires at 12 s gives 12 / 5 + 1 = 3 periods, so the next is at 15 s. Firing exactly at
      // 10 s also gives 3, so a tick is not repeated at the same instant.
      const auto periods = (fired - grid_start) / kInterfaceScanInterval + 1;
      next_tick = grid_start + periods * kInterfaceScanInterval;
    }

    // A copy for this round, since options.enumerate is needed again on the next; the job owns it
    // while it runs on the pool.
    AdapterEnumerator enumerate = options.enumerate;
    auto job = [enumerate = std::move(enumerate)] { return enumerate_guarded(enumerate); };
    std::expected<std::vector<NetworkAdapter>, std::string> adapters;
    // enumerate_guarded already covers the enumerator, so this catches exceptions from the
    // handover to the pool and keeps the loop alive through them.
    try {
      adapters = co_await spawn_blocking_on(*options.blocking_pool, std::move(job));
    } catch (const std::exception& e) {
      adapters = std::unexpected(std::string("blocking interface scan ended abnormally: ") + e.what());
    }
    // A failed scan leaves both previous and the stored "local_interfaces" entry as they were, so
    // the next good scan is compared with the last good one.
    if (!adapters) {
      Json fields = Json::object();
      fields["error"] = adapters.error();
      record_background_diagnostic(Level::warn, "network.interface_scan_failed",
                                   "Could not inspect local network interfaces", fields);
    } else {
      Json list = local_interface_entries(*adapters);
      // previous is null until a scan has succeeded, so the first good list is logged as a change
      // even when it is empty.
      if (previous.is_null() || !json_equal(list, previous)) {
        Json fields = Json::object();
        fields["previous"] = previous;
        fields["interfaces"] = list;
        log_event(Level::info, kDiagnosticsRuntimeTarget, "network.interfaces_changed",
                  "Local network interfaces changed", fields);
        previous = list;
      }
      Json entry = Json::object();
      entry["interfaces"] = std::move(list);
      entry["observed_elapsed_ms"] = app_elapsed_ms();
      // This lock ends with the branch, before log_application_snapshot below takes the same one.
      auto state = diagnostics_runtime_state().lock_or_die(kLockPoisoned);
      state->services.insert_or_assign("local_interfaces", std::move(entry));
    }

    const std::uint64_t now = app_elapsed_ms();
    // The clamp treats a clock reading behind the last one as zero elapsed, where unsigned
    // subtraction would wrap to a huge value and trigger the duties. At 59,999 ms the loop goes on
    // scanning; at 60,000 ms the duties run.
    if ((now >= last_periodic_ms ? now - last_periodic_ms : 0) < kPeriodicDutiesMs) continue;
    log_application_snapshot(*source, "periodic");
    std::vector<DiagnosticEvent> events;
    {
      auto state = diagnostics_runtime_state().lock_or_die(kLockPoisoned);
      events = flush_repeated_diagnostics(*state, now);
    }
    // The events were collected under the lock and are emitted after it is released.
    for (const auto& event : events) emit_diagnostic(event);
    last_periodic_ms = now;
  }
}

}  // namespace corvane::diagnostics
