#pragma once
// Compact binary encoding of the device link: positional fields, varints with the
// markers 251/252/253, zigzag for signed integers, enumerations by variant index.
//
// Customization point: `Codec<T>` with `static void encode(Writer&, const T&)` and
// `static DecodeResult decode(Reader&, T&)`. Records opt in with CORVANE_WIRE(fields...),
// field-less enumerations with CORVANE_WIRE_ENUM(Type, count); std::variant is an
// enumeration with data (alternative index = variant index), std::expected<T, E> an
// enumeration of two variants (0 = value, 1 = error).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::shared {

// I/O error kinds of the link. The first 18 have wire codes (CallFailure); the rest map to `other`.
enum class IoErrorKind : std::uint8_t {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  broken_pipe,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  timed_out,
  write_zero,
  interrupted,
  other,
  unexpected_eof,
  host_unreachable,
  network_unreachable,
  network_down,
  storage_full,
  unsupported,
  out_of_memory,
};

// The name the call-failure table uses for the same kinds.
using IoFailureKind = IoErrorKind;

// Wire code of a kind (0..17); kinds without a code of their own give 16 (other).
std::uint32_t io_error_code(IoErrorKind kind) noexcept;
// Kind of a wire code; 18 and above read as other.
IoErrorKind io_error_kind_from_code(std::uint32_t code) noexcept;
// Display text of a bare kind ("unexpected end of file", "timed out", ...).
std::string_view io_error_kind_text(IoErrorKind kind) noexcept;

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;               // empty: the kind's own text
  std::optional<int> os_code;        // errno-like code when the error came from the system
  std::string text() const;          // message, or the kind's text when there is none
  bool operator==(const IoError&) const = default;
};

// Decoding errors are I/O errors: unexpected_eof when the bytes run out, invalid_data otherwise.
using DecodeError = IoError;
using DecodeResult = std::expected<void, DecodeError>;

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// Error builders with the texts peers and logs expect.
namespace decode_errors {
DecodeError unexpected_eof();
DecodeError invalid_data(std::string message);
DecodeError varint_u128();
DecodeError varint_extension();
DecodeError invalid_width(std::string_view type_name, std::int64_t value);
DecodeError invalid_width_unsigned(std::string_view type_name, std::uint64_t value);
DecodeError invalid_bool(std::uint8_t found);
DecodeError invalid_option_tag(std::uint8_t found);
DecodeError invalid_utf8(std::string_view detail);
DecodeError invalid_variant(std::uint64_t index, std::uint32_t count);
DecodeError duration_overflow();
DecodeError trailing_bytes();
}  // namespace decode_errors

// Writes into a caller-sized buffer, or only counts when it has none (the exact-size pre-pass).
class Writer {
 public:
  Writer() = default;  // counting
  explicit Writer(std::span<std::uint8_t> out) : out_(out.data()), cap_(out.size()) {}

  std::size_t size() const noexcept { return pos_; }
  bool counting() const noexcept { return out_ == nullptr; }

  void put_u8(std::uint8_t b) {
    if (out_ && pos_ < cap_) out_[pos_] = b;
    ++pos_;
  }
  void put_bytes(const void* data, std::size_t n) {
    if (out_ && n && pos_ + n <= cap_) std::memcpy(out_ + pos_, data, n);
    pos_ += n;
  }
  void put_varint(std::uint64_t v);
  void put_zigzag(std::int64_t v) {
    put_varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void put_f32(float v);
  void put_f64(double v);

  // Monotonic "now" for relative deadlines in call contexts.
  MonoTime now{};

 private:
  std::uint8_t* out_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }

