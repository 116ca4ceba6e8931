/*
 * Checks that wrap builds "outer: inner" messages while is() still finds a sentinel by identity
 * and not by text, and that as<T>() reaches a typed ErrorKind through both wraps and a joined
 * error's causes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corv::base {
namespace {

const Error kSentinel = Error::sentinel("no agent token stored");

class Teapot : public ErrorKind {
 public:
  explicit Teapot(int value) : n(value) {}
  std::string text() const override { return "teapot " + std::to_string(n); }
  int n;
};

TEST(Error, WrappingKeepsMessagesAndIdentity) {
  Error e = wrap("loading", wrap("reading the pinned tenant id", kSentinel));
  EXPECT_EQ(e.message(), "loading: reading the pinned tenant id: no agent token stored");
  EXPECT_TRUE(is(e, kSentinel));
  // Same text, different identity.
  EXPECT_FALSE(is(e, Error::sentinel("no agent token stored")));
  EXPECT_FALSE(is(Error("no agent token stored"), kSentinel));
}

TEST(Error, TypedKindsFoundThroughTheChainAndJoins) {
  Error kind = Error::of(Teapot(418));
  // withCauses takes its message as given, so the test builds the joined text itself; both causes
  // stay searchable.
  Error joined = Error::withCauses(kSentinel.message() + ": " + kind.message(), {kSentinel, kind});
  Error outer = wrap("posting", joined);
  EXPECT_EQ(outer.message(), "posting: no agent token stored: teapot 418");
  ASSERT_NE(as<Teapot>(outer), nullptr);
  EXPECT_EQ(as<Teapot>(outer)->n, 418);
  EXPECT_TRUE(is(outer, kSentinel));
  EXPECT_EQ(as<Teapot>(Error("plain")), nullptr);
}

}  // namespace
}  // namespace corv::base
