#include "experience_storage/text_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "experience_storage/canonical_json.hpp"
#include "experience_storage/scratch.hpp"
#include "foundation/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::experience_storage {
namespace {

// Deeper values go to the tree; a record's arrays start at its third level, so this stays well
// inside the store's limit of 128.
constexpr std::size_t kDeepestScan = 100;

enum CharClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c)
    classes[c] = c < 0x20 ? kControl : c == '"' ? kQuote : c == '\\' ? kBackslash : c >= 0x80 ? kHigh : kPlain;
  return classes;
}();

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool decimal(char c) { return c >= '0' && c <= '9'; }

// Where a number in the JSON grammar has its parts.
struct NumberShape {
  std::size_t whole_begin;
  std::size_t whole_digits;
  std::size_t fraction_digits;
  bool exponent;
};

// A number in the JSON grammar from `p`, which ends after it; nullopt where the grammar fails.
inline __attribute__((always_inline)) std::optional<NumberShape> json_number(const char* s, std::size_t n,
                                                                            std::size_t& p) {
  if (p != n && s[p] == '-') ++p;
  if (p == n || !decimal(s[p])) return std::nullopt;
  NumberShape shape{p, 0, 0, false};
  if (s[p] == '0') ++p;
  else
    while (p != n && decimal(s[p])) ++p;
  shape.whole_digits = p - shape.whole_begin;
  if (p != n && s[p] == '.') {
    const std::size_t from = ++p;
    while (p != n && decimal(s[p])) ++p;
    shape.fraction_digits = p - from;
    if (shape.fraction_digits == 0) return std::nullopt;
  }
  if (p != n && (s[p] == 'e' || s[p] == 'E')) {
    shape.exponent = true;
    ++p;
    if (p != n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p == n || !decimal(s[p])) return std::nullopt;
    while (p != n && decimal(s[p])) ++p;
  }
  return shape;
}

