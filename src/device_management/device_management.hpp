#pragma once
// The operator's commands on single devices: connecting and forgetting, names, screen
// orientation and default text, RFID tag names, identifying, Shelly display names and the
// touch sensor. Every body copies the device's record, releases the state lock and then acts.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/frontend.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "app/page_events.hpp"
#include "shared/types.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::device_management {

using page_events::kErrorNotify;

// The names kept in `shelly_device_names` of the current scope; empty (and a warning) when
// they cannot be read.
app::DisplayAliasMap load_display_aliases(app::Application& app);

// Trimmed, at most 35 Unicode scalar values.
std::string cut_default_screen_text(std::string_view text);

Task<std::expected<Json, std::string>> connect_device(std::shared_ptr<app::Application> app, std::string device_id,
                                                      bool auto_connect);
Task<std::expected<void, std::string>> forget_device(std::shared_ptr<app::Application> app, std::string device_id);
Task<std::expected<Json, std::string>> set_device_name(std::shared_ptr<app::Application> app, std::string device_id,
                                                       std::string new_name);
Task<void> set_device_orientation(std::shared_ptr<app::Application> app, std::string device_id,
                                  shared::DeviceOrientation orientation);
Task<void> set_device_default_screen_text(std::shared_ptr<app::Application> app, std::string device_id,
                                          std::string text);
Task<std::expected<void, std::string>> set_rfid_tag_name(std::shared_ptr<app::Application> app, std::string uid_hex,
                                                         std::string name);
Task<std::expected<void, std::string>> remove_rfid_tag_name(std::shared_ptr<app::Application> app,
                                                            std::string uid_hex);
Task<void> identify_device(std::shared_ptr<app::Application> app, std::string device_id);
// Runs to its end without suspending.
std::expected<void, std::string> set_shelly_device_display_name(app::Application& app, const std::string& device_id,
                                                                const std::string& name);
Task<std::expected<Json, std::string>> get_device_touch_sensor_state(std::shared_ptr<app::Application> app,
                                                                     std::string device_id);
struct TouchCalibrationRequest {
  std::string device_id;
  std::string sensor_id;
  std::uint8_t point_index = 0;
  shared::TouchSensorCalibrationKind kind = shared::TouchSensorCalibrationKind::released;
  std::uint16_t reading = 0;
  std::uint64_t expected_topology_version = 0;
};
Task<std::expected<Json, std::string>> set_device_touch_sensor_point_calibration(std::shared_ptr<app::Application> app,
                                                                                 TouchCalibrationRequest request);

// Registers the alias source and installs the bodies of the device commands above.
void install_device_management(app::Application& app);

}  // namespace corvane::device_management
