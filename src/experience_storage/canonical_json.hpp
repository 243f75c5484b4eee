#pragma once
// The canonical JSON text that content hashes are made of, and the compact text of store
// files, which shares its scalar forms but keeps members in their held order.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json_fwd.hpp"

struct evp_md_ctx_st;

namespace corvane::experience_storage {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Appends the canonical text: no whitespace, object members sorted by the bytes of their keys.
void write_canonical_json(const Json& value, std::string& out);
// Appends the store's compact text: members in held order, scalars as in the canonical text.
void write_store_json(const Json& value, std::string& out);
// Both of the above in one walk over the value.
void write_canonical_and_store_json(const Json& value, std::string& canonical, std::string& store);
// A string in the canonical form, quotes included.
void write_canonical_string(std::string_view text, std::string& out);
// A double in the canonical layout ("100.0", "1e16", "0.00001", "1.5e-7"; "null" when not finite).
void write_canonical_double(double value, std::string& out);

Sha256Digest sha256(std::string_view bytes);
// SHA-256 of a text given in pieces, which need not be joined first.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given since the last finish or reset; starts anew.
  Sha256Digest finish();
  // Forgets what was given since.
  void reset();

 private:
  ::evp_md_ctx_st* ctx_;
};
std::string to_hex(const Sha256Digest& digest);
// SHA-256 of the canonical text, as 64 lower-case hexadecimal digits.
std::string canonical_json_hash(const Json& value);

}  // namespace corvane::experience_storage