  std::expected<std::uint8_t, DecodeError> u8() {
    if (pos_ >= in_.size()) return std::unexpected(decode_errors::unexpected_eof());
    return in_[pos_++];
  }
  // The next n bytes, without copying; fails before anything else when fewer arrived.
  std::expected<std::span<const std::uint8_t>, DecodeError> bytes(std::size_t n) {
    if (n > remaining()) return std::unexpected(decode_errors::unexpected_eof());
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::expected<std::uint64_t, DecodeError> varint() {
    // A value below the markers is one byte: the usual case, read here.
    if (pos_ < in_.size() && in_[pos_] <= 250) return in_[pos_++];
    return varint_marked();
  }
  std::expected<std::int64_t, DecodeError> zigzag();
  std::expected<float, DecodeError> f32();
  std::expected<double, DecodeError> f64();
  std::expected<std::uint32_t, DecodeError> variant_index(std::uint32_t count);
  // A varint length or count, checked to fit size_t.
  std::expected<std::size_t, DecodeError> length();

  MonoTime now{};

 private:
  std::expected<std::uint64_t, DecodeError> varint_marked();
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Checks that bytes are UTF-8 (no surrogates, no overlong forms); the error names the position.
DecodeResult validate_utf8(std::span<const std::uint8_t> bytes);

// Before reading a list, room is reserved for at most 1 MiB worth of elements and never more
// elements than bytes are left, so an announced count alone allocates nothing large.
inline constexpr std::size_t max_preallocation_bytes = 1024 * 1024;

template <class T>
std::size_t reservation_for(std::size_t count, std::size_t remaining_bytes) {
  constexpr std::size_t per = sizeof(T) == 0 ? 1 : sizeof(T);
  std::size_t cap = max_preallocation_bytes / per;
  if (cap == 0) cap = 1;
  return std::min({count, cap, remaining_bytes});
}

#define CORVANE_WIRE_TRY(expr)                                         \
  do {                                                                 \
    if (auto corvane_wire_r_ = (expr); !corvane_wire_r_)               \
      return std::unexpected(std::move(corvane_wire_r_).error());      \
  } while (0)

template <class T, class = void>
struct Codec;  // specialised per type

template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}
template <class T>
DecodeResult decode(Reader& r, T& out) {
  return Codec<T>::decode(r, out);
}
template <class T>
std::expected<T, DecodeError> decode_value(Reader& r) {
  T v{};
  CORVANE_WIRE_TRY(Codec<T>::decode(r, v));
  return v;
}

// Exact encoded size (the counting pass).
template <class T>
std::size_t encoded_size(const T& v, MonoTime now = {}) {
  Writer w;
  w.now = now;
  encode(w, v);
  return w.size();
}

// One allocation of exactly the encoded size.
template <class T>
std::vector<std::uint8_t> encode_to_vector(const T& v, MonoTime now = {}) {
  std::vector<std::uint8_t> out(encoded_size(v, now));
  Writer w{std::span<std::uint8_t>(out)};
  w.now = now;
  encode(w, v);
  return out;
}

// Decodes a whole payload; bytes left over are an error.
template <class T>
std::expected<T, DecodeError> decode_exact(std::span<const std::uint8_t> bytes, MonoTime now = {}) {
  Reader r(bytes);
  r.now = now;
  T v{};
  CORVANE_WIRE_TRY(Codec<T>::decode(r, v));
  if (r.remaining() != 0) return std::unexpected(decode_errors::trailing_bytes());
  return v;
}

// ---- records ----------------------------------------------------------------------------

// Declares the wire fields of a record, in declaration order.
#define CORVANE_WIRE(...)                                               \
  auto wire_fields() { return std::tie(__VA_ARGS__); }                  \
  auto wire_fields() const { return std::tie(__VA_ARGS__); }

// A record with no fields on the wire (unit, empty record, variant without data).
#define CORVANE_WIRE_EMPTY()                                            \
  auto wire_fields() const { return std::tuple<>{}; }                   \
  auto wire_fields() { return std::tuple<>{}; }

template <class T>
concept WireRecord = requires(T& t, const T& c) {
  t.wire_fields();
  c.wire_fields();
};

template <WireRecord T>
struct Codec<T> {
  static void encode(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (shared::encode(w, f), ...); }, v.wire_fields());
  }
  static DecodeResult decode(Reader& r, T& out) {
    DecodeResult res{};
    std::apply(
        [&](auto&... f) {
          (void)((res = shared::decode(r, f), res.has_value()) && ...);
        },
        out.wire_fields());
    return res;
  }
};

// Nothing on the wire: a method result or variant without data.
struct Unit {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Unit&) const = default;
};

// ---- field-less enumerations -------------------------------------------------------------

template <class E>
struct EnumVariantCount;  // specialised by CORVANE_WIRE_ENUM

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumVariantCount<E>::value; };

#define CORVANE_WIRE_ENUM(Type, count)                                  \
  template <>                                                           \
  struct EnumVariantCount<Type> {                                       \
    static constexpr std::uint32_t value = (count);                     \
  }

