/*
 * Exercises the agent CLI's signing-pin logic: walking signed links from a pinned tenant key
 * version up to a target, finding the highest signer in a retrieval, advancing the pin through a
 * key-list fetch, reading the pin for the enrolled tenant, choosing the server's active key,
 * pinning at enrollment, backfilling id pins, loading the agent identity and wording pin errors.
 * PinWorld sets up a temporary config directory shared by a FakeApp and a Store, optionally pinned
 * at a version, plus a fetch that counts calls and can run another process's action mid-request.
 * Vault supplies the keys, served key lists and identities the assertions compare against.
 */
#include "cli/agent/signing_pin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/agent/session.h"
#include "e2ee/fingerprint.h"
#include "fake_app.h"
#include "tokenstore/keyring.h"
#include "vault_fixture.h"

namespace corv::cli::testing {
namespace {

// A keychain that holds nothing.
struct EmptyKeyring : tokenstore::Keyring {
  // Reads report kKeychainEntryNotFound, so the store sees an entry that is missing rather than
  // some other keychain error.
  base::Result<base::SecretString> get(std::string_view, std::string_view) override {
    return base::fail(tokenstore::kKeychainEntryNotFound);
  }
  // Writes always fail, so nothing can be saved into this keychain.
  base::Status set(std::string_view, std::string_view, const base::SecretString&) override {
    return base::fail("read-only test keychain");
  }
  base::Status remove(std::string_view, std::string_view) override {
    return base::fail(tokenstore::kKeychainEntryNotFound);
  }
};

// A configuration directory with the signing pin at a version, an App that
// uses it, and a signing-keys fetch that counts its calls.
struct PinWorld {
  Vault vault;
  TempDir tmp;
  FakeApp fake;
  tokenstore::Store store;
  // The key list each fetch returns; it is read when the fetch runs, so it may be set after
  // fetch() is taken.
  std::vector<api::TenantSigningKey> served;
  std::function<void()> duringFetch;  // another process, acting while this one is on the network
  // Counts fetch calls, letting tests prove a request was or was not made.
  int fetches = 0;

  // Both the App's environment and the Store point at the same temporary config dir, so code
  // driven through the App and direct Store reads see one set of files; pinned at 0 or below
  // stores no signing pin.
  explicit PinWorld(std::int64_t pinned = 3) {
    fake.env["CORVANE_CONFIG_DIR"] = tmp.configDir();
    store.ConfigDir = tmp.configDir();
    if (pinned > 0) {
      EXPECT_TRUE(
          store.PinSigningKey(vault.tenantID, pinned, vault.signingKey(pinned)).has_value());
    }
  }

  SigningKeysFetch fetch() {
    // The lambda captures this, so the PinWorld must outlive every fetch it hands out; duringFetch
    // runs after the call is counted and before the list is returned.
    return [this]() -> base::Result<std::vector<api::TenantSigningKey>> {
      ++fetches;
      if (duringFetch) duringFetch();
      return served;
    };
  }

