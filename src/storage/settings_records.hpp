#pragma once
// Records held in the settings stores, their JSON forms, and the helpers the settings
// operations use to change a section in place.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/json.hpp"

namespace corvane::storage {

inline constexpr std::string_view kNotAnObject = "settings value must be an object";
inline constexpr std::string_view kCredentialsVersionUnsupported = "network_credentials_version_unsupported";

// The operator's preferences, the section of "preferences.json".
struct Preferences {
  bool require_device = true;
  bool show_unavailable_devices_room_menu = true;
  std::optional<std::string> selected_network;
  std::vector<std::string> manual_networks;

  bool operator==(const Preferences&) const = default;
};

// The older single-network form, whose password sat in the preferences file.
struct LegacySelectedNetwork {
  std::string ssid;
  std::optional<std::string> password;
};
struct LegacyPreferences {
  bool require_device = true;
  bool show_unavailable_devices_room_menu = true;
  std::optional<LegacySelectedNetwork> network;
};

// Four keys in fixed order; an absent network is written as null.
Json to_json(const Preferences& preferences);

std::expected<Preferences, std::string> read_record(const Json& j, std::type_identity<Preferences>);
std::expected<LegacySelectedNetwork, std::string> read_record(const Json& j, std::type_identity<LegacySelectedNetwork>);
std::expected<LegacyPreferences, std::string> read_record(const Json& j, std::type_identity<LegacyPreferences>);

// The form a stored preferences section has: current when it holds `selected_network`.
bool is_current_preferences_form(const Json& section);

// The store check of the preferences section.
std::expected<void, std::string> validate_preferences_section(const Json& section);

// Where a secret lives.
enum class SecretBackend : std::uint8_t { native, secret_service, file };
std::string_view to_string(SecretBackend backend) noexcept;
std::expected<SecretBackend, std::string> read_record(const Json& j, std::type_identity<SecretBackend>);

// Where the bundle of saved-network passwords is stored; the `metadata` section.
struct CredentialMetadata {
  std::uint8_t version = 1;
  SecretBackend backend = SecretBackend::native;
};
inline constexpr std::uint8_t kCredentialMetadataVersion = 1;
Json to_json(const CredentialMetadata& metadata);
std::expected<CredentialMetadata, std::string> read_record(const Json& j, std::type_identity<CredentialMetadata>);
// Null passes; anything else must read as the record with the supported version.
std::expected<void, std::string> validate_credential_metadata(const Json& section);

// The RPC namespace of a Shelly plug's user interface.
enum class ShellyUiNamespace : std::uint8_t { plugs_ui, plug_pm_ui };
std::string_view to_string(ShellyUiNamespace value) noexcept;
std::expected<ShellyUiNamespace, std::string> read_record(const Json& j, std::type_identity<ShellyUiNamespace>);

// A plug's LED configuration saved while its identify pattern runs.
struct ShellyIdentifyRecovery {
  ShellyUiNamespace ui_namespace = ShellyUiNamespace::plugs_ui;
  Json config = Json::object();
};
Json to_json(const ShellyIdentifyRecovery& recovery);
std::expected<ShellyIdentifyRecovery, std::string> read_record(const Json& j,
                                                               std::type_identity<ShellyIdentifyRecovery>);

// The value as an object, or "settings value must be an object".
std::expected<Json*, std::string> expect_settings_object(Json& value);

// Inserts every key of `value` into `section` in `value`'s order: present keys keep their
// place, new ones go to the end. Either not an object: fails and changes nothing.
std::expected<void, std::string> merge_settings_object(Json& section, Json value);

}  // namespace corvane::storage
