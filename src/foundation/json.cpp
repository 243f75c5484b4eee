#include "foundation/json.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvane {
namespace {

struct ParseAbort {
  std::string message;
};

// Line and column (1-based) of byte offset `pos` in `text`, counting characters as bytes.
std::string position_suffix(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 1, column 2: ";
// keep only the part after the location.
std::string parse_error_text(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
  return what;
}

void dump_to(std::string& out, const Json& value, int indent) {
  out = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool equal_numbers(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float(), b_float = b.is_number_float();
  if (a_float != b_float) return false;
  if (a_float) return a.get<double>() == b.get<double>();
  // Both integers, signed or unsigned.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned())
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  const auto sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Json out = Json::object();
    for (auto& [k, v] : members) out.emplace(k, sorted_copy(*v));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return value;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, ParseOptions opts) {
  // One set of keys per open object, to find duplicates.
  std::vector<std::unordered_set<std::string>> keys;
  const bool track_keys = opts.refuse_duplicate_keys;
  const std::size_t max_depth = opts.max_depth;
  auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, Json& parsed) -> bool {
    using E = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` counts the containers already open around this one.
        if (max_depth > 0 && static_cast<std::size_t>(depth) + 1 >= max_depth)
          throw ParseAbort{"recursion limit exceeded"};
        if (track_keys && event == E::object_start) keys.emplace_back();
        break;
      case E::object_end:
        if (track_keys && !keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (track_keys && !keys.empty()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!keys.back().insert(k).second) throw ParseAbort{"duplicate field `" + k + "`"};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const ParseAbort& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(parse_error_text(e) + position_suffix(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string dump_compact(const Json& value) {
  std::string out;
  dump_to(out, value, -1);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  dump_to(out, value, 2);
  return out;
}

std::string canonical_json(const Json& value) { return dump_compact(sorted_copy(value)); }

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return equal_numbers(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& map = object.get_ref<Json::object_t&>();
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == map.end()) return false;
  auto last = std::prev(map.end());
  if (it == last) {
    map.pop_back();
    return true;
  }
  // The members hold const keys, so the map is rebuilt with the last member in the hole.
  Json::object_t rebuilt;
  rebuilt.reserve(map.size() - 1);
  for (auto cur = map.begin(); cur != last; ++cur) {
    if (cur == it)
      rebuilt.emplace_back(last->first, std::move(last->second));
    else
      rebuilt.emplace_back(cur->first, std::move(cur->second));
  }
  map.swap(rebuilt);
  return true;
}

bool ordered_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  object.erase(it);
  return true;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json* find_member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json merge_fields(Json base, const Json& extra) {
  if (!base.is_object()) base = Json::object();
  if (!extra.is_object()) return base;
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

}  // namespace corvane
