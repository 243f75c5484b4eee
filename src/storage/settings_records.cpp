#include "storage/settings_records.hpp"

#include <array>
#include <utility>

#include "foundation/record_reader.hpp"

namespace corvane::storage {

Json to_json(const Preferences& p) {
  Json out = Json::object();
  out["require_device"] = p.require_device;
  out["show_unavailable_devices_room_menu"] = p.show_unavailable_devices_room_menu;
  out["selected_network"] = optional_json(p.selected_network);
  out["manual_networks"] = p.manual_networks;
  return out;
}

std::expected<Preferences, std::string> read_record(const Json& j, std::type_identity<Preferences>) {
  FieldReader r(j, "Preferences");
  Preferences p;
  p.require_device = r.with_default<bool>("require_device", true);
  p.show_unavailable_devices_room_menu = r.with_default<bool>("show_unavailable_devices_room_menu", true);
  p.selected_network = r.with_default<std::optional<std::string>>("selected_network", std::nullopt);
  p.manual_networks = r.with_default<std::vector<std::string>>("manual_networks", {});
  return r.finish(std::move(p));
}

std::expected<LegacySelectedNetwork, std::string> read_record(const Json& j,
                                                             std::type_identity<LegacySelectedNetwork>) {
  // The reader's type errors quote the value; a password must never reach a log that way.
  if (const Json* password = find_member(j, "password"); password && !password->is_string() && !password->is_null())
    return std::unexpected(std::string("invalid type: a value that is not text, expected a string"));
  FieldReader r(j, "LegacySelectedNetwork");
  LegacySelectedNetwork n;
  n.ssid = r.required<std::string>("ssid");
  n.password = r.optional<std::string>("password");
  return r.finish(std::move(n));
}

std::expected<LegacyPreferences, std::string> read_record(const Json& j, std::type_identity<LegacyPreferences>) {
  FieldReader r(j, "LegacyPreferences");
  LegacyPreferences p;
  p.require_device = r.with_default<bool>("require_device", true);
  p.show_unavailable_devices_room_menu = r.with_default<bool>("show_unavailable_devices_room_menu", true);
  p.network = r.with_default<std::optional<LegacySelectedNetwork>>("network", std::nullopt);
  return r.finish(std::move(p));
}

bool is_current_preferences_form(const Json& section) { return find_member(section, "selected_network") != nullptr; }

std::expected<void, std::string> validate_preferences_section(const Json& section) {
  if (!section.is_object()) return std::unexpected(std::string(kNotAnObject));
  if (is_current_preferences_form(section)) {
    auto read = read_value<Preferences>(section);
    if (!read) return std::unexpected(std::move(read.error()));
  } else {
    auto read = read_value<LegacyPreferences>(section);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return {};
}

namespace {
constexpr std::pair<std::string_view, SecretBackend> kBackends[] = {
    {"native", SecretBackend::native},
    {"secret_service", SecretBackend::secret_service},
    {"file", SecretBackend::file},
};
constexpr std::pair<std::string_view, ShellyUiNamespace> kUiNamespaces[] = {
    {"plugs_ui", ShellyUiNamespace::plugs_ui},
    {"plug_pm_ui", ShellyUiNamespace::plug_pm_ui},
};
}  // namespace

std::string_view to_string(SecretBackend backend) noexcept {
  for (const auto& [name, value] : kBackends)
    if (value == backend) return name;
  return "native";
}

std::expected<SecretBackend, std::string> read_record(const Json& j, std::type_identity<SecretBackend>) {
  return read_unit_enum(j, kBackends);
}

Json to_json(const CredentialMetadata& m) {
  Json out = Json::object();
  out["version"] = m.version;
  out["backend"] = to_string(m.backend);
  return out;
}

std::expected<CredentialMetadata, std::string> read_record(const Json& j, std::type_identity<CredentialMetadata>) {
  FieldReader r(j, "CredentialMetadata");
  CredentialMetadata m;
  m.version = r.required<std::uint8_t>("version");
  m.backend = r.required<SecretBackend>("backend");
  return r.finish(std::move(m));
}

std::expected<void, std::string> validate_credential_metadata(const Json& section) {
  if (section.is_null()) return {};
  auto read = read_value<CredentialMetadata>(section);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->version != kCredentialMetadataVersion) return std::unexpected(std::string(kCredentialsVersionUnsupported));
  return {};
}

std::string_view to_string(ShellyUiNamespace value) noexcept {
  for (const auto& [name, v] : kUiNamespaces)
    if (v == value) return name;
  return "plugs_ui";
}

std::expected<ShellyUiNamespace, std::string> read_record(const Json& j, std::type_identity<ShellyUiNamespace>) {
  return read_unit_enum(j, kUiNamespaces);
}

Json to_json(const ShellyIdentifyRecovery& recovery) {
  Json out = Json::object();
  out["ui_namespace"] = to_string(recovery.ui_namespace);
  out["config"] = recovery.config;
  return out;
}

std::expected<ShellyIdentifyRecovery, std::string> read_record(const Json& j,
                                                               std::type_identity<ShellyIdentifyRecovery>) {
  FieldReader r(j, "ShellyIdentifyRecovery");
  ShellyIdentifyRecovery recovery;
  recovery.ui_namespace = r.required<ShellyUiNamespace>("ui_namespace");
  recovery.config = r.required<Json>("config");
  return r.finish(std::move(recovery));
}

std::expected<Json*, std::string> expect_settings_object(Json& value) {
  if (!value.is_object()) return std::unexpected(std::string(kNotAnObject));
  return &value;
}

std::expected<void, std::string> merge_settings_object(Json& section, Json value) {
  if (!section.is_object() || !value.is_object()) return std::unexpected(std::string(kNotAnObject));
  for (auto it = value.begin(); it != value.end(); ++it) section[it.key()] = std::move(it.value());
  return {};
}

}  // namespace corvane::storage
