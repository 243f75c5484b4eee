#include "foundation/json.hpp"

#include <algorithm>
#include <string>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace {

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

// Builds the document as it is read. Members go straight to the end of their object; a
// repeated key is found by a scan for small objects and by an index for large ones, so an
// object of n keys costs O(n), not O(n^2) as inserting through the ordered map would.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(const ParseOptions& opts) : opts_(opts) {}

  Json root;
  std::string abort;
  std::optional<nlohmann::json::parse_error> syntax_error;

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t& v) override { return value(Json::binary(typename binary_t::container_type(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool key(string_t& k) override {
    auto& frame = stack_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    std::optional<std::size_t> existing;
    if (frame.index) {
      if (auto it = frame.index->find(k); it != frame.index->end()) existing = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (member(members, i).first == k) {
          existing = i;
          break;
        }
    }
    if (existing) {
      if (opts_.refuse_duplicate_keys) {
        abort = "duplicate field `" + k + "`";
        return false;
      }
      // As the ordered map does: the first position keeps the last value.
      frame.slot = *existing;
      return true;
    }
    if (!frame.index && members.size() >= kIndexFrom) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      frame.index->reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(member(members, i).first, i);
    }
    if (frame.index) frame.index->emplace(k, members.size());
    frame.slot = members.size();
    members.emplace_back(std::move(k), Json());
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&ex)) syntax_error.emplace(*p);
    else abort = ex.what();
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  // The ordered map's own operator[] looks up by key; members are reached by position here.
  static Json::object_t::value_type& member(Json::object_t& members, std::size_t i) { return *(members.begin() + static_cast<std::ptrdiff_t>(i)); }
  struct Frame {
    Json* container;
    std::size_t slot = 0;  // objects: the member the next value fills
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    auto& frame = stack_.back();
    if (frame.container->is_array()) {
      auto& items = frame.container->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& slot = member(frame.container->get_ref<Json::object_t&>(), frame.slot).second;
    slot = std::move(v);
    return &slot;
  }
  bool value(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // The outermost container is level 1.
    if (opts_.max_depth > 0 && stack_.size() + 1 >= opts_.max_depth) {
      abort = "recursion limit exceeded";
      return false;
    }
    Json* at = place(std::move(container));
    stack_.push_back(Frame{at, 0, nullptr});
    return true;
  }

  const ParseOptions& opts_;
  std::vector<Frame> stack_;
};

Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // The keys are unique already: appended without the ordered map's lookup.
    Json out = Json::object();
    auto& out_members = out.get_ref<Json::object_t&>();
    out_members.reserve(members.size());
    for (auto& [k, v] : members) out_members.emplace_back(k, sorted_copy(*v));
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
  DomBuilder builder(opts);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
      if (builder.syntax_error) {
        const auto byte = builder.syntax_error->byte;
        return std::unexpected(parse_error_text(*builder.syntax_error) + position_suffix(text, byte == 0 ? 0 : byte - 1));
      }
      return std::unexpected(builder.abort.empty() ? std::string("parse error") : builder.abort);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::move(builder.root);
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
