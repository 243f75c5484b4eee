/*
 * Turns UUID and RFC 3339 texts into one canonical form, so that two spellings of the same value
 * can be compared as strings. Both kinds take the same path: a strict parser yields numbers or
 * nothing, and a formatter writes them back. The yes/no checks stop after the parser, while the
 * functions that return text wrap a refusal in an error carrying the input. The functions here
 * share no state.
 */
#include "experience_storage/identifiers.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <cstdio>

#include "diagnostics/log_line.hpp"

namespace corvane::experience_storage {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length alone picks the form: 32 bare digits, 36 with hyphens, 38 as 36 in braces, 45 as the
// nine-character prefix plus 36. The prefix must be in lower case, the digits may be in either.
std::optional<std::array<std::uint8_t, 16>> uuid_bytes(std::string_view s) {
  std::string_view body;
  bool hyphenated = true;
  if (s.size() == 32) {
    body = s;
    hyphenated = false;
  } else if (s.size() == 36) {
    body = s;
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    body = s.substr(1, 36);
  } else if (s.size() == 45) {
    if (!s.starts_with("urn:uuid:")) return std::nullopt;
    body = s.substr(9);
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_here) {
      if (body[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(body[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half and the second is or-ed in, which needs out to
    // start zeroed: "a7" gives 0xa0, then 0xa7. A body holds at most 32 digits, 36 characters less
    // 4 hyphens, so the index stays below 16.
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  if (nibble != 32) return std::nullopt;
  return out;
}

std::string canonical_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  // On a refusal value may hold a partial number, so callers use it only after true.
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

struct ParsedInstant {
  std::chrono::sys_days day;
  std::int64_t seconds_of_day = 0;  // before the offset is applied
  std::int64_t nanos = 0;
  std::int64_t offset_seconds = 0;
};

std::optional<ParsedInstant> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The size test must come before s[4] is read; it also covers the direct indexing up to s[16]
  // below.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 2023-02-29. A leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::size_t kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      // Shorter ones are scaled up below: ".5" becomes 500000000.
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; kept < 9; ++kept) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return ParsedInstant{sys_days{ymd}, h * 3600 + mi * 60 + se, nanos, offset};
}

}  // namespace

std::expected<std::string, std::string> parse_experience_id(std::string_view text) {
  auto bytes = uuid_bytes(text);
  if (!bytes) return std::unexpected("invalid_uuid:" + std::string(text));
  return canonical_text(*bytes);
}

bool is_experience_id(std::string_view text) { return uuid_bytes(text).has_value(); }

std::expected<void, std::string> ensure_same_experience_id(std::string_view a, std::string_view b) {
  auto ca = parse_experience_id(a);
  if (!ca) return std::unexpected(std::move(ca.error()));
  auto cb = parse_experience_id(b);
  if (!cb) return std::unexpected(std::move(cb.error()));
  // Canonical texts are compared, so case, braces or prefix make no difference.
  if (*ca != *cb) return std::unexpected("experience_id_mismatch:" + std::string(b));
  return {};
}

std::string new_uuid_v4() { return diagnostics::make_uuid_v4(); }

namespace {

// Seconds and nanoseconds apart: a nanosecond clock cannot reach the years near 0.
std::expected<std::string, std::string> format_instant(std::chrono::sys_seconds secs, std::int64_t nanos) {
  using namespace std::chrono;
  // floor goes to the earlier day, which keeps s within 0 to 86399 before 1970 as well: second -1
  // is 1969-12-31 with s = 86399.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::unexpected(std::string("year is out of the range 0 to 9999 and cannot be formatted"));
  const long long s = (secs - day).count();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y, static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), s / 3600, (s / 60) % 60, s % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char f[16];
    // Padding to nine digits keeps the fraction's scale: 5000000 becomes "005000000" and, with the
    // zeros cut, ".005".
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(nanos));
    std::string digits(f);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::expected<std::string, std::string> format_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down keeps the remainder from being negative: a quarter second before 1970 is second
  // -1 plus 750000000 nanoseconds.
  const auto secs = floor<seconds>(when);
  return format_instant(sys_seconds(secs.time_since_epoch()), duration_cast<nanoseconds>(when - secs).count());
}

std::expected<std::string, std::string> normalize_rfc3339(std::string_view text) {
  using namespace std::chrono;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::unexpected("invalid_rfc3339_timestamp:" + std::string(text));
  // Subtracting the offset gives UTC and may cross a day: 2024-01-01T00:30:00+01:00 has 1800 -
  // 3600 = -1800 seconds, so 2023-12-31T23:30:00Z.
  const sys_seconds instant = sys_seconds(parsed->day) + seconds(parsed->seconds_of_day - parsed->offset_seconds);
  return format_instant(instant, parsed->nanos);
}

// Checks the text as written. An offset can still move the instant out of the formatter's years,
// so 0000-01-01T00:00:00+01:00 passes here while normalize_rfc3339 returns an error.
bool is_rfc3339(std::string_view text) { return parse_rfc3339(text).has_value(); }

}  // namespace corvane::experience_storage
