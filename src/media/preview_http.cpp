/*
 * Pure decision code for an HTTP preview server: it turns request text into verdicts, routes, byte
 * ranges and dates, and does no socket or file content I/O. On the way in, a path is checked
 * against the file system and reduced to a canonical one, and a token carrying its extension is
 * made for it; on the way back, the router takes the token out of the URL. The header functions
 * work separately and keep no state between calls. The helpers parse strictly and report failure
 * as an empty optional or false, which each public function turns into its own kind of refusal.
 */
#include "media/preview_http.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/log_line.hpp"
#include "foundation/text.hpp"

namespace corvane::media {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict check: truncated sequences, stray continuation bytes, overlong forms, surrogates and
// values above 0x10FFFF all fail. An empty string passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist before the loop below
    // reads it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // An overlong form spells a character in more bytes than it needs: C0 80 decodes to 0, which
    // is below 0x80, and is refused. Each length therefore has its own minimum.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool visible_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, with no sign or spaces. Nineteen digits is the longest length that can't overflow
// 64 bits, so the loop needs no overflow check; a longer number is refused even if leading zeros
// make it small.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// days since 1970-01-01 of a proleptic Gregorian date
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: y is 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The index plus one is the month number, for parsing and formatting alike, so the order matters.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// format_http_date indexes this by day count modulo 7, and day 0 was a Thursday; the order must
// stay.
constexpr std::array<std::string_view, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
// Used only to test whether a name is known, so the order has no effect.
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday", "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

std::optional<unsigned> month_of(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == s) return static_cast<unsigned>(i + 1);
  return std::nullopt;
}

// Demands exactly n digits, which keeps "6" and "06" apart. Callers here pass at most 4, so the
// value can't overflow.
std::optional<unsigned> digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return std::nullopt;
  unsigned v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool short_day(std::string_view s) {
  for (const auto d : kDays)
    if (d == s) return true;
  return false;
}

// Checks each field before doing arithmetic, since days_from_civil would turn an impossible date
// into a wrong day. A leap second (60) is accepted and counted as 59, so it stays within its own
// minute.
std::optional<std::int64_t> to_epoch(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned m,
                                     unsigned s) {
  // February is given 29 days here; the leap year test below removes the 29th from ordinary years.
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || h > 23 || m > 59 || s > 60)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + h * 3600 + m * 60 + std::min(s, 59u);
}

// "08:49:37"
bool read_time(std::string_view s, unsigned& h, unsigned& m, unsigned& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto a = digits(s.substr(0, 2), 2), b = digits(s.substr(3, 2), 2), c = digits(s.substr(6, 2), 2);
  if (!a || !b || !c) return false;
  h = *a;
  m = *b;
  sec = *c;
  return true;
}

// Runs of spaces count as one separator, so the padded day in "Nov  6" still gives one part. The
// views point into the argument and live no longer than its text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Lower case keys, looked up after lowering the extension. This list is wider than
// kAllowedExtensions: having a type here doesn't make a file previewable.
constexpr MediaType kMediaTypes[] = {
    {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},        {"gif", "image/gif"},        {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},     {"webp", "image/webp"},      {"ico", "image/x-icon"},
    {"tif", "image/tiff"},        {"tiff", "image/tiff"},      {"avif", "image/avif"},
    {"mp4", "video/mp4"},         {"m4v", "video/x-m4v"},      {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},  {"avi", "video/x-msvideo"},  {"3gp", "video/3gpp"},
    {"flv", "video/x-flv"},       {"webm", "video/webm"},      {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},        {"ogv", "video/ogg"},        {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},         {"ogg", "audio/ogg"},        {"m4a", "audio/mp4"},
    {"txt", "text/plain"},        {"html", "text/html"},       {"json", "application/json"},
};

// What is_preview_media accepts, in lower case. An extension added here also needs an entry in
// kMediaTypes, or preview_content_type answers "application/octet-stream" for it.
constexpr std::string_view kAllowedExtensions[] = {"png", "jpg", "gif", "bmp", "svg",  "mp4",  "m4v", "mov",
                                                   "mkv", "avi", "3gp", "flv", "jpeg", "webp", "webm"};

