#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corv::base {
namespace {

TEST(Quote, MatchesTheQuotedVerb) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Get", R"("Get")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable Unicode kept
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // a surrogate is invalid
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character beyond the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// What a server writes must not reach a terminal as a control sequence or a
// line break: controls escape as quote escapes them, everything else stays.
TEST(EscapeControls, ControlsEscapedLikeQuoteTheRestKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name", "plain name"},
      {"caf\xc3\xa9 \xe2\x9c\x93 o'brien \"q\" back\\slash",
       "caf\xc3\xa9 \xe2\x9c\x93 o'brien \"q\" back\\slash"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x1b]52;c;aGk=\x07", "\\x1b[2J\\x1b]52;c;aGk=\\a"},
      {"\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85 \xc2\xa0",
       "c1 \\u009b31m \\u0085 \xc2\xa0"},
      {"bad \x9b\xff", "bad \\x9b\\xff"},
      {"\xe2\x80\xae bidi", "\xe2\x80\xae bidi"},  // not a control: kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapeControls(in), want);
  }
  // The escapes are the ones quote uses.
  EXPECT_EQ(quote("\x1b\n\xc2\x9b\xff"), "\"" + escapeControls("\x1b\n\xc2\x9b\xff") + "\"");
}

TEST(ShellWord, QuotesOnlyWhatTheShellWouldSplit) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"deploy", "deploy"}, {"ssh-key", "ssh-key"},           {"a._@%+=:,/-Z9", "a._@%+=:,/-Z9"},
      {"", "''"},           {"ci bot", "'ci bot'"},           {"it's", R"('it'\''s')"},
      {"$HOME", "'$HOME'"}, {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellWord(c.in), c.want) << c.in;
}

TEST(ASCIICase, OnlyASCIILettersChange) {
  const struct {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"gnupghome_2", "gnupghome_2", "GNUPGHOME_2"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // UTF-8 bytes untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(asciiUpper(c.in), c.upper) << c.in;
    EXPECT_TRUE(equalFoldASCII(c.lower, c.upper)) << c.in;
  }
  EXPECT_FALSE(equalFoldASCII("localhost", "localhost."));
  EXPECT_FALSE(equalFoldASCII("@", "`"));
  EXPECT_FALSE(equalFoldASCII("\xc3\xa9", "\xc3\x89"));
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t tok \r\n"), "tok");
  EXPECT_EQ(trimSpace("\xc2\xa0tok\xe3\x80\x80"), "tok");  // NBSP, ideographic space
  EXPECT_EQ(trimSpace("  "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace("\xffx\xff"), "\xffx\xff");
}

}  // namespace
}  // namespace corv::base