  // Records a test failure when no pin is stored, then returns a default SigningPin so the caller
  // can keep going.
  tokenstore::SigningPin storedPin() const {
    auto p = store.PinnedSigningKey();
    EXPECT_TRUE(p.has_value());
    return p ? *p : tokenstore::SigningPin{};
  }
  std::string pinPath() const { return store.SigningPinPath(); }
  std::string stderrText() const { return fake.err.str(); }
};

// Dereferences the Fingerprint result unchecked, so it is only given keys Fingerprint accepts.
std::string fingerprintOf(const Bytes& key) {
  return *e2ee::Fingerprint(key);
}

TEST(WalkSigningLinks, FollowsAChainAndNamesTheFirstBrokenStep) {
  Vault v;
  const auto pin = v.pinAt(3);
  // servedKeys(1, 5) lists versions 1 through 5, so from the pin at 3 the walk checks the links 3
  // to 4 and 4 to 5 and ends on version 5's key.
  auto walked = walkSigningLinks(pin, v.servedKeys(1, 5), 5);
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  EXPECT_EQ(walked->TenantID, v.tenantID);
  EXPECT_EQ(walked->KeyVersion, 5);
  EXPECT_EQ(walked->PublicKey, arr(Vault::signingKey(5)));

  struct Case {
    std::string name;
    std::function<void(std::vector<api::TenantSigningKey>&)> fault;
    std::int64_t target;
    std::string message;
  };
  // Each case damages one fresh copy of versions 1 to 5, where index 3 holds version 4 and index 4
  // holds version 5, as the messages show. Duplicates are caught even at version 1, below the pin,
  // and each link is checked only under the key trusted for the step before, so a link signed by
  // version 3 cannot vouch for 5, nor can a genuine link cover a swapped key.
  const std::vector<Case> cases = {
      {"target not above the pin", [](auto&) {}, 3,
       "tenant key version 3 is not above the pinned version 3"},
      {"step listed twice", [&](auto& k) { k.push_back(v.servedKey(4, false)); }, 5,
       "the server listed tenant key version 4 twice"},
      {"version outside the walk listed twice",
       [&](auto& k) { k.push_back(v.servedKey(1, false)); }, 5,
       "the server listed tenant key version 1 twice"},
      {"target missing", [](auto& k) { k.pop_back(); }, 5,
       "the server lists no signing key for tenant key version 5"},
      {"no link", [](auto& k) { k[3].signingLink.reset(); }, 5,
       "tenant key version 4 carries no link from version 3"},
      {"empty link", [](auto& k) { k[3].signingLink = ""; }, 5,
       "tenant key version 4 carries no link from version 3"},
      {"short signing key",
       [](auto& k) { k[4].signingPublicKey = base::base64Encode(Bytes(31, 7)); }, 5,
       "the entry for tenant key version 5 is not in a format this build understands"},
      {"link not base64", [](auto& k) { k[4].signingLink = "%%%"; }, 5,
       "the entry for tenant key version 5 is not in a format this build understands"},
      {"link made by a key other than the one trusted",
       [&](auto& k) { k[3] = v.servedKey(4, false, seedOf(0xee)); }, 5,
       "the link from tenant key version 3 to 4 does not verify under the key trusted for "
       "version 3"},
      {"link skipping a version",
       [&](auto& k) { k[4] = v.servedKey(5, true, Vault::signingSeed(3)); }, 5,
       "the link from tenant key version 4 to 5 does not verify under the key trusted for "
       "version 4"},
      {"signing key swapped under a genuine link",
       [&](auto& k) { k[3].signingPublicKey = base::base64Encode(Vault::signingKey(9)); }, 4,
       "the link from tenant key version 3 to 4 does not verify under the key trusted for "
       "version 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = v.servedKeys(1, 5);
    c.fault(keys);
    auto r = walkSigningLinks(pin, keys, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(HighestSigner, TakesTheHighestReadableSignerOfAnyFormat) {
  Vault v;
  RetrievalBuilder b(v, "password+totp");
  b.seal("api-key", "a", 3);
  b.seal("password", "p", 5, Signer::Agent);
  b.seal("passphrase", "x", 3, Signer::None);
  b.computed("totp", "123456", 30);
  b.entry("totp")["signature"] =
      base::base64Encode(b.seal("ssh-key", "k", 9).signature);  // a code's signature plays no part
  b.entry("ssh-key")["signature"] = "garbage";
  // Entries sign at 3, 5 and none; the totp code carries a signature taken from an ssh-key sealed
  // at 9, which plays no part, and the ssh-key's own signature is replaced with garbage, so 9 is
  // unreadable and the highest readable signer is 5, the agent-signed password.
  EXPECT_EQ(highestSigner(b.build()), 5);

  RetrievalBuilder none(v);
  none.seal("password", "p", 3, Signer::None);
  // With only an unsigned entry the answer is 0.
  EXPECT_EQ(highestSigner(none.build()), 0);
}

TEST(FollowSigningLinks, AdvancesThePinAlongVerifiedLinksThenOpens) {
  PinWorld w;
  w.served = w.vault.servedKeys(1, 5);
  RetrievalBuilder b(w.vault);
  b.seal("api-key", "a", 3);
  b.seal("password", "p", 5);
  auto r = b.build();

  AgentIdentity id = w.vault.identity(3);
  // The retrieval's highest signer, 5, sits above the identity's pin at 3, so one fetch is made
  // and the pin advances to 5 both on disk and in id, with a notice naming the new key's
  // fingerprint.
  ASSERT_TRUE(followSigningLinks(w.fake.app, id, r, w.fetch()).has_value());
  EXPECT_EQ(w.fetches, 1);
  EXPECT_EQ(w.storedPin().KeyVersion, 5);
  EXPECT_EQ(w.storedPin().PublicKey, arr(Vault::signingKey(5)));
  ASSERT_TRUE(id.pin.has_value());
  EXPECT_EQ(id.pin->KeyVersion, 5);
  EXPECT_EQ(w.stderrText(),
            "notice: the tenant key was rotated — the pinned signing key moved from tenant key "
            "version 3 to 5 (" +
                fingerprintOf(Vault::signingKey(5)) + "), vouched for by the key pinned before\n");

  // Now at 5: the version signed under 5 opens, the one under 3 is refused
  // as superseded.
  auto opened = openRetrieval(r, "", id);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().typ, "api-key");
  EXPECT_EQ(opened.error().reason, "signer_older");

  RetrievalBuilder fresh(w.vault);
  fresh.seal("password", "p", 5);
  EXPECT_TRUE(followSigningLinks(w.fake.app, id, fresh.build(), w.fetch()).has_value());
  EXPECT_EQ(w.fetches, 1) << "nothing above the pin costs no request";
  EXPECT_TRUE(openRetrieval(fresh.build(), "", id).has_value());
}

TEST(FollowSigningLinks, ABrokenChainLeavesThePinAndTravelsIntoTheRefusal) {
  PinWorld w;
  w.served = w.vault.servedKeys(1, 5);
  // Index 3 is version 4, replaced by an entry whose link was made by an unrelated key, breaking
  // the step from 3 to 4.
  w.served[3] = w.vault.servedKey(4, false, seedOf(0xee));
  RetrievalBuilder b(w.vault);
  b.seal("password", "p", 5);
  auto r = b.build();

  AgentIdentity id = w.vault.identity(3);
  // The broken chain is not an error of this call: it succeeds, leaves the pin at 3 with no
  // notice, and stores the reason in id.chain.
  ASSERT_TRUE(followSigningLinks(w.fake.app, id, r, w.fetch()).has_value());
  EXPECT_EQ(w.storedPin().KeyVersion, 3);
  EXPECT_EQ(id.pin->KeyVersion, 3);
  EXPECT_EQ(w.stderrText(), "");
  const std::string chain =
      "the link from tenant key version 3 to 4 does not verify under the key trusted for "
      "version 3";
  EXPECT_EQ(id.chain, chain);
  // Opening then refuses the version-5 signature as newer than the pin and carries the chain
  // reason into the message.
  auto opened = openRetrieval(r, "", id);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().reason, "signer_newer");
  EXPECT_TRUE(opened.error().message().ends_with(
      "the pinned key does not vouch for that version: " + chain + " (stage: signature)"));
}

TEST(FollowSigningLinks, FetchErrorsAndAMissingPinAreHandled) {
  PinWorld w;
  AgentIdentity id = w.vault.identity(3);
  auto failing = []() -> base::Result<std::vector<api::TenantSigningKey>> {
    return base::fail("server unreachable");
  };
  // The target 4 is above the pin at 3, so the fetch is needed and its error comes back unchanged.
  auto st = followSigningLinksTo(w.fake.app, id, 4, failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "server unreachable");

  // With no pin there is nothing to advance, and the call succeeds even though the fetch would
  // fail.
  AgentIdentity unpinned = w.vault.identity(std::nullopt);
  EXPECT_TRUE(followSigningLinksTo(w.fake.app, unpinned, 9, failing).has_value());
}

// Another process acts on the pin while this one fetches the key list.
TEST(FollowSigningLinks, RacesWithOtherRuns) {
  Vault v;
  struct Case {
    std::string name;
    std::int64_t target;
    std::function<void(PinWorld&)> other;
    std::string error;  // empty: succeeds at the target
  };
  const std::string moved = "the pinned tenant signing key changed while it was being advanced";
  // Only a rival that reached exactly the target counts as success; a rival further ahead, a
  // different key re-pinned at 3, a cleared pin and an unwritable pin each fail.
  const std::vector<Case> cases = {
      {"the other run reached the same version", 5,
       [](PinWorld& w) {
         ASSERT_TRUE(w.store.PinSigningKey(w.vault.tenantID, 5, Vault::signingKey(5)).has_value());
       },
       ""},
      {"the other run went further", 4,
       [](PinWorld& w) {
         ASSERT_TRUE(w.store.PinSigningKey(w.vault.tenantID, 5, Vault::signingKey(5)).has_value());
       },
       moved + " ({pin}): another run moved it to tenant key version 5 while this one followed "
               "the rotation to version 4 — nothing was delivered; run the command again"},
      {"a human re-pinned another key", 5,
       [](PinWorld& w) {
         ASSERT_TRUE(w.store.PinSigningKey(w.vault.tenantID, 3, Vault::signingKey(8)).has_value());
       },
       moved + " ({pin}) — nothing was delivered; run the command again"},
      {"the pin was cleared", 5,
       [](PinWorld& w) { ASSERT_TRUE(w.store.ClearSigningPin().has_value()); },
       moved + " ({pin}) — nothing was delivered; run the command again"},
      {"the pin could not be written", 5,
       [](PinWorld& w) {
         // Replacing the lock file with a directory of the same name makes the pin write fail.
         const std::string lock = w.store.ConfigDir + "/.signing-key.lock";
         std::filesystem::remove(lock);
         std::filesystem::create_directory(lock);
       },
       "the rotation's signing links verify, but the new tenant signing key could not be "
       "pinned: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinWorld w;
    w.served = w.vault.servedKeys(1, 5);
    // The rival acts inside the fetch, after this run started from the pin at 3 and before it
    // stores the new one.
    w.duringFetch = [&] { c.other(w); };
    AgentIdentity id = w.vault.identity(3);
    auto st = followSigningLinksTo(w.fake.app, id, c.target, w.fetch());
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(id.pin->KeyVersion, c.target);
      EXPECT_TRUE(w.stderrText().starts_with("notice: the tenant key was rotated"));
      continue;
    }
    ASSERT_FALSE(st.has_value());
    std::string want = c.error;
    // {pin} stands for the pin file's path; 5 is the length of that placeholder.
    if (auto at = want.find("{pin}"); at != std::string::npos) want.replace(at, 5, w.pinPath());
    // A message ending in ": " fixes only its prefix, since the cause of the failed write follows
    // it, and its end must still say nothing was delivered.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(st.error().message().starts_with(want)) << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with(" — nothing was delivered"));
    } else {
      EXPECT_EQ(st.error().message(), want);
      // Race failures are also identified by kSigningPinChanged.
      EXPECT_TRUE(base::is(st.error(), tokenstore::kSigningPinChanged));
    }
    EXPECT_EQ(id.pin->KeyVersion, 3) << "a lost race keeps the identity's pin";
    EXPECT_EQ(w.stderrText(), "");
  }
}

TEST(SigningPinFor, AnswersThePinOfTheEnrolledTenantOnly) {
  PinWorld none(0);
  // With no pin stored the answer is success with an empty optional, not an error.
  auto absent = signingPinFor(none.store, none.vault.tenantID);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  PinWorld w;
  auto own = signingPinFor(w.store, w.vault.tenantID);
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_EQ((*own)->KeyVersion, 3);

  const std::string other = canonicalID("tnt", 'q');
  // A pin recorded for a tenant other than the enrolled one is an error that names both tenants
  // and the pin file.
  auto foreign = signingPinFor(w.store, other);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(),
            "the tenant signing key pinned in " + w.pinPath() + " belongs to tenant " +
                w.vault.tenantID + ", but this machine is enrolled in " + other +
                " — nothing is dispensed while it is; have your human compare the fingerprint, "
                "then run `corv pin-signing-key`");

  // Overwrites the pin file with a line the reader rejects as not a v1 signing pin.
  std::ofstream(w.pinPath(), std::ios::trunc) << "v1  " << w.vault.tenantID << " 3 AAAA";
  auto corrupt = signingPinFor(w.store, w.vault.tenantID);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().message(),
            "the pinned tenant signing key is unreadable: not a v1 signing pin (" + w.pinPath() +
                ") — nothing is dispensed while it is; have your human compare the fingerprint, "
                "then run `corv pin-signing-key`");
  EXPECT_TRUE(base::is(corrupt.error(), tokenstore::kSigningPinUnreadable));
}

TEST(ActiveSigningKey, PicksTheOneActiveKey) {
  Vault v;
  auto keys = v.servedKeys(1, 3);
  // Of versions 1 to 3, only version 3 is expected to be marked active, and the result carries its
  // key and fingerprint.
  auto active = activeSigningKey(keys);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->version, 3);
  EXPECT_EQ((*active)->publicKey, arr(Vault::signingKey(3)));
  EXPECT_EQ((*active)->fingerprint, fingerprintOf(Vault::signingKey(3)));

