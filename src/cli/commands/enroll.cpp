// corv enroll: generate the Agent key pair, obtain an Agent Token by device
// flow or Enrollment Token, then store key, pins and token in an order that
// lets every failure say exactly what is already in place.
#include "cli/commands/enroll.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "cli/agent/signing_pin.h"
#include "cli/commands/commands.h"
#include "cli/shell/build_stamp.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "e2ee/fingerprint.h"
#include "e2ee/wrap.h"

namespace corv::cli {

namespace {

// The server's expires_in is clamped to at most this many seconds, so an advertised 3600 becomes a
// 30-minute wait (plus the grace below).
constexpr std::int64_t kMaxWaitSeconds = 1800;
// The poll interval the server asks for is clamped into [kMinInterval, kMaxInterval]: an interval
// of 1 becomes 5 and one of 300 becomes 120.
constexpr std::int64_t kMinInterval = 5;
constexpr std::int64_t kMaxInterval = 120;
// Each slow_down answer adds this to the interval, clamped again, so 5 goes to 10 and 120 stays
// 120.
constexpr std::int64_t kSlowDownStep = 5;
// The device flow ends only after the server's own expiry has surely passed.
constexpr base::Duration kDeadlineGrace = std::chrono::seconds(60);
// The third consecutive poll failure that carries no API problem ends the flow. Any slow_down or
// authorization_pending answer resets the count.
constexpr int kMaxTransportFailures = 3;

constexpr const char* kSplitPrefix =
    "if this machine was enrolled from a desktop session, run corv there once; it heals a split. "
    "Otherwise: ";

// Used only after the key has been promoted, so the message tells the user that the new key has
// already replaced the old one.
std::string storingFailed(std::string_view step, const base::Error& err) {
  return "enrolled, but storing the " + std::string(step) + " failed: " + err.message() +
         "\nthe new agent key is already in place, so this machine's previous enrollment no "
         "longer works — run `corv enroll` again";
}

// The original error is attached as a cause, so o.fail receives both the explanatory text and the
// underlying failure.
int failStoring(const Output& o, std::string_view step, const base::Error& err) {
  return o.fail(base::Error::withCauses(storingFailed(step, err), {err}));
}

// Sleep and getenv are routed through app, which is captured by reference, so app must outlive any
// client built from these options. cmdEnroll builds both of its clients from this: the anonymous
// one and the one that carries the Agent Token.
client::Options enrollmentClientOptions(App& app, const std::string& base) {
  client::Options opts;
  opts.BaseURL = base;
  opts.Sleep = [&app](base::Duration d) { app.sleep(d); };
  opts.Version = std::string(buildVersion());
  opts.Getenv = [&app](std::string_view n) { return app.getenv(n); };
  return opts;
}

}  // namespace

// Names the storage mode the mismatching key was loaded from, so the user knows which store holds
// the wrong key.
std::string StoredKeyMismatch::text() const {
  return "the agent key this machine now loads (from the " +
         std::string(tokenstore::modeName(mode_)) + ") is not the one this enrollment registered";
}

// Wraps the kind in a base::Error, so callers can detect it with base::as<StoredKeyMismatch>, as
// cmdEnroll does.
base::Error storedKeyMismatch(tokenstore::Mode mode) {
  return base::Error::of(StoredKeyMismatch(mode));
}

// Only a kKeychainUnreachable error counts. A successful load, or any other load failure, yields
// nullopt. The token is checked before the key, so its error is the one returned when both are
// unreachable.
std::optional<base::Error> keychainHoldsAnEnrollment(const tokenstore::Store& store) {
  if (auto t = store.Load(); !t && base::is(t.error(), tokenstore::kKeychainUnreachable)) {
    return t.error();
  }
  if (auto k = store.LoadKey(); !k && base::is(k.error(), tokenstore::kKeychainUnreachable)) {
    return k.error();
  }
  return std::nullopt;
}

// Derives the public key from the private key read back from storage and compares it with the
// public half that was registered. A failure to read or to derive is wrapped, while a mismatch
// carries the Mode it was loaded from.
base::Status verifyStoredKey(const tokenstore::Store& store, e2ee::ByteView publicKey) {
  auto loaded = store.LoadKey();
  if (!loaded)
    return base::fail(base::wrap("reading back the stored agent key failed", loaded.error()));
  auto pub = e2ee::PublicKeyFor(loaded->Key.span());
  if (!pub) return base::fail(base::wrap("reading back the stored agent key failed", pub.error()));
  // Public halves: no secret timing to protect, but equalBytes is the one compare.
  if (!e2ee::equalBytes(*pub, publicKey)) return base::fail(storedKeyMismatch(loaded->Mode));
  return {};
}

// Builds manual removal steps from the keychain service and key account constants, including the
// equivalent secret-tool command.
std::string staleKeychainKeyHint() {
  const std::string service(tokenstore::kKeychainService);
  const std::string user(tokenstore::kKeyUser);
  return "delete the keychain entry with service " + base::quote(service) + ", account " +
         base::quote(user) + " by hand (secret-tool clear service " + service + " username " +
         user + "), then run `corv enroll`";
}

// The server's detail is used when it is non-empty and the title otherwise; both come from the
// server, so they pass through out.untrusted. The exit code follows the problem code.
int lostCollection(const Output& out, const client::APIError& problem,
                   std::string_view keyFingerprint) {
  const api::Problem& p = problem.problem();
  const std::string what = out.untrusted((p.detail && !p.detail->empty()) ? *p.detail : p.title);
  Fields fields;
  if (p.requestId) fields["request_id"] = out.untrusted(*p.requestId);
  out.diagnoseWithFields(
      p.code,
      what +
          " — an earlier poll failed in transit, so the enrollment may have been approved and "
          "its Agent Token lost on the way",
      "an Agent with key fingerprint " + std::string(keyFingerprint) +
          " may now exist that this machine holds no token for — ask your human to revoke it on "
          "the Agents page, then run corv enroll again",
      fields);
  return exitCodeForProblem(p.code);
}

// Starts the device flow for "agent@<hostname>" with the new public key, announces the user code,
// and then polls until it gets a token, reaches the deadline or receives an answer that ends the
// flow.
std::expected<api::EnrollmentSuccess, int> deviceFlowEnroll(const Output& out,
                                                            client::Client& client,
                                                            const api::Fingerprint& description,
                                                            std::string_view publicKeyB64,
                                                            std::string_view keyFingerprint) {
  App& app = out.app();
  const api::Context ctx;
  auto start = client.StartDeviceFlow(ctx, description, "agent@" + app.Hostname, publicKeyB64);
  if (!start) return std::unexpected(out.fail(start.error()));

  // A negative expires_in clamps to 0, which leaves only the 60-second grace before the deadline.
  const base::Duration wait =
      std::chrono::seconds(std::clamp<std::int64_t>(start->expiresIn, 0, kMaxWaitSeconds));
  std::int64_t interval = std::clamp(start->interval, kMinInterval, kMaxInterval);

  if (out.json()) {
    base::JSON announce;
    announce["expires_in"] = start->expiresIn;
    announce["fingerprint"] = keyFingerprint;
    announce["status"] = "awaiting_approval";
    announce["user_code"] = start->userCode;
    announce["verification_uri"] = start->verificationUri;
    // In JSON mode the announcement goes to stderr, so stdout carries only the final result
    // document. If encoding fails, nothing is announced.
    if (auto line = base::encodeJSON(announce)) out.err(*line + "\n");
  } else {
    out.out("To approve this Agent, ask your human to open\n\n  " + start->verificationUri +
            "\n\nand enter code: " + start->userCode +
            "\n\nkey fingerprint: " + std::string(keyFingerprint) +
            "\n(the approval page shows this too — ask them to compare it)\n");
    out.err("waiting for approval… (expires in " + base::formatDuration(wait) + ")\n");
  }

  // For example, expires_in 600 with a 5-second interval puts the deadline 11 minutes from now.
  // The deadline is at least 60 s away, so the first iteration always polls.
  const base::Time deadline = app.now() + wait + kDeadlineGrace;
  int transportFailures = 0;
  for (;;) {
    if (app.now() > deadline) {
      out.diagnose("enrollment_expired",
                   "enrollment expired before approval — run corv enroll again", "");
      return std::unexpected(exit_code::kError);
    }
    // The loop sleeps before every poll, the first included, so no poll reaches the server sooner
    // than one interval after the start.
    app.sleep(std::chrono::seconds(interval));
    auto polled = client.PollDeviceFlow(ctx, start->deviceCode);
    if (polled) return std::move(*polled);
    const auto* problem = base::as<client::APIError>(polled.error());
    // An error that is not an APIError is counted as a transport failure. Polls 1, 2 and 3 failing
    // this way end the flow with the third error.
    if (problem == nullptr) {
      if (++transportFailures >= kMaxTransportFailures) {
        return std::unexpected(out.fail(polled.error()));
      }
      out.err("warning: poll failed (" + polled.error().message() + ") — retrying\n");
      continue;
    }
    // A slow_down is a server answer, so the transport failure count resets as well.
    if (problem->code() == "slow_down") {
      interval = std::clamp(interval + kSlowDownStep, kMinInterval, kMaxInterval);
      transportFailures = 0;
      continue;
    }
    if (problem->code() == "authorization_pending") {
      transportFailures = 0;
      continue;
    }
    // An invalid code after a failed poll (one since the last pending or slow_down answer)
    // suggests that the lost poll may have collected the token, so the user is told about a
    // possible orphaned Agent instead of getting a plain failure.
    if (problem->code() == "enrollment_token_invalid" && transportFailures > 0) {
      return std::unexpected(lostCollection(out, *problem, keyFingerprint));
    }
    return std::unexpected(out.fail(polled.error()));
  }
}

// Each step runs strictly in order: parse flags, check the keychain, generate and stage the key,
// obtain the token, promote and verify the key, pin tenant, agent, server and signing key, and
// finally save the token. Every failure before the final Save exits with no new token stored.
int cmdEnroll(App& app, const Command&, Args args) {
  FlagSet fs("enroll");
  const EnrollFlags f = defineEnrollFlags(fs);
  auto p = parseCommandFlags(app, fs, enrollUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) {
    return o.usage("enroll: unexpected argument " + base::quote(p.args[0]));
  }
  auto enrollmentToken = resolveTokenFlag(app, *f.token);
  if (!enrollmentToken) {
    return o.usage(enrollmentToken.error().message());
  }
  // An empty value means no Enrollment Token was given, so the device flow is used.
  const bool tokenFlow = !enrollmentToken->Value.empty();

  auto base = apiBase(app);
  if (!base) return o.fail(base.error());
  auto store = tokenStore(app);
  if (!store) return o.fail(store.error());

  // Never enroll past a keychain this session cannot see: it may hold the
  // enrollment whose pins this one would overwrite.
  if (auto unreachable = keychainHoldsAnEnrollment(*store)) {
    o.diagnose("keychain_unreachable",
               unreachable->message() +
                   " — this machine is already enrolled, most likely in that keychain, and "
                   "enrolling from here would leave two Agents sharing one set of pins",
               "run corv enroll from a session that can reach the OS keychain (the one it was "
               "enrolled from), or unlock the keychain first");
    return exit_code::kError;
  }

  auto c = client::Client::New(enrollmentClientOptions(app, *base));
  if (!c) return o.fail(c.error());
  auto pair = e2ee::GenerateKeyPair();
  if (!pair) return o.fail(pair.error());
  auto keyFingerprint = e2ee::Fingerprint(pair->publicKey);
  if (!keyFingerprint) return o.fail(keyFingerprint.error());
  // The key is staged before any network call. Every failure before Promote calls Discard, so an
  // abandoned enrollment leaves the stored key untouched.
  auto staged = store->StageKey(pair->privateKey.span());
  // The in-memory private key is cleared as soon as the store holds it. From here, only the staged
  // copy remains.
  pair->privateKey.clear();
  if (!staged) return o.fail(staged.error());

  const std::string publicKeyB64 = base::base64Encode(e2ee::ByteView(pair->publicKey));
  const api::Fingerprint description = client::clientFingerprint(buildVersion(), app.Hostname);
  api::EnrollmentSuccess success;
  if (tokenFlow) {
    auto r = (*c)->ExchangeEnrollment(api::Context{}, enrollmentToken->Value.view(), description,
                                      publicKeyB64);
    // The Enrollment Token is cleared right after the exchange, whether it succeeded or not.
    enrollmentToken->Value.clear();
    if (!r) {
      staged->Discard();
      return o.fail(r.error());
    }
    success = std::move(*r);
  } else {
    auto r = deviceFlowEnroll(o, **c, description, publicKeyB64, *keyFingerprint);
    if (!r) {
      staged->Discard();
      return r.error();
    }
    success = std::move(*r);
  }
  // The token leaves the wire record at once so only wiping storage holds it.
  base::SecretString agentToken(base::trimSpace(success.agentToken));
  // The bytes are wiped in place before clear, so the response's copy leaves nothing readable
  // behind.
  base::wipe(success.agentToken.data(), success.agentToken.size());
  success.agentToken.clear();
  // A token that was empty or whitespace only after trimming still discards the staged key.
  if (agentToken.empty()) {
    staged->Discard();
    return o.fail(base::Error(
        "the server accepted the enrollment but returned no agent token — nothing was stored; "
        "retry, and report this if it persists"));
  }

  // From here the new key is the stored one and can no longer be discarded. This is why later
  // failure messages tell the user to enroll again.
  auto keyMode = staged->Promote();
  if (!keyMode) {
    return o.fail(base::wrap("enrolled, but storing the agent key failed", keyMode.error()));
  }
  if (auto st = verifyStoredKey(*store, pair->publicKey); !st) {
    const auto* mismatch = base::as<StoredKeyMismatch>(st.error());
    // A stale keychain key gets a manual removal hint, because re-running would hit the same key.
    // Any other failure just asks the user to run enroll again.
    if (mismatch != nullptr && mismatch->mode() == tokenstore::Mode::Keychain) {
      std::string message =
          "enrolled, but " + st.error().message() +
          " — the OS keychain kept an older agent key and corv could not replace it; no agent "
          "token was stored, and enrolling again will fail the same way";
      // If Promote also wrote to the keychain, the differing key may belong to a concurrent enroll
      // that won the race.
      if (*keyMode == tokenstore::Mode::Keychain) {
        message +=
            " (unless another corv enroll finished in the same instant — then that enrollment "
            "holds this machine and nothing is to be done)";
      }
      o.diagnose("error", message, staleKeychainKeyHint());
      return exit_code::kError;
    }
    return o.fail(base::Error::withCauses("enrolled, but " + st.error().message() +
                                              "\nno agent token was stored — run `corv enroll` "
                                              "again",
                                          {st.error()}));
  }

  // A missing tenant id only warns. The empty id is still handed to the signing-key pin below.
  const std::string tenantID = success.tenant.id.value_or("");
  if (tenantID.empty()) {
    o.err(
        "warning: the enrollment response named no tenant id, so none was pinned — run corv "
        "whoami to backfill it\n");
  } else if (auto st = store->PinTenant(tenantID); !st) {
    return failStoring(o, "tenant pin", st.error());
  }
  if (auto st = store->PinAgent(success.agent.id); !st) {
    return failStoring(o, "agent pin", st.error());
  }
  // An origin that cannot be derived from the base URL is reported as a failure of the server pin.
  auto origin = apiOrigin(*base);
  if (!origin) return failStoring(o, "server pin", origin.error());
  if (auto st = store->PinServer(*origin); !st) return failStoring(o, "server pin", st.error());

  // The fetch builds a second client that authenticates with the new Agent Token. It captures
  // locals by reference, so it is valid only while cmdEnroll runs.
  const SigningKeysFetch fetch = [&]() -> base::Result<std::vector<api::TenantSigningKey>> {
    client::Options opts = enrollmentClientOptions(app, *base);
    opts.Token = agentToken;
    opts.SuppressRotation = true;
    opts.Retry = true;
    auto agent = client::Client::New(std::move(opts));
    if (!agent) return base::fail(agent.error());
    return (*agent)->SigningKeys(api::Context{});
  };
  auto signing = pinSigningKeyAtEnrollment(app, *store, fetch, tenantID);
  if (!signing) return failStoring(o, "signing pin", signing.error());

  // The token is saved last, after every pin is in place.
  auto tokenMode = store->Save(agentToken, 0);
  if (!tokenMode) return failStoring(o, "agent token", tokenMode.error());

  // The notice appears when either the token or the key went to a file, and it gives a path only
  // for the one stored in a file.
  if (*tokenMode == tokenstore::Mode::File || *keyMode == tokenstore::Mode::File) {
    const auto where = [](tokenstore::Mode m, const std::string& path) {
      return m == tokenstore::Mode::Keychain ? std::string("OS keychain") : path;
    };
    o.err(
        "notice: no OS keychain available — agent token: " + where(*tokenMode, store->FilePath()) +
        ", agent key: " + where(*keyMode, store->KeyFilePath()) +
        " (files are 0600 in a 0700 dir)\n");
  }

  // An empty fingerprint means no signing key was pinned. The JSON output then carries null and
  // omits tenant_key_version.
  const bool pinned = !signing->fingerprint.empty();
  if (o.json()) {
    base::JSON tenant;
    tenant["display_name"] = success.tenant.displayName;
    if (!tenantID.empty()) tenant["id"] = tenantID;
    base::JSON doc;
    doc["agent"] = api::toJSON(success.agent);
    doc["fingerprint"] = *keyFingerprint;
    doc["key_storage"] = tokenstore::modeName(*keyMode);
    doc["signing_key_fingerprint"] =
        pinned ? base::JSON(signing->fingerprint) : base::JSON(nullptr);
    doc["storage"] = tokenstore::modeName(*tokenMode);
    doc["tenant"] = tenant;
    if (pinned) doc["tenant_key_version"] = signing->version;
    return o.emitJSON(doc);
  }
  std::string text = "enrolled as " + base::quote(success.agent.displayName) + " (" +
                     success.agent.id + ") — tenant " + base::quote(success.tenant.displayName) +
                     "\nkey fingerprint: " + *keyFingerprint + "\n";
  if (pinned) {
    // The device flow also shows the fingerprint on the approval page, so the comparison hint
    // names that page only in that case.
    text += "tenant signing key pinned: " + signing->fingerprint + "\n" +
            (tokenFlow ? "(Settings → Security shows this too — ask them to compare it)\n"
                       : "(the approval page and Settings → Security show this too — ask them to "
                         "compare it)\n");
  }
  o.out(text);
  return exit_code::kOK;
}

}  // namespace corv::cli
