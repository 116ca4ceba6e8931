/*
 * Tests the canonical encodings that signatures are built over: bind, which prefixes the label and
 * each element with a 4-byte big-endian length; decimal text for integers; the shape check for
 * prefixed ids; and canonicalUint, which accepts exactly one spelling of each number.
 */
#include "e2ee/transcript.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::hexOf;

TEST(Bind, LengthPrefixesEveryElementAndNothingElse) {
  Bytes raw = {0x00, 0xff};
  // chars(raw) carries a zero byte and 0xff, showing that elements are opaque bytes and a NUL does
  // not end one.
  auto t = bind("ab", {"", "xyz", chars(raw)});
  EXPECT_EQ(hexOf(t),
            "00000002"
            "6162"
            "00000000"
            "00000003"
            "78797a"
            "00000002"
            "00ff");
  EXPECT_EQ(t.capacity(), t.size());  // one allocation at the final size
  // Moving a byte across an element boundary changes the transcript.
  EXPECT_NE(bind("l", {"ab", "c"}), bind("l", {"a", "bc"}));
}

TEST(Decimal, CanonicalText) {
  EXPECT_EQ(decimal(std::int64_t{0}), "0");
  EXPECT_EQ(decimal(std::int64_t{-42}), "-42");
  // Unsigned maxima print in full, with no sign and no wrap to a negative value.
  EXPECT_EQ(decimal(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(decimal(std::uint32_t{4294967295u}), "4294967295");
}

TEST(CanonicalID, Shape) {
  const std::string base32 = "abcdefghijklmnopqrstuvwxyz234567";
  struct Case {
    std::string value;
    const char* prefix;
    bool want;
  };
  // Valid ids are the prefix, an underscore and exactly 32 characters from lowercase a to z and 2
  // to 7; uppercase, 1, 8, padding, a dash or a wrong length is refused.
  const Case cases[] = {
      {"tnt_" + base32, "tnt", true},
      {"am_" + base32, "am", true},
      {"grant_" + base32, "grant", true},
      {"wap_" + std::string(32, '7'), "wap", true},
      {"sec_" + base32, "am", false},
      {"tnt_" + base32, "agt", false},
      {"tnt_" + base32.substr(1), "tnt", false},
      {"tnt_" + base32 + "a", "tnt", false},
      {"tnt-" + base32, "tnt", false},
      {"tnt_" + base32.substr(1) + "A", "tnt", false},
      {"tnt_" + base32.substr(1) + "1", "tnt", false},
      {"tnt_" + base32.substr(1) + "8", "tnt", false},
      {"tnt_" + base32.substr(1) + "=", "tnt", false},
      {"tnt_" + base32.substr(2) + "\xc3\xa9", "tnt", false},  // 36 bytes, not ASCII
      {"", "tnt", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(canonicalID(tc.value, tc.prefix), tc.want) << tc.value << " " << tc.prefix;
  }
}

TEST(CanonicalUint, OnlyTheOneSpelling) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // Only digits with no leading zero are read, so zero itself is refused; the value must not
  // exceed max, which is inclusive, and a value past UINT64_MAX fails instead of wrapping.
  const Case cases[] = {
      {"3", 10, 3},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"0", 10, std::nullopt},
      {"03", 10, std::nullopt},
      {"+3", 10, std::nullopt},
      {"-3", 10, std::nullopt},
      {" 3", 10, std::nullopt},
      {"3 ", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"1_0", 100, std::nullopt},
      {"0x1", 100, std::nullopt},
      {"11", 10, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(canonicalUint(tc.text, tc.max), tc.want) << '"' << tc.text << '"';
  }
}

}  // namespace
}  // namespace corv::e2ee
