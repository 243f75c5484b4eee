#pragma once
// Identifying a Shelly plug by its LED: the lit and dark variants of its UI configuration, the
// one write of a UI configuration, the identify cycle with its crash-safe recovery record, and
// the restore of a configuration an interrupted identify left behind.
#include <expected>
#include <string>

#include "shelly/shelly_connection.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/settings_records.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::shelly {

inline constexpr std::chrono::milliseconds kIdentifyPhase{500};

// "PLUGS_UI.GetConfig" / "PLUGPM_UI.GetConfig", the SetConfig twins, "switch:0" / "pm1:0".
std::string_view shelly_ui_get_method(storage::ShellyUiNamespace ns) noexcept;
std::string_view shelly_ui_set_method(storage::ShellyUiNamespace ns) noexcept;
std::string_view shelly_ui_colour_key(storage::ShellyUiNamespace ns) noexcept;

// The lit (`dark` false) or dark variant; an unexpected shape gives a copy with fewer changes.
Json build_identify_led_config(storage::ShellyUiNamespace ns, const Json& config, bool dark);

// <SetConfig> {"config": config}; the error is the request's display text.
Task<std::expected<void, std::string>> set_shelly_ui_config(ShellyConnection connection, storage::ShellyUiNamespace ns,
                                                            Json config);

// Puts back the configuration stored for the plug, with the record's own namespace, and then
// removes that very record. Nothing stored: success. The caller holds the plug's operation lock.
Task<std::expected<void, std::string>> restore_shelly_identify_config(app::Application& app, storage::StorageScope scope,
                                                                      std::string device_id, ShellyConnection connection);

// Restore, read the configuration, store the recovery record, lit 500 ms, dark 500 ms, write
// the configuration back, remove the record. Failure texts name `display_name`. The caller
// holds the plug's operation lock.
Task<std::expected<void, std::string>> identify_shelly_device(app::Application& app, storage::StorageScope scope,
                                                              std::string device_id, std::string display_name);

}  // namespace corvane::shelly
