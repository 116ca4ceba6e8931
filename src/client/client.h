// The one way this program talks to the service: adds the User-Agent and the
// Agent Token, retries what is safe to retry within a fixed budget, never
// follows redirects, takes up a successor token the service hands out, and
// turns every answer into a record or one of the three service errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/endpoints.h"
#include "api/http.h"
#include "api/records.h"
#include "api/write_intent.h"
#include "api/write_records.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "client/curl_transport.h"
#include "client/errors.h"

namespace corv::client {

// Nothing beyond this is read from an answer.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

inline constexpr const char* kSuccessorTokenHeader = "Corvane-Successor-Token";
inline constexpr const char* kSuccessorGenerationHeader = "Corvane-Successor-Generation";
inline constexpr const char* kRotationHeader = "Corvane-Rotation";

// The token one request presents, with whatever keeps it presentable until the
// answer is in (see Options::LeaseToken).
struct TokenLease {
  base::SecretString Token;
  std::int64_t Generation = 0;  // 0: unknown
  std::shared_ptr<void> Hold;
};

struct Options {
  // API base URL; a trailing "/" is removed.
  std::string BaseURL;
  // Agent Token to present; empty sends no Authorization header.
  base::SecretString Token;
  // Generation of Token (0 = unknown).
  std::int64_t Generation = 0;
  // Ask the service not to rotate the token, and ignore any successor.
  bool SuppressRotation = false;
  // When set, every request presents the token this returns instead of Token,
  // re-read for each request, and keeps the lease (every attempt of the
  // request) until the request is over: the stored token, shared with other
  // processes, which must not see a successor presented while a request with
  // the older token may still reach the service. A successor is then only
  // handed to OnSuccessor; the next request presents whatever the lease
  // returns.
  std::function<base::Result<TokenLease>()> LeaseToken;
  // Called (outside the lock, and after any lease of the request has ended)
  // once a successor was accepted, with the token presented before, the
  // successor and its generation. Storing it is the caller's business.
  std::function<void(const base::SecretString& presented, const base::SecretString& successor,
                     std::int64_t generation)>
      OnSuccessor;
  // Allow up to three attempts for requests not marked as mutations.
  bool Retry = false;
  // Waits between attempts; empty: a real wait that ends with the budget.
  std::function<void(base::Duration)> Sleep;
  // Progress lines ("retrying in ..."); empty: discarded.
  std::function<void(const std::string&)> Logf;
  // Limit of one attempt; 0 or negative means 10 seconds.
  base::Duration PerRequestTimeout{0};

  // The build's version string for the User-Agent, filled by the command
  // shell from its build stamp; empty means "dev".
  std::string Version;
  // The clock that measures the budget and Retry-After dates; empty: the
  // system clock. Tests pair it with Sleep.
  std::function<base::Time()> Now;
  // Environment lookup for SSL_CERT_FILE and SSL_CERT_DIR; empty: the
  // process environment. (Proxy variables are read by libcurl itself.)
  std::function<std::string(std::string_view)> Getenv;
};

// Marks a request as a mutation: it gets exactly one attempt.
api::Context withNoMutationRetry(api::Context ctx);

// True unless a 403 or 404 lacks the problem+json media type (then the answer
// came from something in front of the service, not the service's API).
bool problemMediaType(const api::Response& response);

// In the chain of every error about an answer the service accepted (2xx)
// that does not read: after a mutation, the write may well have happened.
extern const base::Error kMalformedResponse;
// "malformed server response: <cause>", carrying kMalformedResponse.
base::Error malformedResponse(const base::Error& cause);

// The answer interpreted: the parsed JSON of a 2xx body, or the error kind
// the answer stands for.
base::Result<api::Json> decodeAnswer(const api::Answer& answer);

// decodeAnswer, then the record read leniently from the document.
template <typename T>
base::Status decode(const api::Answer& answer, T& target) {
  auto doc = decodeAnswer(answer);
  if (!doc) return std::unexpected(doc.error());
  auto rec = api::decodeRecord<T>(*doc);
  if (!rec) return std::unexpected(malformedResponse(rec.error()));
  target = std::move(*rec);
  return {};
}

// A record, or the Retrieval Approval the owner must decide first.
template <typename T>
struct OrPending {
  std::optional<T> record;
  std::optional<api::RetrievalApprovalPending> pending;
};

// A token with a control character would end the Authorization header early.
inline constexpr const char* kTokenControlCharacter =
    "the agent token holds a control character, which no request header may carry";

inline constexpr const char* kMissingApprovalID =
    "malformed server response: 202 without an approval_id";

// Like decode, except that a 202 answer is a pending approval.
template <typename T>
base::Result<OrPending<T>> decodeOrPending(const api::Answer& answer) {
  OrPending<T> out;
  if (!answer || answer->status != 202) {
    T rec{};
    if (auto st = decode(answer, rec); !st) return std::unexpected(st.error());
    out.record = std::move(rec);
    return out;
  }
  api::RetrievalApprovalPending pending;
  if (auto st = decode(answer, pending); !st) return std::unexpected(st.error());
  if (pending.approvalId.empty()) return base::fail(kMissingApprovalID);
  out.pending = std::move(pending);
  return out;
}

// The Secret types a retrieval asks for when the caller names none.
const std::vector<std::string>& defaultSecretTypes();
// Every type this client handles: sent with every TOTP request, and by get
// and run with retrievals.
const std::vector<std::string>& allSecretTypes();

// "linux/amd64": operating system and processor architecture of this build.
std::string_view clientOS();
// The installation record sent at enrollment.
api::Fingerprint clientFingerprint(std::string_view cliVersion, std::string_view hostname);

// A mutation's acknowledgement that cannot be trusted: the service accepted
// something whose result is unknown, so callers treat it like a lost answer.
extern const base::Error kMissingNextVersion;      // stage or resolve without "next_version"
extern const base::Error kMalformedPair;           // a key-pair answer that does not read
extern const base::Error kPairMissingNextVersion;  // a key-pair Secret without "next_version"

struct FiledGrantRequest {
  api::GrantRequest request;
  // A new request was filed (201), rather than an open one returned.
  bool created = false;
};

class Client final : public api::HttpRequestDoer {
 public:
  static base::Result<std::unique_ptr<Client>> New(Options options);

  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The executor of every endpoint call: Do with the budget.
  base::Result<api::Response> Do(const api::Request& request) override;
  // The token presented now (after a rotation, the successor).
  base::SecretString Token() const;
  // Lets the service hold a request up to d before answering.
  void AllowServerHold(base::Duration d);
  const api::Client& endpoints() const { return api_; }
  const Options& options() const { return opts_; }

