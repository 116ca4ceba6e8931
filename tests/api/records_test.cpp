/*
 * Tests decoding and encoding of API records. Decoding tolerates unknown keys, differences in key
 * case, unknown status values and nulls, but a value of the wrong JSON type fails with a message
 * naming the key. Encoding sorts keys, writes required collections even when empty, omits unset
 * optionals and writes timestamps in UTC. Undecoded entries are kept as RawJSON up to a nesting
 * limit.
 */
#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corv::api {
namespace {

// Records a test failure if encoding fails, then returns "" so the comparison that follows fails
// too instead of throwing.
template <typename R>
std::string encoded(const R& r) {
  auto s = encodeRecord(r);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// "ID" and "Display_Name" still match their fields, and a null key_version reads as unset. A
// timestamp with an offset is kept as an instant: 03:04:05.5 at +01:00 is written back as
// 02:04:05.5Z, with the fraction kept.
TEST(Records, ReadingIsLenient) {
  auto a = decodeRecordText<Agent>(
      R"({"ID":"agt_1","Display_Name":"ci","status":"suspended-later","unknown":{"x":1},)"
      R"("key_version":null,"observed_origins":[{"ip":"192.0.2.1","first_seen_at":"2024-01-02T03:04:05.5+01:00"}],)"
      R"("create_capability":{"mode":"free","certificate":"AAEC"}})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->id, "agt_1");
  EXPECT_EQ(a->displayName, "ci");
  EXPECT_EQ(a->status, "suspended-later");  // unknown values carried through
  EXPECT_FALSE(a->keyVersion.has_value());
  ASSERT_TRUE(a->observedOrigins.has_value());
  EXPECT_EQ(encoded(a->observedOrigins->at(0)),
            R"({"first_seen_at":"2024-01-02T02:04:05.5Z","ip":"192.0.2.1"})");
  ASSERT_TRUE(a->createCapability.has_value());
  EXPECT_EQ(a->createCapability->certificate->data, (std::vector<std::uint8_t>{0, 1, 2}));
}

// The message names the key and the kind of value it expected. "AAE" is refused because its length
// is not a multiple of four, and a top-level array is not a record.
TEST(Records, WrongTypesNameTheKey) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"version":"3"})", R"(json: field "version" is not an integer)"},
      {R"({"approval_required":1})", R"(json: field "approval_required" is not a boolean)"},
      {R"({"created_at":"yesterday"})", R"(json: field "created_at" is not an RFC 3339 timestamp)"},
      {R"({"totp_params":[]})", R"(json: field "totp_params" is not an object)"},
      {R"({"id":["sec_1"]})", R"(json: field "id" is not a string)"},
  };
  for (const auto& tc : cases) {
    auto s = decodeRecordText<Secret>(tc.doc);
    ASSERT_FALSE(s.has_value()) << tc.doc;
    EXPECT_EQ(s.error().message(), tc.want);
  }
  auto cap = decodeRecordText<CreateCapabilityState>(R"({"certificate":"AAE"})");
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().message(), R"(json: field "certificate" is not standard base64)");
  EXPECT_FALSE(decodeRecordText<Secret>("[1]").has_value());
}

// An empty page still writes items as [] and next_cursor as null, and an unset fingerprint writes
// as {}. Map keys come out in byte order, so "Beta" sorts before "alpha".
TEST(Records, PresenceRulesOnWriting) {
  AgentGrantPage page;
  EXPECT_EQ(encoded(page), R"({"items":[],"next_cursor":null})");
  page.nextCursor = "c2";
  AgentGrant g;
  g.id = "grant_1";
  g.status = "active";
  g.target = "github";
  page.items.push_back(g);
  EXPECT_EQ(
      encoded(page),
      R"({"items":[{"id":"grant_1","status":"active","target":"github"}],"next_cursor":"c2"})");

  Wrap w{"YmxvYg==", "agt_1", 2, "principal"};
  EXPECT_EQ(
      encoded(w),
      R"({"blob":"YmxvYg==","recipient_key_id":"agt_1","recipient_key_version":2,"recipient_kind":"principal"})");

  PostAgentEnrollmentDeviceJSONRequestBody device;
  device.publicKey = "cHVi";
  EXPECT_EQ(encoded(device), R"({"fingerprint":{},"public_key":"cHVi"})");

  AuthMethod m;
  m.id = "am_1";
  m.type = "password";
  m.envNames = std::map<std::string, std::string>{{"zeta", "Z"}, {"Beta", "B"}, {"alpha", "A"}};
  EXPECT_EQ(
      encoded(m),
      R"({"env_names":{"Beta":"B","alpha":"A","zeta":"Z"},"id":"am_1","secrets":[],"type":"password"})");
}

