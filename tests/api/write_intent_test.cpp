/*
 * Checks how a WriteIntent is encoded four ways: as the request sent for approval, as the request
 * for a graph act, as the full echo that adds context fields, and back from text under strict
 * decoding. The shared ids, the raw() and bytes() helpers and keyPairSet() build the inputs. Every
 * expected value is an exact byte string, so key order and the choice between an absent key and an
 * explicit null are checked along with the values. Decoding tests compare the exact error text,
 * and the WriteApproval test checks that the approval's own keys are decoded loosely while its
 * embedded intent is not.
 */
#include "api/write_intent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

namespace corv::api {
namespace {

// Each id is a type prefix plus 32 copies of one letter, and every constant uses a different
// letter, so an id written into the wrong field shows up as a byte mismatch.
const std::string kAm = "am_" + std::string(32, 'a');
const std::string kSec1 = "sec_" + std::string(32, 'b');
const std::string kSec2 = "sec_" + std::string(32, 'c');
const std::string kTgt = "tgt_" + std::string(32, 'd');
const std::string kIdn = "idn_" + std::string(32, 'e');

// Unwraps the parse result, so each literal handed to it is assumed to be valid JSON; the RawJSON
// keeps the text as written, for example an offset timestamp stays unnormalised.
RawJSON raw(std::string_view text) {
  return RawJSON::parse(text).value();
}

// Returns the exact encoded text, so each comparison also checks key order and escaping.
std::string bytes(const base::JSON& doc) {
  return base::encodeJSON(doc).value();
}

// A key-pair set as the service echoes it: the parts, the fence, the context.
WriteIntent keyPairSet() {
  WriteIntent w;
  w.act = write_act::kSecretSet;
  w.authMethodId = kAm;
  // A part is {secret_id, type, version, empty}; here the passphrase part is marked empty while
  // the key part is not.
  w.secret = {kSec1, "pgp-key", 1, false};
  w.passphrase = WriteIntentPart{kSec2, "passphrase", 1, true};
  // The expiry keeps its +01:00 offset as written; the expected strings below show it coming back
  // unchanged rather than converted.
  w.expiresAt = raw(R"("2030-01-02T03:04:05+01:00")");
  w.approvalRequired = false;
  // The target, identity and method type are context: WriteApprovalRequest drops them, while
  // toJSON appends them after the request fields.
  w.targetId = kTgt;
  w.targetName = "github";
  w.identityId = kIdn;
  w.identityName = "deploy";
  w.authMethodType = "pgp-key";
  return w;
}

// Only act, auth_method_id, the parts, expires_at and approval_required may reach the request, and
// each optional one appears only when set.
TEST(WriteIntent, ApprovalRequestOfASecretActCarriesOnlyPartsAndFence) {
  struct Case {
    const char* name;
    WriteIntent intent;
    std::string want;
  };
  // A secret_stage carrying both passphrase and passphrase_base; they are written in that order,
  // after secret.
  WriteIntent legacyStage;
  legacyStage.act = write_act::kSecretStage;
  legacyStage.authMethodId = kAm;
  legacyStage.secret = {kSec1, "ssh-key", 4, false};
  legacyStage.passphrase = WriteIntentPart{kSec2, "passphrase", 2, false};
  legacyStage.passphraseBase = WriteIntentPart{kSec2, "passphrase", 1, true};
  // An explicit null expiry encodes as "expires_at":null, while plainSet leaves it unset and the
  // key is absent.
  legacyStage.expiresAt = raw("null");
  WriteIntent plainSet;
  plainSet.act = write_act::kSecretSet;
  plainSet.authMethodId = kAm;
  plainSet.secret = {kSec1, "password", 1, false};
  // approval_required is written when set, true here and false in keyPairSet, and left out when
  // unset, as in legacyStage.
  plainSet.approvalRequired = true;
  const Case cases[] = {
      {"key pair set", keyPairSet(),
       R"({"act":"secret_set","auth_method_id":")" + kAm + R"(","secret":{"secret_id":")" + kSec1 +
           R"(","type":"pgp-key","version":1,"empty":false},)"
           R"("passphrase":{"secret_id":")" +
           kSec2 +
           R"(","type":"passphrase","version":1,"empty":true},)"
           R"("expires_at":"2030-01-02T03:04:05+01:00","approval_required":false})"},
      {"legacy stage", legacyStage,
       R"({"act":"secret_stage","auth_method_id":")" + kAm + R"(","secret":{"secret_id":")" +
           kSec1 +
           R"(","type":"ssh-key","version":4,"empty":false},)"
           R"("passphrase":{"secret_id":")" +
           kSec2 +
           R"(","type":"passphrase","version":2,"empty":false},)"
           R"("passphrase_base":{"secret_id":")" +
           kSec2 + R"(","type":"passphrase","version":1,"empty":true},"expires_at":null})"},
      {"plain set", plainSet,
       R"({"act":"secret_set","auth_method_id":")" + kAm + R"(","secret":{"secret_id":")" + kSec1 +
           R"(","type":"password","version":1,"empty":false},"approval_required":true})"},
  };
  // Streaming the case name labels a failure with the case that caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(bytes(WriteApprovalRequest(c.intent)), c.want) << c.name;
  }
}

