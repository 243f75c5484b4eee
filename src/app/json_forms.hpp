#pragma once
// Shared JSON forms: optional fields are always written (null without a value), non-finite
// floats become null, and the two structured command errors.
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::app {

// A finite number, else null.
inline Json finite_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The error of the sign-in, account and authenticated cloud commands.
struct AccountCommandError {
  std::string code;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;  // seconds

  static AccountCommandError make(std::string code) { return {std::move(code), std::nullopt, std::nullopt}; }
  friend bool operator==(const AccountCommandError&, const AccountCommandError&) = default;
};

// The error of the cloud experience commands and the sync state's `last_error`.
struct ExperienceCloudError {
  std::string code;
  bool retryable = false;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::string> current_head_revision_id;
  std::optional<std::string> current_head_content_hash;

  friend bool operator==(const ExperienceCloudError&, const ExperienceCloudError&) = default;
};

// {"code","status","retry_after"}
void to_json(Json& j, const AccountCommandError& e);
// {"code","retryable","status","retry_after","current_head_revision_id","current_head_content_hash"}
void to_json(Json& j, const ExperienceCloudError& e);

std::expected<AccountCommandError, std::string> read_record(const Json& j, std::type_identity<AccountCommandError>);
std::expected<ExperienceCloudError, std::string> read_record(const Json& j, std::type_identity<ExperienceCloudError>);

}  // namespace corvane::app