// Entries and unknown members such as "future" are kept raw and written back with sorted keys, and
// a null entry stays the text "null". The unknown top-level "extra" is dropped. Re-encoding the
// decoded output gives the same text.
TEST(Records, RetrievalRoundTripKeepsEntriesUndecoded) {
  const std::string doc =
      R"({"target":{"name":"github","id":"tgt_1"},"auth_method":{"id":"am_1","type":"ssh-key"},)"
      R"("grant_id":"grant_1","identity":{"id":"idn_1","name":"deploy"},)"
      R"("secret_meta":{"ssh-key":{"secret_id":"sec_2","version":1,"expires_at":"2030-01-01T00:00:00Z"},)"
      R"("passphrase":{"secret_id":"sec_3","version":4,"empty":true}},)"
      R"("secrets":{"ssh-key":{"wraps":[{"blob":"b"}],"ciphertext":"Y3Q=","future":[1,2.5,null]},)"
      R"("passphrase":null},"extra":true})";
  auto r = decodeRecordText<Retrieval>(doc);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->secrets.at("passphrase").text(), "null");
  EXPECT_EQ(r->secrets.at("ssh-key").value()["future"][1], 2.5);
  EXPECT_FALSE(r->staged.has_value());
  EXPECT_EQ(r->secretMeta.at("passphrase").empty, true);
  const std::string want =
      R"({"auth_method":{"id":"am_1","type":"ssh-key"},"grant_id":"grant_1",)"
      R"("identity":{"id":"idn_1","name":"deploy"},)"
      R"("secret_meta":{"passphrase":{"empty":true,"secret_id":"sec_3","version":4},)"
      R"("ssh-key":{"expires_at":"2030-01-01T00:00:00Z","secret_id":"sec_2","version":1}},)"
      R"("secrets":{"passphrase":null,"ssh-key":{"ciphertext":"Y3Q=","future":[1,2.5,null],"wraps":[{"blob":"b"}]}},)"
      R"("target":{"id":"tgt_1","name":"github"}})";
  EXPECT_EQ(encoded(*r), want);
  auto again = decodeRecordText<Retrieval>(want);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encoded(*again), want);

  r->staged = std::map<std::string, RawJSON>{{"password", *RawJSON::parse(R"({"v":1})")}};
  EXPECT_NE(encoded(*r).find(R"("staged":{"password":{"v":1}})"), std::string::npos);
  EXPECT_FALSE(RawJSON::parse("{oops").has_value());
}

// Keeping an entry undecoded writes it out again, which recursed once per
// level: a deep enough answer overflowed the stack.
TEST(Records, DeeplyNestedEntryIsRefusedNotKept) {
  // 160000 opening brackets put the entry far past the 128-level limit.
  const std::size_t depth = 160000;
  const std::string doc = R"({"target":{"name":"github","id":"tgt_1"},"secrets":{"password":)" +
                          std::string(depth, '[') + std::string(depth, ']') + "}}";
  auto r = decodeRecordText<Retrieval>(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: nested deeper than 128 levels");
}

// In the second signing key, the missing link and public keys read as unset while active and
// key_version are still read.
TEST(Records, PendingApprovalAndSigningKeys) {
  auto p = decodeRecordText<RetrievalApprovalPending>(
      R"({"approval_id":"rap_1","expires_at":"2024-05-01T10:00:00Z","state":"waiting_owner"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->state, "waiting_owner");
  EXPECT_EQ(
      encoded(*p),
      R"({"approval_id":"rap_1","expires_at":"2024-05-01T10:00:00Z","state":"waiting_owner"})");
  auto k = decodeRecordText<SigningKeysAnswer>(
      R"({"signing_keys":[{"active":false,"key_version":1,"signing_link":"bGluaw==",)"
      R"("signing_public_key":"cw==","tenant_public_key":"dA=="},{"active":true,"key_version":2}]})");
  ASSERT_TRUE(k.has_value());
  ASSERT_EQ(k->signingKeys.size(), 2u);
  EXPECT_EQ(k->signingKeys[0].signingLink, "bGluaw==");
  EXPECT_TRUE(k->signingKeys[1].active);
  EXPECT_FALSE(k->signingKeys[1].signingLink.has_value());
}

}  // namespace
}  // namespace corv::api