std::string_view final_component(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Decodes once, left to right: "%2541" becomes "%41" and is not decoded again. A "%" without two
// hex digits after it is kept as it stands, and "+" is not turned into a space.
std::optional<std::string> decode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = hex_value(segment[i + 1]);
      const int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  // Checked after decoding, because one character may arrive as several escapes, such as "%C3%A9".
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// The order of the tests decides the answer: OPTIONS is a preflight for whatever target, then a
// path that doesn't fit returns the route as constructed, and only a fitting path can yield
// method_not_allowed or bad_segment. Methods are compared case-sensitively.
PreviewRoute route_preview_request(std::string_view method, std::string_view target) {
  PreviewRoute r;
  if (method == "OPTIONS") {
    r.kind = PreviewRoute::Kind::preflight;
    return r;
  }
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  constexpr std::string_view kPrefix = "/preview/";
  if (!path.starts_with(kPrefix)) return r;
  const std::string_view segment = path.substr(kPrefix.size());
  // Exactly one non-empty segment must follow the prefix, so "/preview/" and "/preview/a/b" don't
  // match.
  if (segment.empty() || segment.find('/') != std::string_view::npos) return r;
  if (method != "GET" && method != "HEAD") {
    r.kind = PreviewRoute::Kind::method_not_allowed;
    return r;
  }
  auto token = decode_path_segment(segment);
  if (!token) {
    r.kind = PreviewRoute::Kind::bad_segment;
    return r;
  }
  r.kind = PreviewRoute::Kind::serve;
  r.token = std::move(*token);
  r.head = method == "HEAD";
  return r;
}

// Reads all fields as one list in the order given, since the final coding decides. No field at all
// is accepted; fields that hold only empty elements are a bad request.
TransferCodingVerdict transfer_coding_verdict(std::span<const std::string_view> fields) {
  // The registered codings; "identity" is only reserved now but is still a name that is known.
  static constexpr std::string_view kKnown[] = {"chunked",    "compress", "deflate", "gzip",
                                                "x-compress", "x-gzip",   "identity"};
  std::vector<std::string> codings;
  for (std::string_view field : fields) {
    for (;;) {
      const auto comma = field.find(',');
      std::string_view element = trim_ows(field.substr(0, comma));
      // Empty list elements are allowed and mean nothing.
      if (!element.empty()) {
        // Parameters after ";" are dropped and only the name counts. An element such as ";q=1" has
        // no name and fails at once.
        const std::string_view name = trim_ows(element.substr(0, element.find(';')));
        if (name.empty()) return TransferCodingVerdict::bad_request;
        codings.push_back(lowered(name));
      }
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  if (fields.empty()) return TransferCodingVerdict::accept;
  if (codings.empty()) return TransferCodingVerdict::bad_request;
  // Unknown names are looked for before the position of "chunked" is judged, so "foo, gzip" gives
  // not_implemented rather than bad_request.
  for (const auto& c : codings) {
    bool known = false;
    for (const auto k : kKnown) known = known || k == c;
    if (!known) return TransferCodingVerdict::not_implemented;
  }
  std::size_t chunked = 0;
  for (const auto& c : codings) chunked += c == "chunked" ? 1 : 0;
  // "chunked" must occur once and come last: "gzip, chunked" passes, while "chunked, gzip" and
  // "chunked, chunked" do not.
  if (chunked != 1 || codings.back() != "chunked") return TransferCodingVerdict::bad_request;
  return TransferCodingVerdict::accept;
}

// Without a header, or with characters outside visible ASCII, space and tab, the answer is
// returned as constructed. Positions in a resulting range are inclusive at both ends.
RangeAnswer evaluate_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer answer;
  if (!header || !visible_ascii(*header)) return answer;
  std::string_view value = trim_ows(*header);
  constexpr std::string_view kUnit = "bytes=";
  // Set in advance so that each early return below reports unsatisfiable; one malformed or
  // unreachable element spoils the whole header, even beside good ones.
  answer.kind = RangeAnswer::Kind::unsatisfiable;
  if (!value.starts_with(kUnit)) return answer;
  value.remove_prefix(kUnit.size());
  std::vector<ByteRange> ranges;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view spec = trim_ows(value.substr(0, comma));
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return answer;
    const std::string_view a = trim_ows(spec.substr(0, dash));
    const std::string_view b = trim_ows(spec.substr(dash + 1));
    ByteRange range;
    if (a.empty()) {
      const auto suffix = parse_u64(b);
      // An empty file has no last byte, and size - 1 below would wrap around.
      if (!suffix || *suffix == 0 || size == 0) return answer;
      // A suffix counts from the end: for size 1000, "-200" gives 800 to 999, and "-2000" is cut
      // to the whole file, 0 to 999.
      range.first = *suffix >= size ? 0 : size - *suffix;
      range.last = size - 1;
    } else {
      const auto first = parse_u64(a);
      if (!first) return answer;
      std::uint64_t last = size == 0 ? 0 : size - 1;
      if (!b.empty()) {
        const auto given = parse_u64(b);
        // Compared before clamping, so a reversed range like "5-2" is refused as written.
        if (!given || *given < *first) return answer;
        // An end past the file is cut back: "900-5000" with size 1000 gives 900 to 999.
        last = std::min(*given, last);
      }
      // After this test first <= last < size holds. It also refuses each explicit start for an
      // empty file.
      if (*first >= size) return answer;
      range.first = *first;
      range.last = last;
    }
    ranges.push_back(range);
    // Bounds the work a long list can cause: the 65th range makes the header unsatisfiable.
    if (ranges.size() > 64) return answer;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (ranges.size() > 1) {
    answer.kind = RangeAnswer::Kind::multiple;
    return answer;
  }
  answer.kind = RangeAnswer::Kind::single;
  answer.range = ranges.front();
  return answer;
}

// Tells three date layouts apart by their number of parts: 6, 4 or 5. Names are case-sensitive,
// and the weekday must be a known name but isn't compared with the date.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  const auto parts = split_spaces(text);
  unsigned h = 0, m = 0, s = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0].back() == ',' && short_day(parts[0].substr(0, 3)) &&
      parts[5] == "GMT") {
    auto day = digits(parts[1], 2);
    auto month = month_of(parts[2]);
    auto year = digits(parts[3], 4);
    if (!day || !month || !year || !read_time(parts[4], h, m, s)) return std::nullopt;
    return to_epoch(*year, *month, *day, h, m, s);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  if (parts.size() == 4 && parts[0].size() > 1 && parts[0].back() == ',' && parts[3] == "GMT") {
    const auto name = parts[0].substr(0, parts[0].size() - 1);
    bool known = false;
    for (const auto d : kLongDays) known = known || d == name;
    const auto date = parts[1];
    if (!known || date.size() != 9 || date[2] != '-' || date[6] != '-') return std::nullopt;
    auto day = digits(date.substr(0, 2), 2);
    auto month = month_of(date.substr(3, 3));
    auto yy = digits(date.substr(7, 2), 2);
    if (!day || !month || !yy || !read_time(parts[2], h, m, s)) return std::nullopt;
    // Two-digit years split at 70: 94 means 1994, 70 means 1970 and 69 means 2069.
    const std::int64_t year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return to_epoch(year, *month, *day, h, m, s);
  }
  // Sun Nov  6 08:49:37 1994
  if (parts.size() == 5 && short_day(parts[0])) {
    auto month = month_of(parts[1]);
    // The day may have one or two digits, as split_spaces has already removed the padding.
    std::optional<unsigned> day = parts[2].size() == 1 ? digits(parts[2], 1) : digits(parts[2], 2);
    auto year = digits(parts[4], 4);
    if (!month || !day || !year || !read_time(parts[3], h, m, s)) return std::nullopt;
    return to_epoch(*year, *month, *day, h, m, s);
  }
  return std::nullopt;
}

