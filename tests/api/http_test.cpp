/*
 * Checks that Headers matches names regardless of case: take returns the first value of that name
 * and removes every field of that name, leaving the other fields in order, and a second take gives
 * empty.
 */
#include "api/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corv::api {
namespace {

using ::testing::ElementsAre;
using Field = std::pair<std::string, std::string>;

TEST(Headers, TakeAnswersTheFirstValueAndLeavesNoneOfThatName) {
  Headers h;
  h.add("Corvane-Successor-Token", "tok-2");
  h.add("Content-Type", "application/json");
  h.add("corvane-successor-token", "tok-3");
  EXPECT_EQ(h.take("CORVANE-SUCCESSOR-TOKEN").view(), "tok-2");
  EXPECT_FALSE(h.has("Corvane-Successor-Token"));
  EXPECT_THAT(h.fields(), ElementsAre(Field{"Content-Type", "application/json"}));
  EXPECT_TRUE(h.take("Corvane-Successor-Token").empty());
}

}  // namespace
}  // namespace corv::api
