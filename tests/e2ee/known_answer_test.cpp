// Published vectors: the only tests that catch a fault our sealing and our
// opening would share (RFC 9180 HPKE, RFC 8032 Ed25519, RFC 5869 HKDF).
#include <gtest/gtest.h>

#include "e2ee/aead.h"
#include "e2ee/hpke.h"
#include "e2ee/primitives.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::hex;
using testing::hexOf;

// RFC 9180 test vector: mode 0, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM.
struct HpkeVector {
  // The fields chain together: ikmR and ikmE derive skRm and skEm, those give pkRm and pkEm,
  // encapsulation gives sharedSecret, and the key schedule over sharedSecret and info gives
  // keyScheduleContext, secret, key, baseNonce and exporterSecret.
  const char* info = "4f6465206f6e2061204772656369616e2055726e";
  const char* ikmR = "dac33b0e9db1b59dbbea58d59a14e7b5896e9bdf98fad6891e99d1686492b9ee";
  const char* ikmE = "2cd7c601cefb3d42a62b04b7a9041494c06c7843818e0ce28a8f704ae7ab20f9";
  const char* skRm = "497b4502664cfea5d5af0b39934dac72242a74f8480451e1aee7d6a53320333d";
  const char* skEm = "179d4b53b6365c45b600c4163b61d95cbc2f4d9e36f1695558dce265ab8bab11";
  const char* pkRm = "430f4b9859665145a6b1ba274024487bd66f03a2dd577d7753c68d7d7d00c00c";
  const char* pkEm = "6c93e09869df3402d7bf231bf540fadd35cd56be14f97178f0954db94b7fc256";
  // enc is the same bytes as pkEm because with an X25519 KEM the encapsulated key is the
  // serialised ephemeral public key.
  const char* enc = "6c93e09869df3402d7bf231bf540fadd35cd56be14f97178f0954db94b7fc256";
  const char* sharedSecret = "310c3135f118d2b3eb2ee1f88a4619a4a0256b252dea5e12058313dda1d62012";
  const char* keyScheduleContext =
      "004ce5472ecdd5093ba0aecb8f871ff13f1fbc90ee76f0e18ace1a1b7e565bafa306f6ef962c9ee7cea40407b5d6"
      "0f0f26990472faae3ac44c78366f1cac1ecde1";
  const char* secret = "205a1175060edc9231ed97ff0abec204dec8641e83c6f7ff4a3845a9e3459322";
  const char* key = "f50b0609186798729ed0564b36ef2ef8044f1f9d05636874d1f46c819c7a669f";
  const char* baseNonce = "151d9929e2449747889bc923";
  const char* exporterSecret = "86024c4a0c85dac7ef013a77157bbd83fd8235f6548ce2ce2ac49c58d693ca27";
};

// One sealed message per sequence number; ct is ciphertext plus tag, so the 29-byte plaintext
// seals to 45 bytes, 16 of them tag.
struct HpkeEncryption {
  std::uint64_t seq;
  const char* aad;
  const char* ct;
  const char* nonce;
};
constexpr const char* kHpkePlaintext = "4265617574792069732074727574682c20747275746820626561757479";
// Each nonce is baseNonce XOR the big-endian sequence number: seq 1 turns the last byte 0x23 into
// 0x22 and seq 2 into 0x21.
const HpkeEncryption kHpkeEncryptions[] = {
    {0, "436f756e742d30",
     "e5d84cd531cfb583096e7cfa9641bd3079cf3a91cda813c52deb5f512be9931980a41de125a925cdad859d5b7a",
     "151d9929e2449747889bc923"},
    {1, "436f756e742d31",
     "2c43aff25343fdbff864506f0818b9d87df84ea01b1a2144d23b4d40c26bf655fdf197fe40297a8aebeed5cc2d",
     "151d9929e2449747889bc922"},
    {2, "436f756e742d32",
     "e0a8f2cf92ff61215edbb8c55dc31fe9e2eb42a5685867bb6854211542099f9e940c4b41c192bc390835b1a5f7",
     "151d9929e2449747889bc921"},
};

