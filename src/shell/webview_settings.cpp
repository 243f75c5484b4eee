/*
 * Reports how configuring a view's browser behavior went, with success at info and failures at
 * error, all under one log target. Nothing here changes a setting; the caller applies the values
 * and then calls the matching function.
 */
#include "shell/webview_settings.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "foundation/json_fwd.hpp"

namespace corvane::shell {
namespace {
// Shared by the three set-up reports; a failed password clearing is logged under its own event
// name.
constexpr std::string_view kEvent = "webview_settings.init";
}

void log_browser_behavior_applied(std::string_view label) {
  // The field builder captures the parameters by reference, so it must run before this function
  // returns. The other reports rely on the same rule.
  diagnostics::log_lazy(diagnostics::Level::info, kWebviewSettingsTarget, kEvent,
                        "Applied browser behavior settings for", [&] {
                          return Json{{"label", std::string(label)}};
                        });
}

void log_browser_behavior_failed(std::string_view label, std::string_view error) {
  diagnostics::log_lazy(diagnostics::Level::error, kWebviewSettingsTarget, kEvent,
                        "Failed to configure browser behavior", [&] {
                          return Json{{"label", std::string(label)}, {"error", std::string(error)}};
                        });
}

void log_native_settings_unavailable(std::string_view error) {
  diagnostics::log_lazy(diagnostics::Level::error, kWebviewSettingsTarget, kEvent,
                        "Failed to access native webview settings", [&] {
                          return Json{{"error", std::string(error)}};
                        });
}

void log_saved_password_clear_failed(std::string_view error) {
  diagnostics::log_lazy(diagnostics::Level::error, kWebviewSettingsTarget, "webview_settings.configure",
                        "Failed to clear WebView2 saved passwords", [&] {
                          return Json{{"error", std::string(error)}};
                        });
}

}  // namespace corvane::shell
