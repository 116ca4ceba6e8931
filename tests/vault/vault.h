// A local stand-in for the vault service: the agent API under "/api" on
// 127.0.0.1, an admin interface under "/_admin", and the same control as a
// C++ API so tests can drive approvals, rotations and faults in-process.
//
// Start one instance per test:
//
//   auto vault = corv::testvault::TestVault::start({.fixturePath = "..."});
//   std::string base = (*vault)->baseURL();          // http://127.0.0.1:<port>/api
//   std::string enrollment = (*vault)->newEnrollmentToken();
//
// The instance stops when it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace corv::testvault {

struct Options {
  // The state to load: a fixture file, or (when the path is empty) the
  // fixture document itself. Neither: an empty tenant with one key version.
  std::string fixturePath;
  nlohmann::json fixture;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Time as the vault sees it (approval expiry, TOTP codes, device flow).
  std::function<base::Time()> clock;
  // How the vault waits for a TOTP period to turn over (min_validity). Tests
  // pass a sleep that advances their clock so nothing really waits.
  std::function<void(base::Duration)> sleep;
  // Answer "slow_down" to a device-flow poll that comes before the interval
  // has passed since the previous one.
  bool enforceDevicePollInterval = true;
  // Makes the key text of a fixture secret marked "generate": true, given
  // its type ("ssh-key" or "pgp-key") and its "passphrase" (may be empty).
  // Empty: real keys from the key-material library (a protected OpenPGP key
  // takes a noticeable fraction of a second, so fast tests pass their own).
  std::function<base::Result<std::string>(const std::string& type, const std::string& passphrase)>
      keyGenerator;
};

// One request as it reached the vault.
struct LoggedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // byte for byte
  base::Time time;
};

enum class Tamper {
  None,
  Ciphertext,       // one byte of every sealed payload flipped after signing
  Signature,        // one byte of every writer signature flipped
  Unsigned,         // signatures left out
  WrapForOtherKey,  // data keys wrapped to a key nobody holds
  MalformedWrap,    // wraps one byte short
  SignerVersion,    // format-1 signatures claiming Fault::signerVersion
};

// What happens to the next N requests on a path. Only the fields set apply;
// several may combine (a delay before a status, say).
struct Fault {
  std::chrono::milliseconds delay{0};
  int status = 0;                   // answer with this status instead of handling
  std::string code;                 // with status: a problem document with this code
  std::string body;                 // with status and no code: this body...
  std::string contentType;          // ...with this type (default application/json)
  std::string retryAfter;           // "Retry-After" on the faulted answer
  bool reset = false;               // drop the connection without any answer
  bool resetAfterHandling = false;  // handle the request, then drop the connection
  std::string redirectTo;           // answer 302 with this Location
  bool nonAPI404 = false;           // a 404 with a plain JSON body, not a problem document
  Tamper tamper = Tamper::None;     // retrievals: damage the sealed answer
  std::uint32_t signerVersion = 0;
};

struct AgentCredentials {
  std::string id;
  std::string token;
};

struct RotationOptions {
  bool validLink = true;  // false: the link is signed by an unrelated key
  bool resign = true;     // re-sign existing versions under the new key ("migration")
  bool activate = true;
};

struct CreateCapabilityOptions {
  std::string mode = "free";         // or "supervised"
  std::int64_t expiresAtMillis = 0;  // 0: no expiry
};

class TestVault {
 public:
  static base::Result<std::unique_ptr<TestVault>> start(Options options);
  ~TestVault();
  TestVault(const TestVault&) = delete;
  TestVault& operator=(const TestVault&) = delete;

  void stop();
  int port() const;
  std::string origin() const;   // http://127.0.0.1:<port>
  std::string baseURL() const;  // origin + "/api"

  // --- enrollment and agents
  std::string newEnrollmentToken();
  // An enrolled Agent with the given X25519 public key, with the
  // fixture's enrollment grants; returns its id and a fresh token.
  base::Result<AgentCredentials> addAgent(const std::string& displayName,
                                          const std::vector<std::uint8_t>& publicKey);
  base::Status setAgentStatus(const std::string& agentID, const std::string& status);
  std::string agentStatus(const std::string& agentID) const;
  // Every Nth authenticated request hands out a successor token (0: never).
  void setRotateEvery(int n);
  // The agent's next authenticated request hands out a successor token.
  void rotateTokenNext(const std::string& agentID);