// Keys compare as std::string does (unsigned bytes, a prefix first); short keys need no call.
inline __attribute__((always_inline)) int compare_keys(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// A member of an object: its key (quotes excluded) and the end of its value. Offsets fit 32
// bits; longer texts are left to the tree.
struct ScanMember {
  std::uint32_t key_begin;
  std::uint32_t key_end;
  std::uint32_t end;
};

// A container still open while scanning.
struct OpenScan {
  bool object;
  bool in_order;
  // Where its members start on the member stack.
  std::uint32_t members_from;
};

// What a thread's scans reuse.
struct ScanSpace {
  std::vector<OpenScan> open;
  std::vector<ScanMember> members;
  std::string written;
};

// Scans one value and writes its canonical text: in compact text with canonical scalars, that
// differs from the text only by the order of the members of some objects. The text is copied as
// the scan passes it, and each object out of order is put in order over its copy as it closes,
// inner objects first; an object keeps its length, as the same bytes in another order.
class ValueScanner {
 public:
  ValueScanner(std::string_view text, ScanSpace& space, std::string& canonical)
      : s_(text.data()), n_(text.size()), space_(space), canonical_(canonical), mark_(canonical.size()) {}

  // With `leading`, the value only has to start the text; its end is then end().
  TextScan scan(bool leading) {
    space_.open.clear();
    space_.members.clear();
    auto& open = space_.open;
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) return TextScan::left;
    for (;;) {
      // A value.
      if (p_ == n_) return TextScan::refused;
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        if (open.size() >= kDeepestScan) return TextScan::left;
        open.push_back(OpenScan{c == '{', true, static_cast<std::uint32_t>(space_.members.size())});
        ++p_;
        if (p_ != n_ && s_[p_] == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else {
          if (c == '{')
            if (auto fault = key(); fault) return *fault;
          continue;
        }
      } else if (auto fault = scalar(); fault) {
        return *fault;
      }
      // What follows a value: closings, then a comma or the end.
      for (;;) {
        if (open.empty()) {
          if (p_ == n_ || leading) {
            canonical_.append(s_ + copied_, p_ - copied_);
            return TextScan::taken;
          }
          // The tree's reader ends a document at a NUL byte, whatever follows it.
          return blank(s_[p_]) || s_[p_] == '\0' ? TextScan::left : TextScan::refused;
        }
        if (p_ == n_) return TextScan::refused;
        const char d = s_[p_];
        const bool object = open.back().object;
        if (object && (d == ',' || d == '}')) space_.members.back().end = static_cast<std::uint32_t>(p_);
        ++p_;
        if (d == ',') {
          if (object)
            if (auto fault = key(); fault) return *fault;
          break;
        }
        if (d == (object ? '}' : ']')) {
          if (!object) open.pop_back();
          else if (!close_object()) return TextScan::refused;
          continue;
        }
        return blank(d) ? TextScan::left : TextScan::refused;
      }
    }
  }

  std::size_t end() const { return p_; }

 private:
  // After an object's closing brace; false on a repeated key, which only sorting shows.
  bool close_object() {
    const OpenScan frame = space_.open.back();
    space_.open.pop_back();
    auto& members = space_.members;
    const bool sorted = frame.in_order || put_in_order(members.data() + frame.members_from, members.data() + members.size());
    members.resize(frame.members_from);
    return sorted;
  }

  // Writes the members' texts in key order over the object's copy, from the key's opening quote
  // to the value's end: inner objects are in order there already.
  bool put_in_order(ScanMember* first, ScanMember* last) {
    canonical_.append(s_ + copied_, p_ - copied_);
    copied_ = p_;
    // The first key's opening quote, just after the brace.
    const std::uint32_t members_begin = first->key_begin - 1;
    const char* s = s_;
    auto before = [s](const ScanMember& a, const ScanMember& b) {
      return compare_keys(std::string_view(s + a.key_begin, a.key_end - a.key_begin),
                          std::string_view(s + b.key_begin, b.key_end - b.key_begin)) < 0;
    };
    if (last - first > 16) {
      std::sort(first, last, before);
    } else {
      for (ScanMember* m = first + 1; m < last; ++m) {
        const ScanMember moving = *m;
        ScanMember* at = m;
        for (; at != first && before(moving, *(at - 1)); --at) *at = *(at - 1);
        *at = moving;
      }
    }
    // Only keys out of order get here, so the object has two members at least.
    char* out = canonical_.data() + mark_;
    std::string& scratch = space_.written;
    scratch.clear();
    for (ScanMember* m = first; m != last; ++m) {
      if (m != first) {
        if (!before(*(m - 1), *m)) return false;
        scratch += ',';
      }
      scratch.append(out + m->key_begin - 1, m->end - (m->key_begin - 1));
    }
    std::memcpy(out + members_begin, scratch.data(), scratch.size());
    return true;
  }

  // `"key":` after an object's opening or a comma.
  __attribute__((always_inline)) std::optional<TextScan> key() {
    if (p_ == n_) return TextScan::refused;
    if (s_[p_] != '"') return blank(s_[p_]) ? TextScan::left : TextScan::refused;
    if (auto fault = string(); fault) return fault;
    const auto key_begin = static_cast<std::uint32_t>(string_begin_);
    const auto key_end = static_cast<std::uint32_t>(p_ - 1);
    OpenScan& frame = space_.open.back();
    auto& members = space_.members;
    if (members.size() > frame.members_from) {
      const ScanMember& before = members.back();
      const int order = compare_keys(std::string_view(s_ + key_begin, key_end - key_begin),
                                     std::string_view(s_ + before.key_begin, before.key_end - before.key_begin));
      if (order == 0) return TextScan::refused;  // a repeated key
      if (order < 0) frame.in_order = false;
    }
    members.push_back(ScanMember{key_begin, key_end, 0});
    if (p_ == n_) return TextScan::refused;
    if (s_[p_] != ':') return blank(s_[p_]) ? TextScan::left : TextScan::refused;
    ++p_;
    return std::nullopt;
  }

  // From `p` over a run without a quote, backslash, control or non-ASCII byte: sixteen bytes at
  // a time, the last few one by one.
  __attribute__((always_inline)) std::size_t skip_plain(std::size_t p) const {
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (n_ - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + p));
      // As signed bytes, everything from 0x80 on is below 0x20 too.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                        _mm_cmplt_epi8(bytes, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      p += 16;
    }