// GraphRequest keeps only the fields each act's request takes; context such as targetName never
// appears. For a non-graph act like secret_set the result is just the act.
TEST(WriteIntent, GraphRequestByAct) {
  WriteIntent create;
  create.act = write_act::kIdentityCreate;
  create.targetId = kTgt;
  create.targetName = "github";  // context: never part of the request
  create.identity = WritePlannedIdentity{kIdn, "deploy"};
  // Secret fields in order: id, type, version, expiry, approval_required, empty; here expiry is
  // null and approval_required true, so empty is left out.
  create.authMethod = WritePlannedMethod{
      kAm,
      "password",
      raw(R"("GH_PASSWORD")"),
      {WritePlannedSecret{kSec1, "password", 1, raw("null"), true, std::nullopt}}};

  // The copy keeps create's identity and targetId, yet the expected request shows neither: an
  // auth_method_create request takes identity_id instead.
  WriteIntent methodCreate = create;
  methodCreate.act = write_act::kAuthMethodCreate;
  methodCreate.identityId = kIdn;
  // An empty RawJSON, unlike raw("null"), drops env_name from auth_method entirely.
  methodCreate.authMethod->envName = RawJSON();
  // With no expiry and no approval flag these keys are omitted, and empty:true is written.
  methodCreate.authMethod->secrets = {
      WritePlannedSecret{kSec1, "passphrase", 1, RawJSON(), std::nullopt, true}};

  WriteIntent rename;
  rename.act = write_act::kIdentityUpdate;
  rename.identityId = kIdn;
  rename.name = "deploy-2";
  WriteIntent renameFenced = rename;
  // expected_name is written only when set; it fences the rename on the current name.
  renameFenced.expectedName = "deploy";

  // clearEnv never sets envName, yet its request holds "env_name":null, so for this act an unset
  // env name is sent as a clear.
  WriteIntent clearEnv;
  clearEnv.act = write_act::kAuthMethodUpdate;
  clearEnv.authMethodId = kAm;
  clearEnv.authMethodType = "api-key";
  WriteIntent setEnv = clearEnv;
  setEnv.envName = raw(R"("API_KEY")");
  // An explicit null fence: the update expects no env name to be set now, and the request writes
  // "expected_env_name":null.
  setEnv.expectedEnvName = raw("null");

  struct Case {
    WriteIntent intent;
    std::string want;
  };
  const Case cases[] = {
      {create,
       R"({"act":"identity_create","target_id":")" + kTgt + R"(","identity":{"identity_id":")" +
           kIdn + R"(","name":"deploy"},"auth_method":{"auth_method_id":")" + kAm +
           R"(","type":"password","env_name":"GH_PASSWORD","secrets":[{"secret_id":")" + kSec1 +
           R"(","type":"password","version":1,"expires_at":null,)"
           R"("approval_required":true}]}})"},
      {methodCreate, R"({"act":"auth_method_create","identity_id":")" + kIdn +
                         R"(","auth_method":{"auth_method_id":")" + kAm +
                         R"(","type":"password","secrets":[{"secret_id":")" + kSec1 +
                         R"(","type":"passphrase","version":1,"empty":true}]}})"},
      {rename, R"({"act":"identity_update","identity_id":")" + kIdn + R"(","name":"deploy-2"})"},
      {renameFenced, R"({"act":"identity_update","identity_id":")" + kIdn +
                         R"(","name":"deploy-2","expected_name":"deploy"})"},
      {clearEnv,
       R"({"act":"auth_method_update","auth_method_id":")" + kAm + R"(","env_name":null})"},
      {setEnv, R"({"act":"auth_method_update","auth_method_id":")" + kAm +
                   R"(","env_name":"API_KEY","expected_env_name":null})"},
      {keyPairSet(), R"({"act":"secret_set"})"},
  };
  for (const auto& c : cases) {
    // Every case is a graph act except keyPairSet's secret_set, which this check admits by name.
    EXPECT_TRUE(c.intent.IsGraph() || c.intent.act == write_act::kSecretSet);
    EXPECT_EQ(bytes(c.intent.GraphRequest()), c.want) << c.intent.act;
  }
}