  // ---- read operations ----
  base::Result<api::EnrollmentSuccess> ExchangeEnrollment(const api::Context& ctx,
                                                          std::string_view enrollmentToken,
                                                          const api::Fingerprint& fingerprint,
                                                          std::string_view publicKey);
  base::Result<api::DeviceFlowStart> StartDeviceFlow(const api::Context& ctx,
                                                     const api::Fingerprint& fingerprint,
                                                     std::string_view suggestedName,
                                                     std::string_view publicKey);
  base::Result<api::EnrollmentSuccess> PollDeviceFlow(const api::Context& ctx,
                                                      std::string_view deviceCode);
  base::Result<OrPending<api::Retrieval>> Retrieve(const api::Context& ctx, std::string_view target,
                                                   std::string_view identity,
                                                   std::string_view method,
                                                   std::string_view approvalId,
                                                   std::int64_t minValidity,
                                                   const std::vector<std::string>& secretTypes);
  base::Result<OrPending<api::Retrieval>> RetrieveStaged(
      const api::Context& ctx, std::string_view target, std::string_view identity,
      std::string_view method, std::string_view approvalId, std::int64_t minValidity,
      const std::vector<std::string>& secretTypes);
  base::Result<OrPending<api::TotpCodeResult>> TotpCode(const api::Context& ctx,
                                                        std::string_view target,
                                                        std::string_view identity,
                                                        std::string_view approvalId,
                                                        std::int64_t minValidity);
  base::Result<api::RetrievalApproval> RetrievalApproval(const api::Context& ctx,
                                                         std::string_view approvalId);
  base::Result<api::AgentSelf> AgentSelf(const api::Context& ctx);
  base::Result<std::vector<api::TenantSigningKey>> SigningKeys(const api::Context& ctx);
  base::Result<api::AgentGrantPage> AgentGrants(const api::Context& ctx, std::string_view cursor);
  base::Result<api::Discovery> Discover(const api::Context& ctx, std::string_view host);
  // access: "write" files a write request; anything else a read request.
  base::Result<FiledGrantRequest> FileGrantRequest(const api::Context& ctx, std::string_view target,
                                                   std::string_view identity, std::string_view note,
                                                   std::string_view access = "");
  base::Result<api::GrantRequest> GrantRequest(const api::Context& ctx, std::string_view id);

  // ---- write operations ----
  // Every request that changes the vault, and the Coverage request that
  // carries an intent, is sent exactly once: a lost answer is an uncertain
  // outcome for the caller to report, never a reason to send again.

  // Asks for a Write Approval of intent. The record is absent when the
  // service answered null.
  base::Result<std::optional<api::WriteApproval>> RequestWriteApproval(
      const api::Context& ctx, const api::WriteIntent& intent);
  base::Result<std::optional<api::WriteApproval>> WriteApproval(const api::Context& ctx,
                                                                std::string_view id);
  base::Result<std::optional<api::WriteApproval>> RequestTargetCreateApproval(
      const api::Context& ctx, std::span<const std::uint8_t> plan);