#endif
    while (p != n_ && kClasses[u[p]] == kPlain) ++p;
    return p;
  }

  // A string from its opening quote; p_ ends after its closing one.
  __attribute__((always_inline)) std::optional<TextScan> string() {
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    std::size_t p = p_ + 1;
    string_begin_ = p;
    for (;;) {
      p = skip_plain(p);
      if (p == n_) return TextScan::refused;
      switch (kClasses[u[p]]) {
        case kQuote: p_ = p + 1; return std::nullopt;
        case kBackslash: return TextScan::left;
        case kControl: return TextScan::refused;
        default: {
          const std::size_t length = utf8_sequence(std::string_view(s_, n_), p);
          if (length == 0) return TextScan::refused;
          p += length;
        }
      }
    }
  }

  bool literal(std::string_view word) {
    if (n_ - p_ < word.size() || std::memcmp(s_ + p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  std::optional<TextScan> scalar() {
    switch (s_[p_]) {
      case '"': return string();
      case 't': return literal("true") ? std::nullopt : std::optional(TextScan::refused);
      case 'f': return literal("false") ? std::nullopt : std::optional(TextScan::refused);
      case 'n': return literal("null") ? std::nullopt : std::optional(TextScan::refused);
      default:
        if (blank(s_[p_])) return TextScan::left;
        return number();
    }
  }

  // A number in the JSON grammar; taken only where the tree writes the same digits.
  std::optional<TextScan> number() {
    const std::size_t start = p_;
    const bool negative = s_[p_] == '-';
    const auto shape = json_number(s_, n_, p_);
    if (!shape) return TextScan::refused;
    const auto [whole_begin, whole_digits, fraction_digits, exponent] = *shape;
    const std::string_view digits(s_ + whole_begin, whole_digits);
    if (fraction_digits == 0 && !exponent) {
      // An integer is written back as the tree holds it: "-0" as 0, one beyond 64 bits as a double.
      if (negative && digits == "0") return TextScan::left;
      const std::string_view most = negative ? "9223372036854775808" : "18446744073709551615";
      if (digits.size() > most.size() || (digits.size() == most.size() && digits > most)) return TextScan::left;
      return std::nullopt;
    }
    if (!exponent && short_decimal(whole_begin, whole_digits, fraction_digits)) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(s_ + start, s_ + p_, value);
    if (error != std::errc() || end != s_ + p_ || !std::isfinite(value)) return TextScan::left;
    space_.written.clear();
    write_canonical_double(value, space_.written);
    if (space_.written != std::string_view(s_ + start, p_ - start)) return TextScan::left;
    return std::nullopt;
  }

  // "W.F" that the double nearest it prints back as: a whole number below 10^15 with ".0" (the
  // writer's short path), or F ending in a digit other than 0 with at most 15 significant digits
  // and, below 1, at most four zeros after the point. 15 significant digits survive the round
  // trip, so no shorter text reads as the same double, and these stay in the layout without an
  // exponent.
  bool short_decimal(std::size_t whole_begin, std::size_t whole_digits, std::size_t fraction_digits) const {
    const char* fraction = s_ + whole_begin + whole_digits + 1;
    if (fraction_digits == 1 && fraction[0] == '0') return whole_digits <= 15;
    if (fraction[fraction_digits - 1] == '0') return false;
    if (s_[whole_begin] != '0') return whole_digits + fraction_digits <= 15;
    std::size_t zeros = 0;
    while (fraction[zeros] == '0') ++zeros;
    return zeros <= 4 && fraction_digits - zeros <= 15;
  }

  const char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  std::size_t string_begin_ = 0;
  ScanSpace& space_;
  std::string& canonical_;
  // Where the value's canonical text starts, and how much of the text is copied there.
  std::size_t mark_;
  std::size_t copied_ = 0;
};

// The value that starts `text` (with `leading`) or is all of it; its length where taken.
TextScan scan_and_write(std::string_view text, bool leading, std::string& canonical, std::size_t& length) {
  thread_local ScanSpace space;
  const ScratchScope bound(space.open, space.members, space.written);
  const std::size_t mark = canonical.size();
  ValueScanner scanner(text, space, canonical);
  const TextScan scanned = scanner.scan(leading);
  if (scanned != TextScan::taken) {
    canonical.resize(mark);
    return scanned;
  }
  length = scanner.end();
  return TextScan::taken;
}

// Lexing only, to find where a value ends; what it passes over is read again by the tree.
std::size_t skip_string(std::string_view t, std::size_t p) {
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\') ++p;
    else if (t[p] == '"') return p + 1;
  }
  return std::string_view::npos;
}
std::size_t skip_blank(std::string_view t, std::size_t p) {
  while (p < t.size() && blank(t[p])) ++p;
  return p;
}
std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return std::string_view::npos;
  if (t[p] == '"') return skip_string(t, p);
  if (t[p] != '{' && t[p] != '[') {
    while (p < t.size() && !blank(t[p]) && t[p] != ',' && t[p] != '}' && t[p] != ']') ++p;
    return p;
  }
  std::size_t depth = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (c == '"') {
      p = skip_string(t, p);
      if (p == std::string_view::npos) return p;
      continue;
    }
    ++p;
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return p;
  }
  return std::string_view::npos;
}