  // --- device flow (by user code)
  std::vector<std::string> pendingDeviceUserCodes() const;
  base::Status decideDeviceFlow(const std::string& userCode,
                                const std::string& decision);  // approve | deny | expire
  // Approve every device flow after this many pending polls (-1: never).
  void setDeviceAutoApproveAfter(int polls);

  // --- grants
  // access: "read", "write" or "supervised-write".
  base::Result<std::string> grant(const std::string& agentID, const std::string& target,
                                  const std::string& identity = "",
                                  const std::string& access = "read",
                                  const std::string& keyDelivery = "complete");
  base::Status setGrantKeyDelivery(const std::string& grantID, const std::string& keyDelivery);

  // --- retrieval approvals
  std::vector<std::string> approvalIDs(const std::string& state = "") const;
  std::string approvalState(const std::string& approvalID) const;
  // approve | deny | timeout | consume; a "wap_" id is a Write Approval.
  base::Status decideApproval(const std::string& approvalID, const std::string& decision);
  // Every pending approval reads as `decision` after this many polls (-1: never).
  void setApprovalAutoDecision(const std::string& decision, int afterPolls);
  void setQuietHours(std::optional<base::Time> resumesAt);

  // --- writes: Write Approvals and writer delegation
  std::vector<std::string> writeApprovalIDs(const std::string& state = "") const;
  std::string writeApprovalState(const std::string& approvalID) const;
  // The canonical intent as the vault echoes it (null: no such approval).
  nlohmann::json writeApprovalIntent(const std::string& approvalID) const;
  // approve | deny | timeout | consume; a denial may carry the reason the
  // vault serves with it ("capability_ended", "tenant_rekeyed", ...).
  base::Status decideWriteApproval(const std::string& approvalID, const std::string& decision,
                                   const std::string& reason = "");
  // Every pending Write Approval reads as `decision` after this many polls (-1: never).
  void setWriteApprovalAutoDecision(const std::string& decision, int afterPolls);
  // A supervised Write Grant ("supervised-write") needs a Write Approval per
  // write; a free one is answered "not_required". Re-issues the attestation.
  base::Status setWriteSupervised(const std::string& grantID, bool supervised);
  // An unconfirmed writer delegation is refused with "write_confirmation_required".
  base::Status setWriteConfirmed(const std::string& grantID, bool confirmed);

  // --- Target creation
  // Gives the Agent a Create capability (replacing any it holds): a
  // certificate under the active Tenant signing key and a fresh delegated
  // seed wrapped to the Agent. Returns the capability id. Replacing one
  // denies the Write Approvals still open under it ("capability_ended").
  base::Result<std::string> setCreateCapability(const std::string& agentID,
                                                CreateCapabilityOptions options = {});
  // Re-issues the capability with the other mode (a new certificate and id).
  base::Status setCreateCapabilityMode(const std::string& agentID, const std::string& mode);
  // Target creation off: the capability answers 404 "not_found".
  base::Status endCreateCapability(const std::string& agentID);
  std::string createCapabilityID(const std::string& agentID) const;  // empty: none

  // --- grant requests
  std::vector<std::string> grantRequestIDs() const;
  base::Status decideGrantRequest(const std::string& requestID, const std::string& decision,
                                  const std::string& keyDelivery = "complete",
                                  const std::string& denyReason = "");

  // --- tenant keys
  // Activating a new key re-issues every Create capability under it and
  // denies the Write Approvals open under the old ones ("tenant_rekeyed").
  base::Result<std::uint32_t> rotateTenantKey(RotationOptions options = {});
  std::uint32_t activeKeyVersion() const;
  std::vector<std::uint8_t> signingPublicKey(std::uint32_t version) const;

  // --- secrets
  base::Status setSecretValue(const std::string& secretID, const std::string& value);
  base::Status stageSecret(const std::string& secretID, const std::string& value);
  std::string secretID(const std::string& target, const std::string& identity,
                       const std::string& type) const;
  std::string tenantID() const;

  // --- faults, request log, mutation counters
  void injectFault(const std::string& path, int count, Fault fault);
  void clearFaults();
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requestsTo(const std::string& path) const;
  void clearRequests();
  // Changes applied, by "METHOD path" (for example "POST /api/grant-requests").
  std::map<std::string, int> mutations() const;
  int mutationCount(const std::string& key) const;

  // The whole state as JSON (ids, names, states; never values or keys).
  nlohmann::json describe() const;

  struct Impl;

 private:
  TestVault() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corv::testvault
