#pragma once
// How every view of the window behaves: a closed application, not a general browser.
// The shell applies these values and reports the outcome through the functions below.
#include <string_view>

namespace corvane::shell {

inline constexpr std::string_view kWebviewSettingsTarget = "tamberlo_lib::webview_settings";

struct BrowserBehavior {
  bool default_context_menus = false;
  bool dev_tools = false;
  bool status_bar = false;
  bool browser_accelerator_keys = false;
  bool general_autofill = false;
  bool password_autosave = false;
  bool new_windows = false;  // a request for a new window opens nothing
  bool downloads = false;    // every download is cancelled without any user interface
  bool clear_saved_passwords = true;
};

inline constexpr BrowserBehavior kBrowserBehavior{};

void log_browser_behavior_applied(std::string_view label);
void log_browser_behavior_failed(std::string_view label, std::string_view error);
void log_native_settings_unavailable(std::string_view error);
void log_saved_password_clear_failed(std::string_view error);

}  // namespace corvane::shell