struct Span {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
};

// Calls `member(key, value_begin)` for each member of the object at `p`, which gives back the
// value's end; the end of the object, or npos where the lexing fails.
template <class Member>
std::size_t walk_object(std::string_view t, std::size_t p, Member&& member) {
  if (p >= t.size() || t[p] != '{') return std::string_view::npos;
  p = skip_blank(t, p + 1);
  if (p < t.size() && t[p] == '}') return p + 1;
  for (;;) {
    if (p >= t.size() || t[p] != '"') return std::string_view::npos;
    const std::size_t key_end = skip_string(t, p);
    if (key_end == std::string_view::npos) return key_end;
    const std::string_view key = t.substr(p + 1, key_end - p - 2);
    p = skip_blank(t, key_end);
    if (p >= t.size() || t[p] != ':') return std::string_view::npos;
    p = member(key, skip_blank(t, p + 1));
    if (p == std::string_view::npos) return p;
    p = skip_blank(t, p);
    if (p >= t.size()) return std::string_view::npos;
    if (t[p] == '}') return p + 1;
    if (t[p] != ',') return std::string_view::npos;
    p = skip_blank(t, p + 1);
  }
}

// Where the record's content nodes and edges stand: `take(is_nodes, p)` gives the length of the
// array at `p` that it takes, or npos. False unless each is found once and taken.
template <class Take>
bool find_content_arrays(std::string_view t, Span& nodes, Span& edges, Take&& take) {
  int contents = 0;
  auto in_content = [&](std::string_view key, std::size_t p) {
    const bool is_nodes = key == "nodes";
    if (!is_nodes && key != "edges") return skip_value(t, p);
    Span& span = is_nodes ? nodes : edges;
    if (span.begin != std::string_view::npos || p >= t.size() || t[p] != '[') return std::string_view::npos;
    const std::size_t length = take(is_nodes, p);
    if (length == std::string_view::npos) return length;
    span = Span{p, p + length};
    return span.end;
  };
  auto in_record = [&](std::string_view key, std::size_t p) {
    if (key != "content") return skip_value(t, p);
    ++contents;
    return walk_object(t, p, in_content);
  };
  const std::size_t end = walk_object(t, skip_blank(t, 0), in_record);
  return end != std::string_view::npos && contents == 1 && nodes.begin != std::string_view::npos &&
         edges.begin != std::string_view::npos;
}

// Each array scanned into its canonical text.
bool find_content_arrays(std::string_view t, Span& nodes, Span& edges, CanonicalArrays& canonical) {
  return find_content_arrays(t, nodes, edges, [&](bool is_nodes, std::size_t p) {
    std::size_t length = 0;
    if (scan_and_write(t.substr(p), true, is_nodes ? canonical.nodes : canonical.edges, length) != TextScan::taken)
      return std::string_view::npos;
    return length;
  });
}

// A number in the JSON grammar with a fraction or an exponent (the tree reads it as a double,
// the nearest one, as from_chars does) at `p`; false where the value is not finite.
bool json_double(std::string_view t, std::size_t& p, double& value) {
  const std::size_t start = p;
  const auto shape = json_number(t.data(), t.size(), p);
  if (!shape || (shape->fraction_digits == 0 && !shape->exponent)) return false;
  const auto [end, error] = std::from_chars(t.data() + start, t.data() + p, value);
  return error == std::errc() && end == t.data() + p && std::isfinite(value);
}

