/*
 * Reads and writes private keys in the openssh-key-v1 container, translating between OpenSSL
 * EVP_PKEY objects and OpenSSH's field layout for Ed25519, RSA and NIST ECDSA keys. encodeOpenSSH
 * builds a private section (two equal random check words, the type's fields, an empty comment,
 * then 1,2,3… padding), encrypts it with aes256-ctr under a bcrypt-pbkdf key when a passphrase is
 * given, and wraps the result in PEM. decodeOpenSSH reverses this: it validates the header,
 * decrypts when a cipher is named, compares the check words, rebuilds the key from its fields, and
 * requires the result to match the stored public blob and pass OpenSSL's key check. publicBlob
 * serves both directions and usable.
 */
#include "keymaterial/sshkey/openssh.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "base/encoding.h"
#include "keymaterial/libs.h"
#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/wire.h"

namespace corv::keymaterial::sshkey {
namespace {

// The trailing NUL is part of the magic, so the explicit length of 15 keeps that byte in both the
// comparison and the written header.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBlockType = "OPENSSH PRIVATE KEY";
constexpr std::size_t kLineWidth = 70;  // as ssh-keygen wraps
constexpr std::size_t kSaltSize = 16;
// Rounds used when writing; reading accepts any count from 1 to kMaxRounds.
constexpr std::uint32_t kRounds = 16;
// Each bcrypt round costs about 10 ms; a key asking for more than this is not
// worth hanging on.
constexpr std::uint32_t kMaxRounds = 1024;
// Length that an unencrypted private section must be a multiple of; encrypted sections use the
// cipher's block instead.
constexpr std::size_t kPlainBlock = 8;

// One bcrypt-pbkdf call derives keyLen + ivLen bytes, split key first and then IV; block is the
// length the private section must be a multiple of.
struct Cipher {
  std::string_view name;
  const EVP_CIPHER* (*evp)();
  std::size_t keyLen;
  std::size_t ivLen;
  std::size_t block;
};

// Only the first entry is used for writing, while all six are accepted when reading. The CTR
// entries also list 16 as their block, so their sections are checked for 16-byte multiples too.
const Cipher kCiphers[] = {
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16},
};

// Exact-name lookup; an unknown name gives nullptr, which decodeOpenSSH reports as Invalid.
const Cipher* cipherNamed(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// nid is matched against a key's group, group is passed to OpenSSL when building a key, and
// keyType and ident are the two names written into the OpenSSH fields.
struct Curve {
  int nid;
  const char* group;
  std::string_view keyType;
  std::string_view ident;
};

const Curve kCurves[] = {
    {NID_X9_62_prime256v1, "prime256v1", "ecdsa-sha2-nistp256", "nistp256"},
    {NID_secp384r1, "secp384r1", "ecdsa-sha2-nistp384", "nistp384"},
    {NID_secp521r1, "secp521r1", "ecdsa-sha2-nistp521", "nistp521"},
};

// BN_clear_free wipes the value before freeing it, so private numbers held in Bn do not linger in
// memory.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Returns null on allocation failure, which every caller checks. An empty span yields zero.
Bn bnFrom(std::span<const std::uint8_t> b) {
  return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Null when the key lacks the parameter, for example an RSA key with no private exponent.
Bn bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return nullptr;
  return Bn(b);
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// CRYPTO_memcmp takes the same time whatever the contents. The empty test skips the call for
// zero-length spans, so two empty spans compare equal.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

enum class Kind { Ed25519, Rsa, Ecdsa, Other };

// Every algorithm outside these three falls to Other, which neither the reader nor the writer can
// handle.
Kind kindOf(EVP_PKEY* k) {
  if (EVP_PKEY_is_a(k, "ED25519")) return Kind::Ed25519;
  if (EVP_PKEY_is_a(k, "RSA")) return Kind::Rsa;
  if (EVP_PKEY_is_a(k, "EC")) return Kind::Ecdsa;
  return Kind::Other;
}

// The group name may come back as a short name such as "prime256v1" or as a NIST name such as
// "P-256", so both lookups are tried. Curves missing from kCurves give nullptr.
const Curve* curveOf(EVP_PKEY* k) {
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    return nullptr;
  }
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  for (const auto& c : kCurves) {
    if (c.nid == nid) return &c;
  }
  return nullptr;
}

// The uncompressed public point of an EC key.
std::vector<std::uint8_t> ecPoint(EVP_PKEY* k) {
  // The result is not checked; the 0x04 test below rejects any point that does not come out
  // uncompressed.
  EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  std::size_t len = 0;
  // Size query first, then a fill; the second call sets len to the bytes actually written.
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1) return {};
  std::vector<std::uint8_t> q(len);
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size(), &len) != 1 ||
      len == 0 || q[0] != 0x04) {
    return {};
  }
  q.resize(len);
  return q;
}

