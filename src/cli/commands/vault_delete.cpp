// corv secret|auth-method|identity|target delete <id>: one object removed
// from the vault, restorable by the owner for 30 days. Under a supervised
// Write Grant the delete waits for its own Write Approval; the request is
// sent once, and an acknowledgement that does not fit it is an uncertain
// outcome, never a reason to send again.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.h"
#include "base/timefmt.h"
#include "cli/agent/agent_client.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "cli/shell/next_steps.h"
#include "cli/write/approve.h"
#include "cli/write/footing.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

constexpr const char* kMalformedAcknowledgement =
    "malformed delete acknowledgement; outcome is uncertain, do not retry automatically";

client::DeleteOp deleteOpFor(std::string_view word) {
  if (word == "secret") return &client::Client::DeleteSecret;
  if (word == "auth-method") return &client::Client::DeleteAuthMethod;
  if (word == "identity") return &client::Client::DeleteIdentity;
  return &client::Client::DeleteTarget;
}

api::WriteIntent deleteIntent(const DeleteKind& kind, const std::string& id) {
  api::WriteIntent intent;
  intent.act = std::string(kind.act);
  if (kind.word == "secret") {
    intent.secretId = id;
  } else if (kind.word == "auth-method") {
    intent.authMethodId = id;
  } else if (kind.word == "identity") {
    intent.identityId = id;
  } else {
    intent.targetId = id;
  }
  return intent;
}

// Identity and Target deletes take the Agent's own Grants on the object
// with them.
bool revokesGrants(const DeleteKind& kind) {
  return kind.word == "identity" || kind.word == "target";
}

bool acknowledges(const api::VaultDeletion& ack, const DeleteKind& kind, const std::string& id) {
  if (ack.id != id || ack.deletedAt == base::Time{} || ack.restorableUntil <= ack.deletedAt) {
    return false;
  }
  if (revokesGrants(kind)) return ack.grantsRevoked && *ack.grantsRevoked >= 0;
  return !ack.grantsRevoked;
}

int report(const Output& o, const DeleteKind& kind, const std::string& id,
           const api::VaultDeletion& ack) {
  const std::string key(kind.outputKey);
  const std::string until = base::formatRFC3339(ack.restorableUntil);
  const bool revoked = revokesGrants(kind);
  if (o.json()) {
    // The id's key depends on the kind: a map, so its keys come out sorted.
    nlohmann::json doc = {{key, id},
                          {"deleted_at", base::formatRFC3339Nano(ack.deletedAt)},
                          {"restorable_until", until},
                          {"restore", "human"}};
    if (revoked) {
      doc["grants_revoked"] = *ack.grantsRevoked;
      doc["grants_restored_on_restore"] = false;
    }
    return o.emitJSON(base::JSON(doc));
  }
  std::string text = fmt::format("{}\t{}\nrestorable_until\t{}\n", key, id, until);
  if (revoked) text += fmt::format("grants_revoked\t{}\n", *ack.grantsRevoked);
  o.out(text);
  o.err(fmt::format(
      "Deleted. Your human can restore it in the web vault until {} (30 days); corv cannot "
      "restore.\n",
      until));
  if (revoked) {
    o.err(fmt::format(
        "{} of your Grants on it were revoked. A restore does not bring them back; ask again "
        "with corv request-grant.\n",
        *ack.grantsRevoked));
  }
  return exit_code::kOK;
}

}  // namespace

int cmdVaultDelete(App& app, std::string_view word, Args args) {
  const DeleteKind* kind = deleteKind(word);
  if (kind == nullptr) throw std::logic_error("no delete for " + std::string(word));
  const std::string name = std::string(word) + " delete";
  FlagSet fs(name);
  const DeleteFlags f = defineDeleteFlags(fs);
  auto p = parseCommandFlags(app, fs, deleteUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || !e2ee::canonicalID(p.args[0], kind->prefix)) {
    return o.usage(name + " requires exactly one canonical " + std::string(kind->prefix) + " id",
                   kWhereIDsComeFrom);
  }
  if (const auto bad = badTimeoutOrApproval(*f.timeout, *f.approval); !bad.empty()) {
    return o.usage(bad);
  }
  const std::string& id = p.args[0];
  const api::WriteIntent intent = deleteIntent(*kind, id);

  auto footing = openWriteFooting(app, o, *f.token, *f.timeout);
  if (!footing) return footing.error().code();
  // Enrollment and the Agent's id are all a delete needs of the identity.
  const AgentIdentity& identity = footing->identity;
  footing->identity.key.clear();
  client::Client& c = *footing->client;

  const WriteApprovalOutcome approved =
      approveWrite(app, o.json(), c, *f.approval, *f.noWait, intent, identity.agentID);
  if (!approved.proceed) return approved.exitCode;

  auto ack = (c.*deleteOpFor(kind->word))(api::Context{}, id, approved.approvalId);
  if (!ack) return failWriteMutation(app, o.json(), ack.error(), kMalformedAcknowledgement);
  if (!acknowledges(*ack, *kind, id)) return o.fail(base::Error(kMalformedAcknowledgement));
  return report(o, *kind, id, *ack);
}

int cmdDelete(App& app, const Command& self, Args args) {
  return cmdVaultDelete(app, self.path.word, args);
}

}  // namespace corv::cli