// toJSON writes the request fields first, then the context the service echoes.
TEST(WriteIntent, EncodingFollowsTheAct) {
  // A secret act writes every field, leaving out the empty ones except act,
  // auth_method_id and secret.
  WriteIntent bare;
  // Even an otherwise empty secret act writes auth_method_id and a zero-valued secret part, as the
  // expected bytes show.
  bare.act = write_act::kSecretSet;
  EXPECT_EQ(bytes(toJSON(bare)),
            R"({"act":"secret_set","auth_method_id":"","secret":{"secret_id":"","type":"",)"
            R"("version":0,"empty":false}})");
  EXPECT_EQ(bytes(toJSON(keyPairSet())),
            R"({"act":"secret_set","auth_method_id":")" + kAm + R"(","secret":{"secret_id":")" +
                kSec1 + R"(","type":"pgp-key","version":1,"empty":false},)" +
                R"("passphrase":{"secret_id":")" + kSec2 +
                R"(","type":"passphrase","version":1,"empty":true},)"
                R"("expires_at":"2030-01-02T03:04:05+01:00","approval_required":false,)"
                R"("target_id":")" +
                kTgt + R"(","target_name":"github","identity_id":")" + kIdn +
                R"(","identity_name":"deploy","auth_method_type":"pgp-key"})");

  // A graph act writes its request, then the echoed context; an id the
  // request already holds keeps its place.
  WriteIntent create;
  // auth_method_create's request already holds identity_id, so the context adds only target_id,
  // target_name, identity_name, auth_method_id and auth_method_type, in that order.
  create.act = write_act::kAuthMethodCreate;
  create.identityId = kIdn;
  // No secrets still encodes as "secrets":[], while the empty env name is omitted.
  create.authMethod = WritePlannedMethod{kAm, "totp", RawJSON(), {}};
  create.targetId = kTgt;
  create.targetName = "github";
  create.identityName = "deploy";
  create.authMethodId = kAm;
  create.authMethodType = "totp";
  EXPECT_EQ(bytes(toJSON(create)),
            R"({"act":"auth_method_create","identity_id":")" + kIdn +
                R"(","auth_method":{"auth_method_id":")" + kAm +
                R"(","type":"totp","secrets":[]},"target_id":")" + kTgt +
                R"(","target_name":"github","identity_name":"deploy","auth_method_id":")" + kAm +
                R"(","auth_method_type":"totp"})");

  // A delete writes its one id; the Secret's type rides along as context.
  WriteIntent del;
  // For a delete, toJSON writes secret_id, then target_id and secret_type as context;
  // WriteApprovalRequest keeps only secret_id.
  del.act = write_act::kSecretDelete;
  del.secretId = kSec1;
  del.secretType = "password";
  del.targetId = kTgt;
  EXPECT_EQ(bytes(toJSON(del)), R"({"act":"secret_delete","secret_id":")" + kSec1 +
                                    R"(","target_id":")" + kTgt + R"(","secret_type":"password"})");
  EXPECT_EQ(bytes(WriteApprovalRequest(del)),
            R"({"act":"secret_delete","secret_id":")" + kSec1 + R"("})");
}