  // With no active key the result is an empty optional rather than an error.
  keys.back().active = false;
  auto none = activeSigningKey(keys);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const std::string malformed =
      "the server's active tenant signing key is not a 32-byte key under a tenant key version";
  struct Case {
    std::function<void(std::vector<api::TenantSigningKey>&)> fault;
    std::string message;
  };
  // Faults: a second active key, a 33-byte key, text that is not base64, and version 0; the last
  // three share one message.
  const std::vector<Case> cases = {
      {[](auto& k) { k[0].active = true; },
       "the server named more than one active tenant signing key"},
      {[](auto& k) { k[2].signingPublicKey = base::base64Encode(Bytes(33, 1)); }, malformed},
      {[](auto& k) { k[2].signingPublicKey = "not base64"; }, malformed},
      {[](auto& k) { k[2].keyVersion = 0; }, malformed},
  };
  for (const auto& c : cases) {
    auto k = v.servedKeys(1, 3);
    c.fault(k);
    auto r = activeSigningKey(k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PinSigningKeyAtEnrollment, PinsTheActiveKeyOrWarnsAndLeavesNoPin) {
  const std::string later =
      " — unsigned secret versions are still accepted on this machine; run corv pin-signing-key "
      "to pin it later\n";
  {
    PinWorld w(2);
    w.served = w.vault.servedKeys(1, 4);
    // The existing pin at 2 is replaced by the active version 4, silently.
    auto r = pinSigningKeyAtEnrollment(w.fake.app, w.store, w.fetch(), w.vault.tenantID);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->version, 4);
    EXPECT_EQ(r->fingerprint, fingerprintOf(Vault::signingKey(4)));
    EXPECT_EQ(w.storedPin().KeyVersion, 4);
    EXPECT_EQ(w.stderrText(), "");
  }
  struct Case {
    std::string name;
    std::function<base::Result<std::vector<api::TenantSigningKey>>(const Vault&)> answer;
    std::string stderrText;
  };
  const std::vector<Case> cases = {
      {"no active key",
       [](const Vault& v) {
         auto k = v.servedKeys(1, 2);
         k.back().active = false;
         return k;
       },
       "notice: this tenant has not published a signing key yet (the owner's next password "
       "sign-in in a browser publishes it), so none was pinned" +
           later},
      {"fetch failed",
       [](const Vault&) -> base::Result<std::vector<api::TenantSigningKey>> {
         return base::fail("connection refused");
       },
       "warning: could not read the tenant signing key (connection refused), so none was "
       "pinned" +
           later},
      {"two active keys",
       [](const Vault& v) {
         auto k = v.servedKeys(1, 2);
         k.front().active = true;
         return k;
       },
       "warning: the server named more than one active tenant signing key, so none was pinned" +
           later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinWorld w(2);
    // Each failure still returns success, with version 0 and an empty fingerprint, and clears the
    // pin at 2 that was there before.
    auto r = pinSigningKeyAtEnrollment(
        w.fake.app, w.store, [&] { return c.answer(w.vault); }, w.vault.tenantID);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fingerprint, "");
    EXPECT_EQ(r->version, 0);
    EXPECT_EQ(w.stderrText(), c.stderrText);
    EXPECT_TRUE(base::is(w.store.PinnedSigningKey().error(), tokenstore::kNoSigningPin))
        << "the earlier pin is cleared";
  }
  PinWorld noTenant(2);
  // An empty tenant id makes no fetch, and the earlier pin at 2 is gone as well.
  auto r = pinSigningKeyAtEnrollment(noTenant.fake.app, noTenant.store, noTenant.fetch(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(noTenant.fetches, 0);
  EXPECT_FALSE(noTenant.store.PinnedSigningKey().has_value());
}

TEST(BackfillPin, FillsOnlyAMissingPinAndWarnsOnADifference) {
  // The sentinel passed as backfillPin's last argument tells a missing pin apart from a read
  // error.
  const base::Error nothing = base::Error::sentinel("nothing pinned");
  struct Case {
    std::string name;
    std::string server;
    base::Result<std::string> pinned;
    bool pinFails;
    std::string stored;  // what the pin operation received
    std::string stderrText;
  };
  // Only a nothing-pinned read with a non-empty server value calls the pin operation; any other
  // read error warns without storing, an equal value is silent, and a different one warns while
  // the pin stands.
  const std::vector<Case> cases = {
      {"empty server value", "", base::fail(nothing), false, "", ""},
      {"nothing pinned", "tnt_x", base::fail(nothing), false, "tnt_x", ""},
      {"storing fails", "tnt_x", base::fail(nothing), true, "tnt_x",
       "warning: could not pin the tenant id: disk full\n"},
      {"read error", "tnt_x", base::fail("permission denied"), false, "",
       "warning: could not read the pinned tenant id: permission denied\n"},
      {"same value", "tnt_x", std::string("tnt_x"), false, "", ""},
      {"different value", "tnt_x", std::string("tnt_y"), false, "",
       "warning: the server reports tenant tnt_x but this config is pinned to tnt_y — the pin "
       "stands; tell your human\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fake;
    std::string stored;
    backfillPin(
        fake.app, "tenant", c.server, [&] { return c.pinned; },
        [&](std::string_view value) -> base::Status {
          stored = value;
          if (c.pinFails) return base::fail("disk full");
          return {};
        },
        nothing);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(fake.err.str(), c.stderrText);
  }
}

TEST(AgentIdentityFor, LoadsTheEnrollmentOrReportsWhatIsMissing) {
  const std::string noKey =
      "error: no agent key stored — this machine cannot open dispensed secrets\n"
      "hint: ";
  const std::string reenroll =
      "corv enroll — this re-enrolls as a NEW Agent; then have the owner revoke this one and "
      "grant the new one\n";
  {
    // With nothing stored at all: exit code 4 and a hint to re-enroll as a new Agent.
    PinWorld w(0);
    auto loaded = agentIdentityFor(w.fake.app, Output(w.fake.app, false));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), 4);
    EXPECT_EQ(w.stderrText(), noKey + reenroll);
  }
  {
    // The token on the file rung with an empty keychain: likely a split
    // between a desktop session and this one.
    PinWorld w(0);
    w.fake.app.Keyring = std::make_shared<EmptyKeyring>();
    ASSERT_TRUE(w.store.Save(base::SecretString("tok"), 1).has_value());
    // The agent key is still missing, so the code stays 4 and only the hint changes.
    auto loaded = agentIdentityFor(w.fake.app, Output(w.fake.app, false));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), 4);
    EXPECT_EQ(w.stderrText(), noKey +
                                  "if this machine was enrolled from a desktop session, run corv "
                                  "there once; it heals a split. Otherwise: " +
                                  reenroll);
  }
  PinWorld w;
  auto staged = w.store.StageKey(w.vault.agentPrivate);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(staged->Promote().has_value());
  {
    // A stored key but no tenant pin fails with code 1 and the whoami hint.
    auto loaded = agentIdentityFor(w.fake.app, Output(w.fake.app, false));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), 1);
    EXPECT_EQ(w.stderrText(),
              "error: no tenant id pinned in the config dir — run `corv whoami` once to record "
              "it, then retry\n");
  }
  ASSERT_TRUE(w.store.PinTenant(w.vault.tenantID).has_value());
  ASSERT_TRUE(w.store.PinAgent(w.vault.agentID).has_value());
  w.fake.err.str("");
  // With the key and both pins, the identity carries the signing pin at 3 from PinWorld, an empty
  // chain and the store's config dir.
  auto loaded = agentIdentityFor(w.fake.app, Output(w.fake.app, false));
  ASSERT_TRUE(loaded) << w.stderrText();
  EXPECT_EQ(loaded->tenantID, w.vault.tenantID);
  EXPECT_EQ(loaded->agentID, w.vault.agentID);
  EXPECT_TRUE(loaded->key.equals(w.vault.agentPrivate));
  ASSERT_TRUE(loaded->pin.has_value());
  EXPECT_EQ(loaded->pin->KeyVersion, 3);
  EXPECT_EQ(loaded->chain, "");
  EXPECT_EQ(loaded->configDir, w.store.ConfigDir);

  // A pin written for another tenant stops everything before any request.
  ASSERT_TRUE(w.store.PinSigningKey(canonicalID("tnt", 'q'), 3, Vault::signingKey(3)).has_value());
  auto foreign = agentIdentityFor(w.fake.app, Output(w.fake.app, false));
  ASSERT_FALSE(foreign);
  // Code 1, and stderr names the foreign tenant.
  EXPECT_EQ(foreign.error().code(), 1);
  EXPECT_TRUE(w.stderrText().find("belongs to tenant " + canonicalID("tnt", 'q')) !=
              std::string::npos);
}

TEST(PinError, NamesTheMissingPinOrWrapsTheCause) {
  // kNoAgentPin gets a message of its own and still matches that sentinel; any other cause is
  // wrapped with what was being read and still matches the cause.
  auto missing = pinError("agent", tokenstore::kNoAgentPin);
  EXPECT_EQ(missing.message(),
            "no agent id pinned in the config dir — run `corv whoami` once to record it, then "
            "retry");
  EXPECT_TRUE(base::is(missing, tokenstore::kNoAgentPin));
  const base::Error cause("permission denied");
  auto other = pinError("tenant", cause);
  EXPECT_EQ(other.message(), "reading the pinned tenant id: permission denied");
  EXPECT_TRUE(base::is(other, cause));
}

}  // namespace
}  // namespace corv::cli::testing