// An empty vector means failure or a public key that is not 32 bytes; callers treat it as invalid.
std::vector<std::uint8_t> rawPublic(EVP_PKEY* k) {
  std::vector<std::uint8_t> pub(32);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != 32) return {};
  return pub;
}

// The private fields of each key type, in OpenSSH's order.
bool writePrivateFields(EVP_PKEY* k, Writer& w) {
  switch (kindOf(k)) {
    case Kind::Ed25519: {
      auto pub = rawPublic(k);
      // OpenSSH's Ed25519 private field is 64 bytes: the 32-byte seed followed by the 32-byte
      // public key, which the memcpy places in the second half.
      base::SecretBytes sk(64);
      std::size_t len = 32;
      if (pub.empty() || EVP_PKEY_get_raw_private_key(k, sk.data(), &len) != 1 || len != 32) {
        return false;
      }
      std::memcpy(sk.data() + 32, pub.data(), 32);
      w.string("ssh-ed25519");
      w.string(pub);
      w.string(sk.span());
      return true;
    }
    case Kind::Rsa: {
      Bn n = bnParam(k, OSSL_PKEY_PARAM_RSA_N), e = bnParam(k, OSSL_PKEY_PARAM_RSA_E),
         d = bnParam(k, OSSL_PKEY_PARAM_RSA_D), p = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
         q = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
         iqmp = bnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      if (!n || !e || !d || !p || !q || !iqmp) return false;
      w.string("ssh-rsa");
      // The private order is n, e, d, iqmp, p, q, whereas the public blob puts e before n.
      return w.mpint(n.get()) && w.mpint(e.get()) && w.mpint(d.get()) && w.mpint(iqmp.get()) &&
             w.mpint(p.get()) && w.mpint(q.get());
    }
    case Kind::Ecdsa: {
      const Curve* c = curveOf(k);
      auto q = ecPoint(k);
      Bn d = bnParam(k, OSSL_PKEY_PARAM_PRIV_KEY);
      if (c == nullptr || q.empty() || !d) return false;
      w.string(c->keyType);
      w.string(c->ident);
      w.string(q);
      return w.mpint(d.get());
    }
    case Kind::Other:
      break;
  }
  return false;
}

// Any failure yields an empty PrivateKey. The caller keeps ownership of bld.
PrivateKey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params) != 1) k = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  if (params != nullptr) {
    // The array holds copies of the private numbers.
    for (OSSL_PARAM* p = params; p->key != nullptr; ++p) {
      // Wipes each parameter's buffer before the array is freed.
      if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
    }
    OSSL_PARAM_free(params);
  }
  return PrivateKey(k);
}

struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};

PrivateKey readEd25519(Reader& r) {
  auto pub = r.string();
  auto sk = r.string();
  // The second half of the stored secret must equal the stored public key, and the key derived
  // from the seed is then checked against it again, so an inconsistent pair is rejected.
  if (!r.ok() || pub.size() != 32 || sk.size() != 64 || !sameBytes(sk.subspan(32), pub)) {
    return nullptr;
  }
  // Only the first 32 bytes, the seed, are given to OpenSSL.
  PrivateKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), 32));
  if (!k || !sameBytes(rawPublic(k.get()), pub)) return nullptr;
  return k;
}