// Each act encoded with encodeWriteIntent must decode back to an intent equal to the original, so
// any field the encoder writes must be one the strict decoder admits for that act.
TEST(WriteIntent, EveryActSurvivesItsOwnEncoding) {
  std::vector<WriteIntent> intents;
  intents.push_back(keyPairSet());

  WriteIntent stage;
  stage.act = write_act::kSecretStage;
  stage.authMethodId = kAm;
  stage.secret = {kSec1, "ssh-key", 3, false};
  stage.passphrase = WriteIntentPart{kSec2, "passphrase", 2, false};
  stage.passphraseBase = WriteIntentPart{kSec2, "passphrase", 1, true};
  stage.expiresAt = raw("null");
  stage.targetId = kTgt;
  intents.push_back(stage);

  WriteIntent identityCreate;
  identityCreate.act = write_act::kIdentityCreate;
  identityCreate.targetId = kTgt;
  identityCreate.targetName = "github";
  identityCreate.identity = WritePlannedIdentity{kIdn, "deploy"};
  // The first secret has both booleans false and the second leaves approval_required unset, so the
  // round trip must keep false apart from unset.
  identityCreate.authMethod = WritePlannedMethod{
      kAm,
      "ssh-key",
      raw("null"),
      {WritePlannedSecret{kSec1, "ssh-key", 1, raw(R"("2031-05-06T07:08:09Z")"), false, false},
       WritePlannedSecret{kSec2, "passphrase", 1, RawJSON(), std::nullopt, true}}};
  intents.push_back(identityCreate);

  WriteIntent methodCreate;
  methodCreate.act = write_act::kAuthMethodCreate;
  methodCreate.identityId = kIdn;
  methodCreate.authMethod = WritePlannedMethod{kAm, "api-key", raw(R"("TOKEN")"), {}};
  // The context authMethodId matches the nested id, as the service echoes it.
  methodCreate.authMethodId = kAm;
  intents.push_back(methodCreate);

  WriteIntent rename;
  rename.act = write_act::kIdentityUpdate;
  rename.identityId = kIdn;
  rename.name = "deploy-2";
  rename.expectedName = "deploy";
  rename.targetName = "github";
  intents.push_back(rename);

  WriteIntent env;
  env.act = write_act::kAuthMethodUpdate;
  env.authMethodId = kAm;
  env.envName = raw("null");
  env.expectedEnvName = raw(R"("OLD")");
  env.authMethodType = "password";
  intents.push_back(env);

  // Every delete act gets all four context ids; only secret_delete also gets secretId and
  // secretType, since the strict test rejects secret_type on target_delete.
  for (const char* act : {write_act::kSecretDelete, write_act::kAuthMethodDelete,
                          write_act::kIdentityDelete, write_act::kTargetDelete}) {
    WriteIntent del;
    del.act = act;
    del.targetId = kTgt;
    del.targetName = "github";
    del.identityId = kIdn;
    del.authMethodId = kAm;
    if (del.act == write_act::kSecretDelete) {
      del.secretId = kSec1;
      del.secretType = "totp";
    }
    EXPECT_TRUE(del.IsDelete());
    EXPECT_FALSE(del.IsGraph());
    intents.push_back(del);
  }

  for (const auto& w : intents) {
    auto text = encodeWriteIntent(w);
    ASSERT_TRUE(text.has_value());
    auto back = decodeWriteIntentText(*text);
    // The streamed message is evaluated only when the assertion fails, so back.error() is read
    // only when back holds an error.
    ASSERT_TRUE(back.has_value()) << w.act << ": " << back.error().message();
    // Printing the encoded text on a mismatch shows which field did not survive.
    EXPECT_EQ(*back, w) << *text;
  }
}

// Decoding keeps the service's expiry text, including .500 and the offset, and leaves keys it did
// not see as unset.
TEST(WriteIntent, ServiceEchoKeepsExpiryAsWritten) {
  auto w = decodeWriteIntentText(
      R"({"act":"secret_stage","auth_method_id":")" + kAm + R"(","secret":{"secret_id":")" + kSec1 +
      R"(","type":"pgp-key","version":2,"empty":false},"expires_at":"2030-01-02T03:04:05.500+01:00",)"
      R"("target_id":")" +
      kTgt + R"(","target_name":"github","identity_id":")" + kIdn +
      R"(","identity_name":"deploy","auth_method_type":"pgp-key"})");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->expiresAt.text(), R"("2030-01-02T03:04:05.500+01:00")");
  EXPECT_EQ(w->secret, (WriteIntentPart{kSec1, "pgp-key", 2, false}));
  // Absent passphrase and approval_required decode as nullopt, not as default values.
  EXPECT_FALSE(w->passphrase.has_value());
  EXPECT_FALSE(w->approvalRequired.has_value());
  EXPECT_EQ(w->authMethodType, "pgp-key");

  // null and absent stay apart: they are different fences.
  auto nul = decodeWriteIntentText(R"({"act":"secret_stage","expires_at":null})");
  ASSERT_TRUE(nul.has_value());
  EXPECT_TRUE(nul->expiresAt.isNull());
  auto absent = decodeWriteIntentText(R"({"act":"secret_stage"})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->expiresAt.empty());

  // Target creation as the service echoes it (no Secret part).
  auto create = decodeWriteIntentText(
      R"({"act":"target_create","target_name":"github","matchers":["github.com"],)"
      R"("identity":{"identity_id":")" +
      kIdn +
      R"(","name":"deploy"},)"
      R"("grant":{"grant_id":"grant_1","access":"write","expires_at":null},)"
      R"("capability_id":"cap_1","plan_sha256":"00"})");
  ASSERT_TRUE(create.has_value()) << create.error().message();
  EXPECT_EQ(create->matchers, std::vector<std::string>{"github.com"});
  ASSERT_TRUE(create->grant.has_value());
  EXPECT_TRUE(create->grant->expiresAt.isNull());
  EXPECT_FALSE(create->IsGraph());
  EXPECT_FALSE(create->IsDelete());
}

