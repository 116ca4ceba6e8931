#include "e2ee/wrap.h"

#include <gtest/gtest.h>

#include "e2ee/errors.h"
#include "e2ee/transcript.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::hexOf;
using testing::id;
using testing::seed;

DekWrapBinding binding() {
  return {id("tnt", 'a'), id("sec", 'b'), 4, "principal", id("agt", 'c'), 1};
}

TEST(DekWrapBinding, Transcript) {
  auto b = binding();
  EXPECT_EQ(b.bytes(), bind("corvane:e2ee:dek-wrap:v1",
                            {b.TenantID, b.SecretID, "4", "principal", b.RecipientKeyID, "1"}));
}

TEST(KeyPair, GenerateAndDerive) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->privateKey.size(), 32u);
  ASSERT_EQ(kp->publicKey.size(), 32u);
  auto pub = PublicKeyFor(kp->privateKey.span());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->publicKey);
  EXPECT_NE(GenerateKeyPair()->publicKey, kp->publicKey);
  // RFC 7748 section 6.1: Alice's key pair.
  auto alice = PublicKeyFor(
      testing::hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(hexOf(*alice), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(KeyPair, SizeErrors) {
  for (std::size_t n : {31u, 33u}) {
    auto r = PublicKeyFor(Bytes(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "e2ee: agent private key is " + std::to_string(n) + " bytes, want 32");
    auto w = Wrap(Bytes(n, 1), {}, Bytes(32));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(),
              "e2ee: recipient public key is " + std::to_string(n) + " bytes, want 32");
  }
}

class WrapTest : public ::testing::Test {
 protected:
  Bytes priv = seed(9);
  Bytes pub = testing::xPublic(priv);
  Bytes dek = seed(200);
};

TEST_F(WrapTest, RoundTripAndLayout) {
  auto blob = Wrap(pub, binding().bytes(), dek);
  ASSERT_TRUE(blob) << blob.error().message();
  ASSERT_EQ(blob->size(), 81u);
  EXPECT_EQ((*blob)[0], 0x01);
  auto parsed = ParseWrap(*blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->enc.data(), blob->data() + 1);
  EXPECT_EQ(parsed->enc.size(), 32u);
  EXPECT_EQ(parsed->ciphertext.size(), 48u);
  auto opened = Unwrap(priv, binding().bytes(), *blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->equals(dek));
  EXPECT_EQ(FormatWrap(ByteView(*blob).subspan(1)), *blob);
}

TEST_F(WrapTest, FramingFaultsAreToldApartFromOpenFailures) {
  auto blob = *Wrap(pub, binding().bytes(), dek);
  struct Case {
    const char* name;
    Bytes blob;
    const char* want;
  };
  Bytes v2 = blob;
  v2[0] = 2;
  Bytes zero = blob;
  zero[0] = 0;
  const Case cases[] = {
      {"80 bytes", Bytes(blob.begin(), blob.end() - 1),
       "e2ee: malformed wrap framing: 80 bytes, want 81"},
      {"82 bytes",
       [&] {
         auto b = blob;
         b.push_back(0);
         return b;
       }(),
       "e2ee: malformed wrap framing: 82 bytes, want 81"},
      {"empty", {}, "e2ee: malformed wrap framing: 0 bytes, want 81"},
      {"version 2", v2, "e2ee: malformed wrap framing: unknown format version 2"},
      {"version 0", zero, "e2ee: malformed wrap framing: unknown format version 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Unwrap(priv, binding().bytes(), tc.blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_TRUE(base::is(r.error(), ErrWrapFraming));
    EXPECT_FALSE(ParseWrap(tc.blob));
  }
}

TEST_F(WrapTest, EveryBindingFieldChangesTheOpenResult) {
  auto blob = *Wrap(pub, binding().bytes(), dek);
  std::vector<std::pair<const char*, DekWrapBinding>> variants;
  auto add = [&](const char* name, auto change) {
    auto b = binding();
    change(b);
    variants.emplace_back(name, b);
  };
  add("tenant", [](DekWrapBinding& b) { b.TenantID = id("tnt", 'z'); });
  add("secret", [](DekWrapBinding& b) { b.SecretID = id("sec", 'z'); });
  add("version", [](DekWrapBinding& b) { b.Version = 5; });
  add("kind", [](DekWrapBinding& b) { b.RecipientKind = "tenant_key"; });
  add("key id", [](DekWrapBinding& b) { b.RecipientKeyID = id("agt", 'z'); });
  add("key version", [](DekWrapBinding& b) { b.RecipientKeyVersion = 2; });
  for (const auto& [name, b] : variants) {
    SCOPED_TRACE(name);
    auto r = Unwrap(priv, b.bytes(), blob);
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::is(r.error(), ErrWrapFraming));
    EXPECT_EQ(r.error().message().rfind("e2ee: open: ", 0), 0u) << r.error().message();
  }
}

TEST_F(WrapTest, WrongKeyOrDamageFailsToOpen) {
  auto blob = *Wrap(pub, binding().bytes(), dek);
  auto other = Unwrap(seed(10), binding().bytes(), blob);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message().rfind("e2ee: open: ", 0), 0u);
  for (std::size_t i : {std::size_t{1}, std::size_t{40}, std::size_t{80}}) {
    auto damaged = blob;
    damaged[i] ^= 0x01;
    auto r = Unwrap(priv, binding().bytes(), damaged);
    ASSERT_FALSE(r) << i;
    EXPECT_FALSE(base::is(r.error(), ErrWrapFraming));
  }
  auto badKey = Unwrap(Bytes(31), binding().bytes(), blob);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message().rfind("e2ee: agent private key: ", 0), 0u);
}

TEST_F(WrapTest, LowOrderRecipientIsRefused) {
  // The all-zero point would make the shared secret public knowledge.
  auto r = Wrap(Bytes(32, 0), binding().bytes(), dek);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("e2ee: seal: ", 0), 0u);
  Bytes zeroEnc(81, 0);
  zeroEnc[0] = 1;
  auto o = Unwrap(priv, binding().bytes(), zeroEnc);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message().rfind("e2ee: open: ", 0), 0u);
}

}  // namespace
}  // namespace corv::e2ee
