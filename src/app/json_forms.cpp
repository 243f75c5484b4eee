/*
 * Writes the two command errors as JSON objects and reads them back with a FieldReader. Writer and
 * reader share their key names as plain literals, so a key changed on one side must change on the
 * other.
 */
#include "app/json_forms.hpp"

namespace corvane::app {

void to_json(Json& j, const AccountCommandError& e) {
  j = Json::object();
  j["code"] = e.code;
  // An error from make("x") is written as {"code":"x","status":null,"retry_after":null}.
  j["status"] = optional_json(e.status);
  j["retry_after"] = optional_json(e.retry_after);
}

void to_json(Json& j, const ExperienceCloudError& e) {
  j = Json::object();
  j["code"] = e.code;
  j["retryable"] = e.retryable;
  j["status"] = optional_json(e.status);
  j["retry_after"] = optional_json(e.retry_after);
  j["current_head_revision_id"] = optional_json(e.current_head_revision_id);
  j["current_head_content_hash"] = optional_json(e.current_head_content_hash);
}

std::expected<AccountCommandError, std::string> read_record(const Json& j, std::type_identity<AccountCommandError>) {
  FieldReader r(j, "AccountCommandError");
  auto code = r.required<std::string>("code");
  auto status = r.optional<std::uint16_t>("status");
  auto retry_after = r.optional<std::uint64_t>("retry_after");
  // The braces fill the struct by position, so this order must follow the member order. The fields
  // read above count only once finish has returned a record instead of an error text.
  return r.finish(AccountCommandError{std::move(code), status, retry_after});
}

std::expected<ExperienceCloudError, std::string> read_record(const Json& j, std::type_identity<ExperienceCloudError>) {
  FieldReader r(j, "ExperienceCloudError");
  ExperienceCloudError e;
  e.code = r.required<std::string>("code");
  e.retryable = r.required<bool>("retryable");
  e.status = r.optional<std::uint16_t>("status");
  e.retry_after = r.optional<std::uint64_t>("retry_after");
  e.current_head_revision_id = r.optional<std::string>("current_head_revision_id");
  e.current_head_content_hash = r.optional<std::string>("current_head_content_hash");
  return r.finish(std::move(e));
}

}  // namespace corvane::app
