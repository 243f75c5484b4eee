/*
 * Turns answers and failures of the account service into error values, and works out how long to
 * wait before the next attempt. An error answer passes through read_api_error, which takes a code
 * from the body and a wait from the headers; the result can then be logged, turned into text or
 * converted to an AccountCommandError. The wait can also be handed to next_backoff, which combines
 * it with a growing delay kept in the caller's ReconnectBackoff. The code also builds encoded
 * request paths and overwrites login tokens before their memory is released.
 */
#include "auth/account_requests.hpp"

#include "auth/account_cache.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include "diagnostics/log.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/record_reader.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

void scrub(std::string& secret) noexcept {
  // Must precede clear(), which sets the size to 0 and would leave no bytes to overwrite.
  storage::zero_memory(secret.data(), secret.size());
  secret.clear();
}

void wipe(std::optional<std::string>& secret) noexcept {
  if (secret) scrub(*secret);
  secret.reset();
}

// Runs for every copy and for moved-from objects as well, each wiping the strings it holds itself;
// a copy therefore keeps its tokens until its own end.
ApiLoginResponse::~ApiLoginResponse() {
  scrub(access_token);
  wipe(refresh_token);
  wipe(session_token);
  wipe(offline_grant);
}

std::expected<ApiLoginResponse, std::string> read_record(const Json& j, std::type_identity<ApiLoginResponse>) {
  FieldReader r(j, "ApiLoginResponse");
  ApiLoginResponse out;
  out.access_token = r.required<std::string>("access_token");
  out.refresh_token = r.optional<std::string>("refresh_token");
  out.session_token = r.optional<std::string>("session_token");
  out.email_verified = r.required<bool>("email_verified");
  out.offline_grant = r.optional<std::string>("offline_grant");
  out.offline_valid_until = r.optional<std::uint64_t>("offline_valid_until");
  return r.finish(std::move(out));
}

// --- failures -------------------------------------------------------------------------------

AccountRequestError AccountRequestError::from_transport(HttpError error) {
  AccountRequestError e;
  e.kind = Kind::Transport;
  e.transport = std::move(error);
  return e;
}

AccountRequestError AccountRequestError::answer(std::uint16_t status, std::string code,
                                                std::optional<std::uint64_t> retry_after) {
  AccountRequestError e;
  // 503 becomes ServiceUnavailable; everything outside 500 to 599 becomes Rejected, so 401 and 429
  // do, and so would an unexpected 302.
  e.kind = status >= 500 && status <= 599 ? Kind::ServiceUnavailable : Kind::Rejected;
  e.status = status;
  e.code = std::move(code);
  e.retry_after = retry_after;
  return e;
}

std::optional<std::uint16_t> AccountRequestError::http_status() const {
  // `status` stays 0 for a Transport failure, so the status has to come from the client's error,
  // which may carry none.
  if (kind == Kind::Transport) return transport.failure.status;
  return status;
}

// A rejection with status 401 and code "expired" gives "401:expired", while a 503 with code "busy"
// gives just "busy".
std::string AccountRequestError::text() const {
  switch (kind) {
    case Kind::Transport: return "authentication_service_unavailable: " + transport.message;
    case Kind::ServiceUnavailable: return code;
    case Kind::Rejected: return std::to_string(status) + ":" + code;
  }
  return code;
}

AccountCommandError AccountCommandError::make(std::string code) { return AccountCommandError{std::move(code), {}, {}}; }

AccountCommandError AccountCommandError::session_expired() { return make("session_expired"); }

AccountCommandError AccountCommandError::from(AccountRequestError failure) {
  // The client's message goes to the log only. The caller gets a fixed code with neither status
  // nor retry_after, even if the transport error carried a status.
  if (failure.kind == AccountRequestError::Kind::Transport) {
    diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "auth.from", "Account API request unavailable",
                           Json{{"error", failure.transport.message}});
    return make("authentication_service_unavailable");
  }
  return AccountCommandError{std::move(failure.code), failure.status, failure.retry_after};
}

AccountCommandError AccountCommandError::local(std::string message) {
  diagnostics::log_event(diagnostics::Level::error, kAuthLogTarget, "auth.local", "Account operation failed locally",
                         Json{{"error", message}});
  return make("account_operation_failed");
}

Json AccountCommandError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["status"] = optional_json(status);
  out["retry_after"] = optional_json(retry_after);
  return out;
}

// --- URLs -----------------------------------------------------------------------------------

