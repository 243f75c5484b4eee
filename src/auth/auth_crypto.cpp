/*
 * Wraps libargon2 and OpenSSL to derive keys from passwords, seal and open data, draw random bytes
 * and verify Ed25519 signatures. Failures come back as error texts or as a refusing answer. Plain
 * buffers that held a password, a key or opened data are wiped before they are released. Signature
 * verification first runs its own checks on the scalar and both points, using curve constants
 * built once and shared read-only, and only then asks OpenSSL.
 */
#include "auth/auth_crypto.hpp"

#include "shared/encoding.hpp"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <span>
#include <memory>

namespace corvane::auth {

void wipe(void* data, std::size_t size) noexcept {
  // Null or an empty range is a no-op, so callers need not check first.
  if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // Must come before clear(), which only sets the length to 0: afterwards size() would be 0 and
  // the old bytes would stay in the buffer.
  wipe(text.data(), text.size());
  text.clear();
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return shared::validate_utf8(std::span<const std::uint8_t>(bytes, text.size())).has_value();
}

// --- randomness ------------------------------------------------------------------------------

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of 0 gives an empty string without asking the generator. RAND_bytes takes an int, so
  // the count has to fit one, and any result other than 1 is a failure.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::unexpected(std::string("secure random generator failed"));
  return out;
}

bool is_uuid_v4(std::string_view text) noexcept {
  // Comes first because the loop and the last line index up to 35 without further checks.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version and index 19 the variant, whose top bits 10 leave the digits 8, 9,
  // a and b. So 00000000-0000-4000-8000-000000000000 passes, and the same text with a 1 at index
  // 14 does not.
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// --- Argon2id --------------------------------------------------------------------------------

std::expected<SecretBytes, std::string> argon2id_derive(std::string_view password, std::string_view salt) {
  std::string out(kArgon2OutputBytes, '\0');
  // libargon2 wants writable buffers; copy the password so the caller's stays untouched.
  std::string pwd(password);
  std::string salt_copy(salt);
  // Zeroed, so the optional secret, associated data and allocator callbacks are null and libargon2
  // uses its defaults.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt_copy.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  // Iterations, memory, lanes, version and output length all enter the result. Changing one gives
  // a different key for the same password and salt, and data sealed under the old key no longer
  // opens.
  ctx.t_cost = kArgon2Iterations;
  ctx.m_cost = kArgon2MemoryKib;
  ctx.lanes = kArgon2Parallelism;
  // Threads affect only how the work is spread, not the derived key; lanes do change it.
  ctx.threads = kArgon2Parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Done before the result is checked, so both outcomes drop the password copy.
  wipe(pwd);
  if (rc != ARGON2_OK) {
    wipe(out);
    return std::unexpected(std::string(argon2_error_message(rc)));
  }
  SecretBytes key(out);
  wipe(out);
  return key;
}

// The cost parameters and the salt come from the encoded text, not from this module's constants,
// so verifiers made with other settings can still be checked.
std::expected<bool, std::string> argon2id_verify_phc(std::string_view phc, std::string_view password) {
  // A view need not end in a null character, which the C function relies on.
  const std::string encoded(phc);
  std::string pwd(password);
  const int rc = argon2id_verify(encoded.c_str(), pwd.data(), pwd.size());
  wipe(pwd);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return std::unexpected(std::string(argon2_error_message(rc)));
}

// --- AES-256-GCM -----------------------------------------------------------------------------

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* u8(std::string_view s) noexcept { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The result is as long as the plaintext plus 16: 5 bytes give 21, with the tag starting at offset
// 5. The nonce comes from the caller, who must not use one twice with the same key, as GCM loses
// its protection then.
std::expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view associated_data,
                                                       std::string_view plaintext) {
  const std::string failed = "aes-gcm encryption failed";
  // OpenSSL gets bare pointers and reads fixed lengths from them, so the sizes must be right
  // before that.
  if (key.size() != kAesKeyBytes || nonce.size() != kGcmNonceBytes) return std::unexpected(failed);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(failed);
  int len = 0;
  std::string out(plaintext.size() + kGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Set up in steps: first the cipher, then the nonce length, then key and nonce, because the
  // length must be known when the nonce is read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    return std::unexpected(failed);
  // A null output pointer marks the input as associated data, which has to go in before any
  // plaintext.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(associated_data), static_cast<int>(associated_data.size())) != 1)
    return std::unexpected(failed);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1) {
      wipe(out);
      return std::unexpected(failed);
    }
    written = len;
  }
  // In GCM the final call adds no bytes but completes the tag, so the tag can be fetched only
  // after it.
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          o + plaintext.size()) != 1) {
    wipe(out);
    return std::unexpected(failed);
  }
  return out;
}

