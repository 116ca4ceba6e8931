// Wycheproof's edge cases run through corv's own entry points (not raw
// libcrypto), so a wrapper that drops a check libcrypto makes, or misuses an
// argument, shows up here. The vectors are copied unchanged into wycheproof/.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "e2ee/aead.h"
#include "e2ee/hpke.h"
#include "e2ee/primitives.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using nlohmann::json;
using testing::hex;
using testing::hexOf;

json load(const std::string& name) {
  std::ifstream in(std::string(CORV_WYCHEPROOF_DIR) + "/" + name);
  if (!in) {
    ADD_FAILURE() << "cannot read " << name;
    return json{{"testGroups", json::array()}};
  }
  return json::parse(in);
}

Bytes field(const json& t, const char* name) {
  return hex(t.at(name).get<std::string>());
}

bool hasFlag(const json& t, std::string_view flag) {
  for (const auto& f : t.at("flags")) {
    if (f.get<std::string>() == flag) return true;
  }
  return false;
}

// "tcId 32 [acceptable] public key = 0 (LowOrderPublic,ZeroSharedSecret)".
std::string describe(const json& t) {
  std::string s = "tcId " + std::to_string(t.at("tcId").get<int>()) + " [" +
                  t.at("result").get<std::string>() + "] " + t.at("comment").get<std::string>() +
                  " (";
  for (const auto& f : t.at("flags")) {
    if (s.back() != '(') s += ',';
    s += f.get<std::string>();
  }
  return s + ")";
}

// How many cases ended how: "valid accepted", "acceptable refused", ...
using Tally = std::map<std::string, int>;

// The decision for a case corv should take: valid ones are accepted, invalid
// ones refused, acceptable ones as the caller decides per flag.
bool shouldAccept(const json& t, bool acceptableAccepted) {
  const auto result = t.at("result").get<std::string>();
  if (result == "valid") return true;
  if (result == "invalid") return false;
  EXPECT_EQ(result, "acceptable") << describe(t);
  return acceptableAccepted;
}

void count(Tally& tally, const json& t, bool accepted) {
  ++tally[t.at("result").get<std::string>() + (accepted ? " accepted" : " refused")];
}

TEST(Wycheproof, X25519) {
  const json doc = load("x25519_test.json");
  Tally tally;
  for (const auto& group : doc.at("testGroups")) {
    ASSERT_EQ(group.at("curve"), "curve25519");
    for (const auto& t : group.at("tests")) {
      const Bytes priv = field(t, "private");
      const Bytes pub = field(t, "public");
      const Bytes shared = field(t, "shared");
      ASSERT_EQ(hasFlag(t, "ZeroSharedSecret"), allZero(shared)) << describe(t);
      // Acceptable cases: corv computes X25519 as RFC 7748 defines it, so twist
      // points, small and non-canonical public keys (top bit masked, value
      // reduced mod p) give the listed output. The one refusal is an all-zero
      // output (a low-order peer point): it would make a wrap key independent of
      // the recipient's private key, and RFC 9180's DHKEM must abort on it.
      const bool accept = shouldAccept(t, !hasFlag(t, "ZeroSharedSecret"));
      auto got = x25519(priv, pub);
      EXPECT_EQ(got.has_value(), accept) << describe(t);
      if (accept && got) {
        EXPECT_EQ(hexOf(got->span()), hexOf(shared)) << describe(t);
      }
      // Wrap opening reaches X25519 through decap, with the sender's point as enc.
      EXPECT_EQ(hpke::decap(pub, priv).has_value(), accept) << "decap " << describe(t);
      count(tally, t, got.has_value());
    }
  }
  EXPECT_EQ(
      tally,
      (Tally{{"valid accepted", 264}, {"acceptable accepted", 223}, {"acceptable refused", 31}}));
}