std::string api_url(const std::vector<std::string>& segments) {
  // The WHATWG path-percent-encode set plus "/" and "%", so a segment stays one segment.
  auto keep = [](unsigned char c) {
    // Drops controls, the space, DEL and all bytes of non-ASCII UTF-8 characters. Encoding goes
    // byte by byte, so "é" (C3 A9) becomes "%C3%A9".
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      // With "/" and "%" in the set, the segments "users" and "a/b c" give "/users/a%2Fb%20c", and
      // a literal "%2F" becomes "%252F" and is not taken for a slash.
      case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
        return false;
      default: return true;
    }
  };
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::string& segment : segments) {
    // Written for an empty segment too, so "a" followed by "" gives "/a/".
    out += '/';
    for (unsigned char c : segment) {
      if (keep(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // High half first, then low: "?" is 0x3F and gives "%3F". `c` is unsigned, so the shift
        // yields an index from 0 to 15 for bytes above 0x7F as well.
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  }
  return out.empty() ? std::string("/") : out;
}

// --- Retry-After ----------------------------------------------------------------------------

namespace {

// An empty text passes; callers must handle that case themselves.
bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

// Counts from 1, as std::chrono::month does, and matches case exactly: "Nov" is 11, "nov" is
// nothing.
std::optional<int> month_index(std::string_view m) {
  static constexpr std::array<std::string_view, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == m) return static_cast<int>(i) + 1;
  return std::nullopt;
}

std::optional<int> digits(std::string_view s, std::size_t n) {
  // The exact length is part of the check, so "6" is refused where two digits are due. Signs and
  // spaces are refused below; callers ask for at most four digits, so the sum cannot overflow.
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> to_unix(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  // Lower bounds need no check, as the values come from `digits` and are never negative.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  const auto days = sys_days(ymd).time_since_epoch().count();
  // 6 November 1994 is day 9075 after the epoch; with 08:49:37 that makes 9075 * 86400 + 31777 =
  // 784111777.
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// "HH:MM:SS"
bool read_time(std::string_view t, int& h, int& m, int& s) {
  // Both digits of each part are required, so "8:49:37" fails on its length. Ranges are left to
  // to_unix, and the outputs are set only once all three parts have been read.
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  auto hh = digits(t.substr(0, 2), 2), mm = digits(t.substr(3, 2), 2), ss = digits(t.substr(6, 2), 2);
  if (!hh || !mm || !ss) return false;
  h = *hh;
  m = *mm;
  s = *ss;
  return true;
}

// Runs of spaces produce no empty parts, which the asctime form needs for its padded day ("Nov
// 6"). The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    parts.push_back(text.substr(i, j - i));
    i = j;
  }
  return parts;
}

}  // namespace

// Tells the three forms apart by shape: the fixed 29-character form first, then anything else with
// a comma, then asctime. The order matters because the first form has a comma too. The weekday is
// not compared with the date.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  int h = 0, m = 0, s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text.substr(25) == " GMT") {
    auto parts = split_spaces(text);
    // The six parts are "Sun,", "06", "Nov", "1994", "08:49:37" and "GMT".
    if (parts.size() != 6) return std::nullopt;
    auto day = digits(parts[1], 2);
    auto month = month_index(parts[2]);
    auto year = digits(parts[3], 4);
    if (!day || !month || !year || !read_time(parts[4], h, m, s)) return std::nullopt;
    return to_unix(*year, *month, *day, h, m, s);
  }
  auto comma = text.find(',');
  if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    auto parts = split_spaces(text.substr(comma + 1));
    // The size check comes before the indexing: "06-Nov-94" has nine characters, with dashes at
    // positions 2 and 6.
    if (parts.size() != 3 || parts[2] != "GMT" || parts[0].size() != 9 || parts[0][2] != '-' || parts[0][6] != '-')
      return std::nullopt;
    auto day = digits(parts[0].substr(0, 2), 2);
    auto month = month_index(parts[0].substr(3, 3));
    auto yy = digits(parts[0].substr(7, 2), 2);
    if (!day || !month || !yy || !read_time(parts[1], h, m, s)) return std::nullopt;
    // Two-digit years turn at 70: 94 is 1994, 70 is 1970, 69 is 2069.
    const int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return to_unix(year, *month, *day, h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  auto parts = split_spaces(text);
  if (parts.size() != 5 || parts[0].size() != 3) return std::nullopt;
  auto month = month_index(parts[1]);
  // The padding space is already gone, so days 1 to 9 arrive as one digit and later days as two.
  std::optional<int> day = parts[2].size() == 1 ? digits(parts[2], 1) : digits(parts[2], 2);
  auto year = digits(parts[4], 4);
  if (!month || !day || !year || !read_time(parts[3], h, m, s)) return std::nullopt;
  return to_unix(*year, *month, *day, h, m, s);
}

std::optional<std::uint64_t> parse_retry_after(const HeaderList& headers, SystemTime now) {
  // Header names are compared without regard to case and the first match wins, even if its value
  // turns out to be unusable and a later one would parse.
  auto first = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  };
  auto value = first("retry-after");
  if (!value || !visible_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  std::string_view number = v;
  // Removes one plus sign at most: "+120" is 120 seconds, while "++5" and "-5" fail the digit
  // test, go on to the date parser and end as no value.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // A number too large for 64 bits gives no value; it is neither clamped nor tried as a date.
    if (ec == std::errc{} && end == number.data() + number.size()) return seconds;
    return std::nullopt;
  }
  auto target = parse_http_date(v);
  if (!target) return std::nullopt;
  std::int64_t reference = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The server's own clock is preferred, so an error in the local clock does not change the wait:
  // Date 08:49:37 and Retry-After 08:51:37 give 120. A missing or unreadable Date leaves `now` as
  // the reference.
  if (auto date = first("date"); date && visible_or_tab(*date)) {
    if (auto parsed = parse_http_date(*date)) reference = *parsed;
  }
  const std::int64_t delta = *target - reference;
  // The sign is tested before the cast, since a negative difference would turn into a huge
  // unsigned wait.
  return delta > 0 ? static_cast<std::uint64_t>(delta) : 0;
}