PrivateKey readRsa(Reader& r) {
  // Read in the same order that writePrivateFields writes them.
  auto nb = r.mpint(), eb = r.mpint(), db = r.mpint(), iqmpb = r.mpint(), pb = r.mpint(),
       qb = r.mpint();
  if (!r.ok()) return nullptr;
  Bn n = bnFrom(nb), e = bnFrom(eb), d = bnFrom(db), iqmp = bnFrom(iqmpb), p = bnFrom(pb),
     q = bnFrom(qb), dmp1(BN_new()), dmq1(BN_new()), pm1(BN_new()), qm1(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), BN_CTX_free);
  // A zero p or q is rejected here; the checks below also reject p or q equal to 1, which would
  // make a modulus zero.
  if (!n || !e || !d || !iqmp || !p || !q || !dmp1 || !dmq1 || !pm1 || !qm1 || !bctx ||
      BN_is_zero(p.get()) || BN_is_zero(q.get())) {
    return nullptr;
  }
  // OpenSSH leaves out the CRT exponents; OpenSSL wants them.
  if (!BN_sub(pm1.get(), p.get(), BN_value_one()) || !BN_sub(qm1.get(), q.get(), BN_value_one()) ||
      BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) ||
      !BN_mod(dmp1.get(), d.get(), pm1.get(), bctx.get()) ||
      !BN_mod(dmq1.get(), d.get(), qm1.get(), bctx.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
    return nullptr;
  }
  return fromParams("RSA", bld.get());
}

PrivateKey readEcdsa(Reader& r, const Curve& curve) {
  const std::string_view ident = r.text();
  auto q = r.string();
  auto db = r.mpint();
  // The curve name inside the section must match the one implied by the key type, so
  // "ecdsa-sha2-nistp256" followed by "nistp384" is rejected. Only uncompressed points, which
  // begin with 0x04, are accepted.
  if (!r.ok() || ident != curve.ident || q.empty() || q[0] != 0x04) return nullptr;
  Bn d = bnFrom(db);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!d || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
    return nullptr;
  }
  return fromParams("EC", bld.get());
}

// Dispatches on the type string. Unknown types give an empty key, which the decoder reports as
// Invalid.
PrivateKey readPrivateFields(Reader& r) {
  const std::string_view type = r.text();
  if (!r.ok()) return nullptr;
  if (type == "ssh-ed25519") return readEd25519(r);
  if (type == "ssh-rsa") return readRsa(r);
  for (const auto& c : kCurves) {
    if (type == c.keyType) return readEcdsa(r, c);
  }
  return nullptr;
}

base::Result<base::SecretBytes> bcryptPbkdf(std::string_view passphrase,
                                            std::span<const std::uint8_t> salt,
                                            std::uint32_t rounds, std::size_t outLen) {
  auto pwdhash = detail::botanPwdhash();
  if (!pwdhash) return std::unexpected(pwdhash.error());
  // The copy gets a trailing zero so its data can be passed as a C string, while the length
  // argument still excludes that zero.
  base::SecretBytes pass(passphrase);
  pass.push_back(0);
  base::SecretBytes out(outLen);
  // For Bcrypt-PBKDF the first parameter is the round count and the other two are unused. A
  // nonzero return means failure.
  if ((*pwdhash)("Bcrypt-PBKDF", rounds, 0, 0, out.data(), out.size(),
                 reinterpret_cast<const char*>(pass.data()), passphrase.size(), salt.data(),
                 salt.size()) != 0) {
    return base::fail("bcrypt-pbkdf failed");
  }
  return out;
}

// Padding is disabled, so the input must already be a whole number of blocks for the CBC modes.
// keyIv must be exactly keyLen + ivLen bytes. On any failure, or if the output length differs from
// the input length, out is cleared and false is returned.
bool runCipher(const Cipher& c, std::span<const std::uint8_t> keyIv,
               std::span<const std::uint8_t> in, base::SecretBytes& out, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  out.resize(in.size());
  int len = 0, fin = 0;
  const bool ok =
      ctx && keyIv.size() == c.keyLen + c.ivLen &&
      EVP_CipherInit_ex(ctx.get(), c.evp(), nullptr, keyIv.data(), keyIv.data() + c.keyLen,
                        encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) == 1 &&
      static_cast<std::size_t>(len + fin) == in.size();
  if (!ok) out.clear();
  return ok;
}

