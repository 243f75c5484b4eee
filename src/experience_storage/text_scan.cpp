#include "experience_storage/text_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "experience_storage/canonical_json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::experience_storage {
namespace {

// Deeper values go to the tree; a record's arrays start at its third level, so this stays well
// inside the store's limit of 128.
constexpr std::size_t kDeepestScan = 100;

enum class ScanKind : std::uint8_t { scalar, array, object };

// One value of the scanned text, in document order: a container's members follow it, up to
// `next`. Offsets fit 32 bits; longer texts are left to the tree.
struct ScanItem {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // A member's key, quotes excluded.
  std::uint32_t key_begin = 0;
  std::uint32_t key_end = 0;
  std::uint32_t next = 0;
  ScanKind kind = ScanKind::scalar;
  // Objects: every key above the one before it.
  bool in_order = true;
  // The text is its own canonical text.
  bool verbatim = true;
};

enum CharClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c)
    classes[c] = c < 0x20 ? kControl : c == '"' ? kQuote : c == '\\' ? kBackslash : c >= 0x80 ? kHigh : kPlain;
  return classes;
}();

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Keys compare as std::string does (unsigned bytes, a prefix first); short keys need no call.
int compare_keys(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}
bool decimal(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence at `p` (a lead byte of 0x80 or above, `left`
// bytes to the end), or 0: the ranges of RFC 3629, so no overlong form and no surrogate.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned lead = p[0];
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return length;
}

// A container still open while scanning.
struct OpenScan {
  std::uint32_t item;
  // The key before, none yet while both are 0 (a key starts after its quote, never at 0).
  std::uint32_t last_key_begin;
  std::uint32_t last_key_end;
};

// What a thread's scans reuse.
struct ScanSpace {
  std::vector<ScanItem> items;
  std::vector<OpenScan> open;
  std::string written;
};

class ValueScanner {
 public:
  ValueScanner(std::string_view text, ScanSpace& space)
      : s_(text.data()), n_(text.size()), items_(space.items), open_(space.open), written_(space.written) {}

  // With `leading`, the value only has to start the text; its end is then end().
  TextScan scan(bool leading = false) {
    items_.clear();
    open_.clear();
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) return TextScan::left;
    for (;;) {
      // A value.
      if (p_ == n_) return TextScan::refused;
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        if (open_.size() >= kDeepestScan) return TextScan::left;
        const auto index = start_item(c == '{' ? ScanKind::object : ScanKind::array);
        ++p_;
        open_.push_back(OpenScan{index, 0, 0});
        if (p_ != n_ && s_[p_] == (c == '{' ? '}' : ']')) {
          ++p_;
          close();
        } else {
          if (c == '{')
            if (auto fault = key(); fault) return *fault;
          continue;
        }
      } else {
        const auto index = start_item(ScanKind::scalar);
        if (auto fault = scalar(); fault) return *fault;
        finish(index);
      }
      // What follows a value: closings, then a comma or the end.
      for (;;) {
        if (open_.empty()) {
          if (p_ == n_ || leading) return TextScan::taken;
          return blank(s_[p_]) ? TextScan::left : TextScan::refused;
        }
        if (p_ == n_) return TextScan::refused;
        const char d = s_[p_++];
        const ScanKind kind = items_[open_.back().item].kind;
        if (d == ',') {
          if (kind == ScanKind::object)
            if (auto fault = key(); fault) return *fault;
          break;
        }
        if ((d == '}' && kind == ScanKind::object) || (d == ']' && kind == ScanKind::array)) {
          close();
          continue;
        }
        return blank(d) ? TextScan::left : TextScan::refused;
      }
    }
  }

  std::size_t end() const { return p_; }

 private:
  std::uint32_t start_item(ScanKind kind) {
    const auto index = static_cast<std::uint32_t>(items_.size());
    ScanItem& item = items_.emplace_back();
    item.begin = static_cast<std::uint32_t>(p_);
    item.kind = kind;
    item.key_begin = key_begin_;
    item.key_end = key_end_;
    return index;
  }
  void finish(std::uint32_t index) {
    ScanItem& item = items_[index];
    item.end = static_cast<std::uint32_t>(p_);
    item.next = static_cast<std::uint32_t>(items_.size());
    if (!item.verbatim && !open_.empty()) items_[open_.back().item].verbatim = false;
  }
  void close() {
    const std::uint32_t index = open_.back().item;
    open_.pop_back();
    finish(index);
  }

  // `"key":` after an object's opening or a comma.
  std::optional<TextScan> key() {
    if (p_ == n_) return TextScan::refused;
    if (s_[p_] != '"') return blank(s_[p_]) ? TextScan::left : TextScan::refused;
    if (auto fault = string(); fault) return fault;
    key_begin_ = static_cast<std::uint32_t>(string_begin_);
    key_end_ = static_cast<std::uint32_t>(p_ - 1);
    OpenScan& frame = open_.back();
    if (frame.last_key_end != 0) {
      const std::string_view before(s_ + frame.last_key_begin, frame.last_key_end - frame.last_key_begin);
      const std::string_view now(s_ + key_begin_, key_end_ - key_begin_);
      const int order = compare_keys(now, before);
      if (order == 0) return TextScan::refused;  // a repeated key
      if (order < 0) {
        items_[frame.item].in_order = false;
        items_[frame.item].verbatim = false;
      }
    }
    frame.last_key_begin = key_begin_;
    frame.last_key_end = key_end_;
    if (p_ == n_) return TextScan::refused;
    if (s_[p_] != ':') return blank(s_[p_]) ? TextScan::left : TextScan::refused;
    ++p_;
    return std::nullopt;
  }

  // A string from its opening quote; p_ ends after its closing one.
  std::optional<TextScan> string() {
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    string_begin_ = ++p_;
    for (;;) {
      skip_plain();
      while (p_ != n_ && kClasses[u[p_]] == kPlain) ++p_;
      if (p_ == n_) return TextScan::refused;
      switch (kClasses[u[p_]]) {
        case kQuote: ++p_; return std::nullopt;
        case kBackslash: return TextScan::left;
        case kControl: return TextScan::refused;
        default: {
          const std::size_t length = utf8_sequence(u + p_, n_ - p_);
          if (length == 0) return TextScan::refused;
          p_ += length;
        }
      }
    }
  }

  // Sixteen bytes at a time over a run without a quote, backslash, control or non-ASCII byte.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (n_ - p_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + p_));
      // As signed bytes, everything from 0x80 on is below 0x20 too.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                        _mm_cmplt_epi8(bytes, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        return;
      }
      p_ += 16;
    }