AccountRequestError read_api_error(const HttpResponse& response, SystemTime now) {
  const auto retry_after = parse_retry_after(response.headers, now);
  const auto status = static_cast<std::uint16_t>(response.status);
  // Stays in place whenever the body gives no usable code: empty, too large, not valid JSON or of
  // another shape.
  std::string code = "request_failed";
  if (!response.body_over_limit && !response.body.empty() && response.body.size() <= kMaxErrorBody) {
    // An object that names a key twice is refused as a whole, so two "error" members give
    // "request_failed" and neither of the two texts.
    if (auto parsed = parse_json(response.body, {.refuse_duplicate_keys = true})) {
      if (parsed->is_object()) {
        if (const Json* e = find_member(*parsed, "error"); e && e->is_string()) code = e->get<std::string>();
      } else if (parsed->is_array() && parsed->size() == 1 && (*parsed)[0].is_string()) {
        // A one-element array is accepted as well: ["expired"] gives the same code as {"error":
        // "expired"}.
        code = (*parsed)[0].get<std::string>();
      }
    }
  }
  return AccountRequestError::answer(status, std::move(code), retry_after);
}

// --- back-off -------------------------------------------------------------------------------

std::chrono::seconds backoff_delay(std::uint32_t count, std::optional<std::uint64_t> retry_after) {
  // Keeps the shift below between 0 and 5, so a count of 0 behaves like 1 and cannot wrap round in
  // `c - 1`.
  const std::uint32_t c = std::clamp<std::uint32_t>(count, 1, kMaxOnlineFailures);
  // Counts 1 to 6 give 15, 30, 60, 120, 240 and 300 s, the last cut from 480.
  const std::uint64_t base = std::min<std::uint64_t>(15ULL << (c - 1), 300);
  std::uint64_t delay = base;
  // The server can lengthen the wait but not shorten it: at count 1 a retry_after of 5 still gives
  // 15, and 120 gives 120. The upper limit also keeps the cast to a signed 64-bit number in range.
  if (retry_after) delay = std::min<std::uint64_t>(std::max(*retry_after, base), 4294967295ULL);
  return std::chrono::seconds(static_cast<std::int64_t>(delay));
}

SteadyTime next_backoff(ReconnectBackoff& backoff, std::optional<std::uint64_t> retry_after, SteadyTime now) {
  // Stops at the largest value, because adding 1 there would wrap to 0 and restart the delays from
  // the shortest.
  const std::uint32_t raised =
      backoff.online_failure_count == std::numeric_limits<std::uint32_t>::max() ? backoff.online_failure_count
                                                                                : backoff.online_failure_count + 1;
  // Raised before the delay is computed, so the first failure waits as count 1. Nothing here
  // lowers the count; starting over is up to the owner of `backoff`.
  backoff.online_failure_count = std::min(raised, kMaxOnlineFailures);
  backoff.next_online_attempt = now + backoff_delay(backoff.online_failure_count, retry_after);
  return *backoff.next_online_attempt;
}

// --- failure records ------------------------------------------------------------------------

void log_request_failure(const AccountRequestError& failure, std::string_view operation) {
  auto retry = optional_json(failure.retry_after);
  // Rejections are logged as warnings under their own event name and without a "category"; the
  // other two kinds are errors that share one event and differ in "category".
  switch (failure.kind) {
    case AccountRequestError::Kind::Transport: {
      Json fields = Json::object();
      fields["operation"] = operation;
      fields["category"] = "transport";
      fields["account_retained"] = true;
      fields["error"] = failure.transport.describe();
      diagnostics::log_event(diagnostics::Level::error, kAuthLogTarget, "account.request_failed",
                             "Authentication request failed", fields);
      break;
    }
    case AccountRequestError::Kind::ServiceUnavailable: {
      Json fields = Json::object();
      fields["operation"] = operation;
      fields["category"] = "server";
      fields["status"] = failure.status;
      fields["api_error"] = failure.code;
      fields["retry_after"] = retry;
      fields["account_retained"] = true;
      diagnostics::log_event(diagnostics::Level::error, kAuthLogTarget, "account.request_failed",
                             "Authentication request failed", fields);
      break;
    }
    case AccountRequestError::Kind::Rejected: {
      Json fields = Json::object();
      fields["operation"] = operation;
      fields["status"] = failure.status;
      fields["api_error"] = failure.code;
      fields["retry_after"] = retry;
      fields["account_retained"] = true;
      diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "account.request_rejected",
                             "Authentication request rejected", fields);
      break;
    }
  }
}

std::string request_failure_text(std::string_view operation, AccountRequestError failure) {
  log_request_failure(failure, operation);
  return failure.text();
}

}  // namespace corvane::auth
