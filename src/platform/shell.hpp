#pragma once
// The desktop shell as the rest of the program sees it: no Qt type crosses this header.
// The Qt implementation lives in shell/; tests use a recording fake.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The window's page is served under "corvane://localhost/" (a secure custom scheme).
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kMainWindowLabel = "main";

// One call from the page: a command name and its arguments as JSON object text.
struct CommandCall {
  std::string name;
  std::string args_json;
};

// How a call ends. `json` and `error` carry JSON text; `bytes` carries the raw bytes of the
// seven binary commands; `not_found` is the shell's own rejection of an unknown name.
struct CommandAnswer {
  enum class Kind { json, bytes, error, not_found };
  Kind kind = Kind::json;
  std::string body;
};

// May be called from any thread, exactly once per call.
using AnswerFn = std::function<void(CommandAnswer)>;

// `exit` is the final one: the event loop has ended and the process is about to leave.
enum class RunEventKind { exit_requested, resumed, window_focused, window_unfocused, exit, other };

struct RunEvent {
  RunEventKind kind = RunEventKind::other;
  std::optional<std::int32_t> exit_code;  // only for exit_requested
};

enum class MessageBoxIcon { error, warning, info };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool multiple = false;
  bool directory = false;
};

// The native boxes: the "dialog" plugin's open dialog, the page's alert and confirm, and the
// program's own message boxes. All run on the window's thread and return when answered.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  virtual void message(std::string_view caption, std::string_view text, MessageBoxIcon icon) = 0;
  // Yes/no question; true for yes.
  virtual bool ask(std::string_view caption, std::string_view text) = 0;
  // The chosen paths; empty when cancelled.
  virtual std::vector<std::string> open(const OpenDialogOptions& options) = 0;
};

// An event payload whose JSON text is written where the event is delivered, so that a large
// one costs the emitting thread nothing. Immutable: any thread may write it, more than once.
class EventPayload {
 public:
  virtual ~EventPayload() = default;
  virtual std::string json() const = 0;
  // The version of the state a snapshot carries, when it carries one: of two snapshots of the
  // same event the page keeps the higher.
  virtual std::optional<std::uint64_t> snapshot_version() const { return std::nullopt; }
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Shows, restores and activates the window labelled "main"; false when it does not exist.
  virtual bool show_main_window() = 0;
  // Thread-safe; the payload is JSON text. Only the program's own page receives it.
  virtual std::expected<void, std::string> emit_event(std::string_view event, std::string payload_json) = 0;
  // As emit_event; a shell that delivers on a thread of its own writes the text there.
  virtual std::expected<void, std::string> emit_event_payload(std::string_view event,
                                                              std::shared_ptr<const EventPayload> payload) {
    return emit_event(event, payload->json());
  }
  // Raises a new exit request carrying the code (thread-safe).
  virtual void request_exit(std::int32_t code) = 0;
  // Blocking native message box without owner window.
  virtual void message_box(std::string_view caption, std::string_view text, MessageBoxIcon icon) = 0;
  // Lets the page read files under `directory` through the "fs" plugin.
  virtual std::expected<void, std::string> allow_file_access(const std::filesystem::path& directory) {
    (void)directory;
    return {};
  }
  // The program's first command-line argument (the path it was started with), if any.
  virtual std::string program_argument() const { return {}; }
};

// One entry of the shell's plugin table. The shell's own plugins ("fs", "opener", "store",
// "dialog") and the view policies ("webview-settings", "trusted-navigation") are named without
// hooks: the shell supplies them. A plugin the table does not name is not there.
struct ShellPlugin {
  std::string name;
  // Runs on the main thread before the application's set-up hook; an error is fatal.
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::function<void(const RunEvent&, bool& prevent_exit)> run_event;
};

struct ShellHooks {
  // In registration order: their set-up hooks run in this order, then `setup`; every run event
  // reaches them in this order, then `run_event`.
  std::vector<ShellPlugin> plugins;
  // Runs once on the main thread before the first command; an error is fatal.
  std::function<std::expected<void, std::string>(Shell&)> setup;
  // Every call from the program's own page.
  std::function<void(CommandCall, AnswerFn)> invoke;
  // Every run event, on the main thread; set `prevent_exit` to hold an exit request.
  std::function<void(const RunEvent&, bool& prevent_exit)> run_event;
};

}  // namespace corvane::platform
