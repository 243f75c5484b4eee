/*
 * Checks and writes JSON text whose strings must be valid UTF-8. A tree can be tested beforehand
 * by unwritable_json, which returns a reason, or handed to JsonBytes::value, which walks it
 * recursively and appends to one buffer. Commas are derived from the last byte of that buffer, so
 * calls must follow document order, with a key before its value. The first error is kept while
 * later calls go on appending, so the buffer holds complete JSON only while ok() is true.
 */
#include "sync/json_bytes.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace corvane::sync {

namespace {

// Steps over ASCII bytes singly and over other sequences by the length utf8_sequence reports,
// where 0 means invalid. Empty text passes.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> unwritable_json(const Json& v) {
  // Walks depth first and returns the first problem found, so later ones go unreported.
  switch (v.type()) {
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!valid_utf8(it.key())) return std::string("a member name is not UTF-8");
        if (auto problem = unwritable_json(it.value())) return problem;
      }
      return std::nullopt;
    case Json::value_t::array:
      for (const auto& item : v)
        if (auto problem = unwritable_json(item)) return problem;
      return std::nullopt;
    case Json::value_t::string:
      if (!valid_utf8(v.get_ref<const std::string&>())) return std::string("a text is not UTF-8");
      return std::nullopt;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return std::string("a binary or discarded value");
    default:
      return std::nullopt;
  }
}

void JsonBytes::key(std::string_view name) {
  // After {"a":1 a key b appends ,"b": and the closing colon tells separate() not to put a comma
  // before the value.
  if (!out_.empty() && out_.back() != '{') out_ += ',';
  escaped(name);
  out_ += ':';
}

void JsonBytes::string(std::string_view text) {
  separate();
  escaped(text);
}

void JsonBytes::escaped(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        // Keeps the earliest error. The return leaves the string without its closing quote, so the
        // buffer is then incomplete.
        if (error_.empty())
          error_ = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + hex[c >> 4] + hex[c & 0xF];
        return;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Flushes the plain bytes before the escape. For a"b this copies a, then writes \" and sets
    // run to 2, so the final append copies b.
    out_.append(s.data() + run, i - run);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 0xF];
    }
    run = ++i;
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
}

void JsonBytes::unsigned_integer(std::uint64_t value) {
  separate();
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonBytes::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
    case Json::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
      break;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Json::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer: {
      separate();
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out_.append(buf, end);
      break;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no form for NaN or infinity, so they are written as null without an error.
      if (!std::isfinite(d)) {
        null();
        break;
      }
      separate();
      // The JSON library's own shortest round-trip form, so the bytes match its dump.
      char buf[64];
      char* end = ::nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out_.append(buf, end);
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      if (error_.empty()) error_ = "cannot write a binary or discarded value";
      break;
    case Json::value_t::null:
      null();
      break;
  }
}

}  // namespace corvane::sync
