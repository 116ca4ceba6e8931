#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/secret.h"
#include "base/text.h"

namespace corv::base {
namespace {

TEST(EncodeJSON, CompactSortedMapsOrderedRecordsAndHTMLEscapes) {
  std::map<std::string, std::string> fields = {{"zeta", "1"}, {"alpha", "<a & b>"}};
  JSON record = JSON::object();
  record["version"] = "dev";  // declaration order is kept for records
  record["commit"] = "abc";
  record["fields"] = fields;  // maps come out sorted
  record["text"] = "caf\xc3\xa9 \xe2\x80\xa8";
  auto out = encodeJSON(record);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "{\"version\":\"dev\",\"commit\":\"abc\",\"fields\":{\"alpha\":\"\\u003ca \\u0026 "
            "b\\u003e\",\"zeta\":\"1\"},\"text\":\"caf\xc3\xa9 \\u2028\"}");
}

TEST(EncodeJSON, InvalidUTF8IsReplaced) {
  auto out = encodeJSON(JSON{{"v",
                              "a\xff"
                              "b"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "{\"v\":\"a\xef\xbf\xbd"
            "b\"}");
}

// A document shown on a terminal must not drive it: DEL and the C1 controls
// (which the encoder leaves raw, and some terminals obey as CSI or OSC) are
// \u escapes, in keys too; the characters around them are kept.
TEST(EncodeJSON, DelAndC1ControlsAreEscaped) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\x7f"
       "b",
       "a\\u007fb"},
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9d"
       "0;x\xc2\x9c",
       "\\u0080\\u009b31m\\u009d0;x\\u009c"},
      {"\xc2\x7f", "\xef\xbf\xbd\\u007f"},  // a lone lead byte is replaced first
      {"\xc2\xa0\xc2\xbf\xc3\x80\xe2\x82\xac",
       "\xc2\xa0\xc2\xbf\xc3\x80\xe2\x82\xac"},  // NBSP, ¿, À, €
      {"\x1b[0m\n", "\\u001b[0m\\n"},            // C0 as before
  };
  for (const auto& c : cases) {
    auto out = encodeJSON(JSON{{c.in, c.in}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "{\"" + c.want + "\":\"" + c.want + "\"}") << quote(c.in);
    auto secret = encodeSecretJSON(JSON{{c.in, c.in}});
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->view(), *out);
  }
}

TEST(JSONDepth, CountsNestingOutsideStringsOnly) {
  const struct {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[{{{"])", 1},
      {R"(["\"[[[", "\\", [])", 2},  // an escaped quote does not end the string
      {"]]]][", 1},                  // stray closers never go below zero
      {std::string(100000, '['), 100000},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepth(c.text), c.depth) << c.text.substr(0, 40);
}

TEST(JSONDepth, ParsingRefusesNestingBeyondTheLimit) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parseJSONText<JSON>(nested(kMaxJSONDepth)).has_value());
  for (std::size_t n : {kMaxJSONDepth + 1, std::size_t{160000}}) {
    auto doc = parseJSONText<JSON>(nested(n));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), "json: nested deeper than 128 levels");
  }
  EXPECT_EQ(parseJSONText<JSON>("[1,").error().message(), "json: invalid JSON text");
}

// A document holding secret values is encoded byte for byte as any other,
// only into wiping memory, and its values can be overwritten afterwards.
TEST(EncodeSecretJSON, SameBytesAsEncodeJSONAndTheValuesWipe) {
  const std::vector<JSON> docs = {
      JSON("hunter2"),
      JSON{{"secrets",
            {{"password", "p<w>&d\n\"q\""}, {"totp", {{"code", "123456"}, {"expires_in", 20}}}}}},
      JSON{{"v",
            "a\xff"
            "b \xe2\x80\xa8\xe2\x80\xa9 \x1b]52;c;x\x07"}},
      JSON{{"long", std::string(3000, '<')}, {"list", {"a", 1, nullptr, true}}},
  };
  for (const auto& doc : docs) {
    auto plain = encodeJSON(doc);
    auto secret = encodeSecretJSON(doc);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->view(), *plain);
  }

  JSON doc = docs[1];
  doc["secrets"]["api-key"] = std::string(40, 'k');
  wipeStrings(doc);
  const auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  EXPECT_EQ(doc["secrets"]["password"], zeros(10));
  EXPECT_EQ(doc["secrets"]["api-key"], zeros(40));
  EXPECT_EQ(doc["secrets"]["totp"]["code"], zeros(6));
  EXPECT_EQ(doc["secrets"]["totp"]["expires_in"], 20);  // only strings hold values
  EXPECT_TRUE(doc["secrets"].contains("password"));     // keys are names, not values
}

TEST(Base64, StrictCanonicalDecoding) {
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64Encode(s);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64Encode(std::string("foobar")), "Zm9vYmFy");
  for (const char* bad : {"Zg", "Zh==", "Zm9=v", "Zm9v\n", "Zm=9", "====", "Z===", "Zm 9"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(SecretBytes, ComparesInConstantTimeAndClears) {
  SecretBytes a(std::string_view("s3cret"));
  const std::string same = "s3cret";
  EXPECT_TRUE(a.equals({reinterpret_cast<const std::uint8_t*>(same.data()), same.size()}));
  EXPECT_FALSE(a.equals({reinterpret_cast<const std::uint8_t*>(same.data()), 5}));
  SecretBytes b = a;
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "s3cret");
}

}  // namespace
}  // namespace corv::base
