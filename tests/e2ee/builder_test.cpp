/*
 * Checks LpBuilder's wire encodings against expected hex, its refusal of sections whose content
 * exceeds a caller-given or 16-bit maximum, and that LpCursor reads a built buffer back field by
 * field. Each case builds into a fresh builder and checks that finish() and finishSecret() yield
 * the same bytes. A failed section poisons the builder: later writes are dropped and both finish
 * calls return nothing.
 */
#include "e2ee/builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "e2ee/cursor.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::hexOf;

// Each case pairs a build lambda with the expected hex, written as concatenated literals so each
// field's bytes stand apart. Integers come out big-endian. element() prepends a 32-bit length, so
// even an empty element costs four zero bytes.
TEST(LpBuilder, Encodings) {
  struct Case {
    const char* name;
    std::function<void(LpBuilder&)> build;
    const char* want;  // hex
  };
  // clang-format off
  const Case cases[] = {
      {"big-endian integers", [](LpBuilder& b) { b.u8(0x01).u16(0x0203).u32(0x04050607); },
       "01" "0203" "04050607"},
      {"raw bytes", [](LpBuilder& b) { b.bytes("ab").bytes(Bytes{0x00, 0xff}); },
       "6162" "00ff"},
      {"elements", [](LpBuilder& b) { b.element("ab").element(""); },
       "00000002" "6162" "00000000"},
      {"16-bit section", [](LpBuilder& b) { b.u16Prefixed(3, [](LpBuilder& s) { s.bytes("abc"); }); },
       "0003" "616263"},
      {"32-bit section", [](LpBuilder& b) { b.u32Prefixed(3, [](LpBuilder& s) { s.bytes("abc"); }); },
       "00000003" "616263"},
      {"empty section", [](LpBuilder& b) { b.u16Prefixed(0, [](LpBuilder&) {}); },
       "0000"},
      {"nested sections",
       [](LpBuilder& b) {
         // Worked length: the outer prefix 9 is 1 (0x07) + 4 + 2 (u32 section holding "xy") + 2
         // (empty u16 section), which equals the outer maximum and so is accepted.
         b.u8(0xaa);
         b.u16Prefixed(9, [](LpBuilder& outer) {
           outer.u8(0x07);
           outer.u32Prefixed(2, [](LpBuilder& inner) { inner.bytes("xy"); });
           outer.u16Prefixed(0, [](LpBuilder&) {});
         });
         b.u8(0xbb);
       },
       "aa" "0009" "07" "00000002" "7879" "0000" "bb"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LpBuilder b;
    tc.build(b);
    auto out = b.finish();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hexOf(*out), tc.want);
    // finish() must hand back a buffer sized exactly to its content, with no spare capacity.
    EXPECT_EQ(out->capacity(), out->size());
    // finishSecret runs after finish on the same builder and must still produce the same bytes.
    auto secret = b.finishSecret();
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(hexOf(secret->span()), tc.want);
  }
}

// The first argument of u16Prefixed/u32Prefixed is the caller's maximum content length. The prefix
// width is a second cap: 0xffff bytes fit a 16-bit length, but 0x10000 bytes fail even with
// SIZE_MAX allowed.
TEST(LpBuilder, ASectionOverItsRangeIsRefused) {
  const Bytes full(0xffff, 0x5a);
  const Bytes over(0x10000, 0x5a);
  struct Case {
    const char* name;
    std::function<void(LpBuilder&)> build;
    bool ok;
  };
  // In the last case, element("ab") writes 4 + 2 = 6 bytes, so it overruns a maximum of 5 although
  // the text is only 2 bytes.
  const Case cases[] = {
      {"at the caller's maximum",
       [](LpBuilder& b) { b.u16Prefixed(3, [](LpBuilder& s) { s.bytes("abc"); }); }, true},
      {"over the caller's maximum",
       [](LpBuilder& b) { b.u16Prefixed(2, [](LpBuilder& s) { s.bytes("abc"); }); }, false},
      {"the most a 16-bit length counts",
       [&](LpBuilder& b) { b.u16Prefixed(SIZE_MAX, [&](LpBuilder& s) { s.bytes(full); }); }, true},
      {"more than a 16-bit length counts",
       [&](LpBuilder& b) { b.u16Prefixed(SIZE_MAX, [&](LpBuilder& s) { s.bytes(over); }); }, false},
      {"an inner section over its maximum fails the outer one",
       [](LpBuilder& b) {
         // The inner section holds 2 bytes against a maximum of 1. Its failure must fail the outer
         // section too, though 2 is well under 100.
         b.u32Prefixed(100, [](LpBuilder& s) {
           s.u16Prefixed(1, [](LpBuilder& inner) { inner.bytes("ab"); });
         });
       },
       false},
      {"nested content counts toward the outer maximum",
       [](LpBuilder& b) { b.u16Prefixed(5, [](LpBuilder& s) { s.element("ab"); }); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LpBuilder b;
    tc.build(b);
    EXPECT_EQ(b.ok(), tc.ok);
    EXPECT_EQ(b.finish().has_value(), tc.ok);
    EXPECT_EQ(b.finishSecret().has_value(), tc.ok);
    if (!tc.ok) {
      // Poisoned: nothing more is written, nothing is handed out.
      const std::size_t size = b.size();
      b.u32(1).element("x").bytes("y");
      EXPECT_EQ(b.size(), size);
      EXPECT_FALSE(b.finish().has_value());
    }
  }
}

// Fields are read back in write order. The cursor's text(128) and u16Prefixed(1024) take maxima
// like the builder's, and done() confirms nothing is left unread. 4294967295 is the largest u32,
// so every bit of the field must survive.
TEST(LpBuilder, TheCursorReadsBackWhatItWrote) {
  const Bytes cert(300, 0xc3);
  LpBuilder b;
  b.u8(0x02).u32(4294967295u).element("tgt").element("");
  b.u16Prefixed(1024, [&](LpBuilder& s) { s.bytes(cert); });
  b.bytes(Bytes(64, 0x11));
  auto out = b.finish();
  ASSERT_TRUE(out.has_value());

  LpCursor c(*out);
  EXPECT_EQ(c.u8(), 0x02);
  EXPECT_EQ(c.u32(), 4294967295u);
  EXPECT_EQ(c.text(128), "tgt");
  EXPECT_EQ(c.text(128), "");
  auto section = c.u16Prefixed(1024);
  EXPECT_EQ(Bytes(section.begin(), section.end()), cert);
  EXPECT_EQ(c.raw(64).size(), 64u);
  EXPECT_TRUE(c.done());
}

}  // namespace
}  // namespace corv::e2ee
