// The project's own client against the vault: its records and the vault's
// JSON are written independently, so a key misspelt on either side fails
// here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/errors.h"
#include "test_support.h"

namespace corv::testvault {
namespace {

using namespace corv::testvault::testing;

// Two Targets under a Tenant with two key versions, and one enrollment Grant on "site". The "site"
// Identity carries a password+totp Method named SITE and an api-key Method whose Secret needs
// approval; that second Method is why a Retrieve naming no Method is refused as ambiguous further
// down, and why the api-key read goes pending first.
json interopFixture() {
  return json::parse(R"({
    "tenant": {"key_versions": 2},
    "enrollment_grants": [{"target": "site"}],
    "targets": [
      {"name": "site", "matchers": ["site.example.com"], "identities": [{"name": "ci", "auth_methods": [
        {"type": "password+totp", "env_name": "SITE", "secrets": [
          {"type": "password", "value": "p"},
          {"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]},
        {"type": "api-key", "secrets": [{"type": "api-key", "value": "k", "approval_required": true}]}]}]},
      {"name": "other", "matchers": ["other.example.com"], "identities": [{"name": "x", "auth_methods": [
        {"type": "password", "secrets": [{"type": "password", "value": "v"}]}]}]}]})");
}

// Binds a client to the vault's base URL and the given token; the test uses an empty token for the
// anonymous enrollment and device-flow calls. If construction fails it records a non-fatal failure
// and returns null.
std::unique_ptr<client::Client> newClient(const TestVault& v, const std::string& token,
                                          client::Options o = {}) {
  o.BaseURL = v.baseURL();
  o.Token = base::SecretString(token);
  auto c = client::Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

// Gives the service's problem code for an APIError, and otherwise a text that carries the error
// message, so a failed comparison shows what came back.
std::string code(const base::Error& err) {
  auto* api = base::as<client::APIError>(err);
  return api ? api->code() : "not an APIError: " + err.message();
}

TEST(VaultClientInterop, EveryReadDecodes) {
  auto v = startVault(interopFixture());
  ASSERT_TRUE(v);
  api::Context ctx;
  auto anon = newClient(*v, "");
  // The public key goes up at enrollment in base64, and the agent record must echo it unchanged.
  auto kp = e2ee::GenerateKeyPair();
  ASSERT_TRUE(kp);
  std::string pub = base::base64Encode(std::span<const std::uint8_t>(kp->publicKey));
  auto enrolled = anon->ExchangeEnrollment(ctx, v->newEnrollmentToken(),
                                           client::clientFingerprint("dev", "box"), pub);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->agent.publicKey.value_or(""), pub);

  std::vector<std::int64_t> generations;
  client::Options o;
  // Records the generation of each successor token the client reports. Because the vault rotates
  // on the next request, the first authenticated call, AgentSelf, must report generation 2 exactly
  // once and leave the client holding a token other than the enrolled one.
  o.OnSuccessor = [&](const base::SecretString&, const base::SecretString&, std::int64_t g) {
    generations.push_back(g);
  };
  auto c = newClient(*v, enrolled->agentToken, o);
  v->rotateTokenNext(enrolled->agent.id);

  auto self = c->AgentSelf(ctx);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->agent.id, enrolled->agent.id);
  EXPECT_EQ(self->tenant.id, v->tenantID());
  EXPECT_THAT(generations, ::testing::ElementsAre(2));
  EXPECT_NE(c->Token().view(), enrolled->agentToken);

  auto keys = c->SigningKeys(ctx);
  ASSERT_TRUE(keys) << keys.error().message();
  // The fixture's two key versions give two signing keys, and the second one has to carry a
  // signing link.
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_TRUE((*keys)[1].signingLink.has_value());

  // The Identity may be left empty because "site" has only one. The totp env name comes from the
  // Method's SITE with a suffix added, as checked two lines on.
  auto got = c->Retrieve(ctx, "site", "", "password+totp", "", 0, client::allSecretTypes());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->record);
  EXPECT_EQ(got->record->secrets.size(), 2u);
  EXPECT_EQ(got->record->secretMeta.at("password").envName.value_or(""), "SITE");
  EXPECT_EQ(got->record->secretMeta.at("totp").envName.value_or(""), "SITE_TOTP");

  // The api-key Secret requires approval, so the first read returns a pending approval instead of
  // a record. After the vault approves it, a retry that presents the approval id gets the record.
  auto pending = c->Retrieve(ctx, "site", "ci", "api-key", "", 0, client::allSecretTypes());
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_TRUE(pending->pending);
  ASSERT_TRUE(v->decideApproval(pending->pending->approvalId, "approve"));
  auto approval = c->RetrievalApproval(ctx, pending->pending->approvalId);
  ASSERT_TRUE(approval) << approval.error().message();
  EXPECT_EQ(approval->state, "approved");
  auto after = c->Retrieve(ctx, "site", "ci", "api-key", pending->pending->approvalId, 0,
                           client::allSecretTypes());
  ASSERT_TRUE(after && after->record) << (after ? "pending" : after.error().message());

  auto totp = c->TotpCode(ctx, "site", "", "", 0);
  ASSERT_TRUE(totp && totp->record) << (totp ? "pending" : totp.error().message());
  EXPECT_EQ(totp->record->code.size(), 6u);

  auto found = c->Discover(ctx, "site.example.com");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->matches.size(), 1u);

  auto grants = c->AgentGrants(ctx, "");
  ASSERT_TRUE(grants) << grants.error().message();
  // The single enrollment Grant fits on one page, so there is no next cursor.
  EXPECT_EQ(grants->items.size(), 1u);
  EXPECT_FALSE(grants->nextCursor.has_value());

  auto filed = c->FileGrantRequest(ctx, "other", "", "need it", "write");
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_TRUE(filed->created);
  // Filing the identical request again reports created false instead of making a second request.
  auto again = c->FileGrantRequest(ctx, "other", "", "need it", "write");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->created);
  auto read = c->GrantRequest(ctx, filed->request.id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->status, "pending");

  // Refusals arrive as the service's own problems.
  auto ambiguous = c->Retrieve(ctx, "site", "", "", "", 0, client::allSecretTypes());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(code(ambiguous.error()), "ambiguous_selection");
  auto start =
      anon->StartDeviceFlow(ctx, client::clientFingerprint("dev", "box"), "agent@box", pub);
  ASSERT_TRUE(start) << start.error().message();
  // Nobody has authorized the device flow yet, so the poll is refused as authorization_pending.
  auto poll = anon->PollDeviceFlow(ctx, start->deviceCode);
  ASSERT_FALSE(poll);
  EXPECT_EQ(code(poll.error()), "authorization_pending");
  // A token the vault never issued is refused as not_authenticated.
  auto stranger = newClient(*v, "cvat_unknown")->AgentSelf(ctx);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(code(stranger.error()), "not_authenticated");
}

}  // namespace
}  // namespace corv::testvault
