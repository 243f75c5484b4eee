/*
 * Turns configured public keys and dot-separated tokens into verified claims, and judges those
 * claims against a clock and a password. A key set parsed from text goes into
 * verify_offline_grant, which checks the signature before it reads any claim. The result carries
 * no promise about time or password: a caller has to run the expiry check and
 * verify_offline_password separately. The functions keep no state of their own; only
 * log_clock_skew changes anything outside, through the LocalFailures object it is given.
 */
#include "auth/offline_grant.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/app_settings.hpp"
#include "foundation/text.hpp"
#include "auth/account_cache.hpp"
#include "diagnostics/log.hpp"

namespace corvane::auth {

// Reads the payload only after verify_offline_grant has accepted the signature over it. The field
// names are part of the signed format, so a renamed or newly required field makes grants already
// handed out fail as invalid.
ReadResult<OfflineGrantClaims> read_record(const Json& j, std::type_identity<OfflineGrantClaims>) {
  FieldReader r(j, "OfflineGrantClaims");
  OfflineGrantClaims c;
  c.version = r.required<std::uint8_t>("version");
  c.key_id = r.required<std::string>("key_id");
  c.user_id = r.required<std::string>("user_id");
  c.email = r.required<std::string>("email");
  c.email_fingerprint = r.required<std::string>("email_fingerprint");
  c.first_name = r.required<std::string>("first_name");
  c.last_name = r.required<std::string>("last_name");
  c.email_verified = r.required<bool>("email_verified");
  c.user_type = r.required<AccountRole>("user_type");
  c.location = r.required<AuthLocation>("location");
  c.unlock_mode = r.required<UnlockMode>("unlock_mode");
  c.password_fingerprint = r.required<std::string>("password_fingerprint");
  c.password_verifier = r.optional<std::string>("password_verifier");
  c.issued_at = r.required<std::uint64_t>("issued_at");
  c.offline_valid_until = r.required<std::uint64_t>("offline_valid_until");
  return r.finish(std::move(c));
}

// The names have to stay the same as those read_record asks for, or claims written here no longer
// read back. Both enums are written as their text, not as numbers.
Json to_json(const OfflineGrantClaims& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["key_id"] = c.key_id;
  j["user_id"] = c.user_id;
  j["email"] = c.email;
  j["email_fingerprint"] = c.email_fingerprint;
  j["first_name"] = c.first_name;
  j["last_name"] = c.last_name;
  j["email_verified"] = c.email_verified;
  j["user_type"] = std::string(to_string(c.user_type));
  j["location"] = to_json(c.location);
  j["unlock_mode"] = std::string(to_string(c.unlock_mode));
  j["password_fingerprint"] = c.password_fingerprint;
  j["password_verifier"] = optional_json(c.password_verifier);
  j["issued_at"] = c.issued_at;
  j["offline_valid_until"] = c.offline_valid_until;
  return j;
}

// The `offline_valid_until` read here stands beside the token and is not covered by its signature;
// the signed value comes from the claims that verify_offline_grant returns.
ReadResult<ApiOfflineGrantResponse> read_record(const Json& j, std::type_identity<ApiOfflineGrantResponse>) {
  FieldReader r(j, "ApiOfflineGrantResponse");
  ApiOfflineGrantResponse a;
  a.offline_grant = r.required<std::string>("offline_grant");
  a.offline_valid_until = r.required<std::uint64_t>("offline_valid_until");
  return r.finish(std::move(a));
}

// Copies without checking signature or expiry, so the claims must already have been verified. The
// backend comes from the caller because the claims say nothing about where secrets are kept.
StoredAccount stored_account_from_claims(const OfflineGrantClaims& claims, SecretBackend backend) {
  StoredAccount a;
  a.user_id = claims.user_id;
  a.email = claims.email;
  a.first_name = claims.first_name;
  a.last_name = claims.last_name;
  a.location = claims.location;
  a.unlock_mode = claims.unlock_mode;
  a.offline_valid_until = claims.offline_valid_until;
  a.backend = backend;
  return a;
}

namespace {

// The allowed set leaves out ',', ':' and '.', the separators of the key list and of the token, so
// an accepted id can never be split in the wrong place.
bool valid_key_id(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<OfflineGrantKeys, std::string> parse_offline_grant_public_keys(std::string_view text) {
  OfflineGrantKeys keys;
  std::size_t start = 0;
  // The bound is inclusive so that text ending in a comma still yields its empty last piece. For
  // "a:X," (size 4) the comma at 3 sets start to 4, which gives an empty piece; start then becomes
  // 5 and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    const std::string_view entry = trim_unicode_whitespace(piece);
    // Blank pieces are skipped, so doubled or trailing commas are harmless. Any other bad entry
    // refuses the whole list, not just itself.
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("invalid OFFLINE_GRANT_PUBLIC_KEYS entry"));
    const std::string_view id = trim_unicode_whitespace(entry.substr(0, colon));
    const std::string_view encoded = trim_unicode_whitespace(entry.substr(colon + 1));
    if (!valid_key_id(id))
      return std::unexpected(std::string("offline grant key ids may contain only letters, numbers, '-' or '_'"));
    auto raw = base64_decode(encoded, Base64Alphabet::standard, Base64Padding::required);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (raw->size() != 32) return std::unexpected(std::string("offline grant public keys must be 32 bytes"));
    Ed25519PublicKey key{};
    std::memcpy(key.data(), raw->data(), 32);
    // Bytes of the right length need not encode a curve point. Testing here makes a bad key fail
    // while the list is read, not later at each grant.
    if (!ed25519_point_decodes(key)) return std::unexpected(std::string("signature error"));
    // emplace leaves an existing entry alone and reports false, so a repeated id is an error even
    // when both keys are equal.
    if (!keys.emplace(std::string(id), key).second)
      return std::unexpected(std::string("OFFLINE_GRANT_PUBLIC_KEYS contains a duplicate key id"));
  }
  return keys;
}

std::expected<OfflineGrantKeys, std::string> offline_grant_keys_from_settings(const app::AppSettings& settings) {
  return parse_offline_grant_public_keys(settings.offline_grant_public_keys);
}

std::expected<OfflineGrantClaims, std::string> verify_offline_grant(const OfflineGrantKeys& keys,
                                                                    std::string_view token,
                                                                    bool require_email_verified) {
  const auto invalid = [] { return std::unexpected(std::string(kOfflineAuthorizationInvalid)); };
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return invalid();
  const std::size_t second = token.find('.', first + 1);
  // Exactly two dots are accepted. In "k1.AAAA.BBBB" they stand at 2 and 7, so the payload is the
  // 4 characters from 3; a third dot makes the token invalid.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return invalid();
  const std::string_view key_id = token.substr(0, first);
  const std::string_view payload_text = token.substr(first + 1, second - first - 1);
  const std::string_view signature_text = token.substr(second + 1);

  // The id is still unverified text here and only selects a key. An unknown id gets its own error,
  // so a missing key can be told from a bad token.
  auto key = keys.find(std::string(key_id));
  if (key == keys.end()) return std::unexpected(std::string(kOfflineGrantKeyNotConfigured));

  auto payload = base64_decode(payload_text, Base64Alphabet::url_safe, Base64Padding::none);
  if (!payload) return invalid();
  auto signature = base64_decode(signature_text, Base64Alphabet::url_safe, Base64Padding::none);
  if (!signature || signature->size() != 64) return invalid();
  // The signature covers the decoded payload bytes, not their Base64 text and not the key id in
  // front. Parsing waits until this has passed.
  if (!ed25519_verify_strict(key->second, *payload, *signature)) return invalid();

  auto claims = read_json_text<OfflineGrantClaims>(*payload);
  if (!claims) return invalid();
  // Comparing the signed key id with the token's prefix ties the two together, since the signature
  // does not cover the prefix.
  if (claims->version != 1 || claims->key_id != key_id) return invalid();
  if (require_email_verified && !claims->email_verified) return invalid();
  return std::move(*claims);
}

bool offline_grant_expired(std::uint64_t offline_valid_until, SystemTime now) noexcept {
  const auto since_epoch = now.time_since_epoch();
  // Tested before the cast: half a second before the epoch would otherwise truncate to 0 and look
  // like a valid time.
  if (since_epoch.count() < 0) return true;
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // Fractions of a second were dropped above. With a limit of 1001, a clock at 1000.9 gives 1000
  // and is still current; at 1001.0 the grant has expired.
  return seconds >= offline_valid_until;
}

bool offline_grant_expired(const OfflineGrantClaims& claims, SystemTime now) noexcept {
  return offline_grant_expired(claims.offline_valid_until, now);
}

std::expected<void, std::string> check_offline_grant_current(const OfflineGrantClaims& claims, SystemTime now) {
  if (offline_grant_expired(claims, now)) return std::unexpected(std::string(kOfflineAuthorizationExpired));
  return {};
}

namespace {

// Returns views into `text`, which must outlive them. Empty fields are kept and there is always at
// least one part, so a leading separator gives an empty first part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A decimal number of at most nine digits.
std::optional<std::uint32_t> decimal(std::string_view text) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Accepts the three parameters in any order, but refuses unknown names and repeats. The values
// must equal the built-in ones because argon2id_derive takes no cost arguments.
bool verifier_parameters_usable(std::string_view text) {
  std::optional<std::uint32_t> m, t, p;
  for (std::string_view item : split(text, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, eq);
    auto value = decimal(item.substr(eq + 1));
    if (!value) return false;
    std::optional<std::uint32_t>* slot = key == "m" ? &m : key == "t" ? &t : key == "p" ? &p : nullptr;
    if (!slot || slot->has_value()) return false;
    *slot = *value;
  }
  // A parameter that never appeared is still an empty optional, which compares unequal to the
  // constant, so no separate test for missing ones is needed.
  return m == kArgon2MemoryKib && t == kArgon2Iterations && p == kArgon2Parallelism;
}

}  // namespace

bool verify_offline_password(std::string password, std::string_view verifier) {
  const auto parts = split(verifier, '$');
  // The leading '$' makes parts[0] empty, so a well-formed verifier splits into six parts: empty,
  // name, version, parameters, salt and hash.
  bool usable = parts.size() == 6 && parts[0].empty() && parts[1] == "argon2id" && parts[2] == "v=19" &&
                verifier_parameters_usable(parts[3]);
  std::string salt, hash;
  if (usable) {
    auto s = base64_decode(parts[4], Base64Alphabet::standard, Base64Padding::none);
    auto h = base64_decode(parts[5], Base64Alphabet::standard, Base64Padding::none);
    usable = s && h && s->size() == kArgon2SaltBytes && h->size() == kArgon2OutputBytes;
    if (usable) {
      salt = std::move(*s);
      hash = std::move(*h);
    }
  }
  bool matches = false;
  if (usable) {
    auto derived = argon2id_derive(password, salt);
    // CRYPTO_memcmp takes one length for both buffers, hence the size test first; its running time
    // does not depend on where the bytes differ. A failed derivation leaves the answer false.
    matches = derived && derived->size() == hash.size() &&
              CRYPTO_memcmp(derived->data(), hash.data(), hash.size()) == 0;
  }
  wipe(password);
  return matches;
}

void log_clock_skew(LocalFailures& failures, const Clock& clock, std::uint64_t server_issued_at) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  // Such a clock gives no usable difference, so it is logged under its own label and the
  // "clock_skew" state stays untouched.
  if (since_epoch.count() < 0) {
    failures.log_local_account_failure("clock_observation", "system clock reads before the Unix epoch");
    return;
  }
  const auto local =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // Subtracts the smaller from the larger, because an unsigned difference taken the wrong way
  // round would wrap to a huge skew.
  const std::uint64_t skew = server_issued_at > local ? server_issued_at - local : local - server_issued_at;
  // Exactly 300 seconds still counts as agreement. Clearing the label ends the episode, so a later
  // drift warns again.
  if (skew <= 300) {
    failures.clear_local_failure("clock_skew");
    return;
  }
  if (!failures.remember_local_failure("clock_skew", "clock_skew")) return;
  Json fields = Json::object();
  fields["server_issued_at"] = server_issued_at;
  fields["local_observed_at"] = local;
  fields["skew_seconds"] = skew;
  fields["local_clock_ahead"] = server_issued_at < local;
  fields["account_retained"] = true;
  diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "account.clock_skew",
                         "Controller clock differs from signed server time; offline access is unaffected", fields);
}

// Neither signs nor checks anything. For the token to verify, the signature must be made over the
// raw `payload` bytes, not over the encoded text.
std::string assemble_offline_grant(std::string_view key_id, std::string_view payload, std::string_view signature) {
  std::string token(key_id);
  token += '.';
  token += base64_encode(payload, Base64Alphabet::url_safe, Base64Padding::none);
  token += '.';
  token += base64_encode(signature, Base64Alphabet::url_safe, Base64Padding::none);
  return token;
}

}  // namespace corvane::auth
