// Stand-in for the application core, for tests of the window: it signs a fixed test user in
// at once (so the pages show), sends a few notices, and answers the commands of the page's
// load with empty data; `probe_device_burst` sends a burst of device events before its answer.
#include "platform/shell.hpp"

#include "test_builds.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/devices_wire.hpp"
#include "experience/repeat_validation.hpp"
#include "foundation/json.hpp"
#include "platform/paths.hpp"

namespace corvane::shell {
namespace {

// The editor's repeat checks need no sign-in here, so its page can be driven in tests.
std::expected<Json, std::string> repeat_answer(const platform::CommandCall& call) {
  auto args = parse_json(call.args_json);
  if (!args || !args->is_object()) return std::unexpected("invalid args");
  const Json* nodes = find_member(*args, "nodes");
  const Json* edges = find_member(*args, "edges");
  // Both lists are needed for either command, and the copies below walk array elements, so a
  // missing or non-array member is refused first.
  if (!nodes || !edges || !nodes->is_array() || !edges->is_array()) return std::unexpected("invalid args");
  const std::vector<Json> node_list(nodes->begin(), nodes->end());
  const std::vector<Json> edge_list(edges->begin(), edges->end());
  // The edge check needs only the two lists, so it returns before a connection is looked for; any
  // other name that gets here must carry one.
  if (call.name == "validate_repeat_edges") return experience::validate_repeat_edges(node_list, edge_list);
  const Json* connection = find_member(*args, "connection");
  if (!connection) return std::unexpected("invalid args");
  auto read = experience::read_record(*connection, std::type_identity<experience::RepeatConnection>{});
  if (!read) return std::unexpected(read.error());
  return experience::validate_repeat_connection(node_list, edge_list, *read);
}

// One text serves twice in the unscripted sign-in, as the payload of auth-state-changed and as the
// answer to auth_initialize, so the page is told the same state both ways.
constexpr const char* kSignedInSnapshot =
    R"({"revision":1,"generation":1,"transition_reason":"online_authenticated","phase":"authenticated",)"
    R"("accounts":[{"reauthentication_reason":null,"user_id":"probe-user","email":"probe@example.test",)"
    R"("name":"Probe Operator","location":"Probe Venue","unlock_mode":"automatic","offline_valid_until":4102444800}],)"
    R"("user":{"user_id":"probe-user","email":"probe@example.test","first_name":"Probe","last_name":"Operator",)"
    R"("email_verified":true,"user_type":"owner","location":{"id":"probe-location","name":"Probe Venue","alias":"probe"}},)"
    R"("mode":"online","offline_valid_until":4102444800,"reconnect_requires_password":false,)"
    R"("account_save_unanswered":false})";

// What `probe_device_burst` sends: this many tables of one tablet, versions 1 to this.
constexpr std::uint64_t kBurstReports = 50;

// Spliced unparsed into both documents below, so it must stay one complete JSON object.
constexpr const char* kPreferences =
    R"({"require_device":true,"show_unavailable_devices_room_menu":true,"selected_network":null,"manual_networks":[]})";

std::string window_load_document() {
  return std::string(R"({"scope_generation":1,"experiences":{},"rooms":{},"rfid_tag_names":{},"preferences":)") +
         kPreferences +
         R"(,"network_ready":false,"remembered_devices":{"scope_generation":1,"snapshot_version":1,"devices":{}}})";
}

std::string settings_document() {
  return std::string(R"({"scope_generation":1,"rooms":{},"rfid_tag_names":{},"preferences":)") + kPreferences +
         R"(,"network_ready":false})";
}

// Window tests script the sign-in state through the probe's environment: CORVANE_PROBE_AUTH is
// the snapshot `auth_initialize` answers (or {"error": text} to fail it, or {"hold": true} to
// neither answer nor show the window), CORVANE_PROBE_AUTH_DELAY_MS how long after showing the
// window it answers, CORVANE_PROBE_ANSWERS maps further command names to {"json": value} or
// {"error": value}.
struct ProbeScript {
  // Stays empty when the variable is unset, is not JSON or is not an object; auth_initialize then
  // goes on to the later branches.
  std::optional<Json> auth;
  std::chrono::milliseconds auth_delay{0};
  Json answers = Json::object();
};

ProbeScript read_probe_script() {
  ProbeScript script;
  if (const char* auth = std::getenv("CORVANE_PROBE_AUTH")) {
    if (auto parsed = parse_json(auth); parsed && parsed->is_object()) script.auth = std::move(*parsed);
  }
  // atoi gives 0 for text that does not start with a number, which means an answer with no wait.
  if (const char* delay = std::getenv("CORVANE_PROBE_AUTH_DELAY_MS")) script.auth_delay = std::chrono::milliseconds(std::atoi(delay));
  if (const char* answers = std::getenv("CORVANE_PROBE_ANSWERS")) {
    if (auto parsed = parse_json(answers); parsed && parsed->is_object()) script.answers = std::move(*parsed);
  }
  return script;
}

// An error member wins when an entry holds both. Values are written back out as JSON, so
// {"error":"busy"} answers "busy" with its quotes. An empty result tells the caller to carry on as
// if nothing were scripted.
std::optional<platform::CommandAnswer> scripted_answer(const Json& entry) {
  using Kind = platform::CommandAnswer::Kind;
  if (!entry.is_object()) return std::nullopt;
  if (const Json* error = find_member(entry, "error")) return platform::CommandAnswer{Kind::error, dump_compact(*error)};
  if (const Json* value = find_member(entry, "json")) return platform::CommandAnswer{Kind::json, dump_compact(*value)};
  return std::nullopt;
}

// The editor's saves without a store: a created experience is answered as stored, each save
// moves its hash on, so the page's persistence runs as it does against the real core.
struct ProbeExperiences {
  // Shared by creates and saves and raised before use, so each answer carries a new hash: a create
  // gives probe-1 and the save after it probe-2.
  std::uint64_t saves = 0;
  Json answer_create(const Json& args) {
    Json record = Json::object();
    record["format_version"] = 1;
    record["experience_id"] = args.value("experienceId", std::string());
    record["content"] = args.value("content", Json::object());
    record["local"] = Json{{"last_modified_at", "2026-01-01T00:00:00Z"}};
    record["sync"] = Json{{"content_hash", "probe-" + std::to_string(++saves)}};
    return record;
  }
  Json answer_save(const Json& args) {
    return Json{{"experience_id", args.value("experienceId", std::string())},
                {"local", Json{{"last_modified_at", "2026-01-01T00:00:00Z"}}},
                {"sync", Json{{"content_hash", "probe-" + std::to_string(++saves)}}}};
  }
};

}  // namespace

// The closures hold their state through shared pointers, so it outlives this function and lasts as
// long as the hooks do. setup must run before invoke, since it fills the shell pointer that the
// sign-in and burst branches dereference.
platform::ShellHooks stub_hooks() {
  auto shell = std::make_shared<platform::Shell*>(nullptr);
  platform::ShellHooks hooks;
  hooks.setup = [shell](platform::Shell& s) -> std::expected<void, std::string> {
    *shell = &s;
    return {};
  };
  auto script = std::make_shared<const ProbeScript>(read_probe_script());
  auto experiences = std::make_shared<ProbeExperiences>();
  // The mutex covers both lists. Functions in answers are kept and not called. Destroying a
  // jthread requests its stop and joins it, so dropping this struct waits only until the sleepers
  // have woken.
  struct Held {
    std::mutex mutex;
    std::vector<platform::AnswerFn> answers;
    std::vector<std::jthread> late;  // a stop at exit cuts their wait short
  };
  auto held = std::make_shared<Held>();
  hooks.invoke = [shell, script, experiences, held](platform::CommandCall call, platform::AnswerFn answer) {
    using Kind = platform::CommandAnswer::Kind;
    const std::string& name = call.name;
    // Tested before the plain auth script, because a held sign-in must not reach show_main_window.
    // The member's presence counts, not its value.
    if (name == "auth_initialize" && script->auth && find_member(*script->auth, "hold")) {
      std::lock_guard lock(held->mutex);
      held->answers.push_back(std::move(answer));
      return;
    }
    if (name == "auth_initialize" && script->auth) {
      (*shell)->show_main_window();
      platform::CommandAnswer reply{Kind::json, dump_compact(*script->auth)};
      // The scripted object is itself the snapshot and is answered whole; scripted_answer is asked
      // only whether it has an error member, which then replaces the reply.
      if (auto failed = scripted_answer(*script->auth); failed && failed->kind == Kind::error) reply = *failed;
      if (script->auth_delay.count() <= 0) return answer(std::move(reply));
      std::lock_guard lock(held->mutex);
      // The thread takes its reply and answer by move, so nothing it uses ends with this call;
      // mutable lets it move the reply on.
      held->late.emplace_back([delay = script->auth_delay, reply = std::move(reply), answer = std::move(answer)](
                                  std::stop_token stop) mutable {
        // Nothing notifies this condition variable; it serves as a sleep that can be interrupted.
        // The predicate stays false, so a stray wake-up goes back to waiting, and just the timeout
        // or a stop request ends it.
        std::mutex m;
        std::condition_variable_any woken;
        std::unique_lock wait(m);
        (void)woken.wait_for(wait, stop, delay, [] { return false; });
        if (!stop.stop_requested()) answer(std::move(reply));
      });
      return;
    }
    // Looked up before the built-in branches, so a test can replace the answers below; an entry
    // without error or json falls through to them.
    if (const Json* entry = find_member(script->answers, name)) {
      if (auto scripted = scripted_answer(*entry)) return answer(*scripted);
    }
    if (name == "get_controller_id") {
      auto id = platform::controller_id();
      if (!id) return answer({Kind::error, "\"Failed retrieving the machine ID\""});
      return answer({Kind::json, "\"" + *id + "\""});
    }
    // Reached only when no script has answered. The window is shown and the events are sent before
    // the answer, so the state event precedes the reply to the command.
    if (name == "auth_initialize") {
      (*shell)->show_main_window();
      (void)(*shell)->emit_event("auth-state-changed", kSignedInSnapshot);
      // Notices for the toast stack: two connections that group, one error sent twice.
      (void)(*shell)->emit_event("device-lifecycle-notify",
                                 R"({"kind":"connected","deviceId":"A1B2C3D4","displayName":"Lobby tablet"})");
      (void)(*shell)->emit_event("device-lifecycle-notify",
                                 R"({"kind":"connected","deviceId":"0A0B0C0D","displayName":"Vault display"})");
      (void)(*shell)->emit_event("error-notify", R"("Probe device is busy.")");
      (void)(*shell)->emit_event("error-notify", R"("Probe device is busy.")");
      return answer({Kind::json, kSignedInSnapshot});
    }
    if (name == "probe_device_burst") {
      // A tablet's reports, and its link coming and going, faster than a frame.
      for (std::uint64_t version = 1; version <= kBurstReports; ++version) {
        // Each pass sends a whole new table holding this single tablet. The version is in both the
        // snapshot and the name, so a page that ends on version 50 shows Burst tablet 50.
        std::unordered_map<std::string, app::DeviceEntry> table;
        auto entry = app::make_device_entry("B0000001", "Burst tablet " + std::to_string(version), "Tablet",
                                            std::nullopt, 0);
        // The key is copied from the entry before the entry is moved, because a pair builds its
        // first member before its second.
        table.emplace(entry.device_id, std::move(entry));
        (void)(*shell)->emit_event("devices-updated", app::devices_snapshot_text(version, app::wire_members(table)));
        // Connected goes out after table 10 and disconnected after table 20, while the tables up
        // to 50 go on listing the tablet.
        if (version == 10 || version == 20) {
          const Json notice{{"kind", version == 10 ? "connected" : "disconnected"},
                            {"deviceId", "B0000001"},
                            {"displayName", "Burst tablet"}};
          (void)(*shell)->emit_event("device-lifecycle-notify", dump_compact(notice));
        }
      }
      return answer({Kind::json, "null"});
    }
    if (name == "record_frontend_log") return answer({Kind::json, "null"});
    if (name == "window_load") return answer({Kind::bytes, window_load_document()});
    if (name == "get_settings") return answer({Kind::bytes, settings_document()});
    if (name == "create_experience" || name == "save_experience" || name == "save_experience_view") {
      // Parsed for all three commands, so a view save with bad arguments is refused too; a good
      // one gets null and leaves the hash count alone.
      auto args = parse_json(call.args_json);
      if (!args || !args->is_object()) return answer({Kind::error, "\"invalid args\""});
      if (name == "save_experience_view") return answer({Kind::json, "null"});
      const Json record = name == "create_experience" ? experiences->answer_create(*args) : experiences->answer_save(*args);
      return answer({Kind::json, dump_compact(record)});
    }
    if (name == "get_workflow_runtime_statuses") return answer({Kind::json, "[]"});
    if (name == "get_wifi_scan_snapshot") {
      return answer({Kind::json, R"({"revision":1,"networks":[],"stale_networks":[],"scanning":false,"issue":null})"});
    }
    if (call.name == "validate_repeat_edges" || call.name == "validate_repeat_connection") {
      auto result = repeat_answer(call);
      // The error is plain text; wrapping it in Json adds the quotes and escapes that make it a
      // valid payload.
      if (!result) return answer({Kind::error, dump_compact(Json(result.error()))});
      return answer({Kind::json, dump_compact(*result)});
    }
    answer({Kind::not_found, {}});
  };
  hooks.run_event = [](const platform::RunEvent&, bool&) {};
  return hooks;
}

}  // namespace corvane::shell
