/*
 * Tests key fingerprints and their comparison. A fingerprint is the first 16 bytes of the SHA-256
 * digest of a 32-byte public key, written in Crockford base32 and grouped in fours with dashes;
 * other key sizes are refused. SameFingerprint compares two typed fingerprints after folding case,
 * separators and look-alike characters.
 */
#include "e2ee/fingerprint.h"

#include <gtest/gtest.h>

#include <regex>

#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::seed;

TEST(Crockford, EncodeAndGroup) {
  EXPECT_EQ(crockfordEncode({}), "");
  EXPECT_EQ(crockfordEncode(Bytes{0xff}), "ZW");  // 11111 111(00)
  // Five bytes are 40 bits, exactly eight 5-bit digits, so no padding bits are added.
  EXPECT_EQ(crockfordEncode(Bytes{0x00, 0x44, 0x32, 0x14, 0xc7}), "01234567");
  EXPECT_EQ(crockfordEncode(Bytes{0x84, 0x65, 0x3a, 0x56, 0xff}), "GHJKMNQZ");
  EXPECT_EQ(group("ABCDEFGHJK", 4), "ABCD-EFGH-JK");
  EXPECT_EQ(group("ABCD", 4), "ABCD");
  EXPECT_EQ(group("", 4), "");
}

TEST(Fingerprint, KnownValueAndForm) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e20 (value checked
  // with an independent base32 computation).
  auto fp = Fingerprint(Bytes(32, 0));
  ASSERT_TRUE(fp);
  // 16 bytes are 128 bits, giving ceil(128/5) = 26 characters; grouped in fours that is six full
  // groups and a pair, 26 + 6 dashes = 32 characters, the size checked below.
  EXPECT_EQ(*fp, group(crockfordEncode(testing::hex("66687aadf862bd776c8fc18b8e9f8e20")), 4));
  EXPECT_EQ(*fp, "CSM7-NBFR-CAYQ-EV4F-R65R-X7WE-40");
  // The character class is the Crockford alphabet, which leaves out I, L, O and U.
  const std::regex form("^([0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z]{2}$");
  for (std::uint8_t i = 0; i < 20; ++i) {
    auto f = Fingerprint(seed(i));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 32u);
    EXPECT_TRUE(std::regex_match(*f, form)) << *f;
  }
}

TEST(Fingerprint, RefusesOtherSizes) {
  for (std::size_t n : {0u, 31u, 33u}) {
    auto r = Fingerprint(Bytes(n));
    ASSERT_FALSE(r);
    // The error message names the actual size, including 0 for an empty key.
    EXPECT_EQ(r.error().message(), "e2ee: public key is " + std::to_string(n) + " bytes, want 32");
  }
}

TEST(SameFingerprint, Normalisation) {
  const std::string canon = "F67H-EL7H-N5CQ-R706-50NB-056R-6V";
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {canon, canon, true},
      {canon, "f67h el7h n5cq r706 50nb 056r 6v", true},
      {canon, "F67HEL7HN5CQR70650NB056R6V", true},
      {canon, "  F67H-EL7H-N5CQ-R706-50NB-056R-6V\n", true},
      {canon,
       "\xef\xbb\xbf"
       "F67H-EL7H-N5CQ-R706-50NB-056R-6V",
       true},                                             // BOM from a paste
      {canon, "F67H-EL7H-N5CQ-R7O6-5ONB-O56R-6V", true},  // O for 0
      {"1111-1111", "IiLl-lLiI", true},                   // I and L for 1
      {canon, "F67H-EL7H-N5CQ-R706-50NB-056R-6W", false},
      {canon, "F67H-EL7H-N5CQ-R706-50NB-056R", false},
      {canon, "F67H-EL7H-N5CQ-R706-50NB-056R-6VU", false},  // U is outside the alphabet
      {"", "", false},
      {"   ", "  ", false},
      {"----", "-", false},
      {"", canon, false},
      {canon, "", false},
      {"\xc3\xa4", "\xc3\x84", true},  // other letters upper-case and stay as they are
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SameFingerprint(tc.a, tc.b), tc.want) << '"' << tc.a << "\" vs \"" << tc.b << '"';
  }
}

TEST(SameFingerprint, MatchesItsOwnFingerprintRetyped) {
  auto fp = *Fingerprint(seed(4));
  std::string typed;
  // Retypes the fingerprint as a user might, lowercase with spaces in place of dashes.
  for (char c : fp) typed.push_back(c == '-' ? ' ' : static_cast<char>(std::tolower(c)));
  EXPECT_TRUE(SameFingerprint(fp, typed));
  EXPECT_FALSE(SameFingerprint(fp, *Fingerprint(seed(5))));
}

}  // namespace
}  // namespace corv::e2ee
