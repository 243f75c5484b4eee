#pragma once
// The console's client of the cloud experience service: the request frame over the sign-in
// subsystem's authenticated send (a byte cap and a total time-out per request), the error
// record every request returns, and the requests themselves: catalog, revisions, uploads,
// promotions and history. No state, no cache, no retry: a failed request returns at once
// with `retryable` and `retry_after` as the caller's only guidance.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json_forms.hpp"
#include "auth/auth_manager.hpp"
#include "auth/http_client.hpp"
#include "foundation/runtime.hpp"
#include "storage/storage_manager.hpp"
#include "sync/experience_records.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::sync {

using app::Application;
using app::ExperienceCloudError;
using auth::OnlineRequestContext;

inline constexpr std::string_view kExperienceApiTarget = "tamberlo_lib::experience_api";

// Body caps and time-outs of the requests.
inline constexpr std::size_t kErrorBodyCap = 65536;
inline constexpr std::size_t kCatalogBodyCap = 16777216;
inline constexpr std::size_t kHistoryBodyCap = 16777216;
inline constexpr std::size_t kRevisionBodyCap = 12648448;
inline constexpr std::size_t kWriteBodyCap = 65536;
inline constexpr std::chrono::milliseconds kListTimeout{15000};
inline constexpr std::chrono::milliseconds kRevisionTimeout{60000};
inline constexpr std::string_view kHistoryPageSize = "50";

// --- errors -----------------------------------------------------------------------------------

// An error of a bare code: no status, Retry-After or head fields.
ExperienceCloudError cloud_error(std::string code, bool retryable);
// The sign-in subsystem's error as this client reports it ("online_required" is "offline").
ExperienceCloudError from_account_error(const auth::AccountCommandError& error);
// A status outside 200-299 with its body (read as the service's error body) and Retry-After.
ExperienceCloudError status_error(unsigned status, std::string_view body, std::optional<std::uint64_t> retry_after);

// --- the frame --------------------------------------------------------------------------------

// The URL path of an experience request: "locations", the location id, then `segments`, each
// percent-encoded as one segment. An empty, "." or ".." segment would name another resource
// and is refused with "malformed_request".
std::expected<std::string, ExperienceCloudError> experience_path(std::string_view location_id,
                                                                 const std::vector<std::string>& segments);

// Query pairs in the application/x-www-form-urlencoded form.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// None when the entity tag can be a header value (tab and bytes 32-126 and 128-255).
bool usable_entity_tag(std::string_view tag) noexcept;
// The response's ETag when present and made only of tabs and bytes 32-126.
std::optional<std::string> response_entity_tag(const auth::HttpResponse& response);

struct ExperienceRequest {
  std::string method = "GET";
  std::vector<std::string> segments;  // after "locations" and the location id
  std::optional<std::string> query;   // encoded, without "?"
  auth::HeaderList headers;
  std::optional<Json> body;
  std::chrono::milliseconds timeout = kListTimeout;
  std::size_t body_cap = kErrorBodyCap;  // of a 2xx body
};

// Frame steps 1-2: the request context, its failure converted.
Task<std::expected<OnlineRequestContext, ExperienceCloudError>> experience_request_context(Application& app);

// Frame steps 3-6 and the body read: the answer with its body read under the request's cap
// (65,536 bytes for a status outside 200-299). A body that could not be read whole is
// already the error ("response_too_large", "request_timed_out", "transport_unavailable").
Task<std::expected<auth::HttpResponse, ExperienceCloudError>> send_experience_request(
    Application& app, const OnlineRequestContext& context, ExperienceRequest request);

// Frame steps 8-11: the 2xx body, or the status error.
std::expected<std::string, ExperienceCloudError> success_body(Application& app, auth::HttpResponse& response);

// Frame step 12: the success body decoded, or "malformed_response" (logged).
template <class T>
std::expected<T, ExperienceCloudError> decode_success(unsigned status, std::string_view body);

