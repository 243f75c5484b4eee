/*
 * Turns JSON text into ordered documents and offers helpers that print, compare, edit, merge and
 * release them. Parsing takes up to two passes: a hand-written reader sends events to a builder,
 * and if it gives up, the library's parser sends the same kind of events to a fresh builder, whose
 * stored error becomes the returned message. Both passes therefore follow the same rules on depth
 * and repeated keys. The other functions work on finished documents, some of them directly on the
 * vector beneath an ordered object, where appending skips the key lookup.
 */
#include "foundation/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace {

// Line and column (1-based) of byte offset `pos` in `text`, counting characters as bytes.
std::string position_suffix(std::string_view text, std::size_t pos) {
  // An offset past the end is treated as the end, so the loop below cannot read outside the text.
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
  // The first ": " closes the location part; a message without one is kept whole.
  if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
  return what;
}

void dump_to(std::string& out, const Json& value, int indent) {
  // The replace handler keeps dump from throwing on invalid UTF-8. A negative indent gives one
  // line without spaces, and the false leaves non-ASCII characters unescaped.
  out = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool equal_numbers(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float(), b_float = b.is_number_float();
  // An integer and a float differ even at the same value, so 1 and 1.0 are unequal.
  if (a_float != b_float) return false;
  if (a_float) return a.get<double>() == b.get<double>();
  // Both integers, signed or unsigned.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  // is_number_integer is also true for unsigned values, hence the extra tests that leave only
  // signed ones.
  if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned())
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One side is signed and the other unsigned from here on; sort out which is which.
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  const auto sv = s.get<std::int64_t>();
  // The sign test must come before the cast: -1 would turn into 18446744073709551615 and equal
  // that unsigned number.
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

// Builds the document as it is read. The values and keys of every open container wait on two
// stacks shared by the whole document; a container is allocated once, at its exact size, when
// it closes, so no vector grows (and no key is copied by a growing vector) while reading. A
// repeated key is found by a scan for small objects and by an index for large ones.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  // The options are kept by reference, so they must outlive the builder.
  explicit DomBuilder(const ParseOptions& opts) : opts_(opts) {
    values_.reserve(64);
    keys_.reserve(32);
  }

  // Holds the document only once the outermost value is complete; after a failed read it is not to
  // be used.
  Json root;
  // Why the read was stopped, for refusals that carry no position: depth, a repeated key, or a
  // library error other than a syntax error.
  std::string abort;
  // Kept as the library's own exception because parse_json needs its byte offset to work out line
  // and column.
  std::optional<nlohmann::json::parse_error> syntax_error;

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  // Takes the characters out of the caller's string, which must be cleared or refilled before it
  // is used again.
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t& v) override { return place(Json::binary(typename binary_t::container_type(v))); }

  bool start_object(std::size_t) override { return open(); }
  bool end_object() override {
    // The frame is popped before place() runs, so that the finished object lands in its parent's
    // frame and not in its own.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Json object = Json::object();
    // Members go straight into the underlying vector. That skips the ordered map's search on each
    // insert and is correct because key() has let no key in twice.
    auto& members = object.get_ref<Json::object_t&>();
    // Keys and values pair up by index: a repeated key adds neither a key nor a value, so both
    // stacks hold n entries for this object.
    const std::size_t n = values_.size() - frame.values_from;
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      members.emplace_back(std::move(keys_[frame.keys_from + i]), std::move(values_[frame.values_from + i]));
    // Cutting the stacks back drops the moved-from slots but keeps the capacity for later
    // containers.
    keys_.resize(frame.keys_from);
    values_.resize(frame.values_from);
    return place(std::move(object));
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    // Read the start before popping; as with objects, the parent's frame must be on top when
    // place() is called.
    const std::size_t from = stack_.back().values_from;
    stack_.pop_back();
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(values_.size() - from);
    for (std::size_t i = from; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.resize(from);
    return place(std::move(array));
  }

  bool key(string_t& k) override {
    auto& frame = stack_.back();
    // Nested containers have cut the stacks back by the time they close, so the keys above
    // keys_from all belong to this object.
    const std::size_t count = keys_.size() - frame.keys_from;
    std::optional<std::size_t> existing;
    if (frame.index) {
      if (auto it = frame.index->find(k); it != frame.index->end()) existing = it->second;
    } else {
      for (std::size_t i = 0; i < count; ++i)
        if (keys_[frame.keys_from + i] == k) {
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
      frame.overwrite = *existing;
      return true;
    }
    // The index is built when a 17th distinct key arrives; up to then a scan of at most 16 keys is
    // enough.
    if (!frame.index && count >= kIndexFrom) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      frame.index->reserve(count * 2);
      for (std::size_t i = 0; i < count; ++i) frame.index->emplace(keys_[frame.keys_from + i], i);
    }
    // Must run before the key is moved away on the next line. The count is the position the key is
    // about to take.
    if (frame.index) frame.index->emplace(k, count);
    keys_.push_back(std::move(k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The exception is copied, since the library's object does not outlive the call. Other kinds,
    // such as a number out of range, leave only their text.
    if (auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&ex)) syntax_error.emplace(*p);
    else abort = ex.what();
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  // Marks where one open container's entries begin on the shared stacks. After {"a":[1,2 the
  // object has values_from 0 and keys_from 0, the array values_from 0 and keys_from 1; the array
  // itself reaches the value stack only when it closes.
  struct Frame {
    std::size_t values_from = 0;
    std::size_t keys_from = 0;
    std::optional<std::size_t> overwrite;  // objects: the member a repeated key fills again
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // Every finished value, scalar or container, comes through here: it becomes the root, fills the
  // slot of a repeated key, or is pushed for the enclosing container to collect.
  bool place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& frame = stack_.back();
    if (frame.overwrite) {
      values_[frame.values_from + *frame.overwrite] = std::move(v);
      // Cleared at once, or the next member's value would overwrite the same slot again.
      frame.overwrite.reset();
      return true;
    }
    values_.push_back(std::move(v));
    return true;
  }
  bool open() {
    // The outermost container is level 1.
    if (opts_.max_depth > 0 && stack_.size() + 1 >= opts_.max_depth) {
      abort = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{values_.size(), keys_.size(), std::nullopt, nullptr});
    return true;
  }

  const ParseOptions& opts_;
  std::vector<Frame> stack_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

// A reader for well-formed documents, many times faster than the library's lexer, which keeps
// a copy of every token for its error messages. It hands the builder the same events; on
// anything it does not take (any fault, a lone surrogate escape, a number out of range) it
// gives up and the library reads the document again for its exact error.
class FastReader {
 public:
  FastReader(std::string_view text, DomBuilder& builder)
      : p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

  // True only if the whole text was one document. After false the builder may be half filled and
  // must be thrown away.
  bool read() {
    // An explicit stack in place of recursion, so deep nesting uses no call stack here.
    std::vector<char> open;  // 'o' or 'a' per open container
    for (;;) {
      // A value.
      ws();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!b_.start_object(kUnknownSize)) return false;
          ws();
          // The empty object is closed here because the path below demands a key. It is never
          // pushed on the open list, and the break treats it as a finished value.
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!b_.end_object()) return false;
            break;
          }
          if (!member_key()) return false;
          open.push_back('o');
          continue;
        case '[':
          ++p_;
          if (!b_.start_array(kUnknownSize)) return false;
          ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!b_.end_array()) return false;
            break;
          }
          // Going back to the top reads the first element. A ']' after a comma, as in [1,], also
          // arrives there and fails as a number.
          open.push_back('a');
          continue;
        case '"':
          ++p_;
          if (!string() || !b_.string(text_)) return false;
          break;
        case 't':
          if (!literal("true") || !b_.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !b_.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !b_.null()) return false;
          break;
        default:
          if (!number()) return false;
      }
      // What follows a value: closings, then a comma or the end.
      for (;;) {
        ws();
        // With nothing open the document is complete, and it counts only if no text is left after
        // the whitespace.
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          // In an object a comma must be followed by a key, so {"a":1,} fails here. The break then
          // leads to reading the value.
          if (open.back() == 'o' && !member_key()) return false;
          break;
        }
        // The closing bracket must match the innermost container; [1} falls through to the
        // refusal.
        if (c == '}' && open.back() == 'o') {
          open.pop_back();
          if (!b_.end_object()) return false;
          continue;
        }
        if (c == ']' && open.back() == 'a') {
          open.pop_back();
          if (!b_.end_array()) return false;
          continue;
        }
        return false;
      }
    }
  }

 private:
  // The size passed when the element count is not known in advance, as in JSON text; the builder
  // ignores it.
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // `"key"` and its colon.
  bool member_key() {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    // The key is reported before the colon is checked, which does no harm because a failed read
    // discards the builder.
    if (!string() || !b_.key(text_)) return false;
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    // The length is compared first so that the view never reaches past the end. In "truex" the
    // word matches, and the stray x is refused by the caller's next step.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  static bool continuation(const char* q) { return (static_cast<unsigned char>(*q) & 0xC0) == 0x80; }
  // The length of the well-formed UTF-8 sequence at p_ (lead byte 0x80 or above), or 0.
  std::size_t utf8_length() const {
    const auto lead = static_cast<unsigned char>(*p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
      const auto c = static_cast<unsigned char>(p_[i]);
      return c >= lo && c <= hi;
    };
    // Leads 0xC0 and 0xC1 are left out since they could only encode ASCII in two bytes. The
    // remaining length is tested before a following byte is read.
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(p_ + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3 || !continuation(p_ + 2)) return 0;
      // The second byte has a narrower range after two leads: 0xE0 needs 0xA0 or more to rule out
      // overlong forms, 0xED at most 0x9F to rule out surrogates.
      const bool second = lead == 0xE0 ? in(1, 0xA0, 0xBF) : lead == 0xED ? in(1, 0x80, 0x9F) : continuation(p_ + 1);
      return second ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4 || !continuation(p_ + 2) || !continuation(p_ + 3)) return 0;
      // After 0xF0 the second byte starts at 0x90 to rule out overlong forms; after 0xF4 it ends
      // at 0x8F, which caps the code point at U+10FFFF.
      const bool second = lead == 0xF0 ? in(1, 0x90, 0xBF) : lead == 0xF4 ? in(1, 0x80, 0x8F) : continuation(p_ + 1);
      return second ? 4 : 0;
    }
    return 0;
  }
  // The rest of a string after its opening quote, into text_.
  bool string() {
    // Needed on each call: the builder may have moved the previous contents away.
    text_.clear();
    for (;;) {
      // Plain ASCII is gathered as a run and appended in one go; only quotes, backslashes, control
      // characters and non-ASCII bytes end it.
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      text_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // JSON requires control characters inside strings to be escaped. A raw NUL byte is refused
      // here too.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        text_.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': text_ += '"'; break;
        case '\\': text_ += '\\'; break;
        case '/': text_ += '/'; break;
        case 'b': text_ += '\b'; break;
        case 'f': text_ += '\f'; break;
        case 'n': text_ += '\n'; break;
        case 'r': text_ += '\r'; break;
        case 't': text_ += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned code = 0;
          const auto [ptr, ec] = std::from_chars(p_, p_ + 4, code, 16);
          // from_chars stops at the first character that is not a hex digit, so the end pointer
          // shows whether all four were read; "00g1" stops after two.
          if (ec != std::errc() || ptr != p_ + 4) return false;
          p_ += 4;
          // Surrogate pairs are rare enough to leave to the library.
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          if (code < 0x80) {
            text_ += static_cast<char>(code);
          } else if (code < 0x800) {
            // Two bytes, five bits then six: U+00E9 becomes C3 A9.
            text_ += static_cast<char>(0xC0 | (code >> 6));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            // Three bytes, four bits then six and six: U+20AC becomes E2 82 AC.
            text_ += static_cast<char>(0xE0 | (code >> 12));
            text_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: return false;
      }
    }
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    // A leading zero stands alone. In 01 the number ends after the 0, and the caller refuses the 1
    // that follows.
    if (*p_ == '0') ++p_;
    else
      while (p_ != end_ && digit(*p_)) ++p_;
    // Stays true without a fraction or exponent, which decides between integer and float: 10 is an
    // integer, 10.0 and 1e1 are floats.
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (whole && negative) {
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      // An integer outside the 64-bit range makes the read give up; the library then reads the
      // text again and yields a double.
      return ec == std::errc() && ptr == p_ && b_.number_integer(v);
    }
    if (whole) {
      std::uint64_t v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      return ec == std::errc() && ptr == p_ && b_.number_unsigned(v);
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, v);
    // The string argument is only there to fill the signature; the builder ignores it.
    return ec == std::errc() && ptr == p_ && std::isfinite(v) && b_.number_float(v, text_);
  }

  const char* p_;
  const char* end_;
  DomBuilder& b_;
  std::string text_;
};

Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    // Sorts keys paired with pointers, so values are not copied until they are placed in the
    // result. The pointers hold because the source is not changed meanwhile.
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
  {
    DomBuilder fast(opts);
    // Any failure, including a refused key or depth, falls through to the second pass, which
    // produces the message. A raw NUL byte cannot succeed here, so testing for it afterwards is
    // enough.
    if (FastReader(text, fast).read()) return std::move(fast.root);
  }
  // The library's lexer ends its input at a NUL byte; no document may hold one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("syntax error: NUL byte" + position_suffix(text, nul));
  // A new builder is needed, since the first may hold part of the document and open frames.
  DomBuilder builder(opts);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
      if (builder.syntax_error) {
        // The library counts bytes from 1, so one is taken off to get an offset; the test for 0
        // stops the subtraction from wrapping around.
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

// Documents that differ only in member order give the same text: {"b":1,"a":2} and {"a":2,"b":1}
// both print as {"a":2,"b":1}.
std::string canonical_json(const Json& value) { return dump_compact(sorted_copy(value)); }

bool json_equal(const Json& a, const Json& b) {
  // Numbers are handled before the type test because signed and unsigned integers have different
  // types and may still be equal.
  if (a.is_number() && b.is_number()) return equal_numbers(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of one side in the other is enough. Each
    // lookup is a linear scan, so the cost grows with the square of the member count.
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

namespace {
// Empties children before their parent, so each clear() destroys only scalars and already empty
// containers. It allocates nothing, but recurses as deep as the document is nested.
void empty_containers(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (auto& item : items)
      if (item.is_structured()) empty_containers(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members)
      if (member.second.is_structured()) empty_containers(member.second);
    members.clear();
  }
}
}  // namespace

void release_json(Json& value) noexcept {
  empty_containers(value);
  value = nullptr;
}

bool swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& map = object.get_ref<Json::object_t&>();
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == map.end()) return false;
  // A match was found, so the map is not empty and has a last member.
  auto last = std::prev(map.end());
  if (it == last) {
    map.pop_back();
    return true;
  }
  // The members hold const keys, so the map is rebuilt with the last member in the hole.
  Json::object_t rebuilt;
  rebuilt.reserve(map.size() - 1);
  // Stops before the last member, which has already gone into the hole. Removing b from a, b, c, d
  // gives a, d, c. Keys are copied because they are const; values are moved.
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
  // Later members move up one slot, so pointers to them obtained from find_member no longer name
  // the same member.
  object.erase(it);
  return true;
}

// The pointer leads into the object itself and holds only until members are added or removed.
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
  // Indexing finds the existing member or appends a new one: {"a":1,"b":2} with {"b":3,"c":4}
  // gives {"a":1,"b":3,"c":4}.
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

Json merge_fields(Json base, Json&& extra) {
  if (!base.is_object()) base = Json::object();
  if (!extra.is_object()) return base;
  // The source object keeps its keys, but its values are null afterwards.
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = std::move(it.value());
  return base;
}

}  // namespace corvane
