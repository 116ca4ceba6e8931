#include "names/normalize.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace corv::names {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string want;
};

TEST(Normalize, Table) {
  const std::vector<Case> cases = {
      {"tab between words", "a\tb", "a b"},
      {"tab and newline in a row", "a\t\nb", "a b"},
      {"two spaces stay two", "a  b", "a  b"},
      {"C1 controls and separators form one run", "a\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9z", "a z"},
      {"a dropped character does not end a run", "a\t\xe2\x80\xae\nb", "a b"},
      {"no-break spaces at both ends", "\xc2\xa0name\xc2\xa0", "name"},
      {"zero-width spaces and a BOM at the ends", "\xef\xbb\xbf\xe2\x80\x8bname\xe2\x80\x8b",
       "name"},
      {"the same characters in the middle stay",
       "a\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf"
       "b",
       "a\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf"
       "b"},
      {"right-to-left override disappears",
       "ab\xe2\x80\xae"
       "cd",
       "abcd"},
      {"isolates and tag characters disappear", "\xe2\x81\xa6x\xe2\x81\xa9\xf3\xa0\x80\x81y", "xy"},
      {"decomposed e plus acute composes",
       "caf"
       "e\xcc\x81",
       "caf\xc3\xa9"},
      {"only trimmed characters", " \t\xc2\xa0\xe2\x80\x8b\xe3\x80\x80\n", ""},
      {"dropped characters next to trimmed ones", "\xe2\x80\xae \xe2\x80\xaa", ""},
      {"an invalid byte is U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"a truncated sequence is one U+FFFD per byte", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"NUL becomes a space, trimmed at the end", std::string("x\0", 2), "x"},
      {"leading control run trimmed", "\x01\x02name", "name"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.want) << c.what;
    EXPECT_EQ(Normalize(Normalize(c.in)), Normalize(c.in)) << c.what << " (idempotent)";
  }
}

TEST(Normalize, EdgeSet) {
  const std::vector<char32_t> trimmed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0xAD,   0x1680, 0x180E, 0x2000, 0x2005, 0x200D,
                                         0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
  for (char32_t c : trimmed) EXPECT_TRUE(edge(c)) << std::hex << static_cast<unsigned>(c);
  const std::vector<char32_t> notTrimmed = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,  0x1FFF,
                                            0x200E, 0x202E, 0x2061, 0x3001, 0xFEFE, 0xFFFD};
  for (char32_t c : notTrimmed) EXPECT_FALSE(edge(c)) << std::hex << static_cast<unsigned>(c);
}

// Unicode's own conformance data, as the unicode-data package installs it.
constexpr const char* kNormalizationTest = "/usr/share/unicode/NormalizationTest.txt.bz2";

std::string readBzip2(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return {};
  int err = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&err, f, 0, 0, nullptr, 0);
  std::string out;
  char buf[1 << 16];
  while (err == BZ_OK) {
    const int n = BZ2_bzRead(&err, bz, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  const bool ok = err == BZ_STREAM_END;
  BZ2_bzReadClose(&err, bz);
  std::fclose(f);
  return ok ? out : std::string();
}

std::string field(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string cp;
  while (in >> cp) base::appendRune(out, static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
  return out;
}

TEST(Normalize, UnicodeConformanceNFC) {
  const std::string data = readBzip2(kNormalizationTest);
  ASSERT_FALSE(data.empty()) << kNormalizationTest << " (Debian package unicode-data)";
  std::istringstream lines(data);
  std::string line;
  std::vector<bool> listed(0x110000, false);
  bool partOne = false;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("@Part", 0) == 0) {
      partOne = line.rfind("@Part1", 0) == 0;
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> c;
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      const auto semi = line.find(';', start);
      ASSERT_NE(semi, std::string::npos) << line;
      c.push_back(field(line.substr(start, semi - start)));
      start = semi + 1;
    }
    // c2 == NFC(c1) == NFC(c2) == NFC(c3); c4 == NFC(c4) == NFC(c5).
    EXPECT_EQ(detail::nfc(c[0]), c[1]) << line;
    EXPECT_EQ(detail::nfc(c[1]), c[1]) << line;
    EXPECT_EQ(detail::nfc(c[2]), c[1]) << line;
    EXPECT_EQ(detail::nfc(c[3]), c[3]) << line;
    EXPECT_EQ(detail::nfc(c[4]), c[3]) << line;
    if (partOne) listed[base::decodeRune(c[0], 0).value] = true;
    ++checked;
  }
  EXPECT_GT(checked, 15000);
  // Every character not listed in Part 1 is its own NFC.
  for (char32_t cp = 0x20; cp < 0x110000; ++cp) {
    if (listed[cp] || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    std::string s;
    base::appendRune(s, cp);
    ASSERT_EQ(detail::nfc(s), s) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace corv::names
