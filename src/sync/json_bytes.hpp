#pragma once
// Compact JSON written straight into a byte buffer, without building a JSON tree first. The
// bytes equal the JSON layer's compact dump of the same value; a text that is not UTF-8 stops
// the writer with an error instead of being altered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_fwd.hpp"

namespace corvane::sync {

class JsonBytes {
 public:
  explicit JsonBytes(std::size_t reserve = 128) { out_.reserve(reserve); }

  void begin_object() { separate(); out_ += '{'; }
  void end_object() { out_ += '}'; }
  void begin_array() { separate(); out_ += '['; }
  void end_array() { out_ += ']'; }
  // A member's key; its value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void optional_string(const std::optional<std::string>& text) {
    if (text) string(*text);
    else null();
  }
  void boolean(bool value) { separate(); out_ += value ? "true" : "false"; }
  void null() { separate(); out_ += "null"; }
  void unsigned_integer(std::uint64_t value);
  // Any JSON value, as the JSON layer's compact dump writes it.
  void value(const Json& value);
  void strings(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& s : list) string(s);
    end_array();
  }

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  std::string take() { return std::move(out_); }
  std::size_t size() const noexcept { return out_.size(); }

 private:
  // A comma before any value that follows another in an array (keys write their own).
  void separate() {
    if (!out_.empty()) {
      const char last = out_.back();
      if (last != '[' && last != ':' && last != '{') out_ += ',';
    }
  }
  void escaped(std::string_view text);

  std::string out_;
  std::string error_;
};

// Why `value` cannot be written as JSON text unchanged (a text that is not UTF-8, a binary
// value), or none.
std::optional<std::string> unwritable_json(const Json& value);

}  // namespace corvane::sync
