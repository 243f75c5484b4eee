#include "diagnostics/redaction.hpp"

#include <array>
#include <cstdint>

#include "foundation/json.hpp"

namespace corvane::diagnostics {
namespace {

constexpr std::array<std::string_view, 8> kMarkers = {
    "bearer ", "password=", "password:", "access_token=",
    "refresh_token=", "session_token=", "token=", "secret=",
};

constexpr std::array<std::string_view, 14> kExactSensitive = {
    "sdp", "token", "secret", "candidate", "privatekey", "accesstoken", "refreshtoken",
    "sessiontoken", "offlinegrant", "sharedsecret", "filecontents", "authorization",
    "cryptographickey", "defaultscreentext",
};

// Quoted keys longer than this are not considered when looking for "key": value in text.
constexpr std::size_t kMaxTextKeyBytes = 64;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one UTF-8 sequence at `pos`; an invalid byte counts as one character of its own.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return {0xFFFD, 1};
  if (pos + len > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_terminator(char32_t c) {
  return is_white_space(c) || c == '"' || c == '\'' || c == ',' || c == '&' || c == '}';
}

std::size_t find_marker(std::string_view text, std::string_view marker, std::size_t from) {
  if (marker.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + marker.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < marker.size() && ascii_lower(text[i + k]) == marker[k]) ++k;
    if (k == marker.size()) return i;
  }
  return std::string_view::npos;
}

std::size_t skip_white_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    auto [cp, len] = decode_at(s, pos);
    if (!is_white_space(cp)) break;
    pos += len;
  }
  return pos;
}

// End of a value that runs to the first terminator.
std::size_t bare_value_end(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    auto [cp, len] = decode_at(s, pos);
    if (is_terminator(cp)) break;
    pos += len;
  }
  return pos;
}

// Position of the quote closing a quoted value on the same line, or npos.
std::size_t closing_quote(std::string_view s, std::size_t pos, char quote, bool escapes) {
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c == '\n' || c == '\r') return std::string_view::npos;
    if (escapes && c == '\\') { ++pos; continue; }
    if (c == quote) return pos;
  }
  return std::string_view::npos;
}

void redact_after_markers(std::string& text) {
  for (std::string_view marker : kMarkers) {
    std::size_t search = 0;
    for (;;) {
      const std::size_t at = find_marker(text, marker, search);
      if (at == std::string::npos) break;
      std::size_t start = at + marker.size();
      char open_quote = 0;
      while (start < text.size()) {
        auto [cp, len] = decode_at(text, start);
        if (cp == '"' || cp == '\'') {
          if (open_quote == 0) open_quote = static_cast<char>(cp);
        } else if (!is_white_space(cp)) {
          break;
        }
        start += len;
      }
      // A quoted value is taken whole, blanks included, so a passphrase never leaks its tail.
      std::size_t end = std::string::npos;
      if (open_quote != 0) end = closing_quote(text, start, open_quote, false);
      if (end == std::string::npos) end = bare_value_end(text, start);
      if (end == start) {
        search = start;
        continue;
      }
      text.replace(start, end - start, kRedacted);
      search = start + kRedacted.size();
    }
  }
}

bool is_bare_literal(std::string_view v) { return v == "null" || v == "true" || v == "false"; }

// JSON or dictionary text written into a message: "password": "x y" or 'token': 'v'.
void redact_quoted_keys(std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char q = text[i];
    if (q != '"' && q != '\'') { ++i; continue; }
    const std::size_t key_end = closing_quote(text, i + 1, q, true);
    if (key_end == std::string::npos || key_end - i - 1 > kMaxTextKeyBytes) { ++i; continue; }
    const std::string_view key(text.data() + i + 1, key_end - i - 1);
    std::size_t k = skip_white_space(text, key_end + 1);
    if (k >= text.size() || text[k] != ':' || !is_sensitive_field(key)) {
      i = key_end;  // the closing quote may open the next string
      continue;
    }
    k = skip_white_space(text, k + 1);
    if (k < text.size() && (text[k] == '"' || text[k] == '\'')) {
      const std::size_t value_end = closing_quote(text, k + 1, text[k], true);
      if (value_end == std::string::npos) { i = k; continue; }
      if (value_end > k + 1) {
        text.replace(k + 1, value_end - k - 1, kRedacted);
        i = k + 1 + kRedacted.size() + 1;
      } else {
        i = value_end + 1;
      }
      continue;
    }
    std::size_t end = k;
    while (end < text.size()) {
      auto [cp, len] = decode_at(text, end);
      if (is_terminator(cp) || cp == ']' || cp == '{' || cp == '[') break;
      end += len;
    }
    const std::string_view value(text.data() + k, end - k);
    if (!value.empty() && !is_bare_literal(value)) {
      text.replace(k, end - k, kRedacted);
      i = k + kRedacted.size();
    } else {
      i = end;
    }
  }
}

std::size_t cut_to_characters(std::string_view s, std::size_t limit) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (count == limit) return pos;
    pos += decode_at(s, pos).second;
    ++count;
  }
  return s.size();
}

}  // namespace

bool is_sensitive_field(std::string_view name) {
  std::string norm;
  norm.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    norm.push_back(ascii_lower(c));
  }
  if (norm.find("password") != std::string::npos) return norm != "reconnectrequirespassword";
  // Wi-Fi passphrases are passwords under another name.
  if (norm.find("passphrase") != std::string::npos) return true;
  for (std::string_view exact : kExactSensitive) {
    if (norm == exact) return true;
  }
  return false;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text.substr(0, cut_to_characters(text, kRedactTextLimit)));
  redact_after_markers(out);
  redact_quoted_keys(out);
  return out;
}

Json redact_value(const Json& value, unsigned depth) {
  if (depth >= kRedactDepthLimit) return Json(std::string(kDepthLimit));
  if (value.is_string()) return Json(redact_secrets(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Json out = Json::array();
    std::size_t n = 0;
    for (const auto& element : value) {
      if (n++ == kRedactArrayLimit) break;
      out.push_back(redact_value(element, depth + 1));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = is_sensitive_field(it.key()) ? Json(std::string(kRedacted))
                                                   : redact_value(it.value(), depth + 1);
    }
    return out;
  }
  return value;
}

void redact_in_place(Json& value, unsigned depth) {
  if (depth >= kRedactDepthLimit) {
    value = Json(std::string(kDepthLimit));
  } else if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = redact_secrets(text);
  } else if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    if (elements.size() > kRedactArrayLimit) elements.resize(kRedactArrayLimit);
    for (auto& element : elements) redact_in_place(element, depth + 1);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_sensitive_field(it.key())) it.value() = Json(std::string(kRedacted));
      else redact_in_place(it.value(), depth + 1);
    }
  }
}

}  // namespace corvane::diagnostics