// The inverse of days_from_civil plus the time of day. For 784111777: day 9075 and remainder
// 31777, which prints "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::int64_t seconds) {
  // Rounds down before 1970 as well, which keeps rem within 0 to 86399: -1 becomes day -1 with
  // 86399 seconds, or 23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t rem = seconds - days * 86400;
  // The remainder of a negative number is negative in C++, so 7 is added before the second modulo:
  // day -1 gives index 6, "Wed".
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  // civil from days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365. In the example above doe is 144155, so
  // yoe is (144155 - 98 + 3 - 0) / 365 = 394.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. With doy 250, mp is 8, d is 6 and mo is 11.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mo = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the calendar year is one higher.
  y += mo <= 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s, %02u %.3s %04lld %02lld:%02lld:%02lld GMT", kDays[weekday].data(), d,
                kMonths[mo - 1].data(), static_cast<long long>(y), static_cast<long long>(rem / 3600),
                static_cast<long long>((rem / 60) % 60), static_cast<long long>(rem % 60));
  return buf;
}

// A leading dot doesn't start an extension, so ".png" has none, while "clip." has an empty one.
// The view points into the argument.
std::optional<std::string_view> path_extension(std::string_view path) {
  const std::string_view name = final_component(path);
  if (name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view preview_content_type(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext) return "application/octet-stream";
  const std::string low = lowered(*ext);
  for (const auto& t : kMediaTypes)
    if (t.extension == low) return t.type;
  return "application/octet-stream";
}

// Surrounding blanks are dropped, then the text must match exactly: "localhost" or a missing port
// counts as other.
HostVerdict preview_host_verdict(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return HostVerdict::missing;
  std::string_view h = *host;
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  if (h.empty()) return HostVerdict::missing;
  return h == "127.0.0.1:" + std::to_string(port) ? HostVerdict::own : HostVerdict::other;
}

bool is_preview_media(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext || !valid_utf8(*ext)) return false;
  const std::string low = lowered(*ext);
  for (const auto a : kAllowedExtensions)
    if (a == low) return true;
  return false;
}

