// The operations that enroll the machine and read from the vault. None of
// them is a mutation, so each may be retried.
#include <fmt/format.h>

#include "client/answers.h"
#include "client/client.h"

namespace corv::client {

using detail::decoded;
using detail::nonEmpty;

// The four types a retrieval asks for when its caller names none. The list is a function-local
// static, so the returned reference stays valid for the life of the process.
const std::vector<std::string>& defaultSecretTypes() {
  static const std::vector<std::string> kTypes = {
      api::secret_type::kPassword, api::secret_type::kTotp, api::secret_type::kAPIKey,
      api::secret_type::kSSHKey};
  return kTypes;
}

// The default four plus PGP key and passphrase. TotpCode sends this full list.
const std::vector<std::string>& allSecretTypes() {
  static const std::vector<std::string> kTypes = {
      api::secret_type::kPassword, api::secret_type::kTotp,   api::secret_type::kAPIKey,
      api::secret_type::kSSHKey,   api::secret_type::kPGPKey, api::secret_type::kPassphrase};
  return kTypes;
}

// Picked at compile time from the target architecture macro. The prefix is always "linux/", and
// any architecture not listed gives "linux/unknown".
std::string_view clientOS() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux/riscv64";
#else
  return "linux/unknown";
#endif
}

// The views are copied into owned strings, so the fingerprint outlives its arguments.
api::Fingerprint clientFingerprint(std::string_view cliVersion, std::string_view hostname) {
  api::Fingerprint f;
  f.cliVersion = std::string(cliVersion);
  f.hostname = std::string(hostname);
  f.os = std::string(clientOS());
  return f;
}

// Each call builds the generated request body, sends it, and lets decoded turn the answer into the
// typed result or an error.
base::Result<api::EnrollmentSuccess> Client::ExchangeEnrollment(const api::Context& ctx,
                                                                std::string_view enrollmentToken,
                                                                const api::Fingerprint& fingerprint,
                                                                std::string_view publicKey) {
  api::PostAgentEnrollmentExchangeJSONRequestBody body;
  body.enrollmentToken = std::string(enrollmentToken);
  body.fingerprint = fingerprint;
  body.publicKey = std::string(publicKey);
  return decoded<api::EnrollmentSuccess>(api_.PostAgentEnrollmentExchange(ctx, body));
}

// The suggested name goes through nonEmpty, like the other optional fields in this file.
base::Result<api::DeviceFlowStart> Client::StartDeviceFlow(const api::Context& ctx,
                                                           const api::Fingerprint& fingerprint,
                                                           std::string_view suggestedName,
                                                           std::string_view publicKey) {
  api::PostAgentEnrollmentDeviceJSONRequestBody body;
  body.fingerprint = fingerprint;
  body.publicKey = std::string(publicKey);
  body.suggestedName = nonEmpty(suggestedName);
  return decoded<api::DeviceFlowStart>(api_.PostAgentEnrollmentDevice(ctx, body));
}

base::Result<api::EnrollmentSuccess> Client::PollDeviceFlow(const api::Context& ctx,
                                                            std::string_view deviceCode) {
  api::PostAgentEnrollmentDevicePollJSONRequestBody body;
  body.deviceCode = std::string(deviceCode);
  return decoded<api::EnrollmentSuccess>(api_.PostAgentEnrollmentDevicePoll(ctx, body));
}

// Shared by Retrieve and RetrieveStaged, which differ only in staged. Optional fields are set only
// when they carry a value, and the answer may be a Retrieval or a pending state, as
// decodeOrPending reports it.
base::Result<OrPending<api::Retrieval>> Client::retrieve(
    const api::Context& ctx, std::string_view target, std::string_view identity,
    std::string_view method, std::string_view approvalId, std::int64_t minValidity,
    const std::vector<std::string>& secretTypes, bool staged) {
  api::PostRetrievalsJSONRequestBody body;
  body.target = std::string(target);
  body.identity = nonEmpty(identity);
  body.method = nonEmpty(method);
  body.approvalId = nonEmpty(approvalId);
  // A minValidity of zero or below leaves the field unset rather than sending 0.
  if (minValidity > 0) body.minValidity = minValidity;
  // An empty list is replaced by defaultSecretTypes. A non-empty list is sent as given, so it can
  // also name PGP keys or passphrases.
  body.secretTypes = secretTypes.empty() ? defaultSecretTypes() : secretTypes;
  // Set only when true; a plain retrieval leaves the field out.
  if (staged) body.staged = true;
  return decodeOrPending<api::Retrieval>(api_.PostRetrievals(ctx, body));
}