std::expected<SecretBytes, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view associated_data,
                                                       std::string_view sealed) {
  const std::string invalid = "aes-gcm input invalid";
  // The tag length check also keeps the subtraction below from wrapping around. Exactly 16 bytes
  // are accepted and mean an empty plaintext.
  if (key.size() != kAesKeyBytes || nonce.size() != kGcmNonceBytes || sealed.size() < kGcmTagBytes)
    return std::unexpected(invalid);
  const std::size_t n = sealed.size() - kGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(invalid);
  int len = 0;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The control call takes a non-const pointer, so it gets a copy of the tag.
  std::string tag(sealed.substr(n));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    return std::unexpected(invalid);
  // Must be the same bytes that were given when sealing, or the tag check fails.
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(associated_data), static_cast<int>(associated_data.size())) != 1)
    return std::unexpected(invalid);
  int written = 0;
  if (n) {
    // What lands in the buffer is not yet authenticated. It leaves this function only after the
    // final call succeeds and is wiped on every failure from here on.
    if (EVP_DecryptUpdate(ctx.get(), o, &len, u8(sealed), static_cast<int>(n)) != 1) {
      wipe(out);
      return std::unexpected(invalid);
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag.data()) != 1) {
    wipe(out);
    return std::unexpected(invalid);
  }
  // The tag is compared here. This step alone returns the authentication text, so callers can tell
  // a wrong key or altered data from input of the wrong size.
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    wipe(out);
    return std::unexpected(std::string(kGcmAuthenticationFailed));
  }
  SecretBytes plain(out);
  wipe(out);
  return plain;
}

// --- Ed25519 ---------------------------------------------------------------------------------

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// Field arithmetic mod p = 2^255 - 19 with OpenSSL's BIGNUM (verification speed is no concern
// here: a handful of checks per token).
// Built once and only read afterwards; every caller brings its own BN_CTX (not shareable).
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Holds the prime p and the curve constant d. The flag ok turns true only after every step
// succeeded, and users must test it before touching either number.
struct Field {
  Bn p = bn();
  Bn d = bn();
  bool ok = false;

  Field() {
    BnCtx owned(BN_CTX_new());
    BN_CTX* ctx_ = owned.get();
    if (!ctx_ || !p || !d) return;
    Bn two = bn(), k1 = bn(), k2 = bn(), inv = bn();
    if (!two || !k1 || !k2 || !inv) return;
    if (!BN_set_word(two.get(), 2) || !BN_lshift(p.get(), BN_value_one(), 255) || !BN_sub_word(p.get(), 19)) return;
    // d = -121665 / 121666
    if (!BN_set_word(k1.get(), 121665) || !BN_set_word(k2.get(), 121666)) return;
    // Dividing by 121666 means multiplying by its inverse mod p. The subtraction from p at the end
    // supplies the minus sign.
    if (!BN_mod_inverse(inv.get(), k2.get(), p.get(), ctx_)) return;
    if (!BN_mod_mul(d.get(), k1.get(), inv.get(), p.get(), ctx_)) return;
    if (!BN_sub(d.get(), p.get(), d.get())) return;
    ok = true;
  }

  // y (sign bit cleared), reduced mod p.
  Bn decode_y(const std::uint8_t* enc, BN_CTX* ctx) const {
    std::uint8_t le[32];
    std::memcpy(le, enc, 32);
    // The encoding is little-endian, so the last byte is the highest, and its top bit carries the
    // sign of x rather than part of y.
    le[31] &= 0x7f;
    Bn y(BN_lebin2bn(le, 32, nullptr));
    // Encodings from p upward are accepted and reduced, so p + 1 becomes 1. The result is null
    // when a step fails, which callers check.
    if (y && !BN_nnmod(y.get(), y.get(), p.get(), ctx)) y.reset();
    return y;
  }
};

