/*
 * Exercises the AEAD seal and open pair and the associated-data string that binds a payload to its
 * Tenant, Secret and version. A sealed blob starts with its 12-byte nonce and is 28 bytes longer
 * than the plaintext, so an empty plaintext seals to exactly 28 bytes. Wrong key and nonce sizes
 * are reported as size errors. A blob of at least the minimum length that does not authenticate
 * fails with an open error instead. Changing the key, any field of the associated data or any byte
 * of the blob, or truncating it, must fail authentication.
 */
#include "e2ee/aead.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::id;
using testing::seed;

TEST(PayloadAAD, Format) {
  // Fields are joined with '|' and the version is written as 'v' and its decimal number, so
  // version 12 gives 'v12'.
  EXPECT_EQ(chars(PayloadAAD("tnt_x", "sec_y", 12)), "tnt_x|sec_y|payload|v12");
}

TEST(AEAD, RoundTripAndLayout) {
  const auto key = seed(1);
  const auto aad = PayloadAAD(id("tnt", 'a'), id("sec", 'b'), 1);
  for (std::string_view pt : {std::string_view(""), std::string_view("hunter2")}) {
    auto sealed = SealAEAD(key, aad, bytesOf(pt));
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The 28 extra bytes are the 12-byte nonce plus a 16-byte tag, so 'hunter2' (7 bytes) seals to
    // 35 and the empty string to 28.
    EXPECT_EQ(sealed->size(), 28 + pt.size());
    auto opened = OpenAEAD(key, aad, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), pt);
  }
  // Fresh nonces: sealing twice never repeats.
  EXPECT_NE(*SealAEAD(key, aad, bytesOf("x")), *SealAEAD(key, aad, bytesOf("x")));
}

TEST(AEAD, WithNonceStartsWithThatNonce) {
  const Bytes nonce(12, 0x5a);
  auto sealed = sealAEADWithNonce(seed(1), nonce, {}, bytesOf("v"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->begin()));
}

TEST(AEAD, SizeErrors) {
  struct Case {
    const char* name;
    base::Result<Bytes> got;
    const char* want;
  };
  const Case cases[] = {
      {"short key", SealAEAD(Bytes(31), {}, {}), "e2ee: key is 31 bytes, want 32 (AES-256)"},
      {"long key", sealAEADWithNonce(Bytes(16), Bytes(12), {}, {}),
       "e2ee: key is 16 bytes, want 32 (AES-256)"},
      {"short nonce", sealAEADWithNonce(Bytes(32), Bytes(11), {}, {}),
       "e2ee: nonce is 11 bytes, want 12"},
      {"long nonce", sealAEADWithNonce(Bytes(32), Bytes(13), {}, {}),
       "e2ee: nonce is 13 bytes, want 12"},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.got) << tc.name;
    EXPECT_EQ(tc.got.error().message(), tc.want) << tc.name;
  }
  // The key length is reported here even though a 40-byte blob would pass the 28-byte minimum.
  auto badKey = OpenAEAD(Bytes(33), {}, Bytes(40));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "e2ee: key is 33 bytes, want 32 (AES-256)");
}

TEST(AEAD, BlobBoundaries) {
  const auto key = seed(1);
  // 27 is one byte below the 28-byte minimum of nonce plus tag.
  auto tooShort = OpenAEAD(key, {}, Bytes(27));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "e2ee: aead blob is 27 bytes, too short for nonce + tag");

  auto empty = sealAEADWithNonce(key, Bytes(12, 7), {}, {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 28u);
  auto opened = OpenAEAD(key, {}, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // 28 bytes that are not a valid seal are an authentication failure, not a size error.
  auto forged = OpenAEAD(key, {}, Bytes(28));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "e2ee: aead open: message authentication failed");
}

TEST(AEAD, AnyChangeFailsAuthentication) {
  const auto key = seed(1);
  const auto tenant = id("tnt", 'a');
  const auto secret = id("sec", 'b');
  auto sealed = SealAEAD(key, PayloadAAD(tenant, secret, 5), bytesOf("value"));
  ASSERT_TRUE(sealed);
  auto expectAuthFailure = [](const base::Result<base::SecretBytes>& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message().rfind("e2ee: aead open: ", 0), 0u) << r.error().message();
  };
  expectAuthFailure(OpenAEAD(key, PayloadAAD(tenant, secret, 6), *sealed), "version");
  expectAuthFailure(OpenAEAD(key, PayloadAAD(tenant, id("sec", 'c'), 5), *sealed), "secret");
  expectAuthFailure(OpenAEAD(seed(2), PayloadAAD(tenant, secret, 5), *sealed), "key");
  // Offsets 0, 12 and the last byte hit the nonce, the first byte after it and the end of the
  // blob.
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed->size() - 1}) {
    auto damaged = *sealed;
    damaged[i] ^= 0x80;
    expectAuthFailure(OpenAEAD(key, PayloadAAD(tenant, secret, 5), damaged), "byte");
  }
  auto truncated = Bytes(sealed->begin(), sealed->end() - 1);
  expectAuthFailure(OpenAEAD(key, PayloadAAD(tenant, secret, 5), truncated), "truncated");
}

}  // namespace
}  // namespace corv::e2ee
