/*
 * Implements AES-256-GCM sealing and opening through OpenSSL's EVP interface, and the
 * nonce-prefixed blob built on it. newGCM checks that the key is 32 bytes and is the only way to
 * construct a GCM, since the constructor is private. GCM::seal returns ciphertext then a 16-byte
 * tag, and GCM::open checks that tag before handing back any plaintext. SealAEAD draws a random
 * 12-byte nonce and passes it to sealAEADWithNonce, which writes nonce then sealed bytes; OpenAEAD
 * splits that same layout back apart.
 */
#include "e2ee/aead.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

#include "e2ee/builder.h"
#include "e2ee/primitives.h"

namespace corv::e2ee {

namespace {

// Deleter for the unique_ptr, so every early return below frees the EVP context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const base::Error kAuthFailed = base::Error("message authentication failed");

// OpenSSL's update calls take int lengths, and the static_casts below would truncate larger sizes,
// so such inputs are refused first.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

base::Result<GCM> newGCM(ByteView key) {
  if (key.size() != kKeySize) {
    return base::fail(fmt::format("e2ee: key is {} bytes, want 32 (AES-256)", key.size()));
  }
  return GCM(base::SecretBytes(key));
}

// Example: a 5-byte plaintext gives a 21-byte result, with ciphertext in bytes 0..4 and the tag in
// bytes 5..20.
base::Result<Bytes> GCM::seal(ByteView nonce, ByteView aad, ByteView plaintext) const {
  if (nonce.size() != kNonceSize) return base::fail("invalid nonce size");
  if (!fitsInt(aad.size()) || !fitsInt(plaintext.size())) return base::fail("input too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first and the IV length set, and only then are the key and nonce given in
  // a second init, because the IV length has to be known before the nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) {
    return base::fail(cryptoError("aes-gcm setup failed"));
  }
  // GCM is a stream mode, so the ciphertext is exactly as long as the plaintext and the tag can go
  // straight after it.
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  // A null output buffer tells OpenSSL this is associated data, which is authenticated but not
  // encrypted; empty AAD skips the call.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::fail(cryptoError("aes-gcm failed"));
  }
  int written = 0;
  // With an empty plaintext the update is skipped and written stays 0, so the Final and tag writes
  // still land at the right offsets.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return base::fail(cryptoError("aes-gcm failed"));
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return base::fail(cryptoError("aes-gcm failed"));
  }
  return out;
}

// sealed is ciphertext followed by the tag, without the nonce.
base::Result<base::SecretBytes> GCM::open(ByteView nonce, ByteView aad, ByteView sealed) const {
  if (nonce.size() != kNonceSize) return base::fail("invalid nonce size");
  // Input too short to hold a tag is reported as an authentication failure, not as a format error.
  if (sealed.size() < kTagSize) return base::fail(kAuthFailed);
  if (!fitsInt(aad.size()) || !fitsInt(sealed.size())) return base::fail("input too large");
  const std::size_t ctLen = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) {
    return base::fail(cryptoError("aes-gcm setup failed"));
  }
  // The plaintext is built in SecretBytes so that it is wiped when the buffer is discarded on
  // failure.
  base::SecretBytes out(ctLen);
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::fail(cryptoError("aes-gcm failed"));
  }
  int written = 0;
  if (ctLen > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(ctLen)) !=
        1) {
      return base::fail(cryptoError("aes-gcm failed"));
    }
    written = len;
  }
  // The tag must be set before DecryptFinal, which does the comparison; a result of 0 or less
  // means the tag did not match.
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ctLen), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) <= 0) {
    return base::fail(kAuthFailed);  // `out` wipes the unauthenticated plaintext
  }
  return out;
}

// The result is raw nonce || ciphertext || tag with no length prefixes; finish cannot fail here
// because no section was opened. Example: 5 bytes of plaintext give 12 + 5 + 16 = 33 bytes.
base::Result<Bytes> sealAEADWithNonce(ByteView key, ByteView nonce, ByteView aad,
                                      ByteView plaintext) {
  auto gcm = newGCM(key);
  if (!gcm) return base::fail(gcm.error());
  if (nonce.size() != kNonceSize) {
    return base::fail(fmt::format("e2ee: nonce is {} bytes, want {}", nonce.size(), kNonceSize));
  }
  auto ct = gcm->seal(nonce, aad, plaintext);
  if (!ct) return base::fail(base::wrap("e2ee: aes", ct.error()));
  return LpBuilder().bytes(nonce).bytes(*ct).finish().value();
}

base::Result<Bytes> SealAEAD(ByteView key, ByteView aad, ByteView plaintext) {
  auto gcm = newGCM(key);
  if (!gcm) return base::fail(gcm.error());
  // A fresh random nonce on each call, because GCM needs a nonce that is never repeated under one
  // key.
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (auto st = randomBytes(nonce.data(), nonce.size()); !st) {
    return base::fail(base::wrap("e2ee: nonce", st.error()));
  }
  return sealAEADWithNonce(key, nonce, aad, plaintext);
}

base::Result<base::SecretBytes> OpenAEAD(ByteView key, ByteView aad, ByteView sealed) {
  auto gcm = newGCM(key);
  if (!gcm) return base::fail(gcm.error());
  // 28 bytes is the smallest valid blob: nonce and tag around an empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize) {
    return base::fail(
        fmt::format("e2ee: aead blob is {} bytes, too short for nonce + tag", sealed.size()));
  }
  auto pt = gcm->open(sealed.first(kNonceSize), aad, sealed.subspan(kNonceSize));
  if (!pt) return base::fail(base::wrap("e2ee: aead open", pt.error()));
  return std::move(*pt);
}

// Example: tenant "tnt_a", secret "sec_b", version 3 give "tnt_a|sec_b|payload|v3".
Bytes PayloadAAD(std::string_view tenantID, std::string_view secretID, std::int64_t version) {
  return toBytes(fmt::format("{}|{}|payload|v{}", tenantID, secretID, version));
}

}  // namespace corv::e2ee
