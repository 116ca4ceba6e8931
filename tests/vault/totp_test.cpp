// RFC 6238 codes, and the service waiting for a fresh period when asked for
// a minimum validity.
#include "totp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace corv::testvault {
namespace {

using namespace corv::testvault::testing;

// Checks totpCode against the published RFC 6238 vectors: each hash takes its own seed length (20,
// 32 and 64 bytes), and every case uses 8 digits and a 30-second step.
TEST(VaultTotp, RFC6238Vectors) {
  const std::string sha1Seed = "12345678901234567890";
  const std::string sha256Seed = "12345678901234567890123456789012";
  const std::string sha512Seed = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::int64_t t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // Each case pairs a Unix time with the expected code under each hash; the last time,
  // 20000000000, is beyond the 32-bit range, which the int64 field carries.
  for (Case c : {Case{59, "94287082", "46119246", "90693936"},
                 Case{1111111109, "07081804", "68084774", "25091201"},
                 Case{1234567890, "89005924", "91819424", "93441116"},
                 Case{20000000000, "65353130", "77737706", "47863826"}}) {
    // Tags any failure in this iteration with the time under test.
    SCOPED_TRACE(c.t);
    // Views the ASCII seed's bytes as the span totpCode takes, without copying them.
    auto bytes = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                           s.size());
    };
    // value_or("?") turns a refused call into a plain mismatch instead of a throw on an empty
    // result.
    EXPECT_EQ(totpCode(bytes(sha1Seed), "SHA1", 8, 30, c.t).value_or("?"), c.sha1);
    EXPECT_EQ(totpCode(bytes(sha256Seed), "SHA256", 8, 30, c.t).value_or("?"), c.sha256);
    EXPECT_EQ(totpCode(bytes(sha512Seed), "SHA512", 8, 30, c.t).value_or("?"), c.sha512);
  }
  auto seed = base32Decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");  // "12345678901234567890"
  ASSERT_TRUE(seed);
  // The same 8-digit result cut to six digits keeps its last six: 94287082 at t=59 gives 287082,
  // here from the base32 form of the SHA1 seed.
  EXPECT_EQ(totpCode(seed->span(), "SHA1", 6, 30, 59).value_or("?"), "287082");
  // An algorithm name outside the ones the vectors use yields no code at all.
  EXPECT_FALSE(totpCode(seed->span(), "MD5", 6, 30, 59));
}

// Drives min_validity through the HTTP service: a request the current period can satisfy returns
// at once; one that needs more makes the vault sleep into the next 30-second period.
TEST(VaultTotp, MinValidityWaitsForTheNextPeriod) {
  // The fake clock stands in for both the vault's time and its sleep, so the wait shows up in
  // slept instead of passing in real time.
  FakeClock clock;
  // One enrollment grant on mail and a single Identity with a single totp Method, so the enrolled
  // Agent holds a Grant and the selection is never ambiguous.
  json fx = json::parse(R"({
    "enrollment_grants": [{"target": "mail"}],
    "targets": [{"name": "mail", "identities": [{"name": "ops", "auth_methods": [
      {"type": "totp", "secrets": [{"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]}]}]}]})");
  auto v = startVault(fx, &clock);
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  auto seed = base32Decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(seed);
  // min_validity is only sent when positive, so ask(0) would send no minimum at all.
  auto ask = [&](int minValidity) {
    json b = {{"target", "mail"}};
    if (minValidity > 0) b["min_validity"] = minValidity;
    return call(*v, "POST", "/api/totp-codes", a.token, b.dump());
  };

  // 1'800'000'025 mod 30 = 25, so 30 - 25 = 5 seconds of the period remain.
  clock.set(1'800'000'025);  // 5 s left in the period
  // A minimum of 3 fits in the 5 remaining seconds: no wait, and the code is that of the current
  // period.
  Response quick = ask(3);
  ASSERT_EQ(quick.status, 200) << quick.body;
  EXPECT_EQ(quick.doc()["expires_in"], 5);
  EXPECT_EQ(quick.doc()["code"], totpCode(seed->span(), "SHA1", 6, 30, 1'800'000'025).value());
  EXPECT_EQ(clock.slept.load(), 0);

  // A minimum of 10 does not fit in 5 seconds, so the vault sleeps exactly 5 s; the code is then
  // that of 1'800'000'030, the start of the next period, valid for the full 30.
  Response waited = ask(10);
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(clock.slept.load(), std::chrono::nanoseconds(std::chrono::seconds(5)).count());
  EXPECT_EQ(waited.doc()["expires_in"], 30);
  EXPECT_EQ(waited.doc()["code"], totpCode(seed->span(), "SHA1", 6, 30, 1'800'000'030).value());
  EXPECT_FALSE(waited.doc()["grant_id"].get<std::string>().empty());

  // 31 exceeds the 30-second period, which no wait can satisfy; the problem body's code field
  // reads "validation".
  EXPECT_EQ(ask(31).doc()["code"], "validation");
}

}  // namespace
}  // namespace corv::testvault