bool take(std::string_view t, std::size_t& p, std::string_view word) {
  if (t.substr(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

}  // namespace

bool read_view_text(std::string_view bytes, ExperienceViewRecord& view) {
  std::size_t p = 0;
  if (!take(bytes, p, "{\"format_version\":1,\"initialized\":")) return false;
  if (take(bytes, p, "true")) view.initialized = true;
  else if (take(bytes, p, "false")) view.initialized = false;
  else return false;
  view.format_version = 1;
  return take(bytes, p, ",\"viewport\":{\"x\":") && json_double(bytes, p, view.viewport.x) &&
         take(bytes, p, ",\"y\":") && json_double(bytes, p, view.viewport.y) && take(bytes, p, ",\"zoom\":") &&
         json_double(bytes, p, view.viewport.zoom) && take(bytes, p, "}}") && p == bytes.size();
}

TextScan scan_canonical_value(std::string_view text, std::string& canonical) {
  std::size_t length = 0;
  return scan_and_write(text, false, canonical, length);
}

namespace {

// A record or revision in exactly the form the store writes it, compact, its members in their
// order, strings without an escape and doubles with a fraction or an exponent, read without a
// tree; anything else is left to the tree.
class StoreFormReader {
 public:
  explicit StoreFormReader(std::string_view text) : t_(text) {}

  bool at_end() const { return ok_ && p_ == t_.size(); }
  bool ok() const { return ok_; }

  StoreFormReader& lit(std::string_view word) {
    if (ok_ && t_.substr(p_, word.size()) == word) p_ += word.size();
    else ok_ = false;
    return *this;
  }
  StoreFormReader& text(std::string& out) {
    if (!ok_ || p_ >= t_.size() || t_[p_] != '"') return fail();
    std::size_t p = p_ + 1;
    while (p < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[p]);
      if (c == '"') {
        out.assign(t_.substr(p_ + 1, p - p_ - 1));
        p_ = p + 1;
        return *this;
      }
      if (c < 0x20 || c == '\\') return fail();
      if (c < 0x80) {
        ++p;
        continue;
      }
      const std::size_t length = utf8_sequence(t_, p);
      if (length == 0) return fail();
      p += length;
    }
    return fail();
  }
  StoreFormReader& text_or_null(std::optional<std::string>& out) {
    if (ok_ && t_.substr(p_, 4) == "null") {
      p_ += 4;
      out.reset();
      return *this;
    }
    return text(out.emplace());
  }
  StoreFormReader& boolean(bool& out) {
    if (ok_ && t_.substr(p_, 4) == "true") {
      out = true;
      p_ += 4;
    } else if (ok_ && t_.substr(p_, 5) == "false") {
      out = false;
      p_ += 5;
    } else {
      ok_ = false;
    }
    return *this;
  }
  StoreFormReader& number(double& out) {
    if (!ok_ || !json_double(t_, p_, out)) ok_ = false;
    return *this;
  }
  StoreFormReader& kind(RevisionKind& out) {
    std::string name;
    if (!text(name).ok_) return *this;
    auto read = revision_kind_from_string(name);
    if (!read) return fail();
    out = *read;
    return *this;
  }
  // The content with empty arrays, from its opening brace.
  StoreFormReader& content(ExperienceContent& c) {
    lit("{\"name\":").text(c.name).lit(",\"start_message\":").text(c.start_message);
    lit(",\"initialized\":").boolean(c.initialized).lit(",\"archived\":").boolean(c.archived);
    lit(",\"viewport\":{\"x\":").number(c.viewport.x).lit(",\"y\":").number(c.viewport.y);
    lit(",\"zoom\":").number(c.viewport.zoom).lit("},\"nodes\":[],\"edges\":[],\"label\":").text_or_null(c.label);
    c.nodes = Json::array();
    c.edges = Json::array();
    return lit("}");
  }

 private:
  StoreFormReader& fail() {
    ok_ = false;
    return *this;
  }
  std::string_view t_;
  std::size_t p_ = 0;
  bool ok_ = true;
};

bool read_store_form(std::string_view text, LocalExperienceRecord& r) {
  StoreFormReader in(text);
  r.format_version = 1;
  in.lit("{\"format_version\":1,\"experience_id\":").text(r.experience_id).lit(",\"content\":").content(r.content);
  LocalMetadata& m = r.local;
  in.lit(",\"local\":{\"content_modified_at\":").text(m.content_modified_at);
  in.lit(",\"content_modified_by_user_id\":").text_or_null(m.content_modified_by_user_id);
  in.lit(",\"content_modified_by_name\":").text_or_null(m.content_modified_by_name);
  in.lit(",\"lineage_id\":").text(m.lineage_id).lit(",\"latest_local_revision_id\":").text_or_null(m.latest_local_revision_id);
  ExperienceSyncMetadata& y = r.sync;
  in.lit("},\"sync\":{\"content_hash\":").text(y.content_hash);
  in.lit(",\"last_enqueued_content_hash\":").text_or_null(y.last_enqueued_content_hash);
  in.lit(",\"last_backed_up_revision_id\":").text_or_null(y.last_backed_up_revision_id);
  in.lit(",\"last_backed_up_content_hash\":").text_or_null(y.last_backed_up_content_hash);
  in.lit(",\"base_cloud_revision_id\":").text_or_null(y.base_cloud_revision_id);
  in.lit(",\"known_cloud_head_revision_id\":").text_or_null(y.known_cloud_head_revision_id);
  in.lit(",\"last_backed_up_at\":").text_or_null(y.last_backed_up_at);
  in.lit(",\"base_shareable_hash\":").text_or_null(y.base_shareable_hash);
  in.lit(",\"last_backed_up_shareable_hash\":").text_or_null(y.last_backed_up_shareable_hash);
  return in.lit("}}").at_end();
}

bool read_store_form(std::string_view text, ExperienceRevision& v) {
  StoreFormReader in(text);
  v.format_version = 1;
  v.schema_version = 1;
  in.lit("{\"format_version\":1,\"revision_id\":").text(v.revision_id).lit(",\"experience_id\":").text(v.experience_id);
  in.lit(",\"lineage_id\":").text(v.lineage_id).lit(",\"parent_revision_id\":").text_or_null(v.parent_revision_id);
  in.lit(",\"source_device_id\":").text(v.source_device_id).lit(",\"kind\":").kind(v.kind);
  in.lit(",\"edited_at\":").text(v.edited_at).lit(",\"editor_user_id\":").text_or_null(v.editor_user_id);
  in.lit(",\"editor_name\":").text_or_null(v.editor_name).lit(",\"content_hash\":").text(v.content_hash);
  in.lit(",\"schema_version\":1,\"content\":").content(v.content);
  return in.lit("}").at_end();
}

// The file with both arrays (at `nodes` and `edges`) read as empty, by the tree: every member
// and fault outside them is read exactly as the whole file would be.
template <class T>
std::optional<T> read_around_arrays(std::string_view bytes, const Span& nodes, const Span& edges) {
  const Span& first = nodes.begin < edges.begin ? nodes : edges;
  const Span& second = nodes.begin < edges.begin ? edges : nodes;
  thread_local std::string rest;
  const ScratchScope bound(rest);
  rest.clear();
  rest.append(bytes, 0, first.begin);
  rest += "[]";
  rest.append(bytes, first.end, second.begin - first.end);
  rest += "[]";
  rest.append(bytes, second.end, std::string_view::npos);
  if (T value; read_store_form(rest, value)) return value;
  auto read = parse_store_record<T>(rest);
  if (!read) return std::nullopt;
  return std::move(*read);
}

template <class T>
std::optional<T> read_with_array_texts(std::string_view bytes, ScannedArrayTexts& texts) {
  Span nodes, edges;
  texts.canonical.nodes.clear();
  texts.canonical.edges.clear();
  if (!find_content_arrays(bytes, nodes, edges, texts.canonical)) return std::nullopt;
  texts.nodes = bytes.substr(nodes.begin, nodes.end - nodes.begin);
  texts.edges = bytes.substr(edges.begin, edges.end - edges.begin);
  return read_around_arrays<T>(bytes, nodes, edges);
}

}  // namespace

std::optional<LocalExperienceRecord> read_record_with_array_texts(std::string_view bytes, ScannedArrayTexts& texts) {
  return read_with_array_texts<LocalExperienceRecord>(bytes, texts);
}

std::optional<ExperienceRevision> read_revision_with_array_texts(std::string_view bytes, ScannedArrayTexts& texts) {
  return read_with_array_texts<ExperienceRevision>(bytes, texts);
}

std::optional<ExperienceRevision> read_revision_with_known_arrays(std::string_view bytes, std::string_view nodes,
                                                                 std::string_view edges) {
  // A text the scan took is one whole array: where the same bytes start the member's value, the
  // value ends where they do.
  Span nodes_at, edges_at;
  const bool found = find_content_arrays(bytes, nodes_at, edges_at, [&](bool is_nodes, std::size_t p) {
    const std::string_view known = is_nodes ? nodes : edges;
    return bytes.substr(p).starts_with(known) ? known.size() : std::string_view::npos;
  });
  if (!found) return std::nullopt;
  return read_around_arrays<ExperienceRevision>(bytes, nodes_at, edges_at);
}

}  // namespace corvane::experience_storage