// The whole frame for a request without steps of its own.
template <class T>
Task<std::expected<std::pair<OnlineRequestContext, T>, ExperienceCloudError>> execute_experience_request(
    Application& app, ExperienceRequest request);

// --- the requests -----------------------------------------------------------------------------

struct CatalogFetchResult {
  OnlineRequestContext context;
  std::optional<std::string> etag;
  std::optional<CatalogResponse> catalog;  // none for 304
};

struct FetchedRevision {
  OnlineRequestContext context;
  ExperienceRevisionResponse revision;
};

Task<std::expected<CatalogFetchResult, ExperienceCloudError>> fetch_catalog(Application& app,
                                                                            std::optional<std::string> etag);

Task<std::expected<FetchedRevision, ExperienceCloudError>> fetch_revision(Application& app, std::string experience_id,
                                                                          std::optional<std::string> revision_id);
// fetch_revision under the operation record "cloud.revision_download".
Task<std::expected<FetchedRevision, ExperienceCloudError>> download_revision(Application& app,
                                                                             std::string experience_id,
                                                                             std::optional<std::string> revision_id);
Task<std::expected<FetchedRevision, ExperienceCloudError>> download_current_revision(Application& app,
                                                                                     std::string experience_id);

// Every caller that stores a downloaded revision checks first that it belongs to the
// experience it asked for: a head of another one is a broken answer ("malformed_response").
std::expected<void, ExperienceCloudError> check_revision_experience(const ExperienceRevisionResponse& revision,
                                                                    std::string_view requested_experience_id);

Task<std::expected<std::pair<OnlineRequestContext, UploadRevisionResult>, ExperienceCloudError>> upload_revision(
    Application& app, storage::StorageScope expected_scope, const ExperienceRevision& revision);
// upload_revision under the operation record "cloud.revision_upload".
Task<std::expected<std::pair<OnlineRequestContext, UploadRevisionResult>, ExperienceCloudError>>
upload_revision_recorded(Application& app, storage::StorageScope expected_scope, const ExperienceRevision& revision);

Task<std::expected<std::pair<OnlineRequestContext, PromotionResult>, ExperienceCloudError>> promote_revision(
    Application& app, storage::StorageScope expected_scope, std::string experience_id, const PromotionRequest& request);

Task<std::expected<ExperienceHistoryPage, ExperienceCloudError>> fetch_history(Application& app,
                                                                               std::string experience_id,
                                                                               std::optional<std::string> cursor,
                                                                               std::optional<std::string> lineage_id);

// The history query: "limit" 50 first, then "cursor" and "lineage_id" when given.
std::string history_query(const std::optional<std::string>& cursor, const std::optional<std::string>& lineage_id);

// --- templates --------------------------------------------------------------------------------

namespace detail {
void log_decode_failure(unsigned status, std::size_t bytes, const std::string& error);
}

template <class T>
std::expected<T, ExperienceCloudError> decode_success(unsigned status, std::string_view body) {
  auto decoded = read_answer<T>(body);
  if (!decoded) {
    detail::log_decode_failure(status, body.size(), decoded.error());
    return std::unexpected(cloud_error("malformed_response", true));
  }
  return std::move(*decoded);
}

template <class T>
Task<std::expected<std::pair<OnlineRequestContext, T>, ExperienceCloudError>> execute_experience_request(
    Application& app, ExperienceRequest request) {
  auto context = co_await experience_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto response = co_await send_experience_request(app, *context, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = success_body(app, *response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto decoded = decode_success<T>(response->status, *body);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return std::pair<OnlineRequestContext, T>(std::move(*context), std::move(*decoded));
}

}  // namespace corvane::sync

namespace corvane::app {
// An operation record ends with the error's code.
inline std::string_view operation_error_text(const ExperienceCloudError& error) noexcept { return error.code; }
}  // namespace corvane::app
