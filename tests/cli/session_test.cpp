/*
 * Checks that an AgentSession opens without loading the agent identity and loads it only when
 * identity() is called. With only a CORVANE_TOKEN override and nothing stored, opening succeeds
 * silently and sends no request, while identity() fails with kNotAuthenticated and reports that
 * error to stderr just once, however often it is asked. With a stored key and tenant and agent
 * pins, identity() returns them and keeps the result, so a keychain that starts failing afterwards
 * changes nothing.
 */
#include "cli/agent/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "e2ee/wrap.h"

namespace corv::cli {
namespace {

using testing::AgentClientTest;
using ::testing::IsEmpty;
using testing::kAgentID;
using testing::kTenantID;
using ::testing::StartsWith;

using SessionTest = AgentClientTest;

TEST_F(SessionTest, TheIdentityIsReadOnlyWhenAskedFor) {
  // An override token on a machine that stores nothing: a command that
  // needs no identity runs without one.
  f.env["CORVANE_TOKEN"] = "ci-token";
  auto session = AgentSession::open(f.app, Output(f.app, false), "", 0);
  ASSERT_TRUE(session) << f.err.str();
  EXPECT_TRUE(session->overridden());
  EXPECT_EQ(f.err.str(), "");
  EXPECT_THAT(server.requests(), IsEmpty());

  auto id = session->identity();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code(), exit_code::kNotAuthenticated);
  const std::string reported = f.err.str();
  EXPECT_THAT(reported, StartsWith("error: no agent key stored — this machine cannot open "
                                   "dispensed secrets\n"));
  // Asked again: the same answer, reported once.
  auto again = session->identity();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), exit_code::kNotAuthenticated);
  EXPECT_EQ(f.err.str(), reported);
}

TEST_F(SessionTest, TheIdentityIsLoadedOnce) {
  // Enrollment, a promoted agent key and both id pins, but no signing pin, which is why pin stays
  // empty below.
  enrollInKeychain("tok", 1);
  auto pair = e2ee::GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto staged = store().StageKey(pair->privateKey.span());
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->Promote());
  ASSERT_TRUE(store().PinTenant(kTenantID));
  ASSERT_TRUE(store().PinAgent(kAgentID));

  auto session = AgentSession::open(f.app, Output(f.app, false), "", 0);
  ASSERT_TRUE(session) << f.err.str();
  EXPECT_FALSE(session->overridden());
  auto id = session->identity();
  ASSERT_TRUE(id) << f.err.str();
  EXPECT_EQ((*id)->tenantID, kTenantID);
  EXPECT_EQ((*id)->agentID, kAgentID);
  EXPECT_TRUE((*id)->key.equals(pair->privateKey.span()));
  EXPECT_FALSE((*id)->pin.has_value());

  // What the session loaded stays: the keychain is not asked again.
  keyring->getErr = base::Error("no session bus");
  auto again = session->identity();
  ASSERT_TRUE(again) << f.err.str();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(f.err.str(), "");
}

}  // namespace
}  // namespace corv::cli
