#include "cli/agent/retrieve.h"

#include <chrono>
#include <climits>

#include "cli/agent/approval_loop.h"
#include "cli/agent/signing_pin.h"
#include "cli/agent/wire_entry.h"
#include "cli/shell/command_flags.h"
#include "client/client.h"
#include "e2ee/transcript.h"

namespace corv::cli {

const base::Error kNothingStaged = base::Error::sentinel(kNothingStagedMessage);

base::Status selectStagedRetrieval(api::Retrieval& r) {
  const auto refuse = [] { return base::fail(kStagedRefusal); };
  if (!r.secrets.empty() || !r.secretMeta.empty()) return refuse();
  // "staged":{} is the ordinary answer once a candidate was promoted or
  // discarded; only a partial candidate set is suspect.
  const bool noCandidates = !r.staged || r.staged->empty();
  const bool noCandidateMeta = !r.stagedMeta || r.stagedMeta->empty();
  if (noCandidates && noCandidateMeta) return base::fail(kNothingStaged);
  if (!r.staged || !r.stagedMeta || r.staged->empty() || r.staged->size() != r.stagedMeta->size()) {
    return refuse();
  }
  for (const auto& [typ, value] : *r.staged) {
    auto meta = r.stagedMeta->find(typ);
    if (meta == r.stagedMeta->end()) return refuse();
    const api::RetrievalSecretMeta& m = meta->second;
    if (!e2ee::canonicalID(m.secretId, "sec")) return refuse();
    if (m.version < 2 || m.version > INT32_MAX) return refuse();
    if (!m.stagedVersion || *m.stagedVersion != m.version) return refuse();
    if (!m.stagedBy || !e2ee::canonicalID(*m.stagedBy, "agt")) return refuse();
    if (!m.stagedAt) return refuse();
    // A candidate must be a JSON value the live path can read.
    if (value.empty()) return refuse();
  }
  r.secrets = std::move(*r.staged);
  r.secretMeta = std::move(*r.stagedMeta);
  r.staged.reset();
  r.stagedMeta.reset();
  return {};
}

ExitOr<OpenedRetrieval> retrieveAndOpen(AgentSession& session, const RetrievalRequest& req) {
  const Output& o = session.out();
  client::Client& c = session.client();
  // The service waits out a TOTP window that would leave less than the
  // minimum, so each request may take that much longer.
  if (req.minValidity > 0) c.AllowServerHold(std::chrono::seconds(req.minValidity));
  auto id = session.identity();
  if (!id) return std::unexpected(id.error());
  AgentIdentity& identity = **id;

  ApprovalLoop loop(session.app(), o, c, req.noWait, req.approval, req.resumeSuffix);
  auto retrieval = dispense<api::Retrieval>(loop, [&](const std::string& approvalID) {
    return req.staged ? c.RetrieveStaged(api::Context{}, req.target, req.identity, req.method,
                                         approvalID, req.minValidity, client::allSecretTypes())
                      : c.Retrieve(api::Context{}, req.target, req.identity, req.method, approvalID,
                                   req.minValidity, client::allSecretTypes());
  });
  if (!retrieval) return std::unexpected(retrieval.error());

  if (req.staged) {
    if (auto st = selectStagedRetrieval(*retrieval); !st) {
      if (base::is(st.error(), kNothingStaged)) {
        o.diagnose(api::problem_code::kNotFound, kNothingStagedMessage, kNothingStagedHint);
        return reported(exit_code::kNotFound);
      }
      DecryptFailure f;
      f.stage = decrypt_stage::kPayload;
      f.secretID = kUnknownSecretID;
      // The names the answer gives, as for every other refusal of it.
      f.target = retrieval->target.name.empty() ? req.target : retrieval->target.name;
      f.identity = retrieval->identity.name.empty() ? req.identity : retrieval->identity.name;
      f.mismatch = st.error().message();
      return reported(o.decryptFailed(f));
    }
  }
  OpenedRetrieval opened;
  {
    // The entries are read once, for the signing pin and for opening.
    const WireRetrieval wire(*retrieval);
    if (auto st = followSigningLinks(session.app(), identity, wire,
                                     [&] { return c.SigningKeys(api::Context{}); });
        !st) {
      return reported(o.fail(st.error()));
    }
    auto secrets = openRetrieval(wire, req.method, identity);
    if (!secrets) return reported(o.decryptFailed(secrets.error()));
    opened.secrets = std::move(*secrets);
  }
  opened.retrieval = std::move(*retrieval);
  opened.configDir = identity.configDir;
  return opened;
}

}  // namespace corv::cli