// Each document must fail with exactly the given message. Unknown keys fail at any depth, and a
// key's control characters are escaped in the message. A part needs exactly its four keys, none
// null. A key the act does not admit fails even when its value is null. A document without a known
// act, including the bare "null" document, reports an unknown act, while "[]" reports a
// non-object.
TEST(WriteIntent, DecodingIsStrict) {
  // A valid part, so the cases that use it fail only on the other key they add.
  const std::string part = R"({"secret_id":"s","type":"password","version":1,"empty":false})";
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      // Undeclared keys, at every level.
      {R"({"act":"secret_set","bogus":1})", R"(json: unknown field "bogus")"},
      {R"({"act":"identity_create","identity":{"identity_id":"i","name":"n","extra":1}})",
       R"(json: unknown field "extra")"},
      {R"({"act":"auth_method_create","auth_method":{"auth_method_id":"a","secrets":[{"x":1}]}})",
       R"(json: unknown field "x")"},
      {R"({"act":"auth_method_create","auth_method":{"auth_method_id":"a","fingerprint":"f"}})",
       R"(json: unknown field "fingerprint")"},
      {R"({"act":"target_create","grant":{"grant_id":"g","scope":"all"}})",
       R"(json: unknown field "scope")"},
      // The server's key reaches a terminal: its control characters are
      // escaped, so it can neither start a forged line nor drive the terminal.
      {R"({"act":"secret_set","x\"\nhint: run this\n\u001b]0;PWNED\u0007\u009b":1})",
       R"(json: unknown field "x"\nhint: run this\n\x1b]0;PWNED\a\u009b")"},
      {R"({"act":"identity_create","identity":{"identity_id":"i","name":"n","\r\u007f":1}})",
       R"(json: unknown field "\r\x7f")"},
      // A part needs its four keys, none null, and nothing else.
      {R"({"act":"secret_set","secret":{"secret_id":"s","type":"password","version":1}})",
       kMalformedWriteApprovalPart},
      {R"({"act":"secret_set","secret":{"secret_id":"s","type":"password","version":1,"empty":null}})",
       kMalformedWriteApprovalPart},
      {R"({"act":"secret_set","secret":{"secret_id":"s","type":"password","version":1,"empty":false,"x":0}})",
       kMalformedWriteApprovalPart},
      {R"({"act":"secret_set","secret":null})", kMalformedWriteApprovalPart},
      {R"({"act":"secret_set","secret":"sec_1"})", kMalformedWriteApprovalPart},
      {R"({"act":"secret_set","secret":)" + part + R"(,"passphrase":{"secret_id":"p"}})",
       kMalformedWriteApprovalPart},
      {R"({"act":"secret_stage","passphrase_base":{"SECRET_ID":"p","type":"passphrase","version":1,"empty":true}})",
       kMalformedWriteApprovalPart},
      // Keys the act does not admit, null or not.
      {R"({"act":"secret_set","secret_id":"sec_1"})", "unexpected Write Approval field secret_id"},
      {R"({"act":"secret_set","secret":)" + part + R"(,"matchers":[]})",
       "unexpected Write Approval field matchers"},
      {R"({"act":"target_delete","target_id":"t","secret_type":"password"})",
       "unexpected Write Approval field secret_type"},
      {R"({"act":"identity_update","name":"n","approval_required":null})",
       "unexpected Write Approval field approval_required"},
      {R"({"act":"auth_method_update","env_name":"E","name":"n"})",
       "unexpected Write Approval field name"},
      {R"({"act":"identity_create","secret":)" + part + "}",
       "unexpected Write Approval field secret"},
      {R"({"act":"identity_delete","ACT":"identity_delete"})",
       "unexpected Write Approval field ACT"},
      // The act itself.
      {R"({"act":"identity_rename"})", kUnknownWriteApprovalAct},
      {R"({"target_id":"t"})", kUnknownWriteApprovalAct},
      {"null", kUnknownWriteApprovalAct},
      // Values of the wrong type.
      {R"({"act":"secret_set","approval_required":"yes"})",
       R"(json: field "approval_required" is not a boolean)"},
      {R"({"act":"target_create","matchers":"github.com"})",
       R"(json: field "matchers" is not a list)"},
      {R"({"act":"identity_create","identity":[]})", R"(json: field "identity" is not an object)"},
      {"[]", "json: the write intent is not an object"},
  };
  // ASSERT stops a case before error() is read on a value that decoded.
  for (const auto& c : cases) {
    auto w = decodeWriteIntentText(c.doc);
    ASSERT_FALSE(w.has_value()) << c.doc;
    EXPECT_EQ(w.error().message(), c.want) << c.doc;
  }
}