#endif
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
    if (negative) ++p_;
    if (p_ == n_ || !decimal(s_[p_])) return TextScan::refused;
    const std::size_t whole_begin = p_;
    if (s_[p_] == '0') ++p_;
    else
      while (p_ != n_ && decimal(s_[p_])) ++p_;
    const std::size_t whole_digits = p_ - whole_begin;
    std::size_t fraction_digits = 0;
    bool fraction_zero = false;
    if (p_ != n_ && s_[p_] == '.') {
      ++p_;
      const std::size_t from = p_;
      while (p_ != n_ && decimal(s_[p_])) ++p_;
      fraction_digits = p_ - from;
      if (fraction_digits == 0) return TextScan::refused;
      fraction_zero = fraction_digits == 1 && s_[from] == '0';
    }
    bool exponent = false;
    if (p_ != n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
      exponent = true;
      ++p_;
      if (p_ != n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ == n_ || !decimal(s_[p_])) return TextScan::refused;
      while (p_ != n_ && decimal(s_[p_])) ++p_;
    }
    const std::string_view digits(s_ + whole_begin, whole_digits);
    if (fraction_digits == 0 && !exponent) {
      // An integer is written back as the tree holds it: "-0" as 0, one beyond 64 bits as a double.
      if (negative && digits == "0") return TextScan::left;
      const std::string_view most = negative ? "9223372036854775808" : "18446744073709551615";
      if (digits.size() > most.size() || (digits.size() == most.size() && digits > most)) return TextScan::left;
      return std::nullopt;
    }
    // A whole number below 10^15 with ".0" is its own canonical text (the writer's short path).
    if (fraction_zero && !exponent && whole_digits <= 15) return std::nullopt;
    if (!exponent && short_decimal(whole_begin, whole_digits, fraction_digits)) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(s_ + start, s_ + p_, value);
    if (error != std::errc() || end != s_ + p_ || !std::isfinite(value)) return TextScan::left;
    written_.clear();
    write_canonical_double(value, written_);
    if (written_ != std::string_view(s_ + start, p_ - start)) return TextScan::left;
    return std::nullopt;
  }

  // "W.F" with F ending in a digit other than 0, at most 15 significant digits, and below 1 at
  // most four zeros after the point: the double nearest it prints back as these same digits
  // (15 significant digits survive the round trip, so no shorter text reads as the same double),
  // in the layout without an exponent.
  bool short_decimal(std::size_t whole_begin, std::size_t whole_digits, std::size_t fraction_digits) const {
    const char* fraction = s_ + whole_begin + whole_digits + 1;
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
  std::uint32_t key_begin_ = 0;
  std::uint32_t key_end_ = 0;
  std::vector<ScanItem>& items_;
  std::vector<OpenScan>& open_;
  std::string& written_;
};

std::string_view key_of(const char* s, const ScanItem& item) {
  return std::string_view(s + item.key_begin, item.key_end - item.key_begin);
}