// Gives the canonical path or a message for the user. Existence is tested before the type, so a
// missing file with an unsupported extension is reported as not found.
std::expected<std::string, std::string> validate_preview_path(std::string_view raw) {
  const std::string path(trim_unicode_whitespace(raw));
  if (path.empty()) return std::unexpected(std::string("File path is empty"));
  // stat takes a C string and would stop at the NUL, examining a different, shorter name than the
  // one given.
  if (path.find('\0') != std::string::npos)
    return std::unexpected("File not found: " + path + " (" + std::strerror(EINVAL) + ")");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return std::unexpected("File not found: " + path + " (" + std::strerror(err) + ")");
  }
  // stat follows links, so this judges the file at the end of a link.
  if (!S_ISREG(st.st_mode)) return std::unexpected("Preview path is not a file: " + path);
  // A file with a second name is not only what this path names: the server refuses it too.
  if (st.st_nlink != 1) return std::unexpected("File not found: " + path);
  if (!is_preview_media(path)) return std::unexpected("Unsupported preview file type: " + path);
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string canonical(resolved);
    // realpath allocated the buffer, so it is freed here, once the copy exists.
    std::free(resolved);
    // A media name on a link says nothing about what it leads to.
    if (!is_preview_media(canonical)) return std::unexpected("Unsupported preview file type: " + path);
    return canonical;
  }
  return path;
}

// Keeps the extension readable in an otherwise random name: "/v/Clip.MP4" gives a UUID followed by
// ".mp4". No other part of the path enters the token.
std::string preview_token(std::string_view stored_path) {
  std::string out = diagnostics::make_uuid_v4();
  out += '.';
  const auto ext = path_extension(stored_path);
  // decode_path_segment refuses invalid UTF-8, so a token ending in such an extension could never
  // be routed; "media" takes its place, as it does for a missing or empty extension.
  if (ext && !ext->empty() && valid_utf8(*ext))
    out += lowered(*ext);
  else
    out += "media";
  return out;
}

}  // namespace corvane::media