template <WireEnum E>
struct Codec<E> {
  static void encode(Writer& w, const E& v) { w.put_varint(static_cast<std::uint32_t>(v)); }
  static DecodeResult decode(Reader& r, E& out) {
    auto i = r.variant_index(EnumVariantCount<E>::value);
    if (!i) return std::unexpected(std::move(i).error());
    out = static_cast<E>(*i);
    return {};
  }
};

// ---- scalars -----------------------------------------------------------------------------

template <>
struct Codec<std::uint8_t> {
  static void encode(Writer& w, std::uint8_t v) { w.put_u8(v); }
  static DecodeResult decode(Reader& r, std::uint8_t& out) {
    auto b = r.u8();
    if (!b) return std::unexpected(std::move(b).error());
    out = *b;
    return {};
  }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.put_u8(v ? 1 : 0); }
  static DecodeResult decode(Reader& r, bool& out) {
    auto b = r.u8();
    if (!b) return std::unexpected(std::move(b).error());
    if (*b > 1) return std::unexpected(decode_errors::invalid_bool(*b));
    out = *b == 1;
    return {};
  }
};

template <class U>
  requires(std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t> ||
           std::is_same_v<U, std::uint64_t>)
struct Codec<U> {
  static void encode(Writer& w, U v) { w.put_varint(v); }
  static DecodeResult decode(Reader& r, U& out) {
    auto v = r.varint();
    if (!v) return std::unexpected(std::move(v).error());
    if constexpr (!std::is_same_v<U, std::uint64_t>) {
      if (*v > std::numeric_limits<U>::max())
        return std::unexpected(decode_errors::invalid_width_unsigned(
            std::is_same_v<U, std::uint16_t> ? "u16" : "u32", *v));
    }
    out = static_cast<U>(*v);
    return {};
  }
};

template <class S>
  requires(std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t> ||
           std::is_same_v<S, std::int64_t>)
struct Codec<S> {
  static void encode(Writer& w, S v) { w.put_zigzag(v); }
  static DecodeResult decode(Reader& r, S& out) {
    auto v = r.zigzag();
    if (!v) return std::unexpected(std::move(v).error());
    if constexpr (!std::is_same_v<S, std::int64_t>) {
      if (*v < std::numeric_limits<S>::min() || *v > std::numeric_limits<S>::max())
        return std::unexpected(
            decode_errors::invalid_width(std::is_same_v<S, std::int16_t> ? "i16" : "i32", *v));
    }
    out = static_cast<S>(*v);
    return {};
  }
};

template <>
struct Codec<float> {
  static void encode(Writer& w, float v) { w.put_f32(v); }
  static DecodeResult decode(Reader& r, float& out) {
    auto v = r.f32();
    if (!v) return std::unexpected(std::move(v).error());
    out = *v;
    return {};
  }
};

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) { w.put_f64(v); }
  static DecodeResult decode(Reader& r, double& out) {
    auto v = r.f64();
    if (!v) return std::unexpected(std::move(v).error());
    out = *v;
    return {};
  }
};

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) {
    w.put_varint(v.size());
    w.put_bytes(v.data(), v.size());
  }
  static DecodeResult decode(Reader& r, std::string& out);
};

// Byte sequence: varint length, then the bytes.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static void encode(Writer& w, const std::vector<std::uint8_t>& v) {
    w.put_varint(v.size());
    w.put_bytes(v.data(), v.size());
  }
  static DecodeResult decode(Reader& r, std::vector<std::uint8_t>& out);
};

// ---- containers --------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.put_u8(0);
    } else {
      w.put_u8(1);
      shared::encode(w, *v);
    }
  }
  static DecodeResult decode(Reader& r, std::optional<T>& out) {
    auto tag = r.u8();
    if (!tag) return std::unexpected(std::move(tag).error());
    if (*tag == 0) {
      out.reset();
      return {};
    }
    if (*tag != 1) return std::unexpected(decode_errors::invalid_option_tag(*tag));
    T v{};
    CORVANE_WIRE_TRY(shared::decode(r, v));
    out = std::move(v);
    return {};
  }
};

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.put_varint(v.size());
    for (const auto& e : v) shared::encode(w, e);
  }
  static DecodeResult decode(Reader& r, std::vector<T>& out) {
    auto n = r.length();
    if (!n) return std::unexpected(std::move(n).error());
    std::vector<T> v;
    v.reserve(reservation_for<T>(*n, r.remaining()));
    for (std::size_t i = 0; i < *n; ++i) {
      T e{};
      CORVANE_WIRE_TRY(shared::decode(r, e));
      v.push_back(std::move(e));
    }
    out = std::move(v);
    return {};
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void encode(Writer& w, const std::array<T, N>& v) {
    for (const auto& e : v) shared::encode(w, e);
  }
  static DecodeResult decode(Reader& r, std::array<T, N>& out) {
    for (auto& e : out) CORVANE_WIRE_TRY(shared::decode(r, e));
    return {};
  }
};