base::Status randomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return base::fail("reading the system random source failed");
  }
  return {};
}

}  // namespace

// A key counts as usable only if its public blob can be encoded and OpenSSL's EVP_PKEY_check
// passes. The error queue is cleared whatever the outcome.
bool usable(EVP_PKEY* key) {
  if (!publicBlob(key)) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  const bool ok = ctx && EVP_PKEY_check(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Builds the public blob: the type name followed by the public fields. The same bytes are stored
// in the container header and compared when decoding.
Outcome<std::vector<std::uint8_t>> publicBlob(EVP_PKEY* k) {
  Writer w;
  switch (kindOf(k)) {
    case Kind::Ed25519: {
      auto pub = rawPublic(k);
      if (pub.empty()) return std::unexpected(Problem::Invalid);
      w.string("ssh-ed25519");
      w.string(pub);
      break;
    }
    case Kind::Rsa: {
      Bn n = bnParam(k, OSSL_PKEY_PARAM_RSA_N), e = bnParam(k, OSSL_PKEY_PARAM_RSA_E);
      w.string("ssh-rsa");
      // The public order is e before n, unlike the private fields.
      if (!n || !e || !w.mpint(e.get()) || !w.mpint(n.get())) {
        return std::unexpected(Problem::Invalid);
      }
      break;
    }
    case Kind::Ecdsa: {
      const Curve* c = curveOf(k);
      // ecPoint runs only when the curve is known, so a non-empty q also guarantees c is non-null
      // below.
      auto q = c != nullptr ? ecPoint(k) : std::vector<std::uint8_t>{};
      if (q.empty()) return std::unexpected(Problem::Invalid);
      w.string(c->keyType);
      w.string(c->ident);
      w.string(q);
      break;
    }
    case Kind::Other:
      return std::unexpected(Problem::Invalid);
  }
  ERR_clear_error();
  return std::vector<std::uint8_t>(w.buffer().begin(), w.buffer().end());
}

// done() requires the header fields to use up the body exactly, and only containers holding
// exactly one key are accepted.
Outcome<PrivateKey> decodeOpenSSH(std::span<const std::uint8_t> body, std::string_view passphrase) {
  Reader r(body);
  const auto magic = r.bytes(kMagic.size());
  const std::string_view cipherName = r.text();
  const std::string_view kdfName = r.text();
  const auto kdfOptions = r.string();
  const std::uint32_t count = r.u32();
  const auto publicKey = r.string();
  const auto section = r.string();
  if (!r.done() || !sameBytes(magic, bytesOf(kMagic)) || count != 1) {
    return std::unexpected(Problem::Invalid);
  }

  const bool encrypted = cipherName != "none";
  std::size_t block = kPlainBlock;
  base::SecretBytes plain;
  if (!encrypted) {
    // An unencrypted container must also name no KDF and carry no KDF options.
    if (kdfName != "none" || !kdfOptions.empty()) return std::unexpected(Problem::Invalid);
    plain = base::SecretBytes(section);
  } else {
    // Returns Protected before any parsing or key derivation, which lets the caller ask for a
    // passphrase.
    if (passphrase.empty()) return std::unexpected(Problem::Protected);
    const Cipher* cipher = cipherNamed(cipherName);
    Reader opts(kdfOptions);
    const auto salt = opts.string();
    const std::uint32_t rounds = opts.u32();
    // The KDF options must hold exactly a non-empty salt and a round count from 1 to kMaxRounds.
    if (cipher == nullptr || kdfName != "bcrypt" || !opts.done() || salt.empty() || rounds == 0 ||
        rounds > kMaxRounds) {
      return std::unexpected(Problem::Invalid);
    }
    block = cipher->block;
    // Checked before key derivation, so a misaligned section costs no bcrypt rounds.
    if (section.size() % block != 0) return std::unexpected(Problem::Invalid);
    auto keyIv = bcryptPbkdf(passphrase, salt, rounds, cipher->keyLen + cipher->ivLen);
    if (!keyIv || !runCipher(*cipher, keyIv->span(), section, plain, false)) {
      return std::unexpected(Problem::Invalid);
    }
  }
  if (plain.empty() || plain.size() % block != 0) return std::unexpected(Problem::Invalid);

  Reader p(plain.span());
  const std::uint32_t check1 = p.u32();
  const std::uint32_t check2 = p.u32();
  if (!p.ok()) return std::unexpected(Problem::Invalid);
  // A wrong passphrase decrypts to unrelated bytes, so the two check words almost surely differ;
  // in an unencrypted key a mismatch can only mean damage.
  if (check1 != check2) {
    return std::unexpected(encrypted ? Problem::WrongPassphrase : Problem::Invalid);
  }
  PrivateKey key = readPrivateFields(p);
  // The comment is read and discarded.
  p.string();  // comment
  if (!key || !p.ok()) return std::unexpected(Problem::Invalid);
  const auto padding = p.rest();
  // Padding must run 1, 2, 3, …; for example, three trailing bytes must be 01 02 03. No padding at
  // all is also accepted.
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != static_cast<std::uint8_t>(i + 1)) return std::unexpected(Problem::Invalid);
  }
  auto blob = publicBlob(key.get());
  // The rebuilt key must reproduce the header's public blob byte for byte and pass OpenSSL's own
  // check.
  if (!blob || !sameBytes(*blob, publicKey) || !usable(key.get())) {
    return std::unexpected(Problem::Invalid);
  }
  return key;
}