// Exporter outputs: 32 bytes expanded from exporterSecret with the label "sec" and the given
// exporter context, the first context being empty.
struct HpkeExport {
  const char* context;
  const char* value;
};
const HpkeExport kHpkeExports[] = {
    {"", "ded6cffafaea6b812cbf3e241e88332adbc077aca81512914213810ee291770a"},
    {"00", "04d3cb6cc116b28ffd22ad5bc276c60d31fec71ceb87ae24db811c64b7507339"},
    {"54657374436f6e74657874", "7c5ded445732c14fe09727d29b4251c0fd38455fe8440571e687f0886aac94d2"},
};

TEST(HpkeKnownAnswer, KeyDerivationAndEncapsulation) {
  HpkeVector v;
  // deriveKeyPair yields the private key, so the public keys are computed separately and compared
  // with pkRm and pkEm.
  auto skR = hpke::deriveKeyPair(hex(v.ikmR));
  auto skE = hpke::deriveKeyPair(hex(v.ikmE));
  ASSERT_TRUE(skR && skE);
  EXPECT_EQ(hexOf(skR->span()), v.skRm);
  EXPECT_EQ(hexOf(skE->span()), v.skEm);
  EXPECT_EQ(hexOf(*x25519PublicKey(hex(v.skRm))), v.pkRm);
  EXPECT_EQ(hexOf(*x25519PublicKey(hex(v.skEm))), v.pkEm);

  // encapWith takes a fixed ephemeral private key instead of a random one, which makes enc and the
  // shared secret reproducible.
  auto encap = hpke::encapWith(hex(v.pkRm), hex(v.skEm));
  ASSERT_TRUE(encap) << encap.error().message();
  EXPECT_EQ(hexOf(encap->enc), v.enc);
  EXPECT_EQ(hexOf(encap->sharedSecret.span()), v.sharedSecret);

  // The receiver must reach the same shared secret from enc and skRm alone.
  auto decap = hpke::decap(hex(v.enc), hex(v.skRm));
  ASSERT_TRUE(decap) << decap.error().message();
  EXPECT_EQ(hexOf(decap->span()), v.sharedSecret);
}

TEST(HpkeKnownAnswer, KeySchedule) {
  HpkeVector v;
  auto ctx = hpke::keySchedule(hex(v.sharedSecret), hex(v.info));
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(hexOf(ctx->keyScheduleContext), v.keyScheduleContext);
  EXPECT_EQ(hexOf(ctx->secret.span()), v.secret);
  EXPECT_EQ(hexOf(ctx->key.span()), v.key);
  EXPECT_EQ(hexOf(ctx->baseNonce.span()), v.baseNonce);
  EXPECT_EQ(hexOf(ctx->exporterSecret.span()), v.exporterSecret);
  for (const auto& e : kHpkeExports) {
    // Exports are checked through labeledExpand directly with the suite ID.
    auto out = hpke::labeledExpand(hpke::hpkeSuiteID(), ctx->exporterSecret.span(), "sec",
                                   hex(e.context), 32);
    ASSERT_TRUE(out);
    EXPECT_EQ(hexOf(out->span()), e.value) << e.context;
  }
}

TEST(HpkeKnownAnswer, EveryEncryptionSealsAndOpens) {
  HpkeVector v;
  // Sender: the published ephemeral key; receiver: a context of its own from enc.
  auto encap = hpke::encapWith(hex(v.pkRm), hex(v.skEm));
  ASSERT_TRUE(encap);
  // Sender and receiver each build their own context, so the seal and open below share no state.
  auto sender = hpke::keySchedule(encap->sharedSecret.span(), hex(v.info));
  auto shared = hpke::decap(hex(v.enc), hex(v.skRm));
  ASSERT_TRUE(sender && shared);
  auto receiver = hpke::keySchedule(shared->span(), hex(v.info));
  ASSERT_TRUE(receiver);
  for (const auto& e : kHpkeEncryptions) {
    SCOPED_TRACE(e.seq);
    EXPECT_EQ(hexOf(sender->nonceFor(e.seq)), e.nonce);
    auto ct = sender->seal(e.seq, hex(e.aad), hex(kHpkePlaintext));
    ASSERT_TRUE(ct);
    EXPECT_EQ(hexOf(*ct), e.ct);
    auto pt = receiver->open(e.seq, hex(e.aad), hex(e.ct));
    ASSERT_TRUE(pt);
    EXPECT_EQ(hexOf(pt->span()), kHpkePlaintext);
    // Opening under the next sequence number uses a different nonce, so the tag check fails.
    EXPECT_FALSE(receiver->open(e.seq + 1, hex(e.aad), hex(e.ct)));
    // The same key and nonce through the payload AEAD: nonce || ciphertext.
    auto sealed = sealAEADWithNonce(hex(v.key), hex(e.nonce), hex(e.aad), hex(kHpkePlaintext));
    ASSERT_TRUE(sealed);
    // The expected bytes are the nonce followed by the vector's ct, so the payload AEAD adds no
    // framing beyond the leading nonce.
    EXPECT_EQ(hexOf(*sealed), std::string(e.nonce) + e.ct);
  }
}

