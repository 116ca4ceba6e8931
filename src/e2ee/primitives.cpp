/*
 * Wraps libcrypto's EVP interface for the primitives the rest of the layer builds on: SHA-256,
 * HKDF as separate extract and expand steps, the random source, X25519 key agreement and Ed25519
 * signing. Each function builds its libcrypto objects owned by unique_ptr with the matching free
 * function, so every early return releases them. Most failures are reported through cryptoError,
 * which drains libcrypto's per-thread error queue.
 */
#include "e2ee/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace corv::e2ee {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// libcrypto wants a non-null pointer even for an empty octet string: a null
// one with length 0 makes HKDF fail without a queued error.
const std::uint8_t kEmpty[1] = {0};
// OSSL_PARAM takes a non-const pointer, hence the cast.
void* octets(ByteView b) {
  return const_cast<std::uint8_t*>(b.empty() ? kEmpty : b.data());
}

base::Result<base::SecretBytes> hkdf(int mode, ByteView key, ByteView salt, ByteView info,
                                     std::size_t length) {
  // HKDF is fetched from the default library context on every call, and the context built from it
  // serves a single derivation.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::fail(cryptoError("hkdf unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::fail(cryptoError("hkdf context"));
  // At most five entries are used: digest, mode, key, then salt or info, and the terminator.
  OSSL_PARAM params[6];
  std::size_t i = 0;
  // A writable array, because the UTF-8 string parameter takes a char pointer.
  char digest[] = "SHA256";
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size());
  // Extract-only mode reads only the salt and expand-only mode reads only the info, so each call
  // passes just the one its mode uses.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
  } else {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  base::SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::fail(cryptoError("hkdf failed"));
  }
  return out;
}

}  // namespace

base::Error cryptoError(std::string_view fallback) {
  // ERR_get_error returns the oldest queued error. The rest are cleared so they cannot be reported
  // against a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With nothing queued, the caller's fallback text is used.
  if (code == 0) return base::Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(buf);
}

Digest sha256(ByteView data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

base::Result<base::SecretBytes> hkdfExtract(ByteView salt, ByteView ikm) {
  // Asks for 32 bytes, the SHA-256 output size that an extract step produces.
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, 32);
}

base::Result<base::SecretBytes> hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

base::Status randomBytes(std::uint8_t* out, std::size_t n) {
  // RAND_bytes takes an int count, so larger requests are refused instead of being truncated by
  // the cast.
  if (n > 0x7fffffff) return base::fail("random request too large");
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return base::fail(cryptoError("random source failed"));
  }
  return {};
}

base::Result<Bytes> x25519PublicKey(ByteView privateKey) {
  Pkey k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!k) return base::fail(cryptoError("invalid X25519 private key"));
  Bytes pub(kKeySize);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != kKeySize) {
    return base::fail(cryptoError("invalid X25519 private key"));
  }
  return pub;
}

base::Result<base::SecretBytes> x25519(ByteView privateKey, ByteView peerPublicKey) {
  Pkey k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!k) return base::fail(cryptoError("invalid X25519 private key"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                        peerPublicKey.size()));
  if (!peer) return base::fail(cryptoError("invalid X25519 public key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  base::SecretBytes out(kKeySize);
  std::size_t len = out.size();
  // Any step failing, including a short output or a null context, yields the same single error.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize) {
    return base::fail(cryptoError("X25519 key agreement failed"));
  }
  return out;
}

std::optional<Bytes> ed25519PublicKey(ByteView seed) {
  // Returns nullopt instead of an error and clears the queue, so a failed check leaves nothing for
  // a later cryptoError to pick up.
  if (seed.size() != kKeySize) return std::nullopt;
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes pub(kKeySize);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != kKeySize) {
    ERR_clear_error();
    return std::nullopt;
  }
  return pub;
}

base::Result<Bytes> ed25519Sign(ByteView seed, ByteView message) {
  if (seed.size() != kKeySize) return base::fail("ed25519 seed must be 32 bytes");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return base::fail(cryptoError("invalid ed25519 seed"));
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureSize);
  std::size_t len = sig.size();
  // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
  // arguments.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != kSignatureSize) {
    return base::fail(cryptoError("ed25519 signing failed"));
  }
  return sig;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  // Size checks come first, so a malformed key or signature is rejected before any libcrypto call.
  if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) return false;
  Pkey k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!k) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                               message.size()) == 1;
  // Cleared on every path, so nothing from this check reaches a later cryptoError.
  ERR_clear_error();
  return good;
}

}  // namespace corv::e2ee
