/*
 * Tests LpCursor, which reads length-prefixed and fixed-width big-endian fields from a byte view
 * in sequence. A failed read poisons the cursor: every later read returns an empty or zero value,
 * offset() reports 0 and done() stays false, so a parser can check ok() once at the end. done() is
 * true only after an unpoisoned cursor has consumed every byte.
 */
#include "e2ee/cursor.h"

#include <gtest/gtest.h>

#include "e2ee/transcript.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::hex;

TEST(LpCursor, ReadsElementsInOrderAndEndsExactly) {
  // bind writes the label and then each element as a 4-byte big-endian length followed by its
  // bytes, so text(16) reads them back in that order; the empty element is a zero length with no
  // bytes.
  auto buf = bind("label", {"one", ""});
  LpCursor c(buf);
  EXPECT_EQ(c.text(16), "label");
  EXPECT_EQ(c.text(16), "one");
  EXPECT_EQ(c.text(16), "");
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.text(16), "");  // past the end: poisons
  EXPECT_FALSE(c.ok());
}

TEST(LpCursor, AFailedReadPoisonsEveryLaterRead) {
  struct Case {
    const char* name;
    Bytes buf;
    std::size_t max;
    bool tail;  // a good element follows, which an unpoisoned cursor would read
  };
  // Each buffer starts with a bad length prefix; in "huge length" the announced length equals max
  // at 0xffffffff, so the read must fail on the remaining byte count without the
  // offset-plus-length sum wrapping.
  const Case cases[] = {
      {"short prefix", {0x00, 0x00, 0x01}, 8, false},
      {"announces more than remains", {0x00, 0x00, 0x00, 0x05, 'a', 'b', 'c', 'd'}, 8, false},
      {"more than remains, with a tail", {0x00, 0x00, 0x00, 0x20, 'a', 'b'}, 64, true},
      {"over the caller's maximum", {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, 2, true},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 'a'}, 0xffffffff, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes buf = tc.buf;
    // The appended bind("ok", {}) is six well-formed bytes, so a failing read after it shows
    // poisoning rather than lack of input.
    if (tc.tail) {
      auto tail = bind("ok", {});
      buf.insert(buf.end(), tail.begin(), tail.end());
    }
    LpCursor c(buf);
    EXPECT_EQ(c.text(tc.max), "");
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.offset(), 0u);
    EXPECT_EQ(c.text(100), "");
    EXPECT_EQ(c.u32(), 0u);
    EXPECT_TRUE(c.raw(1).empty());
    EXPECT_FALSE(c.done());
  }
}

TEST(LpCursor, FixedWidthReadsAreBigEndianAndBounded) {
  Bytes buf = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  LpCursor c(buf);
  EXPECT_EQ(c.u8(), 0x01);
  EXPECT_EQ(c.u16(), 0x0203);
  EXPECT_EQ(c.u32(), 0x04050607u);
  EXPECT_TRUE(c.done());
  // Three bytes are one short of a u32, and the following u8 still returns 0 although a byte
  // remains.
  LpCursor shortRead(ByteView(buf).first(3));
  EXPECT_EQ(shortRead.u32(), 0u);
  EXPECT_FALSE(shortRead.ok());
  EXPECT_EQ(shortRead.u8(), 0);
}

TEST(LpCursor, SixteenBitSections) {
  struct Case {
    const char* name;
    const char* input;  // hex
    std::size_t max;
    const char* want;  // hex of the section, or nullptr when the read fails
  };
  // u16Prefixed reads a 2-byte big-endian length; max is inclusive, as "0000" with max 0 and
  // "0003616263" with max 3 both succeed.
  const Case cases[] = {
      {"section", "0003616263", 3, "616263"},
      {"empty section", "0000", 0, ""},
      {"over the caller's maximum", "0003616263", 2, nullptr},
      {"announces more than remains", "0004616263", 16, nullptr},
      {"truncated prefix", "00", 16, nullptr},
      {"nothing at all", "", 16, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes buf = hex(tc.input);
    LpCursor c(buf);
    auto section = c.u16Prefixed(tc.max);
    if (tc.want == nullptr) {
      EXPECT_FALSE(c.ok());
      EXPECT_TRUE(section.empty());
      EXPECT_EQ(c.offset(), 0u);
      EXPECT_TRUE(c.raw(1).empty());  // poisoned: even a byte that is there is not read
    } else {
      EXPECT_TRUE(c.done());
      EXPECT_EQ(testing::hexOf(section), tc.want);
    }
  }
}

TEST(LpCursor, DoneOnlyWhenEverythingWasRead) {
  // The same reads over the exact input, the input with one byte too many,
  // and the input one byte short.
  // clang-format off
  const Bytes exact = hex("02" "00000001" "78" "0002" "6162");
  // clang-format on
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    bool done;
  };
  // exact is 10 bytes: u8 takes 1, element(8) takes a 4-byte length of 1 plus one byte, and
  // u16Prefixed takes 2 plus 2. An extra byte leaves ok() true but done() false; dropping the last
  // byte leaves the section announcing 2 with only 1 left, so that read fails.
  Bytes longer = exact;
  longer.push_back(0x00);
  const Case cases[] = {
      {"exact", exact, true, true},
      {"trailing byte", longer, true, false},
      {"truncated", Bytes(exact.begin(), exact.end() - 1), false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LpCursor c(tc.input);
    c.u8();
    c.element(8);
    c.u16Prefixed(8);
    EXPECT_EQ(c.ok(), tc.ok);
    EXPECT_EQ(c.done(), tc.done);
  }
}

}  // namespace
}  // namespace corv::e2ee
