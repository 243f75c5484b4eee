/*
 * Talks to the cloud's experience endpoints: catalog, revisions, uploads, promotions and history.
 * An operation obtains an online request context, builds an ExperienceRequest, sends it through
 * the authenticated account layer, turns the answer into a body or an error, and decodes the JSON.
 * Failures from the account layer, the body transfer, the HTTP status and the checks made here all
 * end as one ExperienceCloudError, whose retryable flag tells the caller whether another try makes
 * sense. Writes also compare the context with the storage scope they were started for, before
 * anything is sent.
 */
#include "sync/experience_api.hpp"

#include "app/application.hpp"
#include "auth/account_requests.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "diagnostics/stale_scope.hpp"
#include "sync/json_bytes.hpp"

namespace corvane::sync {

namespace {

// Refused credentials (401, 403), rate limiting (429) and server errors count as worth another
// try; other statuses such as 404 or 409 do not. An error without a status is judged by its code
// alone, in the callers.
bool retryable_status(std::optional<std::uint16_t> status) {
  if (!status) return false;
  const auto s = *status;
  return s == 401 || s == 403 || s == 429 || (s >= 500 && s <= 599);
}

void log_read_failure(const auth::BodyFailure& failure) {
  diagnostics::log_lazy(diagnostics::Level::error, kExperienceApiTarget, "cloud.response_read_failed",
                        "Cloud response body could not be read", [&] {
                          Json fields = Json::object();
                          fields["bytes_received"] = failure.bytes_received;
                          fields["error"] = failure.error.describe();
                          return fields;
                        });
}

// Every kind of body failure is retryable. An oversized body is the one case that is not logged; a
// broken transfer leaves the switch and shares the code below it.
ExperienceCloudError body_error(const auth::BodyFailure& failure) {
  switch (failure.kind) {
    case auth::BodyFailure::Kind::too_large:
      return cloud_error("response_too_large", true);
    case auth::BodyFailure::Kind::timed_out:
      log_read_failure(failure);
      return cloud_error("request_timed_out", true);
    case auth::BodyFailure::Kind::broken:
      break;
  }
  log_read_failure(failure);
  return cloud_error("transport_unavailable", true);
}

// Dot segments have a meaning of their own in a URL path: "experiences/.." would address the level
// above instead of an experience called "..". An empty segment would leave a doubled slash.
bool is_refused_segment(std::string_view segment) { return segment.empty() || segment == "." || segment == ".."; }

}  // namespace

// --- errors -----------------------------------------------------------------------------------

ExperienceCloudError cloud_error(std::string code, bool retryable) {
  ExperienceCloudError e;
  e.code = std::move(code);
  e.retryable = retryable;
  return e;
}

// Only "online_required" changes its name, to "offline". The transient test below reads the
// original error.code, so an offline error is still found in the list and marked retryable.
ExperienceCloudError from_account_error(const auth::AccountCommandError& error) {
  ExperienceCloudError e;
  e.code = error.code == "online_required" ? std::string("offline") : error.code;
  e.status = error.status;
  e.retry_after = error.retry_after;
  static constexpr std::string_view kTransient[] = {"online_required", "transport_unavailable",
                                                    "online_login_required", "request_timed_out",
                                                    "authentication_service_unavailable"};
  bool transient = false;
  for (auto code : kTransient) transient = transient || error.code == code;
  e.retryable = transient || retryable_status(error.status);
  return e;
}

// Takes the code from the error body when that can be read, and "request_rejected" otherwise. A
// 503 with an unreadable body therefore gives "request_rejected", retryable because 503 lies in
// 500 to 599. A 409 is final unless its code is "experience_storage_unavailable".
ExperienceCloudError status_error(unsigned status, std::string_view body, std::optional<std::uint64_t> retry_after) {
  ExperienceCloudError e;
  auto parsed = read_answer<ApiErrorBody>(body);
  if (parsed) {
    e.code = std::move(parsed->error);
    e.current_head_revision_id = std::move(parsed->current_head_revision_id);
    e.current_head_content_hash = std::move(parsed->current_head_content_hash);
  } else {
    e.code = "request_rejected";
  }
  e.status = static_cast<std::uint16_t>(status);
  e.retry_after = retry_after;
  // Compares e.code, not parsed->error, because the parsed text has been moved from by now.
  e.retryable = retryable_status(e.status) || e.code == "experience_storage_unavailable";
  return e;
}

// --- the frame --------------------------------------------------------------------------------

std::expected<std::string, ExperienceCloudError> experience_path(std::string_view location_id,
                                                                 const std::vector<std::string>& segments) {
  // The two extra places are for "locations" and the location id. For location "L1" and the
  // segment "experiences" the list is "locations", "L1", "experiences", and the check below covers
  // the location id as well as the caller's segments.
  std::vector<std::string> all;
  all.reserve(segments.size() + 2);
  all.emplace_back("locations");
  all.emplace_back(location_id);
  all.insert(all.end(), segments.begin(), segments.end());
  for (const auto& segment : all)
    if (is_refused_segment(segment)) return std::unexpected(cloud_error("malformed_request", false));
  return auth::api_url(all);
}

// Encodes byte by byte in the form style: a space becomes "+", and bytes outside the kept set
// become "%" and two upper-case hex digits. The value "a b/c" turns into "a+b%2Fc", and a two-byte
// UTF-8 letter into two escapes.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    // The unsigned type matters: a byte of 128 or more held in a signed char would be negative,
    // and the shift below would index before the start of the hex table.
    for (unsigned char c : text) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                        c == '-' || c == '.' || c == '_';
      if (keep) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Emptiness is a sound test for the first pair, since each pair adds at least its "=", even
    // with an empty name and value.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

// Refuses control characters except tab, as a line break inside the tag would end the header line
// early. Bytes from 128 up pass here, though response_entity_tag does not accept them from an
// answer.
bool usable_entity_tag(std::string_view tag) noexcept {
  for (unsigned char c : tag)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::optional<std::string> response_entity_tag(const auth::HttpResponse& response) {
  auto tag = response.header("ETag");
  if (!tag) return std::nullopt;
  // A tag with other characters is treated as absent instead of failing the whole answer; the
  // caller then simply has no tag to send next time.
  for (unsigned char c : *tag)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return tag;
}

Task<std::expected<OnlineRequestContext, ExperienceCloudError>> experience_request_context(Application& app) {
  auto& manager = auth::AuthManager::of(app);
  auto context = co_await manager.online_request_context(app);
  if (!context) co_return std::unexpected(from_account_error(context.error()));
  co_return std::move(*context);
}

// Refuses a bad path or body before any request goes out, then hands the request to the account
// layer. Being a coroutine that takes the context by reference, it needs the caller to keep that
// context alive until the await ends. An answer with any HTTP status counts as a result here;
// success_body sorts out the statuses later.
Task<std::expected<auth::HttpResponse, ExperienceCloudError>> send_experience_request(
    Application& app, const OnlineRequestContext& context, ExperienceRequest request) {
  auto path = experience_path(context.location_id, request.segments);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (request.body && unwritable_json(*request.body))
    co_return std::unexpected(cloud_error("malformed_request", false));
  auth::AuthManager::CloudRequest cloud;
  cloud.method = std::move(request.method);
  cloud.path = std::move(*path);
  // Appended as it stands, after the path has been built, so the query must already be encoded, as
  // history_query does.
  if (request.query) cloud.path += "?" + *request.query;
  cloud.headers = std::move(request.headers);
  cloud.body = std::move(request.body);
  cloud.timeout = request.timeout;
  // The success cap comes from the operation, while error bodies share one fixed cap. A body that
  // could not be read in full is then looked for in the response's body_failure.
  cloud.limits.success = request.body_cap;
  cloud.limits.error = kErrorBodyCap;
  cloud.limits.report_failures = true;
  auto& manager = auth::AuthManager::of(app);
  auto response = co_await manager.authenticated_request(app, context, std::move(cloud));
  if (!response) co_return std::unexpected(from_account_error(response.error()));
  co_return std::move(*response);
}

// Moves the body out of the response on success, so callers use the returned text from then on and
// take only the status from the response.
std::expected<std::string, ExperienceCloudError> success_body(Application& app, auth::HttpResponse& response) {
  const auto retry_after = auth::parse_retry_after(response.headers, app.clock().system_now());
  // Tested before the status, because a partial body cannot be relied on for an error code. A 503
  // whose body breaks off therefore gives "transport_unavailable" without a status, not a status
  // error.
  if (response.body_failure) return std::unexpected(body_error(*response.body_failure));
  if (response.status < 200 || response.status > 299)
    return std::unexpected(status_error(response.status, response.body, retry_after));
  return std::move(response.body);
}

namespace detail {
// Records the status, the size and a classified error; the body text itself is not passed in and
// so does not reach the log.
void log_decode_failure(unsigned status, std::size_t bytes, const std::string& error) {
  diagnostics::log_lazy(diagnostics::Level::error, kExperienceApiTarget, "cloud.response_decode_failed",
                        "Cloud response could not be decoded", [&] {
    Json fields = Json::object();
    fields["http_status"] = status;
    fields["response_bytes"] = bytes;
    fields["error"] = diagnostics::classify_error(diagnostics::ErrorDescription::operation(error));
    return fields;
  });
}
}  // namespace detail

// --- catalog ----------------------------------------------------------------------------------

Task<std::expected<CatalogFetchResult, ExperienceCloudError>> fetch_catalog(Application& app,
                                                                            std::optional<std::string> etag) {
  auto context = co_await experience_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  ExperienceRequest request;
  request.segments = {"experiences"};
  request.timeout = kListTimeout;
  request.body_cap = kCatalogBodyCap;
  if (etag) {
    // A stored tag that cannot go into a header ends the call before sending, with a final error,
    // since repeating the call with the same tag would fail the same way.
    if (!usable_entity_tag(*etag)) co_return std::unexpected(cloud_error("catalog_cache_invalid", false));
    request.headers.emplace_back("If-None-Match", *etag);
  }
  auto response = co_await send_experience_request(app, *context, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  CatalogFetchResult result;
  result.etag = response_entity_tag(*response);
  // Has to come before success_body, which would turn 304 into an error. No catalog is set in this
  // result, which tells the caller that the copy behind its tag still holds.
  if (response->status == 304) {
    result.context = std::move(*context);
    co_return result;
  }
  auto body = success_body(app, *response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto catalog = decode_success<CatalogResponse>(response->status, *body);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // The context is moved only now because sending used it by reference.
  result.context = std::move(*context);
  result.catalog = std::move(*catalog);
  co_return result;
}

// --- revisions --------------------------------------------------------------------------------

Task<std::expected<FetchedRevision, ExperienceCloudError>> fetch_revision(Application& app, std::string experience_id,
                                                                          std::optional<std::string> revision_id) {
  // Without a revision id the path stays at "experiences/E1", which asks for the current revision;
  // with "R7" it becomes "experiences/E1/revisions/R7".
  ExperienceRequest request;
  request.segments = {"experiences", std::move(experience_id)};
  if (revision_id) {
    request.segments.emplace_back("revisions");
    request.segments.push_back(std::move(*revision_id));
  }
  request.timeout = kRevisionTimeout;
  request.body_cap = kRevisionBodyCap;
  auto fetched = co_await execute_experience_request<ExperienceRevisionResponse>(app, std::move(request));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return FetchedRevision{std::move(fetched->first), std::move(fetched->second)};
}

Task<std::expected<FetchedRevision, ExperienceCloudError>> download_revision(Application& app,
                                                                             std::string experience_id,
                                                                             std::optional<std::string> revision_id) {
  // The ids are copied into the record's fields first, because the call to fetch_revision below
  // moves them away.
  Json fields = Json::object();
  fields["experience_id"] = experience_id;
  fields["revision_id"] = optional_json(revision_id);
  auto record = diagnostics::OperationRecord::start("cloud.revision_download", fields);
  auto work = fetch_revision(app, std::move(experience_id), std::move(revision_id));
  auto result = co_await with_diagnostic_scope(record.context(), std::move(work));
  Json end = Json::object();
  // The field is written in both cases, null on success, and is added before finish so that it
  // belongs to the completed record.
  if (result) {
    end["cloud_error"] = nullptr;
  } else {
    Json error;
    app::to_json(error, result.error());
    end["cloud_error"] = std::move(error);
  }
  record.extend_context(end);
  record.finish(result);
  co_return result;
}

Task<std::expected<FetchedRevision, ExperienceCloudError>> download_current_revision(Application& app,
                                                                                     std::string experience_id) {
  auto result = co_await download_revision(app, std::move(experience_id), std::nullopt);
  co_return result;
}

// Compares the experience id in the answer with the one asked for. A mismatch is reported as a
// malformed response and not as retryable.
std::expected<void, ExperienceCloudError> check_revision_experience(const ExperienceRevisionResponse& revision,
                                                                    std::string_view requested_experience_id) {
  if (revision.metadata.experience_id == requested_experience_id) return {};
  return std::unexpected(cloud_error("malformed_response", false));
}

// --- uploads and promotions -------------------------------------------------------------------

namespace {

// The shared course of uploads and promotions. expected_scope is a reference into the calling
// coroutine's frame, which stays alive because the callers await this task before they return.
template <class T>
Task<std::expected<std::pair<OnlineRequestContext, T>, ExperienceCloudError>> write_request(
    Application& app, const storage::StorageScope& expected_scope, std::vector<std::string> segments, Json body) {
  auto context = co_await experience_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // The account may change while the context is awaited, so the comparison comes after that await,
  // and before the POST so that one account's data is not sent under another.
  if (!auth::ensure_context_scope(*context, expected_scope))
    co_return std::unexpected(cloud_error(std::string(diagnostics::kStaleScope), false));
  ExperienceRequest request;
  request.method = "POST";
  request.segments = std::move(segments);
  request.body = std::move(body);
  request.timeout = kRevisionTimeout;
  request.body_cap = kWriteBodyCap;
  auto response = co_await send_experience_request(app, *context, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto bytes = success_body(app, *response);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto decoded = decode_success<T>(response->status, *bytes);
  // By this point the server has answered with a success status, so the write may have taken
  // effect although the caller receives an error.
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return std::pair<OnlineRequestContext, T>(std::move(*context), std::move(*decoded));
}

}  // namespace

// The revision is taken by reference and turned into JSON inside the coroutine, so the caller must
// keep it alive until the task has finished.
Task<std::expected<std::pair<OnlineRequestContext, UploadRevisionResult>, ExperienceCloudError>> upload_revision(
    Application& app, storage::StorageScope expected_scope, const ExperienceRevision& revision) {
  std::vector<std::string> segments{"experiences", revision.experience_id, "revisions"};
  Json body = experience_storage::experience_revision_to_json_value(revision);
  auto result =
      co_await write_request<UploadRevisionResult>(app, expected_scope, std::move(segments), std::move(body));
  co_return result;
}

Task<std::expected<std::pair<OnlineRequestContext, UploadRevisionResult>, ExperienceCloudError>>
upload_revision_recorded(Application& app, storage::StorageScope expected_scope, const ExperienceRevision& revision) {
  Json fields = Json::object();
  fields["experience_id"] = revision.experience_id;
  fields["revision_id"] = revision.revision_id;
  auto record = diagnostics::OperationRecord::start("cloud.revision_upload", fields);
  // The task refers to the caller's revision but owns its copy of the scope; it is awaited here,
  // within the record's context, so both outlast it.
  auto work = upload_revision(app, std::move(expected_scope), revision);
  auto result = co_await with_diagnostic_scope(record.context(), std::move(work));
  Json end = Json::object();
  if (result) {
    end["cloud_error"] = nullptr;
  } else {
    Json error;
    app::to_json(error, result.error());
    end["cloud_error"] = std::move(error);
  }
  record.extend_context(end);
  record.finish(result);
  co_return result;
}

// Posts to "experiences/E1/current". If the server refuses and names its current head in the error
// body, status_error passes that revision id and content hash on to the caller.
Task<std::expected<std::pair<OnlineRequestContext, PromotionResult>, ExperienceCloudError>> promote_revision(
    Application& app, storage::StorageScope expected_scope, std::string experience_id, const PromotionRequest& request) {
  std::vector<std::string> segments{"experiences", std::move(experience_id), "current"};
  Json body = to_json_value(request);
  auto result = co_await write_request<PromotionResult>(app, expected_scope, std::move(segments), std::move(body));
  co_return result;
}

// --- history ----------------------------------------------------------------------------------

std::string history_query(const std::optional<std::string>& cursor, const std::optional<std::string>& lineage_id) {
  // The limit is sent every time, the other two only when set. A cursor that is set but empty
  // still goes out as "cursor=", and a cursor "a/b" as "cursor=a%2Fb".
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("limit", std::string(kHistoryPageSize));
  if (cursor) pairs.emplace_back("cursor", *cursor);
  if (lineage_id) pairs.emplace_back("lineage_id", *lineage_id);
  return form_urlencode(pairs);
}

Task<std::expected<ExperienceHistoryPage, ExperienceCloudError>> fetch_history(Application& app,
                                                                               std::string experience_id,
                                                                               std::optional<std::string> cursor,
                                                                               std::optional<std::string> lineage_id) {
  ExperienceRequest request;
  request.segments = {"experiences", std::move(experience_id), "revisions"};
  request.query = history_query(cursor, lineage_id);
  request.timeout = kListTimeout;
  request.body_cap = kHistoryBodyCap;
  auto page = co_await execute_experience_request<ExperienceHistoryPage>(app, std::move(request));
  if (!page) co_return std::unexpected(std::move(page.error()));
  // Returns the page alone and drops the request context in page->first, unlike fetch_revision,
  // which keeps both.
  co_return std::move(page->second);
}

}  // namespace corvane::sync
