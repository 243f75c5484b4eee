/*
 * Turns a Json value into compact text and hashes that text. One recursive walk serves both output
 * forms and differs only in whether object members are sorted by key; a second walk builds both
 * forms at once, so that shared parts are formatted a single time. Numbers and strings go through
 * the same writers in either form, which keeps their scalars identical. Each writer appends to the
 * caller's string and never clears it. The hash helpers take bytes as they are, so equal hashes
 * depend on the text being written the same way every time.
 */
#include "experience_storage/canonical_json.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <vector>

#include "experience_storage/scratch.hpp"
#include "foundation/json.hpp"

namespace corvane::experience_storage {
namespace {

// True for a byte that goes into a string literal unchanged. Bytes from 0x80 up pass too, so UTF-8
// text is not escaped; callers cast to unsigned char first, since a negative char would not
// compare as such a byte.
bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (std::all_of(s.begin(), s.end(), [](char c) { return plain(static_cast<unsigned char>(c)); })) {
    // Nearly every string: no escape, so one append.
    const std::size_t at = out.size();
    // Room for the text and its two quotes: "abc" adds 5 bytes. The pointer is taken after the
    // resize, which may move the buffer.
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    std::copy(s.begin(), s.end(), p + 1);
    p[s.size() + 1] = '"';
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escape go in whole.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    // The run reached the end, so there is no byte at `run` to escape.
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    i = run + 1;
  }
  out += '"';
}

// Decimal digits straight into the text, without a string of their own.
template <class Integer>
void write_integer(Integer value, std::string& out) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Recurses once per nesting level and hands `sorted` down unchanged, so a sorted text is sorted at
// every depth. Array elements keep their order in both forms.
void write_value(const Json& v, std::string& out, bool sorted) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_unsigned: write_integer(v.get<std::uint64_t>(), out); return;
    case Json::value_t::number_integer: write_integer(v.get<std::int64_t>(), out); return;
    case Json::value_t::number_float: write_canonical_double(v.get<double>(), out); return;
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_value(item, out, sorted);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      if (sorted) {
        // Small objects (nearly all of them) sort on the stack.
        using Member = std::pair<const std::string*, const Json*>;
        std::array<Member, 16> local;
        std::vector<Member> large;
        Member* members = local.data();
        if (v.size() > local.size()) {
          large.resize(v.size());
          members = large.data();
        }
        std::size_t n = 0;
        // Only pointers into `v` are sorted; keys and values are neither copied nor moved.
        for (auto it = v.begin(); it != v.end(); ++it) members[n++] = Member{&it.key(), &it.value()};
        // std::string compares as unsigned bytes (char_traits<char>::compare), shorter prefix first.
        std::sort(members, members + n, [](const Member& a, const Member& b) { return *a.first < *b.first; });
        bool first = true;
        for (std::size_t m = 0; m < n; ++m) {
          const auto& [k, value] = members[m];
          if (!first) out += ',';
          first = false;
          write_string(*k, out);
          out += ':';
          write_value(*value, out, sorted);
        }
      } else {
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          write_string(it.key(), out);
          out += ':';
          write_value(it.value(), out, sorted);
        }
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

// Both texts in one walk. An object whose members are held out of key order has its canonical
// members written into the scratch text of its depth first, then copied over in key order; the
// scratch texts stay in place while deeper ones are added.
void write_both(const Json& v, std::string& canonical, std::string& store, std::size_t depth,
                std::deque<std::string>& scratch) {
  if (v.is_array()) {
    canonical += '[';
    store += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) {
        canonical += ',';
        store += ',';
      }
      first = false;
      write_both(item, canonical, store, depth + 1, scratch);
    }
    canonical += ']';
    store += ']';
    return;
  }
  // A scalar reads the same in both texts, so it is formatted once and the new tail of
  // `canonical`, from `at` on, is copied to `store`.
  if (!v.is_object()) {
    const std::size_t at = canonical.size();
    write_value(v, canonical, true);
    store.append(canonical, at, std::string::npos);
    return;
  }
  const std::string* previous = nullptr;
  bool in_order = true;
  // Stops at the first key that is not greater than the one before it. Empty and one-member
  // objects count as ordered and need no scratch text.
  for (auto it = v.begin(); it != v.end() && in_order; ++it) {
    in_order = previous == nullptr || *previous < it.key();
    previous = &it.key();
  }
  canonical += '{';
  store += '{';
  if (in_order) {
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Taken before the comma, so that comma, key and colon reach `store` in one append.
      const std::size_t at = canonical.size();
      if (!first) canonical += ',';
      first = false;
      write_string(it.key(), canonical);
      canonical += ':';
      store.append(canonical, at, std::string::npos);
      write_both(it.value(), canonical, store, depth + 1, scratch);
    }
  } else {
    // Growing a deque at its end leaves references to its elements valid; with a vector, a deeper
    // call could leave `members` dangling.
    if (scratch.size() <= depth) scratch.resize(depth + 1);
    std::string& members = scratch[depth];
    members.clear();
    struct Span {
      const std::string* key;
      std::size_t begin;
      std::size_t end;
    };
    std::array<Span, 16> local;
    std::vector<Span> large;
    Span* spans = local.data();
    if (v.size() > local.size()) {
      large.resize(v.size());
      spans = large.data();
    }
    std::size_t n = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (n > 0) store += ',';
      // A span covers key, colon and value but no comma, as the final neighbours are not known
      // yet. For {"b":1,"a":2} the scratch text holds "b":1 at 0 to 5 and "a":2 at 5 to 10;
      // `store` gets them in that order, `canonical` gets the second span first.
      const std::size_t begin = members.size();
      write_string(it.key(), members);
      members += ':';
      store.append(members, begin, std::string::npos);
      // The child's canonical text lands in this object's scratch text, and depth + 1 makes the
      // child use a different one for its own members.
      write_both(it.value(), members, store, depth + 1, scratch);
      spans[n++] = Span{&it.key(), begin, members.size()};
    }
    std::sort(spans, spans + n, [](const Span& a, const Span& b) { return *a.key < *b.key; });
    for (std::size_t m = 0; m < n; ++m) {
      if (m > 0) canonical += ',';
      canonical.append(members, spans[m].begin, spans[m].end - spans[m].begin);
    }
  }
  canonical += '}';
  store += '}';
}

}  // namespace

