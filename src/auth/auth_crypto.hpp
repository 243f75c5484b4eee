#pragma once
// Cryptographic building blocks of the saved accounts: strict Base64, secure random bytes,
// version-4 UUID checks, Argon2id key derivation, AES-256-GCM and strict Ed25519 verification.
// Key material lives in storage::SecretBytes, which is zeroed (OPENSSL_cleanse) on release.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/base64.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

using storage::SecretBytes;

// Overwrites the bytes with zeros in a way the compiler keeps (OPENSSL_cleanse).
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& text) noexcept;

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Base64 is the foundation's (foundation/base64.hpp).
using corvane::Base64Alphabet;
using corvane::Base64Padding;
using corvane::base64_decode;
using corvane::base64_encode;

// --- randomness ------------------------------------------------------------------------------

// Bytes from the cryptographically secure generator (RAND_bytes).
std::expected<std::string, std::string> random_bytes(std::size_t count);
// True for the 36-character lower-case form diagnostics::make_uuid_v4 writes (version 4,
// variant 10xx).
bool is_uuid_v4(std::string_view text) noexcept;

// --- Argon2id ---------------------------------------------------------------------------------

inline constexpr std::uint32_t kArgon2MemoryKib = 65536;
inline constexpr std::uint32_t kArgon2Iterations = 3;
inline constexpr std::uint32_t kArgon2Parallelism = 4;
inline constexpr std::size_t kArgon2OutputBytes = 32;
inline constexpr std::size_t kArgon2SaltBytes = 16;

// Argon2id version 0x13 with the constants above; blocking (64 MiB, about a second of CPU).
// Errors are libargon2's texts.
std::expected<SecretBytes, std::string> argon2id_derive(std::string_view password, std::string_view salt);

// Checks a password against an Argon2id verifier in PHC string form ("$argon2id$v=19$...").
// Blocking. Error: libargon2's text (a mismatch is false, not an error).
std::expected<bool, std::string> argon2id_verify_phc(std::string_view phc, std::string_view password);

// --- AES-256-GCM ------------------------------------------------------------------------------

inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Ciphertext followed by the 16-byte tag. Fails with "aes-gcm encryption failed".
std::expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view associated_data,
                                                       std::string_view plaintext);
// Input is ciphertext followed by the tag. Fails with "aes-gcm authentication failed" when the
// tag does not verify, "aes-gcm input invalid" for wrong lengths.
inline constexpr std::string_view kGcmAuthenticationFailed = "aes-gcm authentication failed";
std::expected<SecretBytes, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view associated_data,
                                                       std::string_view sealed);

// --- Ed25519 ----------------------------------------------------------------------------------

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// True when the 32 bytes decode as a compressed Edwards point (y taken mod p, x recoverable).
bool ed25519_point_decodes(const Ed25519PublicKey& key) noexcept;
// True when the encoding names a point of order 1, 2, 4 or 8.
bool ed25519_small_order(const std::uint8_t* encoding32) noexcept;
// Strict verification: S canonical, neither R nor A of small order, then RFC 8032 (OpenSSL).
bool ed25519_verify_strict(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature) noexcept;

}  // namespace corvane::auth