  base::Result<api::WriterCoverage> WriterCoverage(const api::Context& ctx,
                                                   std::string_view authMethodId,
                                                   std::string_view approvalId = "");
  base::Result<api::GraphCoverage> GraphWriterCoverage(const api::Context& ctx,
                                                       std::string_view approvalId,
                                                       const api::WriteIntent& intent);
  base::Result<api::WriteContext> SecretWriteContext(const api::Context& ctx,
                                                     std::string_view secretId);
  base::Result<api::CreateCapability> OwnCreateCapability(const api::Context& ctx);

  base::Result<api::Secret> CreateSecret(const api::Context& ctx, std::string_view authMethodId,
                                         const api::PostAuthMethodsAmSecretsJSONRequestBody& body);
  // explicitExpiry: "expires_at" is sent even when there is none (as null).
  // The answer must name the next version.
  base::Result<api::Secret> StageSecret(const api::Context& ctx, std::string_view secretId,
                                        bool explicitExpiry, const api::StageSecretRequest& body);
  // Promotes (or, with promote false, discards) the staged version the caller
  // observed; the service refuses a candidate that changed since.
  base::Result<api::Secret> ResolveSecretStage(const api::Context& ctx, std::string_view secretId,
                                               bool promote, std::int64_t stagedVersion);
  // Both halves of a key pair at once; staged posts to the staged-version path.
  base::Result<api::KeyPairResult> WriteKeyPair(const api::Context& ctx,
                                                std::string_view authMethodId, bool staged,
                                                bool explicitExpiry,
                                                const api::KeyPairWrite& write);
  // Marks the Secret approval-required.
  base::Result<api::Secret> FlagSecret(const api::Context& ctx, std::string_view secretId);

  base::Result<api::Target> CreateTarget(const api::Context& ctx, std::string_view certificate,
                                         std::string_view plan, std::string_view execution,
                                         std::string_view assignment,
                                         std::string_view targetSeedWrap,
                                         const std::vector<api::TargetCreationSecret>& secrets,
                                         std::string_view approvalId);
  base::Result<api::Identity> CreateGraphIdentity(
      const api::Context& ctx, std::string_view targetId, std::string_view identityId,
      std::string_view name, const api::GraphMethod& method, std::string_view approvalId);
  base::Result<api::AuthMethod> CreateGraphMethod(
      const api::Context& ctx, std::string_view identityId, std::string_view authMethodId,
      std::string_view type, const api::RawJSON& envName,
      const std::vector<api::GraphSecret>& secrets, std::string_view approvalId);
  base::Result<api::Identity> UpdateGraphIdentity(const api::Context& ctx,
                                                  std::string_view approvalId,
                                                  const api::WriteIntent& intent);
  base::Result<api::AuthMethod> UpdateGraphMethod(const api::Context& ctx,
                                                  std::string_view approvalId,
                                                  const api::WriteIntent& intent);

  // The four deletes share one shape (DeleteOp); an empty approval id sends
  // no query.
  base::Result<api::VaultDeletion> DeleteSecret(const api::Context& ctx, std::string_view id,
                                                std::string_view approvalId);
  base::Result<api::VaultDeletion> DeleteAuthMethod(const api::Context& ctx, std::string_view id,
                                                    std::string_view approvalId);
  base::Result<api::VaultDeletion> DeleteIdentity(const api::Context& ctx, std::string_view id,
                                                  std::string_view approvalId);
  base::Result<api::VaultDeletion> DeleteTarget(const api::Context& ctx, std::string_view id,
                                                std::string_view approvalId);

 private:
  explicit Client(Options options);

  base::Result<api::Response> doRequest(const api::Request& request, base::Duration budget);
  void authorize(api::Request& request, const base::SecretString& token) const;
  struct Successor {
    base::SecretString presented;
    base::SecretString token;
    std::int64_t generation = 0;
  };
  std::optional<Successor> captureSuccessor(api::Response& response,
                                            const base::SecretString& presented);
  base::Result<api::Response> attempts(const api::Request& original, base::Duration budget,
                                       const std::optional<TokenLease>& lease,
                                       std::vector<Successor>& successors);
  base::Time now() const;
  void wait(base::Duration d, base::Time deadline, const api::Context& ctx) const;
  base::Result<OrPending<api::Retrieval>> retrieve(
      const api::Context& ctx, std::string_view target, std::string_view identity,
      std::string_view method, std::string_view approvalId, std::int64_t minValidity,
      const std::vector<std::string>& secretTypes, bool staged);

  Options opts_;
  api::Client api_;
  detail::TransportConfig transport_;
  mutable std::mutex mu_;
  base::SecretString token_;      // guarded by mu_
  std::int64_t generation_ = 0;   // guarded by mu_
  base::SecretString replaced_;   // guarded by mu_: the token the last successor replaced
  base::Duration serverHold_{0};  // guarded by mu_
};

// One of Client's deletes, picked by the object word.
using DeleteOp = base::Result<api::VaultDeletion> (Client::*)(const api::Context&, std::string_view,
                                                              std::string_view);

}  // namespace corv::client