base::Result<base::SecretBytes> encodeOpenSSH(EVP_PKEY* key, std::string_view passphrase) {
  auto blob = publicBlob(key);
  if (!blob) return base::fail("key type cannot be written in the OpenSSH format");

  // One random word written twice; decodeOpenSSH compares the copies.
  std::array<std::uint8_t, 4> check{};
  if (auto st = randomBytes(check); !st) return std::unexpected(st.error());
  Writer section;
  section.raw(check);
  section.raw(check);
  if (!writePrivateFields(key, section)) {
    ERR_clear_error();
    return base::fail("key type cannot be written in the OpenSSH format");
  }
  section.string(std::string_view{});  // comment
  // Writing always uses aes256-ctr.
  const Cipher& cipher = kCiphers[0];
  const std::size_t block = passphrase.empty() ? kPlainBlock : cipher.block;
  // For example, a 45-byte section with block 8 gets 01 02 03 to reach 48. At most block − 1 bytes
  // are added, so pad never wraps.
  for (std::uint8_t pad = 1; section.size() % block != 0; ++pad) section.raw(std::span(&pad, 1));

  Writer out;
  out.raw(bytesOf(kMagic));
  // Unencrypted header: cipher "none", KDF "none", empty KDF options.
  if (passphrase.empty()) {
    out.string("none");
    out.string("none");
    out.string(std::string_view{});
    out.u32(1);
    out.string(*blob);
    out.string(section.buffer().span());
  } else {
    std::array<std::uint8_t, kSaltSize> salt{};
    if (auto st = randomBytes(salt); !st) return std::unexpected(st.error());
    Writer options;
    // KDF options hold the salt as a string followed by the round count.
    options.string(salt);
    options.u32(kRounds);
    auto keyIv = bcryptPbkdf(passphrase, salt, kRounds, cipher.keyLen + cipher.ivLen);
    if (!keyIv) return std::unexpected(keyIv.error());
    base::SecretBytes sealed;
    if (!runCipher(cipher, keyIv->span(), section.buffer().span(), sealed, true)) {
      ERR_clear_error();
      return base::fail("encrypting the private key failed");
    }
    out.string(cipher.name);
    out.string("bcrypt");
    out.string(options.buffer().span());
    out.u32(1);
    out.string(*blob);
    out.string(sealed.span());
  }
  // The binary container is base64-armoured in 70-character lines.
  return encodePem(kBlockType, out.buffer().span(), kLineWidth);
}

}  // namespace corv::keymaterial::sshkey