// Bytes in order, as above, copied whole.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(Writer& w, const std::array<std::uint8_t, N>& v) { w.put_bytes(v.data(), N); }
  static DecodeResult decode(Reader& r, std::array<std::uint8_t, N>& out) {
    auto b = r.bytes(N);
    if (!b) return std::unexpected(std::move(b).error());
    std::memcpy(out.data(), b->data(), N);
    return {};
  }
};

// Ordered map: ascending by key; a repeated key keeps the last value read.
template <class K, class V>
struct Codec<std::map<K, V>> {
  static void encode(Writer& w, const std::map<K, V>& m) {
    w.put_varint(m.size());
    for (const auto& [k, v] : m) {
      shared::encode(w, k);
      shared::encode(w, v);
    }
  }
  static DecodeResult decode(Reader& r, std::map<K, V>& out) {
    auto n = r.length();
    if (!n) return std::unexpected(std::move(n).error());
    std::map<K, V> m;
    for (std::size_t i = 0; i < *n; ++i) {
      K k{};
      CORVANE_WIRE_TRY(shared::decode(r, k));
      V v{};
      CORVANE_WIRE_TRY(shared::decode(r, v));
      m.insert_or_assign(std::move(k), std::move(v));
    }
    out = std::move(m);
    return {};
  }
};

// Enumeration with data: index of the alternative, then its payload.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static void encode(Writer& w, const V& v) {
    w.put_varint(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { shared::encode(w, alt); }, v);
  }
  static DecodeResult decode(Reader& r, V& out) {
    auto i = r.variant_index(sizeof...(Ts));
    if (!i) return std::unexpected(std::move(i).error());
    return decode_at(r, out, *i, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... Is>
  static DecodeResult decode_at(Reader& r, V& out, std::uint32_t index, std::index_sequence<Is...>) {
    DecodeResult res{};
    (void)((Is == index ? (res = decode_one<Is>(r, out), true) : false) || ...);
    return res;
  }
  template <std::size_t I>
  static DecodeResult decode_one(Reader& r, V& out) {
    std::variant_alternative_t<I, V> alt{};
    CORVANE_WIRE_TRY(shared::decode(r, alt));
    out.template emplace<I>(std::move(alt));
    return {};
  }
};

// Two-variant outcome: 0 the value, 1 the error.
template <class T, class E>
struct Codec<std::expected<T, E>> {
  using X = std::expected<T, E>;
  static void encode(Writer& w, const X& v) {
    if (v.has_value()) {
      w.put_varint(0);
      if constexpr (!std::is_void_v<T>) shared::encode(w, *v);
    } else {
      w.put_varint(1);
      shared::encode(w, v.error());
    }
  }
  static DecodeResult decode(Reader& r, X& out) {
    auto i = r.variant_index(2);
    if (!i) return std::unexpected(std::move(i).error());
    if (*i == 0) {
      if constexpr (std::is_void_v<T>) {
        out = X{};
      } else {
        T v{};
        CORVANE_WIRE_TRY(shared::decode(r, v));
        out = X{std::in_place, std::move(v)};
      }
    } else {
      E e{};
      CORVANE_WIRE_TRY(shared::decode(r, e));
      out = X{std::unexpect, std::move(e)};
    }
    return {};
  }
};

// Outcome of a device operation: success with T, or the device's failure message.
template <class T>
using Outcome = std::expected<T, std::string>;

// Duration: seconds (u64 varint), then nanoseconds (u32 varint).
struct WireDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const WireDuration&) const = default;
};

template <>
struct Codec<WireDuration> {
  static void encode(Writer& w, const WireDuration& d) {
    w.put_varint(d.seconds);
    w.put_varint(d.nanos);
  }
  // Carries whole seconds out of the nanoseconds; refuses a sum beyond 64 bits.
  static DecodeResult decode(Reader& r, WireDuration& out);
};

}  // namespace corvane::shared