base::Result<OrPending<api::Retrieval>> Client::Retrieve(
    const api::Context& ctx, std::string_view target, std::string_view identity,
    std::string_view method, std::string_view approvalId, std::int64_t minValidity,
    const std::vector<std::string>& secretTypes) {
  return retrieve(ctx, target, identity, method, approvalId, minValidity, secretTypes, false);
}

base::Result<OrPending<api::Retrieval>> Client::RetrieveStaged(
    const api::Context& ctx, std::string_view target, std::string_view identity,
    std::string_view method, std::string_view approvalId, std::int64_t minValidity,
    const std::vector<std::string>& secretTypes) {
  return retrieve(ctx, target, identity, method, approvalId, minValidity, secretTypes, true);
}

// Unlike retrieve, this always sends allSecretTypes, and callers cannot narrow the list.
base::Result<OrPending<api::TotpCodeResult>> Client::TotpCode(const api::Context& ctx,
                                                              std::string_view target,
                                                              std::string_view identity,
                                                              std::string_view approvalId,
                                                              std::int64_t minValidity) {
  api::PostTotpCodesJSONRequestBody body;
  body.target = std::string(target);
  body.identity = nonEmpty(identity);
  body.approvalId = nonEmpty(approvalId);
  if (minValidity > 0) body.minValidity = minValidity;
  body.secretTypes = allSecretTypes();
  return decodeOrPending<api::TotpCodeResult>(api_.PostTotpCodes(ctx, body));
}

base::Result<api::RetrievalApproval> Client::RetrievalApproval(const api::Context& ctx,
                                                               std::string_view approvalId) {
  return decoded<api::RetrievalApproval>(api_.GetRetrievalApprovalsRap(ctx, approvalId));
}

base::Result<api::AgentSelf> Client::AgentSelf(const api::Context& ctx) {
  return decoded<api::AgentSelf>(api_.GetAgentSelf(ctx));
}

// Only the list is taken from the answer. A failed decode passes its error through unchanged.
base::Result<std::vector<api::TenantSigningKey>> Client::SigningKeys(const api::Context& ctx) {
  auto answer = decoded<api::SigningKeysAnswer>(api_.GetVaultSigningKeys(ctx));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->signingKeys);
}

// Pagination goes through cursor, which goes through nonEmpty like the other optional fields.
base::Result<api::AgentGrantPage> Client::AgentGrants(const api::Context& ctx,
                                                      std::string_view cursor) {
  api::GetAgentGrantsParams params;
  params.cursor = nonEmpty(cursor);
  return decoded<api::AgentGrantPage>(api_.GetAgentGrants(ctx, params));
}

base::Result<api::Discovery> Client::Discover(const api::Context& ctx, std::string_view host) {
  return decoded<api::Discovery>(
      api_.GetDiscovery(ctx, api::GetDiscoveryParams{std::string(host)}));
}

// The request is filed with the note always sent, even when empty.
base::Result<FiledGrantRequest> Client::FileGrantRequest(const api::Context& ctx,
                                                         std::string_view target,
                                                         std::string_view identity,
                                                         std::string_view note,
                                                         std::string_view access) {
  api::PostGrantRequestsJSONRequestBody body;
  body.target = std::string(target);
  body.note = std::string(note);
  body.identity = nonEmpty(identity);
  // Only an exact match with the write constant sets access. Any other value, empty included,
  // leaves the field unset.
  if (access == api::grant_access::kWrite) body.access = std::string(api::grant_access::kWrite);
  auto answer = api_.PostGrantRequests(ctx, body);
  FiledGrantRequest out;
  // The status is read below only after decode has succeeded.
  if (auto st = decode(answer, out.request); !st) return std::unexpected(st.error());
  // created is true for status 201 only; any other successful status gives false.
  out.created = answer->status == 201;
  return out;
}

base::Result<api::GrantRequest> Client::GrantRequest(const api::Context& ctx, std::string_view id) {
  return decoded<api::GrantRequest>(api_.GetGrantRequestsGreq(ctx, id));
}

}  // namespace corv::client
