#pragma once
// Stand-ins for the device links' slots that the Shelly, camera and network modules fill in the
// program, for suites and benches built without those modules. Each does the least that is true:
// no plug session runs and no plug switches, status reports apply as reported, no live feedback is registered, no
// network is selected and no Bluetooth set-up is available.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/link_services.hpp"

namespace corvane::test_support {

inline Task<std::expected<devices::DisconnectReason, devices::ConnectionError>> no_shelly_session(devices::ShellyAttempt) {
  co_return std::unexpected(devices::ConnectionError::of("Shelly sessions are not available"));
}

inline Task<std::expected<void, std::string>> no_plug_switch(std::shared_ptr<app::Application>, std::string, bool,
                                                                    std::string) {
  co_return std::unexpected(std::string("Shelly plugs are not available"));
}

inline Task<std::optional<shared::DeviceCapabilities>> capabilities_as_reported(
    std::shared_ptr<devices::ControllerServer>, std::optional<shared::DeviceCapabilities> capabilities) {
  co_return capabilities;
}

inline Task<std::expected<std::string, std::string>> no_network(std::shared_ptr<app::Application>) {
  co_return std::unexpected(std::string("network_not_selected"));
}

inline Task<std::expected<void, std::string>> no_provisioning(std::shared_ptr<app::Application>, std::string,
                                                              devices::RequestSource) {
  co_return std::unexpected(std::string("provisioning is not available"));
}

// The device links' own slots, then the stand-ins, each only where the test left it empty.
inline void fill_link_stand_ins(devices::DeviceLinkServices& s) {
  devices::fill_device_link_services(s);
  if (!s.run_shelly_connection) s.run_shelly_connection = no_shelly_session;
  if (!s.switch_plug) s.switch_plug = no_plug_switch;
  if (!s.enforce_camera_inference_backend) s.enforce_camera_inference_backend = capabilities_as_reported;
  if (!s.summarize_sdp)
    s.summarize_sdp = [](std::string_view sdp) { return "sdp_len=" + std::to_string(sdp.size()); };
  if (!s.summarize_ice_candidate)
    s.summarize_ice_candidate = [](std::string_view c) { return "candidate_len=" + std::to_string(c.size()); };
  if (!s.publish_camera_object_rule_feedback)
    s.publish_camera_object_rule_feedback = [](app::Application&, const std::string&,
                                               const shared::CameraInferenceResult&,
                                               const std::vector<std::uint32_t>&) {};
  if (!s.selected_network_ssid) s.selected_network_ssid = no_network;
  if (!s.run_connect_bluetooth_operation) s.run_connect_bluetooth_operation = no_provisioning;
}

}  // namespace corvane::test_support