TEST(Wycheproof, Ed25519Verify) {
  const json doc = load("ed25519_test.json");
  Tally tally;
  for (const auto& group : doc.at("testGroups")) {
    const Bytes pk = field(group.at("publicKey"), "pk");
    for (const auto& t : group.at("tests")) {
      // No acceptable cases: S >= L, non-canonical R, wrong lengths are all invalid.
      const bool accept = shouldAccept(t, false);
      const bool got = ed25519Verify(pk, field(t, "msg"), field(t, "sig"));
      EXPECT_EQ(got, accept) << describe(t);
      count(tally, t, got);
    }
  }
  EXPECT_EQ(tally, (Tally{{"valid accepted", 88}, {"invalid refused", 63}}));
}

TEST(Wycheproof, AesGcm) {
  const json doc = load("aes_gcm_test.json");
  Tally tally;
  int outOfSuite = 0;
  for (const auto& group : doc.at("testGroups")) {
    const bool inSuite =
        group.at("keySize") == 256 && group.at("ivSize") == 96 && group.at("tagSize") == 128;
    for (const auto& t : group.at("tests")) {
      const Bytes key = field(t, "key");
      const Bytes iv = field(t, "iv");
      const Bytes aad = field(t, "aad");
      const Bytes msg = field(t, "msg");
      Bytes sealed = field(t, "ct");
      const Bytes tag = field(t, "tag");
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      auto gcm = newGCM(key);
      if (!inSuite) {
        // corv only ever runs AES-256 with 12-byte nonces; other key and nonce
        // sizes (the zero-length nonce among them) must be refused, not computed.
        const bool refused = !gcm || !gcm->open(iv, aad, sealed) || !gcm->seal(iv, aad, msg);
        EXPECT_TRUE(refused) << describe(t);
        ++outOfSuite;
        continue;
      }
      ASSERT_TRUE(gcm) << describe(t);
      const bool accept = shouldAccept(t, false);
      auto opened = gcm->open(iv, aad, sealed);
      EXPECT_EQ(opened.has_value(), accept) << describe(t);
      if (accept && opened) {
        EXPECT_EQ(hexOf(opened->span()), hexOf(msg)) << describe(t);
      }
      // The payload blob form: nonce || ciphertext || tag.
      Bytes blob = iv;
      blob.insert(blob.end(), sealed.begin(), sealed.end());
      auto blobOpened = OpenAEAD(key, aad, blob);
      EXPECT_EQ(blobOpened.has_value(), accept) << "OpenAEAD " << describe(t);
      if (accept) {
        auto resealed = gcm->seal(iv, aad, msg);
        ASSERT_TRUE(resealed) << describe(t);
        EXPECT_EQ(hexOf(*resealed), hexOf(sealed)) << describe(t);
        auto blobSealed = sealAEADWithNonce(key, iv, aad, msg);
        ASSERT_TRUE(blobSealed) << describe(t);
        EXPECT_EQ(hexOf(*blobSealed), hexOf(blob)) << describe(t);
      }
      count(tally, t, opened.has_value());
    }
  }
  EXPECT_EQ(tally, (Tally{{"valid accepted", 39}, {"invalid refused", 27}}));
  EXPECT_EQ(outOfSuite, 250);
}

TEST(Wycheproof, HkdfSha256) {
  const json doc = load("hkdf_sha256_test.json");
  Tally tally;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      // No acceptable cases; the invalid ones ask for more than 255 blocks.
      const bool accept = shouldAccept(t, false);
      auto prk = hkdfExtract(field(t, "salt"), field(t, "ikm"));
      ASSERT_TRUE(prk) << describe(t);
      auto okm = hkdfExpand(prk->span(), field(t, "info"), t.at("size").get<std::size_t>());
      EXPECT_EQ(okm.has_value(), accept) << describe(t);
      if (accept && okm) {
        EXPECT_EQ(hexOf(okm->span()), t.at("okm").get<std::string>()) << describe(t);
      }
      count(tally, t, okm.has_value());
    }
  }
  EXPECT_EQ(tally, (Tally{{"valid accepted", 83}, {"invalid refused", 3}}));
}

}  // namespace
}  // namespace corv::e2ee
