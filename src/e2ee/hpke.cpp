/*
 * Builds HPKE base-mode encryption to an X25519 public key from the primitives layer.
 * Encapsulation runs X25519 with an ephemeral key and turns the result into a shared secret
 * through labeledExtract and labeledExpand under the KEM suite id. keySchedule then derives the
 * AEAD key and base nonce from that secret and the caller's info under the full suite id. seal and
 * open chain these steps for one message at sequence number 0, while encapWith and sealWith take
 * the ephemeral key from the caller instead of the random source.
 */
#include "e2ee/hpke.h"

#include <array>

#include "e2ee/aead.h"
#include "e2ee/builder.h"
#include "e2ee/primitives.h"

namespace corv::e2ee::hpke {

namespace {

// Every labelled derivation mixes in one of these fixed prefixes, so KEM-level and suite-level
// outputs differ even under the same label.
constexpr std::array<std::uint8_t, 5> kKemID = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::array<std::uint8_t, 10> kSuiteID = {'H',  'P',  'K',  'E',  0x00,
                                                   0x20, 0x00, 0x01, 0x00, 0x02};
constexpr std::string_view kVersion = "HPKE-v1";

}  // namespace

ByteView kemSuiteID() {
  return kKemID;
}
ByteView hpkeSuiteID() {
  return kSuiteID;
}

base::Result<base::SecretBytes> labeledExtract(ByteView suiteID, ByteView salt,
                                               std::string_view lbl, ByteView ikm) {
  // The input keying material is a shared secret: keep the labelled copy secret too.
  auto labeled = LpBuilder().bytes(kVersion).bytes(suiteID).bytes(lbl).bytes(ikm).finishSecret();
  return hkdfExtract(salt, labeled.value().span());
}

base::Result<base::SecretBytes> labeledExpand(ByteView suiteID, ByteView prk, std::string_view lbl,
                                              ByteView info, std::size_t length) {
  // The length travels as a 16-bit field ahead of the version string, so it must fit in two bytes;
  // for a 32-byte key the field is 0x0020.
  if (length > 0xffff) return base::fail("hpke: expand length too large");
  LpBuilder labeled;
  labeled.u16(static_cast<std::uint16_t>(length)).bytes(kVersion).bytes(suiteID).bytes(lbl);
  labeled.bytes(info);
  return hkdfExpand(prk, labeled.finish().value(), length);
}

base::Result<base::SecretBytes> deriveKeyPair(ByteView ikm) {
  // Extracts with an empty salt, then expands kKeySize bytes under the label "sk". Only the
  // private key is returned; its public key comes from x25519PublicKey.
  auto prk = labeledExtract(kemSuiteID(), {}, "dkp_prk", ikm);
  if (!prk) return base::fail(prk.error());
  return labeledExpand(kemSuiteID(), prk->span(), "sk", {}, kKeySize);
}

namespace {

// ExtractAndExpand of DHKEM: kem_context = enc || pkR.
base::Result<base::SecretBytes> extractAndExpand(ByteView dh, ByteView enc, ByteView pkR) {
  auto prk = labeledExtract(kemSuiteID(), {}, "eae_prk", dh);
  if (!prk) return base::fail(prk.error());
  // The KEM context is enc followed by the recipient's public key, so the shared secret depends on
  // both public keys as well as the DH output.
  const Bytes kemContext = LpBuilder().bytes(enc).bytes(pkR).finish().value();
  return labeledExpand(kemSuiteID(), prk->span(), "shared_secret", kemContext, kKeySize);
}

}  // namespace

base::Result<Encapsulation> encapWith(ByteView recipientPublicKey, ByteView ephemeralPrivateKey) {
  // enc is the ephemeral public key. With a fixed ephemeral key the encapsulation is
  // deterministic.
  auto enc = x25519PublicKey(ephemeralPrivateKey);
  if (!enc) return base::fail(enc.error());
  auto dh = x25519(ephemeralPrivateKey, recipientPublicKey);
  if (!dh) return base::fail(dh.error());
  auto shared = extractAndExpand(dh->span(), *enc, recipientPublicKey);
  if (!shared) return base::fail(shared.error());
  return Encapsulation{std::move(*shared), std::move(*enc)};
}

base::Result<base::SecretBytes> decap(ByteView enc, ByteView recipientPrivateKey) {
  auto pkR = x25519PublicKey(recipientPrivateKey);
  if (!pkR) return base::fail(pkR.error());
  // Derives the recipient's public key here because the KEM context needs it. Callers that already
  // hold it use the other overload.
  return decap(enc, recipientPrivateKey, *pkR);
}

base::Result<base::SecretBytes> decap(ByteView enc, ByteView recipientPrivateKey,
                                      ByteView recipientPublicKey) {
  // Checked before X25519 so that an enc of the wrong length never reaches it.
  if (enc.size() != kEncSize) return base::fail("hpke: invalid encapsulated key");
  auto dh = x25519(recipientPrivateKey, enc);
  if (!dh) return base::fail(dh.error());
  return extractAndExpand(dh->span(), enc, recipientPublicKey);
}

base::Result<Context> keySchedule(ByteView sharedSecret, ByteView info) {
  // Base mode has no pre-shared key, so the psk_id hash is taken over empty input.
  auto pskIDHash = labeledExtract(hpkeSuiteID(), {}, "psk_id_hash", {});
  if (!pskIDHash) return base::fail(pskIDHash.error());
  auto infoHash = labeledExtract(hpkeSuiteID(), {}, "info_hash", info);
  if (!infoHash) return base::fail(infoHash.error());
  Context c;
  constexpr std::uint8_t kModeBase = 0x00;
  // The context is the mode byte followed by both hashes. Each expansion below takes it as info,
  // which binds key, nonce and exporter secret to the caller's info.
  c.keyScheduleContext =
      LpBuilder().u8(kModeBase).bytes(pskIDHash->span()).bytes(infoHash->span()).finish().value();
  // Base mode: psk is empty and becomes the salt of "secret".
  auto secret = labeledExtract(hpkeSuiteID(), sharedSecret, "secret", {});
  if (!secret) return base::fail(secret.error());
  c.secret = std::move(*secret);
  auto key = labeledExpand(hpkeSuiteID(), c.secret.span(), "key", c.keyScheduleContext, kKeySize);
  if (!key) return base::fail(key.error());
  auto nonce =
      labeledExpand(hpkeSuiteID(), c.secret.span(), "base_nonce", c.keyScheduleContext, kNonceSize);
  if (!nonce) return base::fail(nonce.error());
  auto exp = labeledExpand(hpkeSuiteID(), c.secret.span(), "exp", c.keyScheduleContext, kKeySize);
  if (!exp) return base::fail(exp.error());
  c.key = std::move(*key);
  c.baseNonce = std::move(*nonce);
  c.exporterSecret = std::move(*exp);
  return c;
}

// XORs seq, least significant byte last, into the final eight bytes. Seq 0 leaves the base nonce
// unchanged; seq 1 flips the low bit of the last byte.
Bytes Context::nonceFor(std::uint64_t seq) const {
  Bytes n(baseNonce.begin(), baseNonce.end());
  for (std::size_t i = 0; i < 8; ++i) {
    n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  }
  return n;
}

base::Result<Bytes> Context::seal(std::uint64_t seq, ByteView aad, ByteView plaintext) const {
  // A fresh GCM instance is built from the key on each call, so the context holds no cipher state.
  auto gcm = newGCM(key.span());
  if (!gcm) return base::fail(gcm.error());
  return gcm->seal(nonceFor(seq), aad, plaintext);
}

base::Result<base::SecretBytes> Context::open(std::uint64_t seq, ByteView aad,
                                              ByteView ciphertext) const {
  auto gcm = newGCM(key.span());
  if (!gcm) return base::fail(gcm.error());
  return gcm->open(nonceFor(seq), aad, ciphertext);
}

base::Result<Bytes> sealWith(ByteView recipientPublicKey, ByteView ephemeralPrivateKey,
                             ByteView info, ByteView aad, ByteView plaintext) {
  auto encap = encapWith(recipientPublicKey, ephemeralPrivateKey);
  if (!encap) return base::fail(encap.error());
  auto ctx = keySchedule(encap->sharedSecret.span(), info);
  if (!ctx) return base::fail(ctx.error());
  // Only sequence 0 is used, so each ephemeral key seals exactly one message.
  auto ct = ctx->seal(0, aad, plaintext);
  if (!ct) return base::fail(ct.error());
  return LpBuilder().bytes(encap->enc).bytes(*ct).finish().value();
}

base::Result<Bytes> seal(ByteView recipientPublicKey, ByteView info, ByteView aad,
                         ByteView plaintext) {
  // The ephemeral private key is drawn into a secret buffer. A failing random source stops the
  // call before any encryption.
  base::SecretBytes ephemeral(kKeySize);
  if (auto st = randomBytes(ephemeral.data(), ephemeral.size()); !st) return base::fail(st.error());
  return sealWith(recipientPublicKey, ephemeral.span(), info, aad, plaintext);
}

base::Result<base::SecretBytes> open(ByteView recipientPrivateKey, ByteView enc, ByteView info,
                                     ByteView aad, ByteView ciphertext) {
  auto pkR = x25519PublicKey(recipientPrivateKey);
  if (!pkR) return base::fail(pkR.error());
  return open(recipientPrivateKey, *pkR, enc, info, aad, ciphertext);
}

base::Result<base::SecretBytes> open(ByteView recipientPrivateKey, ByteView recipientPublicKey,
                                     ByteView enc, ByteView info, ByteView aad,
                                     ByteView ciphertext) {
  // Runs decap, key schedule and open in the same order as the sealing side, with the same info
  // and sequence 0.
  auto shared = decap(enc, recipientPrivateKey, recipientPublicKey);
  if (!shared) return base::fail(shared.error());
  auto ctx = keySchedule(shared->span(), info);
  if (!ctx) return base::fail(ctx.error());
  return ctx->open(0, aad, ciphertext);
}

}  // namespace corv::e2ee::hpke