const Field& field() {
  // The language runs this initialization once, even when several threads arrive together.
  static const Field f;
  return f;
}

// True when the 32-byte S is below the group order L. S and S + L stand for the same scalar, so
// the limit leaves one accepted form.
bool is_canonical_scalar(const std::uint8_t* s) noexcept {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Goes from the highest byte down, and the first difference decides. L - 1 differs only in byte
  // 0, 0xec against 0xed, and is accepted there.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L[i]) return true;
    if (s[i] > L[i]) return false;
  }
  return false;  // equal to L
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

// Tests whether some x exists without computing it; the sign bit plays no part. A failed
// allocation or calculation also gives false.
bool ed25519_point_decodes(const Ed25519PublicKey& key) noexcept {
  const Field& f = field();
  if (!f.ok) return false;
  BnCtx owned(BN_CTX_new());
  BN_CTX* ctx = owned.get();
  if (!ctx) return false;
  Bn y = f.decode_y(key.data(), ctx);
  Bn y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), r = bn();
  if (!y || !y2 || !u || !v || !w || !e || !r) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1): the point exists when that is zero or a square mod p.
  if (!BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx)) return false;
  if (!BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), ctx)) return false;
  if (!BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx)) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), ctx)) return false;
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), f.p.get(), ctx)) return false;
  if (!BN_mod_mul(w.get(), u.get(), v.get(), f.p.get(), ctx)) return false;
  // Here x is 0, as for y = 1. It has to be settled now, because 0 raised to the exponent below is
  // 0 and would look like a non-square.
  if (BN_is_zero(w.get())) return true;
  // Euler's criterion: w^((p-1)/2) == 1.
  if (!BN_sub(e.get(), f.p.get(), BN_value_one()) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(r.get(), w.get(), e.get(), f.p.get(), ctx)) return false;
  return BN_is_one(r.get());
}

// Reads 32 bytes and ignores the sign bit, since x and -x have the same order. Any internal
// failure answers true, which makes ed25519_verify_strict refuse.
bool ed25519_small_order(const std::uint8_t* encoding32) noexcept {
  const Field& f = field();
  if (!f.ok) return true;
  BnCtx owned(BN_CTX_new());
  BN_CTX* ctx = owned.get();
  if (!ctx) return true;
  Bn y = f.decode_y(encoding32, ctx);
  Bn t = bn(), y2 = bn(), acc = bn();
  if (!y || !t || !y2 || !acc) return true;
  // Orders 1, 2, 4: y = 1, -1, 0.
  if (BN_is_zero(y.get()) || BN_is_one(y.get())) return true;
  if (!BN_sub(t.get(), f.p.get(), BN_value_one())) return true;
  if (BN_cmp(y.get(), t.get()) == 0) return true;
  // Order 8: doubling lands on y = 0, i.e. d y^4 + 2 y^2 - 1 = 0.
  if (!BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx)) return true;
  if (!BN_mod_sqr(acc.get(), y2.get(), f.p.get(), ctx)) return true;
  if (!BN_mod_mul(acc.get(), acc.get(), f.d.get(), f.p.get(), ctx)) return true;
  if (!BN_mod_add(acc.get(), acc.get(), y2.get(), f.p.get(), ctx)) return true;
  if (!BN_mod_add(acc.get(), acc.get(), y2.get(), f.p.get(), ctx)) return true;
  if (!BN_mod_sub(acc.get(), acc.get(), BN_value_one(), f.p.get(), ctx)) return true;
  return BN_is_zero(acc.get());
}

bool ed25519_verify_strict(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature) noexcept {
  // The first 32 bytes are the point R and the last 32 the scalar S. The pointers below rely on
  // this length.
  if (signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
  if (!is_canonical_scalar(sig + 32)) return false;
  if (ed25519_small_order(sig) || ed25519_small_order(key.data())) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing, which also means the message is
  // verified in one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature. Errors can be negative, so a plain truth test would accept
  // them.
  return EVP_DigestVerify(md.get(), sig, 64, u8(message), message.size()) == 1;
}

}  // namespace corvane::auth