void write_canonical_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is settled here with its sign kept, so 0.0 and -0.0 give different texts and different
  // hashes.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // A whole number below 10^15 (positions on a grid, most of all) is its digits and ".0": the
  // same text as the general layout below, without the shortest-digits search.
  if (value < 1e15 && value == std::trunc(value)) {
    write_integer(static_cast<std::uint64_t>(value), out);
    out += ".0";
    return;
  }
  // Shortest round-trip digits: "d.ddde±X".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : sci.substr(0, epos))
    if (c != '.') digit_buf[digit_count++] = c;
  while (digit_count > 1 && digit_buf[digit_count - 1] == '0') --digit_count;
  const std::string_view digits(digit_buf, digit_count);
  int exp10 = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  // 123.45 arrives as 1.2345e+02: digits 12345, n = 5, k = 3, e = -2, so the point goes after the
  // third digit.
  const int n = static_cast<int>(digits.size());
  const int k = exp10 + 1;  // value = 0.digits * 10^k
  const int e = k - n;      // value = digits * 10^e
  // Whole numbers up to 16 digits are padded with zeros: 1e15 has k = 16 and is written out, 1e16
  // has k = 17 and falls through to the exponent form.
  if (e >= 0 && k <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(e), '0');
    out += ".0";
  } else if (k >= 1 && k <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(k));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(k));
  } else if (k >= -4 && k <= 0) {
    // For 0.00001, k is -4: four zeros, then the digit. One power of ten smaller, k is -5 and the
    // text is 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent has neither a plus sign nor padding: 1.5e-7 has digits 15 and k = -6, so -7 is
    // written.
    out += 'e';
    out += std::to_string(k - 1);
  }
}

void write_canonical_json(const Json& value, std::string& out) { write_value(value, out, true); }
void write_canonical_string(std::string_view text, std::string& out) { write_string(text, out); }
void write_store_json(const Json& value, std::string& out) { write_value(value, out, false); }
void write_canonical_and_store_json(const Json& value, std::string& canonical, std::string& store) {
  // One set of scratch texts per thread, so concurrent calls cannot write into each other's.
  thread_local std::deque<std::string> scratch;
  const ScratchScope bound(scratch);
  write_both(value, canonical, store, 0, scratch);
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
// Frees the context made by the constructor; copying is deleted, so no second object frees it
// again.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &size);
  // A finalized context takes no more input until it is initialized again; this makes the stream
  // ready for the next text.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return digest;
}
void Sha256Stream::reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

// Two digits per byte, high half first, so 0x0A gives "0a" and the leading zero is kept.
std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Hashes the sorted form, so two objects that differ only in member order get the same hash.
std::string canonical_json_hash(const Json& value) {
  std::string text;
  write_canonical_json(value, text);
  return to_hex(sha256(text));
}

}  // namespace corvane::experience_storage