// The canonical text of items[i] at `out`, which it moves on: verbatim where it is already,
// members sorted where not. It has the length of the value's text, as the same bytes in another
// order. False on a repeated key, which only sorting shows.
bool write_scanned(const char* s, const std::vector<ScanItem>& items, std::uint32_t i, char*& out) {
  const ScanItem& item = items[i];
  if (item.verbatim) {
    std::memcpy(out, s + item.begin, item.end - item.begin);
    out += item.end - item.begin;
    return true;
  }
  if (item.kind == ScanKind::array) {
    *out++ = '[';
    for (std::uint32_t j = i + 1; j < item.next; j = items[j].next) {
      if (j != i + 1) *out++ = ',';
      if (!write_scanned(s, items, j, out)) return false;
    }
    *out++ = ']';
    return true;
  }
  // Small objects (nearly all) order their members on the stack.
  std::array<std::uint32_t, 16> local;
  std::vector<std::uint32_t> large;
  std::uint32_t* members = local.data();
  std::size_t count = 0;
  for (std::uint32_t j = i + 1; j < item.next; j = items[j].next) {
    if (count == local.size()) {
      large.assign(local.begin(), local.end());
      members = nullptr;
    }
    if (members) members[count] = j;
    else large.push_back(j);
    ++count;
  }
  if (!members) members = large.data();
  if (!item.in_order) {
    std::sort(members, members + count, [&](std::uint32_t a, std::uint32_t b) {
      return compare_keys(key_of(s, items[a]), key_of(s, items[b])) < 0;
    });
    for (std::size_t m = 1; m < count; ++m)
      if (compare_keys(key_of(s, items[members[m]]), key_of(s, items[members[m - 1]])) == 0) return false;
  }
  *out++ = '{';
  for (std::size_t m = 0; m < count; ++m) {
    const ScanItem& member = items[members[m]];
    if (m > 0) *out++ = ',';
    // `"key":`, as compact text holds it.
    const std::size_t key_text = member.key_end - member.key_begin + 3;
    std::memcpy(out, s + member.key_begin - 1, key_text);
    out += key_text;
    if (!write_scanned(s, items, members[m], out)) return false;
  }
  *out++ = '}';
  return true;
}

// The value that starts `text` (with `leading`) or is all of it; its length where taken.
TextScan scan_and_write(std::string_view text, bool leading, std::string& canonical, std::size_t& length) {
  thread_local ScanSpace space;
  ValueScanner scanner(text, space);
  const TextScan scanned = scanner.scan(leading);
  if (scanned != TextScan::taken) return scanned;
  length = scanner.end();
  const std::size_t mark = canonical.size();
  canonical.resize(mark + length);
  char* out = canonical.data() + mark;
  if (!write_scanned(text.data(), space.items, 0, out)) {
    canonical.resize(mark);
    return TextScan::refused;
  }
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

// Where the record's content nodes and edges stand, each scanned into its canonical text; false
// unless each is found once, as an array the scan takes.
bool find_content_arrays(std::string_view t, Span& nodes, Span& edges, CanonicalArrays& canonical) {
  int contents = 0;
  auto in_content = [&](std::string_view key, std::size_t p) {
    const bool is_nodes = key == "nodes";
    if (!is_nodes && key != "edges") return skip_value(t, p);
    Span& span = is_nodes ? nodes : edges;
    if (span.begin != std::string_view::npos || p >= t.size() || t[p] != '[') return std::string_view::npos;
    std::size_t length = 0;
    if (scan_and_write(t.substr(p), true, is_nodes ? canonical.nodes : canonical.edges, length) != TextScan::taken)
      return std::string_view::npos;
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

}  // namespace

TextScan scan_canonical_value(std::string_view text, std::string& canonical) {
  std::size_t length = 0;
  return scan_and_write(text, false, canonical, length);
}

std::optional<LocalExperienceRecord> read_record_with_array_texts(std::string_view bytes, ScannedArrayTexts& texts) {
  Span nodes, edges;
  texts.canonical.nodes.clear();
  texts.canonical.edges.clear();
  if (!find_content_arrays(bytes, nodes, edges, texts.canonical)) return std::nullopt;
  texts.nodes = bytes.substr(nodes.begin, nodes.end - nodes.begin);
  texts.edges = bytes.substr(edges.begin, edges.end - edges.begin);
  // The rest of the record, with both arrays empty, goes to the tree: every member and fault
  // outside them is read exactly as the whole file would be.
  const Span& first = nodes.begin < edges.begin ? nodes : edges;
  const Span& second = nodes.begin < edges.begin ? edges : nodes;
  thread_local std::string rest;
  rest.clear();
  rest.append(bytes, 0, first.begin);
  rest += "[]";
  rest.append(bytes, first.end, second.begin - first.end);
  rest += "[]";
  rest.append(bytes, second.end, std::string_view::npos);
  auto record = parse_store_record<LocalExperienceRecord>(rest);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace corvane::experience_storage