// The approval's own keys are read leniently: created_at, with a value that is no time, is ignored
// and is not written back out. The intent inside is decoded strictly.
TEST(WriteApproval, OwnKeysAreLenientItsIntentIsNot) {
  const std::string intent = R"({"act":"identity_delete","identity_id":")" + kIdn + R"("})";
  auto a = decodeWriteApprovalText(R"({"id":"wap_1","state":"pending","created_at":"later",)"
                                   R"("expires_at":"2030-01-01T00:00:00Z","reason":"first write",)"
                                   R"("intent":)" +
                                   intent + "}");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->id, "wap_1");
  EXPECT_EQ(a->state, write_approval_state::kPending);
  ASSERT_TRUE(a->expiresAt.has_value());
  // expires_at is parsed as a time and formatted back, unlike an intent's expiry, which stays raw
  // text.
  EXPECT_EQ(base::formatRFC3339(*a->expiresAt), "2030-01-01T00:00:00Z");
  EXPECT_EQ(a->reason, "first write");
  EXPECT_EQ(a->intent.act, write_act::kIdentityDelete);
  EXPECT_EQ(a->intent.identityId, kIdn);
  // Re-encoding writes id, state, expires_at, intent and reason in that order, and drops the
  // ignored created_at.
  EXPECT_EQ(bytes(toJSON(*a)),
            R"({"id":"wap_1","state":"pending","expires_at":"2030-01-01T00:00:00Z","intent":)" +
                intent + R"(,"reason":"first write"})");

  // With only state present, every other field stays empty and the intent has no act, so a missing
  // intent is accepted.
  auto free = decodeWriteApprovalText(R"({"state":"not_required"})");
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->id.empty());
  EXPECT_FALSE(free->expiresAt.has_value());
  EXPECT_TRUE(free->intent.act.empty());

  // These fail: an unknown key inside the intent, an explicit null intent, an expires_at that does
  // not parse as a time, and a non-object.
  for (const char* doc :
       {R"({"state":"approved","intent":{"act":"identity_delete","note":"x"}})",
        R"({"state":"approved","intent":null})", R"({"expires_at":"soon"})", "[]"}) {
    EXPECT_FALSE(decodeWriteApprovalText(doc).has_value()) << doc;
  }
}

// MatchesPlan is true only for target_create whose planSha256 equals, character for character, the
// lowercase hex digest that the first case accepts.
TEST(WriteIntent, MatchesPlanOnlyForTheSameCreationPlan) {
  const std::string plan = "abc";
  const std::span<const std::uint8_t> planBytes(reinterpret_cast<const std::uint8_t*>(plan.data()),
                                                plan.size());
  const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* act;
    std::string sha;
    bool want;
  };
  // The same digest in uppercase fails, so the hex comparison is case-sensitive.
  std::string upper = hash;
  // toupper must get a value representable as unsigned char, hence the cast before the call.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {write_act::kTargetCreate, hash, true},
      {write_act::kTargetCreate, upper, false},
      {write_act::kTargetCreate, hash.substr(0, 63), false},
      {write_act::kTargetCreate, "", false},
      {write_act::kIdentityCreate, hash, false},
  };
  for (const auto& c : cases) {
    WriteIntent w;
    w.act = c.act;
    w.planSha256 = c.sha;
    EXPECT_EQ(w.MatchesPlan(planBytes), c.want) << c.act << " " << c.sha;
  }
  // The right digest with different plan bytes fails, so the check is computed from the plan and
  // not just a format check on planSha256.
  WriteIntent w;
  w.act = write_act::kTargetCreate;
  w.planSha256 = hash;
  const std::string other = "abd";
  EXPECT_FALSE(w.MatchesPlan(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(other.data()), other.size())));
}

}  // namespace
}  // namespace corv::api