TEST(HpkeKnownAnswer, SingleShotIsMessageZero) {
  HpkeVector v;
  const auto& e = kHpkeEncryptions[0];
  // sealWith returns enc followed by the ciphertext; with the published ephemeral key it must
  // equal message 0 of the multi-message vector.
  auto out = hpke::sealWith(hex(v.pkRm), hex(v.skEm), hex(v.info), hex(e.aad), hex(kHpkePlaintext));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(hexOf(*out), std::string(v.enc) + e.ct);
  auto pt = hpke::open(hex(v.skRm), hex(v.enc), hex(v.info), hex(e.aad), hex(e.ct));
  ASSERT_TRUE(pt) << pt.error().message();
  EXPECT_EQ(hexOf(pt->span()), kHpkePlaintext);
  auto otherInfo = hex(v.info);
  // Flipping one bit of info changes the key schedule, so key and nonce differ and opening fails.
  otherInfo.back() ^= 1;
  EXPECT_FALSE(hpke::open(hex(v.skRm), hex(v.enc), otherInfo, hex(e.aad), hex(e.ct)));
}

struct Ed25519Vector {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};
// Three published Ed25519 cases with messages of 0, 1 and 2 bytes; the first covers signing an
// empty message.
const Ed25519Vector kEd25519[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519KnownAnswer, Rfc8032Tests1To3) {
  for (const auto& t : kEd25519) {
    SCOPED_TRACE(t.publicKey);
    auto pub = ed25519PublicKey(hex(t.seed));
    ASSERT_TRUE(pub);
    EXPECT_EQ(hexOf(*pub), t.publicKey);
    // Ed25519 signing is deterministic, so the signature must match byte for byte.
    auto sig = ed25519Sign(hex(t.seed), hex(t.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hexOf(*sig), t.signature);
    EXPECT_TRUE(ed25519Verify(hex(t.publicKey), hex(t.message), hex(t.signature)));
    auto bad = hex(t.signature);
    // Byte 10 lies in the first half of the 64-byte signature; a one-bit change there must be
    // rejected, as must a message lengthened by one zero byte.
    bad[10] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(hex(t.publicKey), hex(t.message), bad));
    auto msg = hex(t.message);
    msg.push_back(0);
    EXPECT_FALSE(ed25519Verify(hex(t.publicKey), msg, hex(t.signature)));
  }
}

struct HkdfVector {
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* prk;
  const char* okm;
};
// Three published HKDF-SHA256 cases: the second asks for 82 bytes, three 32-byte HMAC blocks, and
// the third has empty salt and info.
const HkdfVector kHkdf[] = {
    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2"
     "e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8"
     "e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcddd"
     "edf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590"
     "e"
     "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HkdfKnownAnswer, Rfc5869Cases1To3) {
  for (const auto& t : kHkdf) {
    SCOPED_TRACE(t.prk);
    // hkdfExtract takes the salt first, then the input keying material.
    auto prk = hkdfExtract(hex(t.salt), hex(t.ikm));
    ASSERT_TRUE(prk) << prk.error().message();
    EXPECT_EQ(hexOf(prk->span()), t.prk);
    auto okm = hkdfExpand(prk->span(), hex(t.info), t.length);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(hexOf(okm->span()), t.okm);
  }
}

TEST(Sha256KnownAnswer, Abc) {
  // Checks sha256 over the three-byte input against its published digest.
  EXPECT_EQ(hexOf(view(sha256(bytesOf("abc")))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corv::e2ee
