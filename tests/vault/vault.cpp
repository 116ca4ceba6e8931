// The vault service's agent API and its admin side, over cpp-httplib.
//
// One mutex guards the whole state; a handler holds it while it reads or
// changes the state and never while it waits (TOTP period turnover, fault
// delays).
#include "vault.h"

#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "api/records.h"
#include "api/write_intent.h"
#include "api/write_records.h"
#include "base/encoding.h"
#include "base/text.h"
#include "e2ee/created_chain.h"
#include "e2ee/creation.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "keygen.h"
#include "model.h"
#include "sealing.h"
#include "totp.h"
#include "write_checks.h"

namespace corv::testvault {

using nlohmann::json;

namespace {

// What a handler answers before serve() copies it into the httplib response; headers collects
// extras such as the successor-token pair from authenticate.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serializes body at once, so later changes to the json do not reach the reply.
Reply jsonReply(int status, const json& body) {
  return Reply{status, body.dump(), "application/json", {}};
}

// Builds a problem+json body: type is a URI made from code, every call gets a fresh request_id,
// detail is left out when empty, and extra keys are merged last, so an extra key of the same name
// replaces a standard field.
Reply problem(int status, std::string_view code, std::string_view title, std::string detail = "",
              json extra = json::object()) {
  json p = {{"type", fmt::format("https://corvane.test/problems/{}", code)},
            {"title", title},
            {"status", status},
            {"code", code},
            {"request_id", newID("req")}};
  if (!detail.empty()) p["detail"] = detail;
  for (auto& [k, v] : extra.items()) p[k] = v;
  return Reply{status, p.dump(), "application/problem+json", {}};
}

// The 400 answer for malformed input, with code "validation"; handlers return it for missing
// fields, bad formats and values out of range.
Reply validation(std::string detail) {
  return problem(400, "validation", "Validation failed", std::move(detail));
}

// Lowercases byte by byte through unsigned char, since std::tolower on a negative char value is
// undefined; only ASCII letters change.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Case-insensitive comparison by lowering both sides; Target, Identity and Method names are
// matched this way, ids exactly.
bool iequals(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

// A missing key and a non-string value both read as "", so callers cannot tell them from an empty
// string and treat all three as absent.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Standard base64 of the bytes, the form every key, wrap and ciphertext takes in JSON.
std::string b64(const Bytes& b) {
  return base::base64Encode(std::span<const std::uint8_t>(b));
}

// RFC 3339 text for every timestamp the service writes.
std::string ts(base::Time t) {
  return base::formatRFC3339(t);
}

// Capability, plan and grant expiries travel as Unix milliseconds; this turns them into
// base::Time, e.g. 1700000000000 ms is 1700000000 s after the epoch.
base::Time fromMillis(std::int64_t ms) {
  return base::Time(std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(ms)));
}

// Truncates toward zero, so sub-millisecond parts are dropped; createTarget compares this against
// a capability's millisecond expiry.
std::int64_t unixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole seconds since the epoch, the TOTP time; fractions are dropped, so 25.9 s into a period
// counts as 25.
std::int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Drops the connection a request came in on with a TCP reset: the socket is
// found by its two ports, set to linger 0, and replaced in place by an
// unconnected socket so the server's own later close does no harm.
void resetConnection(const httplib::Request& req) {
  // The request's socket is searched for among this process's descriptors in /proc/self/fd; where
  // that directory cannot be opened, nothing happens and the connection stays up.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips stdin, stdout, stderr and the descriptor the directory scan itself holds open.
    if (fd <= 2 || fd == dirfd(d)) continue;
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISSOCK(sb.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Only IPv4 pairs are compared, so a connection over IPv6 is never matched and is left alone.
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    // The local and remote ports together pick out the connection; the first descriptor matching
    // both is taken.
    if (ntohs(l4->sin_port) == req.local_port && ntohs(p4->sin_port) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(d);
  if (found < 0) return;
  // Linger on with a zero timeout makes the close send RST instead of a normal FIN shutdown.
  linger lg{1, 0};
  setsockopt(found, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // dup2 closes the found descriptor, which triggers the reset, and puts a fresh unconnected
  // socket on the same number, so the server's own later close of that number closes the dummy
  // instead of anything else.
  int dummy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (dummy >= 0) {
    dup2(dummy, found);
    close(dummy);
  } else {
    // Without a dummy socket the connection is only shut down both ways, which ends it without the
    // lingering reset.
    shutdown(found, SHUT_RDWR);
  }
}

// The secret types a retrieval accepts when the client sends no secret_types list.
const std::vector<std::string> kSixTypes = {"password", "totp",    "api-key",
                                            "ssh-key",  "pgp-key", "passphrase"};

}  // namespace

// A fault armed for one exact request path; remaining counts how many more requests to that path
// it applies to.
struct FaultSlot {
  std::string path;
  int remaining = 0;
  Fault fault;
};

// Raw pointers into the vectors of st: valid only while mu is held and nothing is added to or
// erased from those vectors, which is why dispense looks them up again after releasing the lock.
struct Selection {
  TargetRec* target = nullptr;
  IdentityRec* identity = nullptr;
  AuthMethodRec* method = nullptr;
  GrantRec* grant = nullptr;
};

// All mutable state of one vault; every handler and every TestVault method reaches it under mu.
struct TestVault::Impl {
  Options opts;
  httplib::Server server;
  std::thread thread;
  // Set by the server thread once listen_after_bind returns, so start() stops waiting even when
  // the loop ended before it was seen running.
  std::atomic<bool> listenReturned{false};
  int port = 0;
  // Makes stop() run once, since the destructor calls it after any explicit stop.
  bool stopped = false;

  // Mutable so the const TestVault readers can lock it too.
  mutable std::mutex mu;
  State st;
  // Each secret version is sealed once and the result reused, so every retrieval of a version
  // carries the same ciphertext and data key.
  std::map<std::string, SealedPayload> sealed;  // by "secret id|version"
  // Versions Agents wrote, kept as received and handed out unchanged.
  struct StoredVersion {
    Bytes ciphertext;
    Bytes signature;
    std::map<std::string, Bytes> principalWraps;  // by Agent id
  };
  // Filled by keep(); sealedEntry hands these ciphertexts, signatures and per-Agent wraps out in
  // place of anything it would make itself.
  std::map<std::string, StoredVersion> received;  // by "secret id|version"
  // Checked in insertion order: the first slot whose path matches a request applies.
  std::vector<FaultSlot> faults;
  // Every request outside /_admin, faulted ones included, in arrival order.
  std::vector<LoggedRequest> log;
  // Counts of state-changing requests, keyed "METHOD path", e.g. "POST /api/grant-requests";
  // handlers bump it only when they changed something.
  std::map<std::string, int> mutations;
  // What was deleted, restorable for 30 days: kind, id, deleted_at,
  // restorable_until, grants_revoked.
  std::vector<json> deletions;

  // A clock in the options replaces the system clock, so tests can fix the time that expiries,
  // approvals and TOTP codes are computed from.
  base::Time now() const { return opts.clock ? opts.clock() : base::Time(base::Clock::now()); }
  // A sleep in the options replaces the real one; dispense's TOTP wait goes through here, the
  // fault delay in serve() does not.
  void sleepFor(base::Duration d) const {
    if (opts.sleep) {
      opts.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  // The address the server listens on, with the port known only after binding.
  std::string origin() const { return fmt::format("http://{}:{}", opts.host, port); }
  // Called only after a handler's change took effect, so refused requests are never counted.
  void mutated(const httplib::Request& req) { ++mutations[req.method + " " + req.path]; }

  // ---- lookups (under mu)
  AgentRec* agent(std::string_view id) {
    // Linear scan; the pointer stays valid only until st.agents grows.
    for (auto& a : st.agents)
      if (a.id == id) return &a;
    return nullptr;
  }
  // Accepts an exact id or a case-insensitive name, first match wins; callers that must accept ids
  // only compare t->id afterwards.
  TargetRec* target(std::string_view nameOrID) {
    for (auto& t : st.targets)
      if (t.id == nameOrID || iequals(t.name, nameOrID)) return &t;
    return nullptr;
  }
  // Exact id match over every Grant, whatever its status.
  GrantRec* grant(std::string_view id) {
    for (auto& g : st.grants)
      if (g.id == id) return &g;
    return nullptr;
  }
  // Walks the whole Target tree; where receives the Target, Identity and Method holding the
  // Secret, with grant left null.
  SecretRec* secret(std::string_view id, Selection* where = nullptr) {
    for (auto& t : st.targets)
      for (auto& i : t.identities)
        for (auto& m : i.methods)
          for (auto& s : m.secrets)
            if (s.id == id) {
              if (where != nullptr) *where = Selection{&t, &i, &m, nullptr};
              return &s;
            }
    return nullptr;
  }
  // A Grant expiring exactly now is already unusable, since the expiry must lie strictly ahead.
  bool grantUsable(const GrantRec& g) const {
    return g.status == "active" && (!g.expiresAt || *g.expiresAt > now());
  }
  // Among the Agent's usable Grants on the Target, those on the whole Target (no identityID) or on
  // this Identity count; an Identity-specific one wins over a whole-Target one, and among equals
  // the first in st.grants.
  GrantRec* coveringGrant(std::string_view agentID, const TargetRec& t,
                          std::string_view identityID) {
    GrantRec* best = nullptr;
    for (auto& g : st.grants) {
      if (g.agentID != agentID || g.targetID != t.id || !grantUsable(g)) continue;
      if (!g.identityID.empty() && g.identityID != identityID) continue;
      // Example: a whole-Target G1 then an Identity Grant G2 gives G2; G2 then G1 also gives G2,
      // since G1 never replaces a specific one.
      if (best == nullptr || (best->identityID.empty() && !g.identityID.empty())) best = &g;
    }
    return best;
  }

  // ---- agents and tokens
  std::string issueToken(AgentRec& a) {
    // Only the token's hash is stored, so the plain token exists only in this return value; each
    // new token gets the next generation, which authenticate uses to retire older ones.
    std::string token = newToken("cvat_");
    a.tokens[tokenHash(token)] = TokenRec{++a.maxGeneration, false};
    return token;
  }

  // An empty identityName makes a whole-Target Grant; otherwise the name or id must match an
  // Identity of the Target, and when several match, the last one wins.
  base::Result<std::string> addGrant(const std::string& agentID, const std::string& targetName,
                                     const std::string& identityName, const std::string& access,
                                     const std::string& keyDelivery,
                                     std::optional<base::Time> expiresAt = std::nullopt) {
    AgentRec* a = agent(agentID);
    TargetRec* t = target(targetName);
    if (a == nullptr || t == nullptr) return base::fail("grant: no such agent or target");
    GrantRec g;
    g.id = newID("grant");
    g.agentID = a->id;
    g.targetID = t->id;
    if (!identityName.empty()) {
      for (auto& i : t->identities)
        if (i.id == identityName || iequals(i.name, identityName)) g.identityID = i.id;
      if (g.identityID.empty()) return base::fail("grant: no such identity");
    }
    // Empty access means read; "supervised-write" is stored as write with the supervised flag, and
    // coverageJSON turns the pair back into the label.
    g.access = access.empty() ? "read" : access;
    if (g.access == "supervised-write") {
      g.access = "write";
      g.supervised = true;
    }
    g.keyDelivery = keyDelivery.empty() ? "complete" : keyDelivery;
    g.expiresAt = expiresAt;
    // A read attestation only proves a co-recipient to writers; a Tenant id
    // that cannot be attested (short fixture ids) leaves it out.
    if (auto r = issueWriterAttestation(st, g, *a); !r && g.access != "read")
      return std::unexpected(r.error());
    // The Grant is only appended after attestation, so a write Grant whose attestation failed
    // leaves st.grants unchanged.
    st.grants.push_back(std::move(g));
    return st.grants.back().id;
  }

  // A new Agent with its first token (generation 1) and the grants every
  // enrollment receives.
  std::pair<AgentRec*, std::string> enroll(std::string displayName, Bytes publicKey,
                                           json fingerprint) {
    // The display name falls back to agent-N from a counter that advances on every enrollment,
    // named or not.
    AgentRec a;
    a.id = newID("agt");
    a.displayName = displayName.empty() ? fmt::format("agent-{}", st.nextAgentNumber) : displayName;
    ++st.nextAgentNumber;
    a.publicKey = std::move(publicKey);
    a.fingerprint = std::move(fingerprint);
    std::string token = issueToken(a);
    st.agents.push_back(std::move(a));
    AgentRec* ap = &st.agents.back();
    std::string id = ap->id;
    // Failures are dropped, so an enrollment grant naming an unknown Target or Identity is skipped
    // and the enrollment still succeeds.
    for (const auto& ag : st.enrollmentGrants) {
      (void)addGrant(id, ag.target, ag.identity, ag.access, "complete", ag.expiresAt);
    }
    // The Agent is looked up again by id once the Grants are added, and returned with the only
    // plain copy of its first token.
    return {agent(id), token};
  }

  // The Agent as the agent API shows it: key_version is always 1, fingerprint appears only as a
  // non-empty object, and the capability block leaves out its seed wrap, which only
  // ownCreateCapability returns.
  json agentJSON(const AgentRec& a) const {
    json j = {{"id", a.id},
              {"display_name", a.displayName},
              {"status", a.status},
              {"public_key", b64(a.publicKey)},
              {"key_version", 1}};
    if (a.fingerprint.is_object() && !a.fingerprint.empty()) j["fingerprint"] = a.fingerprint;
    if (a.lastSeen) j["last_seen_at"] = ts(*a.lastSeen);
    if (a.createCapability) {
      const CreateCapabilityRec& c = *a.createCapability;
      json cc = {{"capability_id", c.id},
                 {"certificate", b64(c.certificate)},
                 {"mode", c.mode},
                 {"tenant_key_version", c.tenantKeyVersion},
                 {"updated_at", ts(c.updatedAt)}};
      // An expiry of 0 milliseconds means none and is left out.
      if (c.expiresAtMillis != 0) cc["expires_at"] = ts(fromMillis(c.expiresAtMillis));
      j["create_capability"] = cc;
    }
    return j;
  }

  // The answer to both enrollment paths, exchange and device poll: the Agent, its plain first
  // token and the Tenant.
  json enrollmentSuccess(const AgentRec& a, const std::string& token) const {
    return {{"agent", agentJSON(a)},
            {"agent_token", token},
            {"tenant", {{"display_name", st.tenant.displayName}, {"id", st.tenant.id}}}};
  }

  // Who is calling, with the token-rotation protocol: a successor is handed
  // out when due, the presented token stays good until a newer one is used,
  // and presenting a retired token locks the Agent.
  std::variant<std::string, Reply> authenticate(const httplib::Request& req, Reply& extra) {
    // The header must be "Bearer " followed by at least one character; the token itself is then
    // found by its hash across all Agents.
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7) {
      return problem(401, "not_authenticated", "Not authenticated", "an agent token is required");
    }
    std::string hash = tokenHash(auth.substr(7));
    AgentRec* a = nullptr;
    TokenRec* tok = nullptr;
    for (auto& ag : st.agents) {
      auto it = ag.tokens.find(hash);
      if (it != ag.tokens.end()) {
        a = &ag;
        tok = &it->second;
        break;
      }
    }
    if (a == nullptr) {
      return problem(401, "not_authenticated", "Not authenticated", "the agent token is not known");
    }
    // Revocation is checked before the retired-token rule, so a revoked Agent answers 403
    // agent_revoked and never turns locked.
    if (a->status == "revoked") {
      return problem(403, "agent_revoked", "Agent revoked", "this Agent was revoked by the owner");
    }
    // Presenting a token older than one already used locks the Agent; the lock is a state change
    // and is counted as a mutation.
    if (tok->retired && a->status != "locked") {
      a->status = "locked";
      mutated(req);
    }
    if (a->status == "locked") {
      return problem(403, "agent_locked", "Agent locked",
                     "a retired agent token was presented, so this Agent is locked",
                     {{"hint", "ask the owner to unlock this Agent on the Agents page"}});
    }
    // Using a token retires every token of a lower generation. Example: after rotation the Agent
    // holds generations 1 and 2; presenting 2 retires 1, and presenting 1 afterwards locks the
    // Agent.
    for (auto& [h, t] : a->tokens) {
      if (t.generation < tok->generation) t.retired = true;
    }
    ++a->authenticatedRequests;
    a->lastSeen = now();
    bool suppress = iequals(base::trimSpace(req.get_header_value("Corvane-Rotation")), "suppress");
    // Rotation is due when flagged or on every rotateEvery-th authenticated request, e.g. with 3
    // on the 3rd, 6th, 9th; 0 or less turns the counter off.
    bool due =
        a->rotateNext || (st.rotateEvery > 0 && a->authenticatedRequests % st.rotateEvery == 0);
    // The successor goes out in headers while the presented token stays valid until the successor
    // is first used.
    if (due && !suppress) {
      a->rotateNext = false;
      std::string successor = issueToken(*a);
      extra.headers.emplace_back("Corvane-Successor-Token", successor);
      extra.headers.emplace_back("Corvane-Successor-Generation", std::to_string(a->maxGeneration));
    } else if (due) {
      a->rotateNext = true;
    }
    return a->id;
  }

  // ---- selection shared by retrievals and TOTP codes
  std::variant<Selection, Reply> select(const std::string& agentID, const json& body, bool totp) {
    // Refusals come in order: no target, unknown Target, no usable Grant on the Target at all,
    // unknown or uncovered Identity, no matching Method, several matching Methods, then
    // undelivered keys.
    std::string targetName = str(body, "target");
    if (targetName.empty()) return validation("target is required");
    TargetRec* t = target(targetName);
    if (t == nullptr) {
      return problem(404, "not_found", "Not found",
                     fmt::format("no target named {}", base::quote(targetName)),
                     {{"resource", "target"}});
    }
    // The hint shell-quotes the Target's name so it can be pasted as a command.
    json noGrant = {
        {"hint", fmt::format("corv request-grant {} --note \"<why>\"", base::shellWord(t->name))}};
    // Any usable Grant of the Agent on the Target counts here, Identity-specific ones included;
    // whether it covers the chosen Identity is checked below.
    bool any = false;
    for (auto& g : st.grants)
      if (g.agentID == agentID && g.targetID == t->id && grantUsable(g)) any = true;
    if (!any) {
      return problem(403, "no_grant", "No grant",
                     fmt::format("this Agent holds no Grant for {}", t->name), noGrant);
    }
    std::vector<IdentityRec*> identities;
    std::string identityName = str(body, "identity");
    if (!identityName.empty()) {
      IdentityRec* found = nullptr;
      // The last Identity matching the id or name case-insensitively wins.
      for (auto& i : t->identities)
        if (i.id == identityName || iequals(i.name, identityName)) found = &i;
      if (found == nullptr) {
        return problem(
            404, "not_found", "Not found",
            fmt::format("{} has no identity named {}", t->name, base::quote(identityName)),
            {{"resource", "identity"}});
      }
      if (coveringGrant(agentID, *t, found->id) == nullptr) {
        return problem(403, "no_grant", "No grant",
                       fmt::format("this Agent holds no Grant for {}/{}", t->name, found->name),
                       noGrant);
      }
      identities.push_back(found);
    } else {
      // Without an Identity in the body every covered Identity takes part, so two covered
      // Identities with one matching Method each make the request ambiguous.
      for (auto& i : t->identities)
        if (coveringGrant(agentID, *t, i.id) != nullptr) identities.push_back(&i);
    }
    // A TOTP request ignores any method field: the Methods holding a totp secret are the
    // candidates.
    std::string methodName = totp ? "" : str(body, "method");
    std::vector<std::pair<IdentityRec*, AuthMethodRec*>> pairs;
    for (IdentityRec* i : identities) {
      for (auto& m : i->methods) {
        if (totp) {
          bool hasTotp = std::any_of(m.secrets.begin(), m.secrets.end(),
                                     [](const SecretRec& s) { return s.type == "totp"; });
          if (!hasTotp) continue;
        } else if (!methodName.empty() && m.id != methodName && !iequals(m.type, methodName)) {
          continue;
        }
        pairs.emplace_back(i, &m);
      }
    }
    if (pairs.empty()) {
      return problem(404, "not_found", "Not found",
                     totp ? fmt::format("{} has no totp secret this Agent may read", t->name)
                          : fmt::format("{} has no matching auth method", t->name),
                     {{"resource", "auth_method"}});
    }
    // The 409 lists every candidate so the caller can repeat the request with identity and method
    // set.
    if (pairs.size() > 1) {
      json choices = json::array();
      for (auto& [i, m] : pairs)
        choices.push_back({{"identity", i->name}, {"method", m->type}, {"auth_method_id", m->id}});
      return problem(409, "ambiguous_selection", "Ambiguous selection",
                     fmt::format("{} has more than one matching auth method", t->name),
                     {{"choices", choices}});
    }
    // The Grant is never null here, since the Identity was only kept when coveringGrant found one
    // for it.
    Selection sel{t, pairs[0].first, pairs[0].second,
                  coveringGrant(agentID, *t, pairs[0].first->id)};
    // Both key-delivery refusals share the code wraps_pending; the title and the
    // locked_to_lost_key flag tell them apart.
    if (sel.grant->keyDelivery == "pending") {
      return problem(409, "wraps_pending", "Key delivery pending",
                     "the owner has not yet delivered the keys of this Grant",
                     {{"hint", "ask the owner to unlock corvane in a browser"}});
    }
    if (sel.grant->keyDelivery == "locked") {
      return problem(409, "wraps_pending", "Key delivery locked",
                     "a covered secret is locked to a key the owner lost",
                     {{"locked_to_lost_key", true}});
    }
    return sel;
  }

  // Expiry is lazy: a pending approval only turns timed_out when some path looks at it after its
  // deadline.
  void expireApproval(ApprovalRec& a) {
    if (a.state == "pending" && now() >= a.expiresAt) a.state = "timed_out";
  }

  // Files, checks or consumes the owner's approval. Nothing: go on.
  std::optional<Reply> approval(const httplib::Request& req, const std::string& agentID,
                                const Selection& sel, const std::string& approvalID, bool needed) {
    // With an approval id the Agent uses an earlier decision: it must be its own, and an approval
    // is good for one retrieval of the same Method, after which it reads consumed.
    if (!approvalID.empty()) {
      ApprovalRec* ap = nullptr;
      for (auto& a : st.approvals)
        if (a.id == approvalID && a.agentID == agentID) ap = &a;
      if (ap == nullptr) {
        return problem(404, "not_found", "Not found", "no such retrieval approval",
                       {{"resource", "retrieval_approval"}});
      }
      expireApproval(*ap);
      if (ap->state == "approved") {
        if (ap->methodID != sel.method->id) {
          return validation("the approval was given for another auth method");
        }
        ap->state = "consumed";
        ap->consumedAt = now();
        mutated(req);
        return std::nullopt;
      }
      if (ap->state == "pending") {
        return problem(409, "approval_pending", "Approval pending",
                       "the owner has not decided yet");
      }
      if (ap->state == "denied") {
        return problem(403, "approval_denied", "Approval denied",
                       "the owner denied this retrieval");
      }
      if (ap->state == "timed_out") {
        return problem(410, "approval_timeout", "Approval timed out",
                       "the owner did not decide in time");
      }
      // Reached for consumed approvals and for any state not listed above.
      return problem(409, "approval_consumed", "Approval consumed",
                     "this approval was already used");
    }
    // Without an id, and with no chosen Secret requiring approval, the retrieval goes on at once.
    if (!needed) return std::nullopt;
    // Quiet Hours only stop new approvals from being filed; an approved one can still be used.
    if (st.quietUntil && now() < *st.quietUntil) {
      return problem(409, "quiet_hours", "Quiet Hours", "the owner is not asked during Quiet Hours",
                     {{"resumes_at", ts(*st.quietUntil)}});
    }
    ApprovalRec a;
    a.id = newID("rap");
    a.agentID = agentID;
    a.targetID = sel.target->id;
    a.identityID = sel.identity->id;
    a.methodID = sel.method->id;
    a.grantID = sel.grant->id;
    a.createdAt = now();
    // The deadline is the Tenant's approval timeout in minutes from now, e.g. 15 minutes after
    // createdAt.
    a.expiresAt = a.createdAt + std::chrono::minutes(st.tenant.approvalTimeoutMinutes);
    st.approvals.push_back(a);
    mutated(req);
    // 202 tells the caller to poll the approval and retry the retrieval with its id.
    return jsonReply(
        202, {{"approval_id", a.id}, {"expires_at", ts(a.expiresAt)}, {"state", "pending"}});
  }

  // The Method is found again by id across the tree, the last match winning; if it was deleted the
  // target, identity, auth_method and secrets keys are left out.
  json approvalJSON(const ApprovalRec& a) {
    json j = {{"id", a.id},
              {"kind", "retrieval"},
              {"state", a.state},
              {"created_at", ts(a.createdAt)},
              {"expires_at", ts(a.expiresAt)},
              {"grant_id", a.grantID}};
    if (a.decidedAt) {
      j["decided_at"] = ts(*a.decidedAt);
      j["decided_by"] = "owner";
    }
    if (a.consumedAt) j["consumed_at"] = ts(*a.consumedAt);
    if (AgentRec* ag = agent(a.agentID))
      j["agent"] = {{"display_name", ag->displayName}, {"id", ag->id}};
    Selection where;
    for (auto& t : st.targets)
      for (auto& i : t.identities)
        for (auto& m : i.methods)
          if (m.id == a.methodID) where = Selection{&t, &i, &m, nullptr};
    if (where.method != nullptr) {
      j["target"] = {{"id", where.target->id}, {"name", where.target->name}};
      j["identity"] = {{"id", where.identity->id}, {"name", where.identity->name}};
      j["auth_method"] = {{"id", where.method->id}, {"type", where.method->type}};
      json secrets = json::array();
      for (auto& s : where.method->secrets) secrets.push_back({{"id", s.id}, {"type", s.type}});
      j["secrets"] = secrets;
    }
    return j;
  }

  // Seconds to wait so a code of this period stays valid at least minValidity
  // seconds; or a refusal when the period can never give that much.
  std::variant<int, Reply> totpWait(const SecretRec& s, int minValidity) {
    // No minimum asked for: never wait.
    if (minValidity <= 0) return 0;
    // A minimum beyond the period can never be met, e.g. 31 on a 30-second period.
    if (minValidity > s.totpPeriod) {
      return validation(fmt::format("min_validity {} exceeds the code period of {} seconds",
                                    minValidity, s.totpPeriod));
    }
    auto t = unixSeconds(now());
    // Seconds left in the current period, between 1 and the period: at t mod 30 = 25 it is 5,
    // exactly on a boundary it is the full 30.
    int remaining = s.totpPeriod - static_cast<int>(t % s.totpPeriod);
    // Waiting exactly the remaining seconds lands on the start of the next period with its full
    // validity. Example: 5 left, minimum 10 → wait 5; minimum 5 → no wait, since remaining equals
    // the minimum.
    return remaining < minValidity ? remaining : 0;
  }

  // The code is computed from the time at the moment of the call, so after dispense's wait it
  // belongs to the new period; expires_in uses the same remaining-seconds rule as totpWait.
  base::Result<json> totpEntry(const SecretRec& s) {
    auto t = unixSeconds(now());
    auto code = totpCode(s.value.span(), s.totpAlgorithm, s.totpDigits, s.totpPeriod, t);
    if (!code) return std::unexpected(code.error());
    return json{{"code", *code}, {"expires_in", s.totpPeriod - static_cast<int>(t % s.totpPeriod)}};
  }

  // ---- sealing
  const TenantKey& key(std::uint32_t version) const { return st.tenant.keys.at(version - 1); }

  // Builds the sealed answer for one version: ciphertext, a data key wrapped for the reader, and a
  // signature, each of which a Tamper setting can alter on its way out.
  base::Result<json> sealedEntry(const Selection& sel, const SecretRec& s, std::int64_t version,
                                 const base::SecretBytes& value, const AgentRec& reader,
                                 Tamper tamper, std::uint32_t claimedSigner) {
    // Cached per "secret id|version"; a version is sealed only on its first retrieval, unless
    // keep() already stored an Agent's payload under the key.
    std::string cacheKey = fmt::format("{}|{}", s.id, version);
    auto it = sealed.find(cacheKey);
    if (it == sealed.end()) {
      auto sp = sealPayload(st.tenant.id, s.id, version, value.span());
      if (!sp) return std::unexpected(sp.error());
      it = sealed.emplace(cacheKey, std::move(*sp)).first;
    }
    const SealedPayload& sp = it->second;
    auto stored = received.find(cacheKey);
    // kept is set only for versions an Agent wrote; their stored wraps and signature take
    // precedence over anything made here.
    const StoredVersion* kept = stored == received.end() ? nullptr : &stored->second;
    Bytes recipient = reader.publicKey;
    // WrapForOtherKey wraps for a stranger's key, so the reader receives a wrap it cannot open.
    if (tamper == Tamper::WrapForOtherKey) {
      auto other = strangerPublicKey();
      if (!other) return std::unexpected(other.error());
      recipient = *other;
    }
    // The writer's own wrap for a reader it covered; a reader it did not is
    // owed one, which the owner's side supplies.
    const Bytes* ownWrap = nullptr;
    // The writer's own wrap for this reader is handed out unchanged; a reader the writer did not
    // wrap for gets a fresh wrap made here.
    if (kept != nullptr && tamper != Tamper::WrapForOtherKey) {
      if (auto w = kept->principalWraps.find(reader.id); w != kept->principalWraps.end())
        ownWrap = &w->second;
    }
    auto wrap = ownWrap != nullptr
                    ? base::Result<Bytes>(*ownWrap)
                    : wrapDataKey(recipient, st.tenant.id, s.id, version, reader.id, sp.dek.span());
    if (!wrap) return std::unexpected(wrap.error());
    // MalformedWrap drops the last byte so the wrap no longer has its full length.
    if (tamper == Tamper::MalformedWrap) wrap->pop_back();

    std::optional<Bytes> signature;
    VersionFacts facts{st.tenant.id, s.id, version, s.type, sp.ciphertext};
    // Signature choice: an Agent-written version keeps its stored signature; SignerVersion signs
    // anew under the claimed key; a Tenant-written Secret is signed with its signer key version
    // and kind; an Agent-written Secret with no stored payload is signed through its writer Grant;
    // Unsigned leaves the signature out in every branch.
    if (kept && tamper != Tamper::SignerVersion) {
      if (tamper != Tamper::Unsigned) signature = kept->signature;
    } else if (tamper == Tamper::SignerVersion) {
      // key() takes a 1-based version, so only 1..keys.size() is passed to it; a claim outside
      // that range is signed by the active key but still labelled with the claimed version, e.g.
      // version 7 with two keys.
      std::uint32_t v = claimedSigner;
      const TenantKey& signer =
          (v >= 1 && v <= st.tenant.keys.size()) ? key(v) : key(st.tenant.active);
      auto sig = signTenantVersion(signer.signingSeed.span(), "write", v, facts);
      if (!sig) return std::unexpected(sig.error());
      signature = *sig;
    } else if (s.writer == Writer::Tenant && tamper != Tamper::Unsigned) {
      auto sig = signTenantVersion(key(s.signerVersion).signingSeed.span(), s.kind, s.signerVersion,
                                   facts);
      if (!sig) return std::unexpected(sig.error());
      signature = *sig;
    } else if (s.writer == Writer::Agent && tamper != Tamper::Unsigned) {
      const GrantRec* g = grant(s.writerGrantID);
      if (g == nullptr) return base::fail("writer grant missing");
      WriteContext ctx{sel.target->id, sel.identity->id, sel.method->id};
      auto sig = signAgentWrittenVersion(g->writerSeed.span(), g->attestation, facts, ctx);
      if (!sig) return std::unexpected(sig.error());
      signature = *sig;
    }
    // Tampering works on copies, so the cached payload stays intact for later retrievals.
    Bytes ciphertext = sp.ciphertext;
    // Flips the lowest bit of the middle byte of the ciphertext.
    if (tamper == Tamper::Ciphertext) ciphertext[ciphertext.size() / 2] ^= 0x01;
    // Flips the lowest bit of the signature's last byte, when there is a signature.
    if (tamper == Tamper::Signature && signature) (*signature)[signature->size() - 1] ^= 0x01;

    json e = {{"ciphertext", b64(ciphertext)}, {"dek_wrap", b64(*wrap)}};
    if (signature) e["signature"] = b64(*signature);
    return e;
  }

  // The material Secret takes the method's env name; every further type the
  // name, "_" and the type in upper case (DB_PASSWORD, DB_PASSWORD_TOTP).
  std::string envNameFor(const AuthMethodRec& m, const std::string& type) const {
    // A per-type override wins; without a base env name no type gets a name. Example with base DB:
    // the password of a password+totp Method gets DB, its totp DB_TOTP; an api-key that is not the
    // material type would get DB_API_KEY.
    if (auto it = m.envNames.find(type); it != m.envNames.end()) return it->second;
    if (m.envName.empty()) return "";
    std::string material;
    for (const auto& s : m.secrets) {
      // The material type is the first Secret that is neither totp nor passphrase, so in a key
      // pair the key takes the base name and the passphrase gets DB_PASSPHRASE.
      if (s.type != "totp" && s.type != "passphrase") {
        material = s.type;
        break;
      }
    }
    // A Method holding only totp or passphrase Secrets falls back to its first Secret's type.
    if (material.empty() && !m.secrets.empty()) material = m.secrets.front().type;
    if (type == material) return m.envName;
    std::string suffix;
    for (char c : type)
      suffix.push_back(c == '-' ? '_'
                                : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return m.envName + "_" + suffix;
  }

  // ---- handlers
  Reply signingKeys() {
    // Lists every key version, with active marking the one in use; signing_link appears only for
    // keys that have one.
    json list = json::array();
    for (const auto& k : st.tenant.keys) {
      json j = {{"active", k.version == st.tenant.active},
                {"key_version", k.version},
                {"signing_public_key", b64(k.signingPublic)},
                {"tenant_public_key", b64(k.encryptionPublic)}};
      if (!k.link.empty()) j["signing_link"] = b64(k.link);
      list.push_back(j);
    }
    return jsonReply(200, {{"signing_keys", list}});
  }

  Reply exchange(const httplib::Request& req, const json& body) {
    // The public key must decode to exactly 32 bytes before the enrollment token is looked at.
    auto pk = base::base64Decode(str(body, "public_key"));
    if (!pk || pk->size() != 32)
      return validation("public_key must be 32 bytes in standard base64");
    auto it = st.enrollmentTokens.find(tokenHash(str(body, "enrollment_token")));
    if (it == st.enrollmentTokens.end()) {
      return problem(401, "enrollment_token_invalid", "Enrollment token invalid",
                     "the enrollment token is unknown, expired or already used");
    }
    // The token is erased before enrolling, so each enrollment token enrolls exactly one Agent.
    st.enrollmentTokens.erase(it);
    json fp = body.value("fingerprint", json::object());
    // A fingerprint hostname names the Agent agent@host; a missing hostname or a fingerprint that
    // is not an object leaves the numbered default.
    std::string host = fp.is_object() ? str(fp, "hostname") : "";
    auto [a, token] = enroll(host.empty() ? "" : "agent@" + host, *pk, fp);
    mutated(req);
    return jsonReply(200, enrollmentSuccess(*a, token));
  }

  Reply deviceStart(const httplib::Request& req, const json& body) {
    // Starts a device enrollment: the flow waits, pending, until the owner or an auto-approval
    // decides it, and the device polls with the device code.
    auto pk = base::base64Decode(str(body, "public_key"));
    if (!pk || pk->size() != 32)
      return validation("public_key must be 32 bytes in standard base64");
    DeviceFlowRec f;
    f.deviceCode = newToken("cvdc_");
    // The user code is the first 8 characters of a fresh token, upper-cased and split 4-4 with a
    // hyphen.
    std::string code = newToken("").substr(0, 8);
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    f.userCode = code.substr(0, 4) + "-" + code.substr(4);
    f.publicKey = *pk;
    f.fingerprint = body.value("fingerprint", json::object());
    f.suggestedName = str(body, "suggested_name");
    f.interval = st.deviceInterval;
    f.expiresAt = now() + std::chrono::seconds(st.deviceExpiresIn);
    st.deviceFlows.push_back(f);
    mutated(req);
    return jsonReply(200, {{"device_code", f.deviceCode},
                           {"user_code", f.userCode},
                           {"verification_uri", origin() + "/device"},
                           {"interval", f.interval},
                           {"expires_in", st.deviceExpiresIn}});
  }

  Reply devicePoll(const httplib::Request& req, const json& body) {
    // An empty device code never matches a flow, even one whose code is empty.
    std::string code = str(body, "device_code");
    DeviceFlowRec* f = nullptr;
    for (auto& d : st.deviceFlows)
      if (!code.empty() && d.deviceCode == code) f = &d;
    // A redeemed flow answers like an unknown one, so each device code yields a token once.
    if (f == nullptr || f->state == "consumed") {
      return problem(400, "enrollment_token_invalid", "Device code invalid",
                     "the device code is unknown or was already redeemed");
    }
    // Expiry is lazy and only applies while still pending; an approved flow can be redeemed after
    // its deadline.
    if (f->state == "pending" && now() >= f->expiresAt) f->state = "expired";
    if (f->state == "expired") {
      return problem(400, "expired_token", "Device code expired",
                     "the device code expired before approval");
    }
    if (f->state == "denied") {
      return problem(403, "access_denied", "Enrollment denied", "the owner denied this enrollment");
    }
    // Auto-approval counts pending answers: with a setting of 2, the first two polls get
    // authorization_pending and the third enrolls; a negative setting turns it off.
    if (f->state == "pending" && st.deviceAutoApproveAfter >= 0 &&
        f->pendingPolls >= st.deviceAutoApproveAfter) {
      f->state = "approved";
    }
    // The flow is consumed before enrolling, so a second poll after success is told the code is
    // invalid.
    if (f->state == "approved") {
      f->state = "consumed";
      auto [a, token] = enroll(f->suggestedName, f->publicKey, f->fingerprint);
      mutated(req);
      return jsonReply(200, enrollmentSuccess(*a, token));
    }
    base::Time t = now();
    // With interval enforcement on, a poll sooner than the interval after the previous one is
    // early; lastPoll is updated even then.
    bool early = opts.enforceDevicePollInterval && f->lastPoll &&
                 t - *f->lastPoll < std::chrono::seconds(f->interval);
    f->lastPoll = t;
    if (early) {
      // Each early poll raises the interval by 5 seconds, e.g. 5 → 10, and early polls do not
      // count toward auto-approval.
      f->interval += 5;
      return problem(400, "slow_down", "Slow down", "polling faster than the interval",
                     {{"interval", f->interval}});
    }
    ++f->pendingPolls;
    return problem(400, "authorization_pending", "Authorization pending",
                   "the owner has not approved yet");
  }

  Reply self(const std::string& agentID) {
    // The Agent exists: authenticate found it moments before under the same lock.
    AgentRec* a = agent(agentID);
    return jsonReply(200,
                     {{"agent", agentJSON(*a)},
                      {"tenant", {{"id", st.tenant.id}, {"display_name", st.tenant.displayName}}}});
  }

  Reply retrievalApproval(const std::string& agentID, const std::string& id) {
    // Each GET of the approval counts as a poll; after autoDecisionAfter polls a still-pending
    // approval takes the configured decision, and a negative setting turns that off.
    for (auto& a : st.approvals) {
      if (a.id != id || a.agentID != agentID) continue;
      expireApproval(a);
      ++a.polls;
      if (a.state == "pending" && st.autoDecisionAfter >= 0 && a.polls >= st.autoDecisionAfter) {
        decide(a, st.autoDecision);
      }
      return jsonReply(200, approvalJSON(a));
    }
    return problem(404, "not_found", "Not found", "no such retrieval approval",
                   {{"resource", "retrieval_approval"}});
  }

  // Accepts both the verb and the state spelling; an unknown decision changes no state but still
  // stamps decidedAt.
  void decide(ApprovalRec& a, const std::string& decision) {
    if (decision == "approve" || decision == "approved") {
      a.state = "approved";
    } else if (decision == "deny" || decision == "denied") {
      a.state = "denied";
    } else if (decision == "timeout" || decision == "timed_out") {
      a.state = "timed_out";
    } else if (decision == "consume" || decision == "consumed") {
      a.state = "consumed";
      a.consumedAt = now();
    }
    a.decidedAt = now();
  }

  Reply discovery(const std::string& agentID, const httplib::Request& req) {
    // The host must be a bare name: a scheme, path, wildcard, query, fragment, whitespace or user
    // part is refused.
    std::string host = req.get_param_value("host");
    if (host.empty()) return validation("host is required");
    if (host.find("://") != std::string::npos ||
        host.find_first_of("/*?# \t@") != std::string::npos) {
      return validation(fmt::format("{} is not a host", base::quote(host)));
    }
    std::string hostPort;
    // A port after the last colon is split off and must be all digits, e.g. "db.example.com:5432".
    if (auto c = host.rfind(':'); c != std::string::npos) {
      hostPort = host.substr(c + 1);
      host = host.substr(0, c);
      if (hostPort.empty() || !std::all_of(hostPort.begin(), hostPort.end(), ::isdigit)) {
        return validation("the port is not a number");
      }
    }
    host = lower(host);
    // A pattern with a port only matches that port; without one, any port. "*.example.com" matches
    // a.example.com and a.b.example.com but not example.com itself, since the host must be longer
    // than the suffix ".example.com".
    auto matches = [&](const std::string& pattern) {
      std::string p = lower(pattern), pport;
      if (auto c = p.rfind(':'); c != std::string::npos) {
        pport = p.substr(c + 1);
        p = p.substr(0, c);
      }
      if (!pport.empty() && pport != hostPort) return false;
      if (p.rfind("*.", 0) == 0) {
        std::string suffix = p.substr(1);
        return host.size() > suffix.size() &&
               host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
      }
      return p == host;
    };
    json list = json::array();
    for (auto& t : st.targets) {
      // Targets with no matching matcher are left out entirely.
      if (!std::any_of(t.matchers.begin(), t.matchers.end(),
                       [&](const MatcherRec& m) { return matches(m.pattern); })) {
        continue;
      }
      json m = {{"target", {{"id", t.id}, {"name", t.name}}}};
      json identities = json::array();
      for (auto& i : t.identities) {
        // Only Identities this Agent's Grants cover are listed, with each Method's secret types.
        if (coveringGrant(agentID, t, i.id) == nullptr) continue;
        json methods = json::array();
        for (auto& am : i.methods) {
          json types = json::array();
          for (auto& s : am.secrets) types.push_back(s.type);
          methods.push_back({{"id", am.id}, {"type", am.type}, {"secret_types", types}});
        }
        identities.push_back({{"id", i.id}, {"name", i.name}, {"auth_methods", methods}});
      }
      // granted is true for any usable Grant on the Target; with only an Identity Grant, just that
      // Identity appears. Ungranted Targets show no identities key at all.
      bool granted = false;
      for (auto& g : st.grants)
        if (g.agentID == agentID && g.targetID == t.id && grantUsable(g)) granted = true;
      m["granted"] = granted;
      if (granted) m["identities"] = identities;
      list.push_back(m);
    }
    return jsonReply(200, {{"matches", list}});
  }

  Reply agentGrants(const std::string& agentID, const httplib::Request& req) {
    // The cursor is "o" and a decimal offset, e.g. "o20"; anything else is refused.
    std::size_t offset = 0;
    std::string cursor = req.get_param_value("cursor");
    if (!cursor.empty()) {
      if (cursor[0] != 'o' || cursor.size() < 2 ||
          !std::all_of(cursor.begin() + 1, cursor.end(), ::isdigit)) {
        return validation("unknown cursor");
      }
      offset = std::stoul(cursor.substr(1));
    }
    std::size_t limit = static_cast<std::size_t>(st.grantsPageSize);
    // limit is clamped to 1..page size, and at most six digits are accepted so stoul stays in
    // range; e.g. 0 becomes 1, 999 becomes the page size.
    if (req.has_param("limit")) {
      std::string l = req.get_param_value("limit");
      if (l.empty() || !std::all_of(l.begin(), l.end(), ::isdigit) || l.size() > 6)
        return validation("bad limit");
      limit = std::clamp<std::size_t>(std::stoul(l), 1, limit);
    }
    // Every Grant of the Agent counts, revoked and expired ones included, in creation order.
    std::vector<const GrantRec*> mine;
    for (auto& g : st.grants)
      if (g.agentID == agentID) mine.push_back(&g);
    json items = json::array();
    for (std::size_t k = offset; k < mine.size() && k < offset + limit; ++k) {
      const GrantRec& g = *mine[k];
      const TargetRec* t = target(g.targetID);
      json j = {{"id", g.id}, {"target", t ? t->name : g.targetID}};
      std::string status = g.status;
      // A Grant stored as active but past its expiry is reported as expired.
      if (status == "active" && g.expiresAt && *g.expiresAt <= now()) status = "expired";
      j["status"] = status;
      if (!g.identityID.empty() && t != nullptr) {
        for (auto& i : t->identities)
          if (i.id == g.identityID) j["identity"] = i.name;
      }
      if (g.expiresAt) j["expires_at"] = ts(*g.expiresAt);
      // read is the implied default and is left out.
      if (g.access != "read") j["access"] = g.access;
      items.push_back(j);
    }
    json next = nullptr;
    // Example: 5 Grants and limit 2 give o2, then o4, then null with the last Grant; an offset
    // past the end gives an empty page.
    if (offset + limit < mine.size()) next = fmt::format("o{}", offset + limit);
    return jsonReply(200, {{"items", items}, {"next_cursor", next}});
  }

  json grantRequestJSON(const GrantRequestRec& r) {
    // target_id is always present; names are added only while the Target and Identity still exist.
    json j = {{"id", r.id},         {"agent_id", r.agentID},         {"note", r.note},
              {"status", r.status}, {"created_at", ts(r.createdAt)}, {"target_id", r.targetID}};
    if (AgentRec* a = agent(r.agentID))
      j["agent"] = {{"display_name", a->displayName}, {"id", a->id}};
    if (TargetRec* t = target(r.targetID)) {
      j["target"] = t->name;
      for (auto& i : t->identities)
        if (i.id == r.identityID) {
          j["identity"] = i.name;
          j["identity_id"] = i.id;
        }
    }
    if (!r.access.empty()) j["access"] = r.access;
    if (r.decidedAt) {
      j["decided_at"] = ts(*r.decidedAt);
      j["decided_by"] = "owner";
    }
    if (!r.denyReason.empty()) j["deny_reason"] = r.denyReason;
    if (!r.grantID.empty()) j["grant_id"] = r.grantID;
    if (!r.grantAccess.empty()) j["grant_access"] = r.grantAccess;
    if (!r.keyDelivery.empty()) j["key_delivery"] = r.keyDelivery;
    return j;
  }

  Reply fileGrantRequest(const httplib::Request& req, const std::string& agentID,
                         const json& body) {
    std::string targetName = str(body, "target");
    if (targetName.empty()) return validation("target is required");
    if (base::trimSpace(str(body, "note")).empty()) return validation("note is required");
    std::string access = str(body, "access");
    // access read is stored as empty, so a request for read and one without access are the same
    // request.
    if (!access.empty() && access != "read" && access != "write")
      return validation("access must be read or write");
    if (access == "read") access.clear();
    TargetRec* t = target(targetName);
    if (t == nullptr) {
      return problem(404, "not_found", "Not found",
                     fmt::format("no target named {}", base::quote(targetName)),
                     {{"resource", "target"}});
    }
    std::string identityID;
    if (std::string in = str(body, "identity"); !in.empty()) {
      for (auto& i : t->identities)
        if (i.id == in || iequals(i.name, in)) identityID = i.id;
      if (identityID.empty()) {
        return problem(404, "not_found", "Not found",
                       fmt::format("{} has no identity named {}", t->name, base::quote(in)),
                       {{"resource", "identity"}});
      }
    }
    // An open request for the same Agent, Target, Identity and access is returned with 200 instead
    // of filing a second; approved requests stay open while their key delivery is pending.
    for (auto& r : st.grantRequests) {
      bool open = r.status == "pending" || (r.status == "approved" && r.keyDelivery == "pending");
      if (open && r.agentID == agentID && r.targetID == t->id && r.identityID == identityID &&
          r.access == access) {
        return jsonReply(200, grantRequestJSON(r));
      }
    }
    GrantRequestRec r;
    r.id = newID("greq");
    r.agentID = agentID;
    r.targetID = t->id;
    r.identityID = identityID;
    r.access = access;
    // The note is stored as sent; only the emptiness check trims it.
    r.note = str(body, "note");
    r.createdAt = now();
    st.grantRequests.push_back(r);
    mutated(req);
    return jsonReply(201, grantRequestJSON(r));
  }

  Reply getGrantRequest(const std::string& agentID, const std::string& id) {
    // Only the requesting Agent's own requests are found; others answer 404.
    for (auto& r : st.grantRequests)
      if (r.id == id && r.agentID == agentID) return jsonReply(200, grantRequestJSON(r));
    return problem(404, "not_found", "Not found", "no such grant request",
                   {{"resource", "grant_request"}});
  }

  // POST /retrievals and POST /totp-codes share everything up to the answer.
  Reply dispense(const httplib::Request& req, std::unique_lock<std::mutex>& lock,
                 const std::string& agentID, const json& body, bool totp, Tamper tamper,
                 std::uint32_t claimedSigner) {
    // Both POST /retrievals and POST /totp-codes: select, check client types, expiry and approval,
    // wait out a TOTP period if needed, then build the answer.
    auto picked = select(agentID, body, totp);
    if (auto* r = std::get_if<Reply>(&picked)) return *r;
    Selection sel = std::get<Selection>(picked);
    // staged is read only for retrievals: the answer then carries candidates instead of current
    // versions.
    bool staged = !totp && body.value("staged", false);

    std::vector<std::string> types;
    if (totp) {
      types = {"totp"};
    } else if (auto it = body.find("secret_types"); it != body.end() && it->is_array()) {
      for (auto& t : *it)
        if (t.is_string()) types.push_back(t.get<std::string>());
      json missing = json::array();
      for (auto& s : sel.method->secrets)
        if (std::find(types.begin(), types.end(), s.type) == types.end()) missing.push_back(s.type);
      if (!missing.empty()) {
        return problem(400, "client_upgrade_required", "Client upgrade required",
                       "this client cannot handle every secret type of the auth method",
                       {{"missing_types", missing}});
      }
    } else {
      types = kSixTypes;
    }
    std::vector<SecretRec*> chosen;
    // Only the accepted types are dispensed, in the Method's own order.
    for (auto& s : sel.method->secrets)
      if (std::find(types.begin(), types.end(), s.type) != types.end()) chosen.push_back(&s);
    // materialize runs on every chosen Secret before any is answered; a failure ends the request
    // with 500.
    for (SecretRec* s : chosen) {
      if (auto r = materialize(st, *s); !r)
        return problem(500, "internal", "Internal error", r.error().message());
    }
    bool needed = false;
    // Any chosen Secret past its expiry refuses the whole retrieval; any chosen Secret with the
    // approval fence makes approval needed.
    for (SecretRec* s : chosen) {
      if (s->expiresAt && *s->expiresAt <= now()) {
        return problem(410, "secret_expired", "Secret expired",
                       fmt::format("the {} secret of {}/{} expired", s->type, sel.target->name,
                                   sel.identity->name),
                       {{"secret_id", s->id}});
      }
      needed = needed || s->approvalRequired;
    }
    // A pending or refused approval ends the request here; an approval that is used is consumed
    // before the TOTP wait below.
    if (auto r = approval(req, agentID, sel, str(body, "approval_id"), needed)) return *r;

    int minValidity = body.value("min_validity", 0);
    int wait = 0;
    // With several totp Secrets the longest wait applies.
    for (SecretRec* s : chosen) {
      if (s->type != "totp") continue;
      auto w = totpWait(*s, minValidity);
      if (auto* r = std::get_if<Reply>(&w)) return *r;
      wait = std::max(wait, std::get<int>(w));
    }
    // mu is released during the sleep so other requests run; afterwards every pointer may be
    // stale, so the Method is found again by id and the Grant recomputed.
    if (wait > 0) {
      std::string methodID = sel.method->id;
      lock.unlock();
      sleepFor(std::chrono::seconds(wait));
      lock.lock();
      Selection again;
      for (auto& t : st.targets)
        for (auto& i : t.identities)
          for (auto& m : i.methods)
            if (m.id == methodID) again = Selection{&t, &i, &m, sel.grant};
      // The Method may have been deleted while the lock was free.
      if (again.method == nullptr)
        return problem(404, "not_found", "Not found", "the auth method is gone");
      sel.target = again.target;
      sel.identity = again.identity;
      sel.method = again.method;
      sel.grant = coveringGrant(agentID, *sel.target, sel.identity->id);
      // The Grant may have been revoked or expired during the wait.
      if (sel.grant == nullptr) {
        return problem(403, "no_grant", "No grant",
                       "the Grant ended while the code period turned over");
      }
      chosen.clear();
      for (auto& s : sel.method->secrets)
        if (std::find(types.begin(), types.end(), s.type) != types.end()) chosen.push_back(&s);
    }

    if (totp) {
      // types is {"totp"} and select only kept a Method with a totp Secret, so chosen holds at
      // least one entry.
      SecretRec* s = chosen.at(0);
      auto e = totpEntry(*s);
      if (!e) return problem(500, "internal", "Internal error", e.error().message());
      (*e)["grant_id"] = sel.grant->id;
      return jsonReply(200, *e);
    }

    const AgentRec& reader = *agent(agentID);
    json entries = json::object(), meta = json::object();
    for (SecretRec* s : chosen) {
      // In a staged retrieval Secrets without a candidate are skipped, and version and value come
      // from the candidate.
      if (staged && !s->staged) continue;
      std::int64_t version = staged ? s->staged->version : s->version;
      const base::SecretBytes& value = staged ? s->staged->value : s->value;
      json m = {{"secret_id", s->id}, {"version", version}, {"empty", value.empty()}};
      if (auto env = envNameFor(*sel.method, s->type); !env.empty()) m["env_name"] = env;
      if (s->expiresAt) m["expires_at"] = ts(*s->expiresAt);
      if (staged) {
        m["staged_version"] = version;
        m["staged_by"] = s->staged->stagedBy;
        m["staged_at"] = ts(s->staged->stagedAt);
      } else if (s->staged) {
        m["staged_version"] = s->staged->version;
        m["staged_by"] = s->staged->stagedBy;
        m["staged_at"] = ts(s->staged->stagedAt);
      }
      meta[s->type] = m;
      // A totp Secret is answered with a current code rather than sealed material, in retrievals
      // as well.
      if (s->type == "totp") {
        auto e = totpEntry(*s);
        if (!e) return problem(500, "internal", "Internal error", e.error().message());
        entries[s->type] = *e;
        continue;
      }
      auto e = sealedEntry(sel, *s, version, value, reader, tamper, claimedSigner);
      if (!e) return problem(500, "internal", "Internal error", e.error().message());
      entries[s->type] = *e;
    }
    json out = {{"auth_method", {{"id", sel.method->id}, {"type", sel.method->type}}},
                {"grant_id", sel.grant->id},
                {"identity", {{"id", sel.identity->id}, {"name", sel.identity->name}}},
                {"target", {{"id", sel.target->id}, {"name", sel.target->name}}}};
    // A staged answer leaves secrets and secret_meta empty and puts everything under staged and
    // staged_meta.
    if (staged) {
      out["secrets"] = json::object();
      out["secret_meta"] = json::object();
      out["staged"] = entries;
      out["staged_meta"] = meta;
    } else {
      out["secrets"] = entries;
      out["secret_meta"] = meta;
    }
    return jsonReply(200, out);
  }

  // ---- the write side

  struct Place {
    // A position in the tree; identity and method stay null when the object named is higher up.
    TargetRec* target = nullptr;
    IdentityRec* identity = nullptr;
    AuthMethodRec* method = nullptr;
  };

  // Exact id only; the Place holds pointers into st with the same lifetime as Selection's.
  std::optional<Place> methodByID(std::string_view id) {
    for (auto& t : st.targets)
      for (auto& i : t.identities)
        for (auto& m : i.methods)
          if (m.id == id) return Place{&t, &i, &m};
    return std::nullopt;
  }

  // The Place names the Target and Identity, with method left null.
  std::optional<Place> identityByID(std::string_view id) {
    for (auto& t : st.targets)
      for (auto& i : t.identities)
        if (i.id == id) return Place{&t, &i, nullptr};
    return std::nullopt;
  }

  // The Agent's write Grant on the Target and Identity (an empty Identity:
  // any write Grant on the Target), the most specific first.
  GrantRec* writeGrant(std::string_view agentID, const TargetRec& t, std::string_view identityID) {
    // Only usable non-read Grants count. With an identityID, whole-Target Grants and that
    // Identity's Grants match, the specific one preferred; with an empty identityID any write
    // Grant on the Target matches.
    GrantRec* best = nullptr;
    for (auto& g : st.grants) {
      if (g.agentID != agentID || g.targetID != t.id || g.access == "read" || !grantUsable(g))
        continue;
      if (!identityID.empty() && !g.identityID.empty() && g.identityID != identityID) continue;
      if (best == nullptr || (best->identityID.empty() && !g.identityID.empty())) best = &g;
    }
    return best;
  }

  // needConfirmed is passed as true by the paths that take new versions or new objects (coverage,
  // secret and key-pair writes, staging, creates); deletes, renames, flags and stage resolution
  // pass false.
  std::variant<GrantRec*, Reply> writeGate(std::string_view agentID, const Place& p,
                                           bool needConfirmed) {
    GrantRec* g = writeGrant(agentID, *p.target, p.identity != nullptr ? p.identity->id : "");
    if (g == nullptr) {
      return problem(403, "no_grant", "No grant",
                     fmt::format("this Agent holds no Write Grant for {}", p.target->name));
    }
    if (needConfirmed && !g->writeConfirmed) {
      return problem(403, "write_confirmation_required", "Write confirmation required",
                     "the owner has not confirmed this Agent's writer delegation yet",
                     {{"hint", "ask the owner to confirm the Write Grant in an unlocked browser"}});
    }
    return g;
  }

  // Example: version 3 with a candidate 4 gives 5, version 3 alone gives 4; once stageSecret or
  // resolveOne set nextVersion, it wins, so a discarded version number is never reused.
  static std::int64_t nextVersionOf(const SecretRec& s) {
    if (s.nextVersion > 0) return s.nextVersion;
    std::int64_t top = s.version;
    if (s.staged) top = std::max(top, s.staged->version);
    return top + 1;
  }

  api::Secret secretRecord(const SecretRec& s) const {
    api::Secret r;
    r.approvalRequired = s.approvalRequired;
    r.createdAt = s.createdAt;
    r.expiresAt = s.expiresAt;
    r.id = s.id;
    // nextVersion is left out of the record when it exceeds the 32-bit signed range.
    if (std::int64_t n = nextVersionOf(s); n <= 2147483647) r.nextVersion = n;
    if (s.staged) {
      r.stagedAt = s.staged->stagedAt;
      r.stagedBy = s.staged->stagedBy;
      r.stagedVersion = s.staged->version;
    }
    if (s.type == "totp")
      r.totpParams = api::SecretTotpParams{s.totpAlgorithm, s.totpDigits, s.totpPeriod};
    r.type = s.type;
    r.version = s.version;
    return r;
  }

  template <typename R>
  static json wire(const R& r) {
    // Round-trips through the API's own encoder and text, so handlers get a plain nlohmann value
    // they can patch.
    return json::parse(api::toJSON(r).dump());
  }

  // Requires s.staged; the details tell the caller whose candidate blocks the write.
  Reply rotationInFlight(const SecretRec& s) {
    return problem(409, "rotation_in_flight", "Rotation in flight",
                   fmt::format("secret {} has a staged version", s.id),
                   {{"secret_id", s.id},
                    {"staged_version", s.staged->version},
                    {"staged_by", s.staged->stagedBy},
                    {"staged_at", ts(s.staged->stagedAt)}});
  }

  // A staged Secret of the Method, the key rather than its passphrase.
  const SecretRec* stagedIn(const AuthMethodRec& m) const {
    // The key's candidate is preferred over its passphrase's; a passphrase candidate is returned
    // only when no other Secret is staged.
    const SecretRec* first = nullptr;
    for (const auto& s : m.secrets) {
      if (!s.staged) continue;
      if (s.type != "passphrase") return &s;
      if (first == nullptr) first = &s;
    }
    return first;
  }

  // Whoever may read a version of the Method: the Tenant key, then every
  // Agent with a Grant on it (the writer first).
  std::vector<WriteRecipient> recipientsFor(std::string_view writerID, const Place& p) {
    // The Tenant key of the active version always comes first; the writer comes next, then the
    // other Agents in order.
    std::vector<WriteRecipient> out;
    const TenantKey& k = key(st.tenant.active);
    out.push_back(
        {std::string(e2ee::kRecipientTenantKey), st.tenant.id, k.version, k.encryptionPublic});
    std::string identityID = p.identity != nullptr ? p.identity->id : "";
    auto add = [&](const AgentRec& a) {
      // Revoked Agents, Agents without a 32-byte key and Agents without a covering Grant are
      // skipped; a locked Agent still receives wraps.
      if (a.status == "revoked" || a.publicKey.size() != 32) return;
      if (coveringGrant(a.id, *p.target, identityID) == nullptr) return;
      // Skips an Agent already listed, so the writer is not added twice.
      for (const auto& r : out)
        if (r.keyID == a.id) return;
      out.push_back({std::string(e2ee::kRecipientPrincipal), a.id, 1, a.publicKey});
    };
    if (AgentRec* w = agent(writerID)) add(*w);
    for (const auto& a : st.agents) add(a);
    return out;
  }

  // Everything a writer needs to seal a version of this Method: the Secrets, the recipients, the
  // Grants attesting to each principal, and the caller's own write Grants.
  json coverageJSON(const std::string& agentID, const Place& p, const std::string& identityID) {
    api::WriterCoverage c;
    if (p.method != nullptr)
      for (const auto& s : p.method->secrets) c.secrets.push_back(secretRecord(s));
    c.tenantId = st.tenant.id;
    c.targetId = p.target->id;
    c.identityId = identityID;
    Place forRecipients = p;
    IdentityRec probe;
    if (p.identity == nullptr) {
      probe.id = identityID;
      forRecipients.identity = &probe;
    }
    auto recipients = recipientsFor(agentID, forRecipients);
    for (const auto& r : recipients) {
      api::Recipient rec;
      rec.keyId = r.keyID;
      rec.keyVersion = r.keyVersion;
      rec.kind = r.kind;
      rec.publicKey = b64(r.publicKey);
      c.recipients.push_back(rec);
    }
    // For each principal recipient, its usable attested Grants on the Target that cover this
    // Identity, so the writer can check each co-recipient.
    for (const auto& r : recipients) {
      if (r.kind != e2ee::kRecipientPrincipal) continue;
      for (const auto& g : st.grants) {
        if (g.agentID != r.keyID || g.targetID != p.target->id || !grantUsable(g) ||
            g.attestation.empty())
          continue;
        if (!g.identityID.empty() && g.identityID != identityID) continue;
        api::CoverageGrant cg;
        cg.id = g.id;
        cg.agentId = g.agentID;
        cg.targetId = g.targetID;
        cg.identityId = g.identityID;
        // The stored access and supervised flag turn back into read, write or supervised-write.
        cg.access = g.access == "read" ? "read" : g.supervised ? "supervised-write" : "write";
        cg.expiresAt = g.expiresAt;
        cg.attestation = b64(g.attestation);
        c.grants.push_back(cg);
      }
    }
    // The caller's own confirmed write Grants that carry a seed wrap, which it uses to sign as the
    // writer.
    for (const auto& g : st.grants) {
      if (g.agentID != agentID || g.targetID != p.target->id || g.access == "read" ||
          !grantUsable(g) || !g.writeConfirmed || g.seedWrap.empty()) {
        continue;
      }
      if (!g.identityID.empty() && g.identityID != identityID) continue;
      c.writerGrants.push_back({g.id, b64(g.attestation), b64(g.seedWrap)});
    }
    // A Target this Agent created: its Grant signs through the assignment.
    for (const auto& g : st.grants) {
      if (g.agentID != agentID || g.targetID != p.target->id || g.createdAssignment.empty() ||
          !grantUsable(g) || !g.writeConfirmed) {
        continue;
      }
      c.createdWriterGrants.push_back(
          {g.id, b64(g.createdCertificate), b64(g.createdAssignment), b64(g.targetSeedWrap)});
    }
    // The encoder omits unset optionals, so each grant's expires_at is patched back as explicit
    // null.
    json out = wire(c);
    // A Grant without expiry reads as null, not as a missing key.
    for (auto& g : out["grants"])
      if (!g.contains("expires_at")) g["expires_at"] = nullptr;
    return out;
  }

  // ---- Write Approvals

  void expireWriteApproval(WriteApprovalRec& a) {
    // Lazy like retrieval approvals: only turns timed_out when looked at after its deadline.
    if (a.state == "pending" && now() >= a.expiresAt) a.state = "timed_out";
  }

  // The reason is kept only for a denial; an unknown decision still stamps decidedAt.
  void decideWrite(WriteApprovalRec& a, const std::string& decision,
                   const std::string& reason = "") {
    if (decision == "approve" || decision == "approved") {
      a.state = "approved";
    } else if (decision == "deny" || decision == "denied") {
      a.state = "denied";
      a.reason = reason;
    } else if (decision == "timeout" || decision == "timed_out") {
      a.state = "timed_out";
    } else if (decision == "consume" || decision == "consumed") {
      a.state = "consumed";
      a.consumedAt = now();
    }
    a.decidedAt = now();
  }

  // Scoped to the Agent: another Agent's approval id reads as not found.
  WriteApprovalRec* writeApproval(std::string_view agentID, std::string_view id) {
    for (auto& a : st.writeApprovals)
      if (a.id == id && a.agentID == agentID) return &a;
    return nullptr;
  }

  // A creation intent is returned as stored; any other is decoded and re-encoded through the API
  // types, so a stored intent that no longer decodes leaves the intent at its default.
  json writeApprovalJSON(const WriteApprovalRec& a) {
    json out;
    if (a.intent.value("act", "") == api::write_act::kTargetCreate) {
      // The creation intent is the vault's own reading of the plan, served as is.
      out = {
          {"id", a.id}, {"state", a.state}, {"expires_at", ts(a.expiresAt)}, {"intent", a.intent}};
    } else {
      api::WriteApproval w;
      w.id = a.id;
      w.state = a.state;
      w.expiresAt = a.expiresAt;
      if (auto intent = api::decodeWriteIntent(a.intent)) w.intent = std::move(*intent);
      out = wire(w);
    }
    if (!a.reason.empty()) out["reason"] = a.reason;
    return out;
  }

  // Fills the context the service echoes, from the objects the intent names.
  std::variant<Place, Reply> intentPlace(api::WriteIntent& in) {
    // Resolves the intent's object by the most specific id it names: a Secret for a delete, then
    // Method, Identity, Target; then overwrites the context ids and names with the vault's own.
    auto missing = [](const char* what) {
      return problem(404, "not_found", "Not found", fmt::format("no such {}", what),
                     {{"resource", what}});
    };
    Place p;
    if (in.act == api::write_act::kSecretDelete) {
      Selection where;
      SecretRec* s = secret(in.secretId, &where);
      if (s == nullptr) return missing("secret");
      p = Place{where.target, where.identity, where.method};
      // A Secret delete also records the Secret's type and Method in the intent.
      in.secretType = s->type;
      in.authMethodId = p.method->id;
    } else if (!in.authMethodId.empty()) {
      auto m = methodByID(in.authMethodId);
      if (!m) return missing("auth_method");
      p = *m;
    } else if (!in.identityId.empty()) {
      auto i = identityByID(in.identityId);
      if (!i) return missing("identity");
      p = *i;
    } else if (!in.targetId.empty()) {
      p.target = target(in.targetId);
      // target() also matches names, so the id is compared again to accept ids only.
      if (p.target == nullptr || p.target->id != in.targetId) return missing("target");
    } else {
      return validation("the intent names no object of this vault");
    }
    in.targetId = p.target->id;
    in.targetName = p.target->name;
    if (p.identity != nullptr) {
      in.identityId = p.identity->id;
      in.identityName = p.identity->name;
    }
    if (p.method != nullptr) {
      in.authMethodId = p.method->id;
      in.authMethodType = p.method->type;
    }
    // A create echoes the objects it makes as its context.
    if (in.act == api::write_act::kIdentityCreate && in.identity) {
      // A create echoes the new Identity or Method from its body as the context, replacing the
      // parent's.
      in.identityId = in.identity->identityId;
      in.identityName = in.identity->name;
    }
    if ((in.act == api::write_act::kIdentityCreate ||
         in.act == api::write_act::kAuthMethodCreate) &&
        in.authMethod) {
      in.authMethodId = in.authMethod->authMethodId;
      in.authMethodType = in.authMethod->type;
    }
    // An update carries the value it was decided against (the witness).
    if (in.act == api::write_act::kIdentityUpdate && p.identity != nullptr) {
      // A given witness must match the current value, otherwise 409; the current value is then
      // written in, so the stored intent always carries it.
      if (!in.expectedName.empty() && in.expectedName != p.identity->name)
        return witnessMoved("name");
      in.expectedName = p.identity->name;
    }
    if (in.act == api::write_act::kAuthMethodUpdate && p.method != nullptr) {
      // The env name witness is compared as JSON: null means no env name.
      json current = envJSON(*p.method);
      if (!in.expectedEnvName.empty() && in.expectedEnvName.value() != current)
        return witnessMoved("env name");
      in.expectedEnvName = api::RawJSON::of(current);
    }
    return p;
  }

  // No env name reads as JSON null, the same form expected_env_name uses.
  static json envJSON(const AuthMethodRec& m) {
    return m.envName.empty() ? json(nullptr) : json(m.envName);
  }

  // The 409 when the value a write was decided against has since changed.
  static Reply witnessMoved(const char* what) {
    return problem(409, "conflict", "Conflict",
                   fmt::format("the {} changed since the write was decided", what));
  }

  Reply requestWriteApproval(const httplib::Request& req, const std::string& agentID,
                             const json& body) {
    // Target creation has its own path through the capability rather than a Grant.
    if (str(body, "act") == api::write_act::kTargetCreate)
      return requestCreateApproval(req, agentID, body);
    auto intent = api::decodeWriteIntent(body);
    if (!intent) return validation(intent.error().message());
    auto placed = intentPlace(*intent);
    if (auto* r = std::get_if<Reply>(&placed)) return *r;
    Place p = std::get<Place>(placed);
    std::string identityID = p.identity != nullptr ? p.identity->id : "";
    // An Identity create checks the Grant against the new Identity's id, so only a whole-Target
    // write Grant or one scoped to that new id can cover it.
    if (intent->act == api::write_act::kIdentityCreate && intent->identity)
      identityID = intent->identity->identityId;
    // A Target delete needs a Write Grant on the whole Target.
    GrantRec* g = intent->act == api::write_act::kTargetDelete
                      ? wholeTargetWriteGrant(agentID, *p.target)
                      : writeGrant(agentID, *p.target, identityID);
    if (g == nullptr) {
      return problem(403, "no_grant", "No grant",
                     fmt::format("this Agent holds no Write Grant for {}", p.target->name));
    }
    // A set or stage is refused up front while any Secret of the Method has a candidate, matching
    // what the write itself will refuse.
    bool secretAct =
        intent->act == api::write_act::kSecretSet || intent->act == api::write_act::kSecretStage;
    if (secretAct && p.method != nullptr) {
      if (const SecretRec* s = stagedIn(*p.method)) return rotationInFlight(*s);
    }
    api::WriteApproval w;
    w.intent = *intent;
    // An unsupervised Grant needs no approval: 200 not_required, nothing stored.
    if (!g->supervised) {
      w.state = api::write_approval_state::kNotRequired;
      return jsonReply(200, wire(w));
    }
    if (st.quietUntil && now() < *st.quietUntil) {
      return problem(409, "quiet_hours", "Quiet Hours", "the owner is not asked during Quiet Hours",
                     {{"resumes_at", ts(*st.quietUntil)}});
    }
    WriteApprovalRec a;
    a.id = newID("wap");
    a.agentID = agentID;
    a.grantID = g->id;
    // The intent is stored as the vault filled it in, so approvalForWrite's checks compare against
    // vault-owned ids and names.
    a.intent = wire(*intent);
    a.createdAt = now();
    a.expiresAt = a.createdAt + std::chrono::minutes(st.tenant.approvalTimeoutMinutes);
    st.writeApprovals.push_back(a);
    mutated(req);
    return jsonReply(201, writeApprovalJSON(a));
  }

  Reply getWriteApproval(const std::string& agentID, const std::string& id) {
    // Polling works as for retrieval approvals: each GET counts, and after writeAutoDecisionAfter
    // polls a pending one takes the configured decision.
    WriteApprovalRec* a = writeApproval(agentID, id);
    if (a == nullptr) {
      return problem(404, "not_found", "Not found", "no such write approval",
                     {{"resource", "write_approval"}});
    }
    expireWriteApproval(*a);
    ++a->polls;
    if (a->state == "pending" && st.writeAutoDecisionAfter >= 0 &&
        a->polls >= st.writeAutoDecisionAfter) {
      decideWrite(*a, st.writeAutoDecision);
    }
    return jsonReply(200, writeApprovalJSON(*a));
  }

  // The approval a mutation (or its Coverage) names, usable for it; the
  // caller consumes it together with the change. A supervised Grant needs
  // one; matches says whether its intent is this very write.
  std::variant<WriteApprovalRec*, Reply> approvalForWrite(
      const std::string& agentID, const GrantRec& g, const std::string& approvalID,
      const std::function<bool(const json&)>& matches) {
    // Without an id the write goes on only under an unsupervised Grant; an id is checked even
    // under an unsupervised Grant, and is then consumed with the change.
    if (approvalID.empty()) {
      if (!g.supervised) return static_cast<WriteApprovalRec*>(nullptr);
      return problem(403, "approval_required", "Write Approval required",
                     "this Write Grant is supervised: the write needs an approved Write Approval");
    }
    WriteApprovalRec* a = writeApproval(agentID, approvalID);
    if (a == nullptr) {
      return problem(404, "not_found", "Not found", "no such write approval",
                     {{"resource", "write_approval"}});
    }
    expireWriteApproval(*a);
    // Only an approved approval passes; every other state has its own refusal.
    if (a->state == "pending")
      return problem(409, "approval_pending", "Approval pending", "the owner has not decided yet");
    if (a->state == "denied")
      return problem(403, "approval_denied", "Approval denied", "the owner denied this write");
    if (a->state == "timed_out") {
      return problem(410, "approval_timeout", "Approval timed out",
                     "the owner did not decide in time");
    }
    if (a->state == "consumed") {
      return problem(409, "approval_consumed", "Approval consumed",
                     "this approval was already used");
    }
    // matches compares the stored intent with the actual request, so an approval for one write
    // cannot pay for another.
    if (!matches(a->intent)) return validation("the write differs from the approved intent");
    return a;
  }

  // Null means no approval was needed; a consumed approval cannot be used again.
  void consume(WriteApprovalRec* a) {
    if (a == nullptr) return;
    a->state = "consumed";
    a->consumedAt = now();
  }

  // A missing version reads as 0, which never equals a real version.
  static bool partIs(const json& intent, const char* key, const std::string& id,
                     std::int64_t version) {
    auto it = intent.find(key);
    return it != intent.end() && it->is_object() && it->value("secret_id", "") == id &&
           it->value("version", std::int64_t{0}) == version;
  }

  // ---- Target creation

  // The Write Approvals still open under an Agent's capability end with it.
  void endCreateApprovals(const std::string& agentID, const std::string& capabilityID,
                          const std::string& reason) {
    // Only target_create approvals under this capability id end; pending and approved ones are
    // denied with the reason, finished ones stay as they are.
    for (auto& w : st.writeApprovals) {
      if (w.agentID != agentID || w.intent.value("act", "") != api::write_act::kTargetCreate ||
          w.intent.value("capability_id", "") != capabilityID) {
        continue;
      }
      expireWriteApproval(w);
      if (w.state == "pending" || w.state == "approved") decideWrite(w, "denied", reason);
    }
  }

  // Issues (or replaces) the Agent's capability; the old one's open
  // approvals are denied with reason.
  base::Status replaceCapability(AgentRec& a, const std::string& mode, std::int64_t expiresAtMillis,
                                 const std::string& reason) {
    // The new capability is issued before the old one's approvals end, so a failure leaves the old
    // capability and its approvals untouched.
    if (mode != e2ee::kModeFree && mode != e2ee::kModeSupervised) {
      return base::fail("create capability: mode is free or supervised");
    }
    if (a.publicKey.size() != 32)
      return base::fail("create capability: the Agent has no X25519 key");
    auto rec = issueCreateCapability(st, a, mode, expiresAtMillis, now());
    if (!rec) return std::unexpected(rec.error());
    if (a.createCapability) endCreateApprovals(a.id, a.createCapability->id, reason);
    a.createCapability = std::move(*rec);
    return {};
  }

  // Unlike agentJSON this includes seed_wrap, and it is served only to the Agent holding the
  // capability.
  Reply ownCreateCapability(const std::string& agentID) {
    AgentRec* a = agent(agentID);
    if (a == nullptr || !a->createCapability) {
      return problem(404, "not_found", "Not found", "Target creation is off for this Agent",
                     {{"resource", "create_capability"}});
    }
    const CreateCapabilityRec& c = *a->createCapability;
    json j = {{"capability_id", c.id},
              {"certificate", b64(c.certificate)},
              {"mode", c.mode},
              {"seed_wrap", b64(c.seedWrap)},
              {"tenant_key_version", c.tenantKeyVersion},
              {"updated_at", ts(c.updatedAt)}};
    if (c.expiresAtMillis != 0) j["expires_at"] = ts(fromMillis(c.expiresAtMillis));
    return jsonReply(200, j);
  }

  // The canonical intent of a creation plan, as the owner is shown it.
  static json createIntent(const e2ee::CreatePlan& p, const Bytes& plan) {
    // Every created Secret is version 1; an expiry of 0 means none.
    json secrets = json::array();
    for (const auto& s : p.Secrets) {
      json e = {{"secret_id", s.SecretID},
                {"type", s.Type},
                {"version", 1},
                {"approval_required", s.ApprovalRequired},
                {"empty", s.Empty}};
      if (s.ExpiresAtMillis != 0) e["expires_at"] = ts(fromMillis(s.ExpiresAtMillis));
      secrets.push_back(e);
    }
    json method = {
        {"auth_method_id", p.AuthMethodID}, {"type", p.AuthMethodType}, {"secrets", secrets}};
    if (!p.EnvName.empty()) method["env_name"] = p.EnvName;
    json grant = {
        {"grant_id", p.GrantID},
        {"access", p.GrantAccess},
        {"expires_at", p.GrantExpiresAtMillis != 0 ? json(ts(fromMillis(p.GrantExpiresAtMillis)))
                                                   : json(nullptr)}};
    // plan_sha256 binds the shown intent to the exact plan bytes.
    auto digest = e2ee::sha256(plan);
    json in = {{"act", api::write_act::kTargetCreate},
               {"target_id", p.TargetID},
               {"target_name", p.TargetName},
               {"identity_id", p.IdentityID},
               {"identity_name", p.IdentityName},
               {"auth_method_id", p.AuthMethodID},
               {"auth_method_type", p.AuthMethodType},
               {"identity", {{"identity_id", p.IdentityID}, {"name", p.IdentityName}}},
               {"auth_method", method},
               {"grant", grant},
               {"capability_id", p.CapabilityID},
               {"plan_sha256", base::hexEncode(digest)}};
    // matchers appears only when the plan has any.
    if (!p.Matchers.empty()) in["matchers"] = p.Matchers;
    return in;
  }

  Reply requestCreateApproval(const httplib::Request& req, const std::string& agentID,
                              const json& body) {
    // Only act and creation_plan may appear; any other field is refused.
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.key() != "act" && it.key() != "creation_plan") {
        return validation(fmt::format("unexpected field {} for target_create", it.key()));
      }
    }
    AgentRec* a = agent(agentID);
    if (a == nullptr || !a->createCapability) {
      return problem(403, "no_create_capability", "Target creation is off",
                     "this Agent holds no Create capability");
    }
    const CreateCapabilityRec& c = *a->createCapability;
    auto plan = base::base64Decode(str(body, "creation_plan"));
    if (!plan || plan->empty()) return validation("creation_plan is required in standard base64");
    auto parsed = e2ee::ParseCreatePlan(*plan);
    if (!parsed) return validation("the creation plan does not parse");
    auto cap = e2ee::ParseCreateCapability(c.certificate);
    // The plan must be tied to the Agent's current certificate; a plan made under a replaced
    // capability gets 409.
    if (!cap || !e2ee::linkPlanToCapability(c.certificate, *cap, *parsed)) {
      return problem(409, "conflict", "Conflict",
                     "the plan is not made under this Agent's current Create capability");
    }
    json intent = createIntent(*parsed, *plan);
    // In free mode nothing is stored: the answer has an empty id and not_required.
    if (c.mode == e2ee::kModeFree) {
      return jsonReply(
          200,
          {{"id", ""}, {"state", api::write_approval_state::kNotRequired}, {"intent", intent}});
    }
    if (st.quietUntil && now() < *st.quietUntil) {
      return problem(409, "quiet_hours", "Quiet Hours", "the owner is not asked during Quiet Hours",
                     {{"resumes_at", ts(*st.quietUntil)}});
    }
    WriteApprovalRec w;
    w.id = newID("wap");
    w.agentID = agentID;
    w.intent = std::move(intent);
    // The raw plan is kept so createTarget can require the identical bytes.
    w.creationPlan = std::move(*plan);
    w.createdAt = now();
    w.expiresAt = w.createdAt + std::chrono::minutes(st.tenant.approvalTimeoutMinutes);
    st.writeApprovals.push_back(std::move(w));
    mutated(req);
    return jsonReply(201, writeApprovalJSON(st.writeApprovals.back()));
  }

  // The Target with its matchers, Identities, Methods and Secret records, as returned after
  // creation.
  json targetJSON(const TargetRec& t) const {
    api::Target r;
    r.createdAt = t.createdAt;
    r.id = t.id;
    r.name = t.name;
    for (const auto& m : t.matchers) r.matchers.push_back({m.id, m.pattern});
    for (const auto& i : t.identities) {
      api::Identity ir;
      ir.id = i.id;
      ir.name = i.name;
      for (const auto& m : i.methods) {
        api::AuthMethod mr;
        mr.id = m.id;
        mr.type = m.type;
        if (!m.envName.empty()) mr.envName = m.envName;
        for (const auto& s : m.secrets) mr.secrets.push_back(secretRecord(s));
        ir.authMethods.push_back(std::move(mr));
      }
      r.identities.push_back(std::move(ir));
    }
    return wire(r);
  }

  Reply createTarget(const httplib::Request& req, const std::string& agentID, const json& body) {
    // Checks come in order: capability held, proof decoded, certificate current, capability
    // unexpired, approval, then the creation itself and id clashes; nothing changes before all
    // pass.
    AgentRec* a = agent(agentID);
    if (a == nullptr || !a->createCapability) {
      return problem(403, "no_create_capability", "Target creation is off",
                     "this Agent holds no Create capability");
    }
    const CreateCapabilityRec& cap = *a->createCapability;
    std::optional<Bytes> certificate, plan;
    if (auto proof = body.find("creation"); proof != body.end() && proof->is_object()) {
      if (auto b = base::base64Decode(str(*proof, "certificate"))) certificate = std::move(*b);
      if (auto b = base::base64Decode(str(*proof, "plan"))) plan = std::move(*b);
    }
    if (!certificate || !plan)
      return validation("creation needs its certificate and plan in standard base64");
    // Byte-for-byte comparison with the current certificate, so one issued before a replacement or
    // rekey is refused.
    if (*certificate != cap.certificate) {
      return problem(409, "conflict", "Conflict",
                     "the certificate is not this Agent's current Create capability");
    }
    // Expiry is in Unix milliseconds; at the exact expiry millisecond the capability is already
    // off.
    if (cap.expiresAtMillis != 0 && unixMillis(now()) >= cap.expiresAtMillis) {
      return problem(403, "no_create_capability", "Target creation is off",
                     "the Create capability expired");
    }
    // One Write Approval covers the whole chain of a supervised creation.
    WriteApprovalRec* approval = nullptr;
    std::string approvalID = str(body, "approval_id");
    if (cap.mode == e2ee::kModeFree) {
      if (!approvalID.empty())
        return validation("a free Create capability takes no Write Approval");
    } else {
      GrantRec supervised;
      supervised.supervised = true;
      auto ap = approvalForWrite(agentID, supervised, approvalID, [&](const json& in) {
        return in.value("act", "") == api::write_act::kTargetCreate;
      });
      if (auto* r = std::get_if<Reply>(&ap)) return *r;
      approval = std::get<WriteApprovalRec*>(ap);
      // The approved plan must be the one sent now, byte for byte.
      if (approval->creationPlan != *plan)
        return validation("the plan differs from the approved one");
    }

    auto checked = checkCreation(st.tenant, cap, *a, body);
    if (auto* r = std::get_if<Refusal>(&checked)) {
      static const std::map<std::string, std::string> titles = {
          {"wrap_set_mismatch", "Wrap set mismatch"},
          {"key_version_conflict", "Key version conflict"},
          {"validation", "Validation failed"}};
      return problem(r->status, r->code, titles.at(r->code), r->detail);
    }
    AcceptedCreation& c = std::get<AcceptedCreation>(checked);
    const e2ee::CreatePlan& p = c.plan;
    auto taken = [](std::string detail) {
      return problem(409, "conflict", "Conflict", std::move(detail));
    };
    // A Target id or a case-insensitive name clash refuses the creation.
    for (const auto& t : st.targets) {
      if (t.id == p.TargetID || iequals(t.name, p.TargetName))
        return taken("a Target of that id or name exists");
    }
    if (grant(p.GrantID) != nullptr || identityByID(p.IdentityID) || methodByID(p.AuthMethodID)) {
      return taken("an id of the plan is taken");
    }
    for (const auto& s : p.Secrets)
      if (secret(s.SecretID) != nullptr) return taken("a Secret id of the plan is taken");

    // One timestamp for the Target and all its Secrets.
    const base::Time at = now();
    TargetRec t;
    t.id = p.TargetID;
    t.name = p.TargetName;
    t.createdAt = at;
    // Matchers get fresh vault ids; the plan only carries patterns.
    for (const auto& m : p.Matchers) t.matchers.push_back({newID("mat"), m});
    AuthMethodRec m;
    m.id = p.AuthMethodID;
    m.type = p.AuthMethodType;
    m.envName = p.EnvName;
    for (std::size_t i = 0; i < p.Secrets.size(); ++i) {
      const e2ee::CreatedSecret& planned = p.Secrets[i];
      // c.secrets lines up with p.Secrets by index.
      CreatedVersion& v = c.secrets[i];
      SecretRec s;
      s.id = planned.SecretID;
      s.type = planned.Type;
      s.version = 1;
      s.approvalRequired = planned.ApprovalRequired;
      if (planned.ExpiresAtMillis != 0) s.expiresAt = fromMillis(planned.ExpiresAtMillis);
      s.createdAt = at;
      s.writer = Writer::Agent;
      s.writerGrantID = p.GrantID;
      // A sealed version is stored through keep(), so retrievals hand out the Agent's own
      // ciphertext and wraps; a totp seed is kept as raw value.
      if (v.sealed) {
        s.value = std::move(v.sealed->value);
        keep(s.id, 1, *v.sealed);
      } else {
        s.value = std::move(v.totpSeed);
      }
      m.secrets.push_back(std::move(s));
    }
    IdentityRec idn;
    idn.id = p.IdentityID;
    idn.name = p.IdentityName;
    idn.methods.push_back(std::move(m));
    t.identities.push_back(std::move(idn));
    st.targets.push_back(std::move(t));

    GrantRec g;
    g.id = p.GrantID;
    g.agentID = agentID;
    g.targetID = p.TargetID;
    g.access = "write";
    // The Grant is a write Grant, supervised when the plan says supervised-write.
    g.supervised = p.GrantAccess == "supervised-write";
    if (p.GrantExpiresAtMillis != 0) g.expiresAt = fromMillis(p.GrantExpiresAtMillis);
    g.issuerVersion = cap.tenantKeyVersion;
    g.createdCertificate = cap.certificate;
    // The certificate, assignment and target seed wrap are what coverageJSON serves under
    // createdWriterGrants.
    g.createdAssignment = std::move(c.assignment);
    g.targetSeedWrap = std::move(c.targetSeedWrap);
    st.grants.push_back(std::move(g));

    // The approval is consumed only now that everything is in place.
    consume(approval);
    mutated(req);
    return jsonReply(201, targetJSON(st.targets.back()));
  }

  // ---- coverage and write context

  Reply coverage(const httplib::Request& req, const std::string& agentID, const std::string& amID) {
    // An approval id, when given, is only checked against the Method here, not consumed;
    // consumption happens with the write itself.
    auto p = methodByID(amID);
    if (!p)
      return problem(404, "not_found", "Not found", "no such auth method",
                     {{"resource", "auth_method"}});
    auto gate = writeGate(agentID, *p, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    if (std::string approvalID = req.get_param_value("approval_id"); !approvalID.empty()) {
      auto a =
          approvalForWrite(agentID, *std::get<GrantRec*>(gate), approvalID,
                           [&](const json& in) { return in.value("auth_method_id", "") == amID; });
      if (auto* r = std::get_if<Reply>(&a)) return *r;
    }
    return jsonReply(200, coverageJSON(agentID, *p, p->identity->id));
  }

  Reply graphCoverage(const std::string& agentID, const json& body) {
    // Only Identity and Method intents are accepted; Secret writes use the per-Method coverage.
    auto intent = api::decodeWriteIntent(body.value("intent", json()));
    if (!intent) return validation(intent.error().message());
    if (!intent->IsGraph())
      return validation("write coverage is for identity and auth-method writes");
    auto placed = intentPlace(*intent);
    if (auto* r = std::get_if<Reply>(&placed)) return *r;
    Place p = std::get<Place>(placed);
    std::string identityID = p.identity != nullptr ? p.identity->id : "";
    std::string amID = p.method != nullptr ? p.method->id : "";
    // For a create, the new Identity's and Method's ids from the intent replace those of the
    // existing parents.
    if (intent->identity) identityID = intent->identity->identityId;
    if (intent->authMethod) amID = intent->authMethod->authMethodId;
    Place scope{p.target, nullptr, nullptr};
    IdentityRec probe;
    probe.id = identityID;
    scope.identity = p.identity != nullptr ? p.identity : &probe;
    auto gate = writeGate(agentID, scope, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    if (std::string approvalID = str(body, "approval_id"); !approvalID.empty()) {
      auto a = approvalForWrite(agentID, *std::get<GrantRec*>(gate), approvalID,
                                [&](const json& in) { return in.value("act", "") == intent->act; });
      if (auto* r = std::get_if<Reply>(&a)) return *r;
    }
    // Only a Method update covers an existing Method's Secrets; for creates the Secrets list is
    // empty.
    Place covered{p.target, p.identity,
                  intent->act == api::write_act::kAuthMethodUpdate ? p.method : nullptr};
    json out = coverageJSON(agentID, covered, identityID);
    out["auth_method_id"] = amID;
    return jsonReply(200, out);
  }

  Reply writeContext(const std::string& agentID, const std::string& secID) {
    // Needs a write Grant but not the owner's confirmation; lists the Secret and every part of its
    // Method.
    Selection where;
    SecretRec* s = secret(secID, &where);
    if (s == nullptr)
      return problem(404, "not_found", "Not found", "no such secret", {{"resource", "secret"}});
    Place p{where.target, where.identity, where.method};
    auto gate = writeGate(agentID, p, false);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    api::WriteContext c;
    c.secret = secretRecord(*s);
    for (const auto& part : p.method->secrets) c.parts.push_back(secretRecord(part));
    c.authMethodId = p.method->id;
    c.targetId = p.target->id;
    c.identityId = p.identity->id;
    return jsonReply(200, wire(c));
  }

  // ---- mutations

  // Checks one received version against the current recipients; on
  // success the version is what later retrievals hand out.
  std::variant<AcceptedVersion, Reply> acceptVersion(const std::string& agentID, const Place& p,
                                                     const std::string& secID,
                                                     const std::string& type, std::int64_t version,
                                                     const json& body) {
    // Recipients are computed from the current state, so the version must carry wraps for exactly
    // the readers the vault would name now.
    auto recipients = recipientsFor(agentID, p);
    WriteContext ctx{p.target->id, p.identity->id, p.method->id};
    auto checked =
        checkAgentVersion(st.tenant, recipients, ctx, IncomingVersion{secID, type, version, &body});
    if (auto* r = std::get_if<Refusal>(&checked)) {
      static const std::map<std::string, std::string> titles = {
          {"wrap_set_mismatch", "Wrap set mismatch"},
          {"key_version_conflict", "Key version conflict"},
          {"validation", "Validation failed"}};
      return problem(r->status, r->code, titles.at(r->code), r->detail);
    }
    AcceptedVersion v = std::move(std::get<AcceptedVersion>(checked));
    // The signature must come from one of this Agent's own usable write Grants; a valid signature
    // under another Agent's Grant is refused.
    GrantRec* g = grant(v.grantID);
    if (v.agentID != agentID || g == nullptr || g->agentID != agentID || g->access == "read" ||
        !grantUsable(*g)) {
      return validation("the writer signature is not made under this Agent's Write Grant");
    }
    return v;
  }

  // After keep() the data key has been moved out of v; retrievals of this version then reuse the
  // stored ciphertext, signature, wraps and key.
  void keep(const std::string& secID, std::int64_t version, AcceptedVersion& v) {
    std::string k = fmt::format("{}|{}", secID, version);
    received[k] = StoredVersion{v.ciphertext, v.signature, v.principalWraps};
    sealed[k] = SealedPayload{std::move(v.dek), v.ciphertext};
  }

  // A missing key or a non-integer reads as 0.
  static std::int64_t intField(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  }

  // bad is set only on a parse failure, so callers start it at the default 200 and test status;
  // absent or empty means no expiry.
  std::optional<base::Time> expiryField(const json& body, Reply& bad) {
    std::string e = str(body, "expires_at");
    if (e.empty()) return std::nullopt;
    auto t = base::parseRFC3339(e);
    if (!t) bad = validation("expires_at is not RFC 3339");
    return t ? std::optional<base::Time>(*t) : std::nullopt;
  }

  Reply createSecret(const httplib::Request& req, const std::string& agentID,
                     const std::string& amID, const json& body) {
    // Creates a password, api-key or totp Secret on an existing Method, version 1, written by this
    // Agent.
    auto p = methodByID(amID);
    if (!p)
      return problem(404, "not_found", "Not found", "no such auth method",
                     {{"resource", "auth_method"}});
    auto gate = writeGate(agentID, *p, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    GrantRec* g = std::get<GrantRec*>(gate);
    std::string type = str(body, "type");
    if (type != "password" && type != "api-key" && type != "totp") {
      return validation(
          "an Agent creates password, api-key and totp secrets here; key pairs have their own "
          "endpoint");
    }
    // Without a secret_id the vault picks one; either way it must be a canonical Secret id.
    std::string secID = str(body, "secret_id");
    if (secID.empty()) secID = newID("sec");
    if (!isCanonicalID(secID, "sec")) return validation("secret_id is not a canonical Secret id");
    bool approvalRequired = body.value("approval_required", false);
    // The approval must name this act, Method, Secret id at version 1, type and fence.
    auto a = approvalForWrite(agentID, *g, str(body, "approval_id"), [&](const json& in) {
      return in.value("act", "") == api::write_act::kSecretSet &&
             in.value("auth_method_id", "") == amID && partIs(in, "secret", secID, 1) &&
             in["secret"].value("type", "") == type &&
             in.value("approval_required", false) == approvalRequired;
    });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    if (const SecretRec* s = stagedIn(*p->method)) return rotationInFlight(*s);
    // A Method holds at most one Secret of each type.
    for (const auto& s : p->method->secrets) {
      if (s.type == type) {
        return problem(409, "conflict", "Conflict",
                       fmt::format("the auth method already holds a {} secret", type),
                       {{"current_version", s.version}});
      }
    }
    if (secret(secID) != nullptr)
      return problem(409, "conflict", "Conflict", "the Secret id is taken");
    Reply bad;
    auto expires = expiryField(body, bad);
    if (bad.status != 200) return bad;

    SecretRec s;
    s.id = secID;
    s.type = type;
    s.version = 1;
    s.approvalRequired = approvalRequired;
    s.expiresAt = expires;
    s.createdAt = now();
    s.writer = Writer::Agent;
    s.writerGrantID = g->id;
    if (type == "totp") {
      std::string seed = str(body, "value");
      auto raw = base32Decode(seed);
      // The base32 text is wiped once decoded; only the raw seed is kept.
      base::wipe(seed.data(), seed.size());
      if (!raw || raw->empty())
        return validation("a totp secret needs its seed in base32 under value");
      s.value = std::move(*raw);
      // Parameters left out keep the defaults of a fresh record.
      if (auto tp = body.find("totp_params"); tp != body.end() && tp->is_object()) {
        s.totpAlgorithm = tp->value("algorithm", s.totpAlgorithm);
        s.totpDigits = tp->value("digits", s.totpDigits);
        s.totpPeriod = tp->value("period", s.totpPeriod);
      }
    } else {
      auto v = acceptVersion(agentID, *p, secID, type, 1, body);
      if (auto* r = std::get_if<Reply>(&v)) return *r;
      auto& accepted = std::get<AcceptedVersion>(v);
      s.value = std::move(accepted.value);
      keep(secID, 1, accepted);
    }
    // The approval is consumed only once the new Secret is ready to be added.
    consume(std::get<WriteApprovalRec*>(a));
    p->method->secrets.push_back(std::move(s));
    mutated(req);
    return jsonReply(201, wire(secretRecord(p->method->secrets.back())));
  }

  Reply stageSecret(const httplib::Request& req, const std::string& agentID,
                    const std::string& secID, const json& body) {
    Selection where;
    SecretRec* s = secret(secID, &where);
    if (s == nullptr)
      return problem(404, "not_found", "Not found", "no such secret", {{"resource", "secret"}});
    Place p{where.target, where.identity, where.method};
    auto gate = writeGate(agentID, p, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    GrantRec* g = std::get<GrantRec*>(gate);
    if (s->type == "passphrase" || s->type == "ssh-key" || s->type == "pgp-key") {
      return validation("key pairs are staged through the key-pair endpoint");
    }
    std::int64_t version = intField(body, "version");
    auto a = approvalForWrite(agentID, *g, str(body, "approval_id"), [&](const json& in) {
      return in.value("act", "") == api::write_act::kSecretStage &&
             in.value("auth_method_id", "") == p.method->id && partIs(in, "secret", secID, version);
    });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    if (const SecretRec* staged = stagedIn(*p.method)) return rotationInFlight(*staged);
    // The version must be the next one. Example: version 3 and nothing staged before → 4; after
    // staging 4 and discarding it, 5.
    if (version != nextVersionOf(*s)) {
      return problem(409, "conflict", "Conflict",
                     fmt::format("the next version is {}, not {}", nextVersionOf(*s), version),
                     {{"current_version", s->version}});
    }
    StagedValue sv;
    if (s->type == "totp") {
      std::string seed = str(body, "value");
      auto raw = base32Decode(seed);
      base::wipe(seed.data(), seed.size());
      if (!raw || raw->empty())
        return validation("a totp candidate needs its seed in base32 under value");
      sv.value = std::move(*raw);
    } else {
      auto v = acceptVersion(agentID, p, secID, s->type, version, body);
      if (auto* r = std::get_if<Reply>(&v)) return *r;
      auto& accepted = std::get<AcceptedVersion>(v);
      sv.value = std::move(accepted.value);
      keep(secID, version, accepted);
    }
    sv.version = version;
    sv.stagedBy = agentID;
    sv.stagedAt = now();
    s->staged = std::move(sv);
    // nextVersion moves past the candidate, so its number is not reused after a discard.
    s->nextVersion = version + 1;
    consume(std::get<WriteApprovalRec*>(a));
    mutated(req);
    return jsonReply(200, wire(secretRecord(*s)));
  }

  void resolveOne(SecretRec& s, bool promote, const std::string& grantID) {
    // The next version is fixed before the candidate goes. Example: version 3 with candidate 4 →
    // nextVersion 5 whether promoted or discarded.
    s.nextVersion = nextVersionOf(s);
    if (promote) {
      s.version = s.staged->version;
      s.value = std::move(s.staged->value);
      // The Secret counts as Agent-written only when an Agent's payload was stored for the
      // promoted version; a candidate staged from the owner side keeps the previous writer.
      if (received.count(fmt::format("{}|{}", s.id, s.version)) != 0) {
        s.writer = Writer::Agent;
        s.writerGrantID = grantID;
      }
    }
    s.staged.reset();
  }

  Reply resolveStage(const httplib::Request& req, const std::string& agentID,
                     const std::string& secID, bool promote) {
    Selection where;
    SecretRec* s = secret(secID, &where);
    if (s == nullptr)
      return problem(404, "not_found", "Not found", "no such secret", {{"resource", "secret"}});
    Place p{where.target, where.identity, where.method};
    auto gate = writeGate(agentID, p, false);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    std::string q = req.get_param_value("staged_version");
    // At most 10 digits, so stoll stays in range.
    if (q.empty() || q.size() > 10 || !std::all_of(q.begin(), q.end(), ::isdigit)) {
      return validation("staged_version is required");
    }
    std::int64_t observed = std::stoll(q);
    if (!s->staged)
      return problem(404, "not_found", "Not found", "this Secret has no candidate",
                     {{"resource", "staged_version"}});
    // A candidate of another Agent (or staged from the owner side) answers rotation_in_flight.
    if (s->staged->stagedBy != agentID) return rotationInFlight(*s);
    if (s->staged->version != observed) {
      return problem(409, "conflict", "Conflict", "the candidate changed since it was observed",
                     {{"staged_version", s->staged->version}, {"current_version", s->version}});
    }
    const std::string grantID = std::get<GrantRec*>(gate)->id;
    resolveOne(*s, promote, grantID);
    // A key pair is resolved through its key: the passphrase goes with it.
    if (s->type == "ssh-key" || s->type == "pgp-key") {
      for (auto& phrase : p.method->secrets) {
        if (phrase.type == "passphrase" && phrase.staged) resolveOne(phrase, promote, grantID);
      }
    }
    mutated(req);
    return jsonReply(200, wire(secretRecord(*s)));
  }

  Reply writeKeyPair(const httplib::Request& req, const std::string& agentID,
                     const std::string& amID, const json& body, bool staging) {
    auto p = methodByID(amID);
    if (!p)
      return problem(404, "not_found", "Not found", "no such auth method",
                     {{"resource", "auth_method"}});
    auto gate = writeGate(agentID, *p, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    GrantRec* g = std::get<GrantRec*>(gate);
    const std::string keyType = p->method->type;
    if (keyType != "ssh-key" && keyType != "pgp-key")
      return validation("the auth method holds no key pair");
    auto part = [&](const char* k) -> const json* {
      auto it = body.find(k);
      return it != body.end() && it->is_object() ? &*it : nullptr;
    };
    const json* keyPart = part("key");
    const json* passPart = part("passphrase");
    const json* basePart = part("passphrase_base");
    if (keyPart == nullptr || passPart == nullptr)
      return validation("key and passphrase are required");
    std::string keyID = str(*keyPart, "secret_id"), passID = str(*passPart, "secret_id");
    std::int64_t keyVersion = intField(*keyPart, "version"),
                 passVersion = intField(*passPart, "version");
    // Both halves need canonical Secret ids, and the two must differ.
    if (!isCanonicalID(keyID, "sec") || !isCanonicalID(passID, "sec") || keyID == passID) {
      return validation("the two halves need distinct canonical Secret ids");
    }
    bool approvalRequired = body.value("approval_required", false);
    // The approval must name both halves at their versions and any passphrase base; only a new
    // pair also compares the fence.
    auto a = approvalForWrite(agentID, *g, str(body, "approval_id"), [&](const json& in) {
      bool ok = in.value("act", "") ==
                    (staging ? api::write_act::kSecretStage : api::write_act::kSecretSet) &&
                in.value("auth_method_id", "") == amID && partIs(in, "secret", keyID, keyVersion) &&
                partIs(in, "passphrase", passID, passVersion);
      if (basePart != nullptr)
        ok = ok && partIs(in, "passphrase_base", str(*basePart, "secret_id"),
                          intField(*basePart, "version"));
      if (!staging) ok = ok && in.value("approval_required", false) == approvalRequired;
      return ok;
    });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    if (const SecretRec* s = stagedIn(*p->method)) return rotationInFlight(*s);
    Reply bad;
    auto expires = expiryField(body, bad);
    if (bad.status != 200) return bad;

    SecretRec* keySec = nullptr;
    SecretRec* passSec = nullptr;
    for (auto& s : p->method->secrets) {
      if (s.type == keyType) keySec = &s;
      if (s.type == "passphrase") passSec = &s;
    }
    auto conflict = [&](std::string detail) {
      return problem(409, "conflict", "Conflict", std::move(detail));
    };
    if (!staging) {
      // A new pair requires an empty Method.
      if (!p->method->secrets.empty()) return conflict("key pair already exists; stage it instead");
      if (keyVersion != 1 || passVersion != 1 || basePart != nullptr)
        return validation("a new pair is version 1 of both halves");
      if (secret(keyID) != nullptr || secret(passID) != nullptr)
        return conflict("the Secret id is taken");
    } else {
      if (keySec == nullptr)
        return problem(404, "not_found", "Not found", "no key to stage", {{"resource", "secret"}});
      if (keySec->id != keyID) return validation("the key half names another Secret");
      // The key's candidate must be its next version, e.g. key at 2 → 3.
      if (keyVersion != nextVersionOf(*keySec)) {
        return problem(409, "conflict", "Conflict", "the key's next version moved",
                       {{"current_version", keySec->version}});
      }
      if (passSec != nullptr) {
        if (basePart != nullptr) return validation("passphrase_base is only for a key-only Method");
        if (passSec->id != passID) return validation("the passphrase half names another Secret");
        if (passVersion != nextVersionOf(*passSec)) {
          return problem(409, "conflict", "Conflict", "the passphrase's next version moved",
                         {{"current_version", passSec->version}});
        }
      } else if (basePart == nullptr || str(*basePart, "secret_id") != passID ||
                 intField(*basePart, "version") != 1 || passVersion != 2 ||
                 !basePart->value("empty", false) || secret(passID) != nullptr) {
        return validation(
            "a key-only Method stages an empty passphrase version 1 and its candidate version 2");
      }
    }

    // Each half is checked as any received version and its empty flag must match the actual value.
    auto check = [&](const json& half, const std::string& id, const std::string& type,
                     std::int64_t version) -> std::variant<AcceptedVersion, Reply> {
      auto v = acceptVersion(agentID, *p, id, type, version, half);
      if (auto* r = std::get_if<Reply>(&v)) return *r;
      auto& accepted = std::get<AcceptedVersion>(v);
      if (half.value("empty", false) != accepted.value.empty())
        return validation("\"empty\" does not match the value");
      return std::move(accepted);
    };
    auto kv = check(*keyPart, keyID, keyType, keyVersion);
    if (auto* r = std::get_if<Reply>(&kv)) return *r;
    auto pv = check(*passPart, passID, "passphrase", passVersion);
    if (auto* r = std::get_if<Reply>(&pv)) return *r;
    std::optional<std::variant<AcceptedVersion, Reply>> bv;
    if (basePart != nullptr) {
      bv = check(*basePart, passID, "passphrase", 1);
      if (auto* r = std::get_if<Reply>(&*bv)) return *r;
    }

    auto& kAcc = std::get<AcceptedVersion>(kv);
    auto& pAcc = std::get<AcceptedVersion>(pv);
    base::Time at = now();
    if (!staging) {
      // The fence and the expiry go on the key only; the passphrase follows its key.
      for (auto [id, type, acc] : {std::tuple{keyID, keyType, &kAcc},
                                   std::tuple{passID, std::string("passphrase"), &pAcc}}) {
        SecretRec s;
        s.id = id;
        s.type = type;
        s.version = 1;
        s.approvalRequired = type == keyType && approvalRequired;
        s.expiresAt = type == keyType ? expires : std::nullopt;
        s.createdAt = at;
        s.writer = Writer::Agent;
        s.writerGrantID = g->id;
        s.value = std::move(acc->value);
        keep(id, 1, *acc);
        p->method->secrets.push_back(std::move(s));
      }
      // Pointers are taken after both additions, since push_back may move the vector's elements;
      // the two new Secrets are the last two.
      keySec = &p->method->secrets[p->method->secrets.size() - 2];
      passSec = &p->method->secrets.back();
    } else {
      // After adding the base passphrase the key is found again, since the earlier pointer may
      // have moved with the vector.
      if (passSec == nullptr) {
        auto& bAcc = std::get<AcceptedVersion>(*bv);
        SecretRec s;
        s.id = passID;
        s.type = "passphrase";
        s.version = 1;
        s.createdAt = at;
        s.writer = Writer::Agent;
        s.writerGrantID = g->id;
        s.value = std::move(bAcc.value);
        keep(passID, 1, bAcc);
        p->method->secrets.push_back(std::move(s));
        passSec = &p->method->secrets.back();
        for (auto& sec : p->method->secrets)
          if (sec.type == keyType) keySec = &sec;
      }
      // Both candidates are stored and each half's nextVersion moves past its candidate.
      for (auto [sec, version, acc] :
           {std::tuple{keySec, keyVersion, &kAcc}, std::tuple{passSec, passVersion, &pAcc}}) {
        StagedValue sv;
        sv.version = version;
        sv.value = std::move(acc->value);
        sv.stagedBy = agentID;
        sv.stagedAt = at;
        keep(sec->id, version, *acc);
        sec->staged = std::move(sv);
        sec->nextVersion = version + 1;
      }
    }
    consume(std::get<WriteApprovalRec*>(a));
    mutated(req);
    return jsonReply(
        200, {{"key", wire(secretRecord(*keySec))}, {"passphrase", wire(secretRecord(*passSec))}});
  }

  Reply flagSecret(const httplib::Request& req, const std::string& agentID,
                   const std::string& secID, const json& body) {
    Selection where;
    SecretRec* s = secret(secID, &where);
    if (s == nullptr)
      return problem(404, "not_found", "Not found", "no such secret", {{"resource", "secret"}});
    auto gate = writeGate(agentID, Place{where.target, where.identity, where.method}, false);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    auto it = body.find("approval_required");
    if (it == body.end() || !it->is_boolean()) return validation("approval_required is required");
    if (!it->get<bool>()) return validation("an Agent cannot clear the approval fence");
    // Setting an already-set fence changes nothing and is not counted as a mutation.
    if (!s->approvalRequired) {
      s->approvalRequired = true;
      mutated(req);
    }
    return jsonReply(200, wire(secretRecord(*s)));
  }

  // ---- deletes

  GrantRec* wholeTargetWriteGrant(std::string_view agentID, const TargetRec& t) {
    // The first usable write Grant on the Target with no Identity scope.
    for (auto& g : st.grants) {
      if (g.agentID == agentID && g.targetID == t.id && g.access != "read" &&
          g.identityID.empty() && grantUsable(g)) {
        return &g;
      }
    }
    return nullptr;
  }

  // The first Secret with a candidate under any Method of the Identity.
  static const SecretRec* stagedUnder(const IdentityRec& i) {
    for (const auto& m : i.methods)
      for (const auto& s : m.secrets)
        if (s.staged) return &s;
    return nullptr;
  }

  // Another Agent's live Grant on the object, or a pending Grant Request for
  // it, keeps an Identity or Target from being deleted. identityID empty:
  // the whole Target.
  std::optional<Reply> heldByOthers(const std::string& agentID, const TargetRec& t,
                                    const std::string& identityID) {
    // Another Agent's usable Grant blocks the delete; for an Identity only Grants scoped to that
    // Identity count, so another Agent's whole-Target Grant does not block it.
    for (const auto& g : st.grants) {
      if (g.agentID == agentID || g.targetID != t.id || !grantUsable(g)) continue;
      if (!identityID.empty() && g.identityID != identityID) continue;
      return problem(409, "conflict", "Conflict", "another Agent holds a live Grant on it");
    }
    // A pending Grant Request for the object also blocks the delete.
    for (const auto& r : st.grantRequests) {
      if (r.status != "pending" || r.targetID != t.id) continue;
      if (!identityID.empty() && r.identityID != identityID) continue;
      return problem(409, "conflict", "Conflict", "a Grant Request for it is pending");
    }
    return std::nullopt;
  }

  // The deleting Agent's own Grants on the object end with it.
  int revokeOwnGrants(const std::string& agentID, const TargetRec& t,
                      const std::string& identityID) {
    // Every active Grant of the deleting Agent on the object is revoked, expired ones included;
    // the count is reported as grants_revoked.
    int n = 0;
    for (auto& g : st.grants) {
      if (g.agentID != agentID || g.targetID != t.id || g.status != "active") continue;
      if (!identityID.empty() && g.identityID != identityID) continue;
      g.status = "revoked";
      ++n;
    }
    return n;
  }

  // Consumes any approval, counts the mutation and records the deletion with a 30-day restore
  // window; the stored record adds kind, the answer leaves it out.
  Reply deleted(const httplib::Request& req, WriteApprovalRec* approval, const char* kind,
                const std::string& id, std::optional<int> grantsRevoked) {
    consume(approval);
    mutated(req);
    api::VaultDeletion d;
    d.id = id;
    d.deletedAt = now();
    d.restorableUntil = d.deletedAt + std::chrono::hours(24 * 30);
    d.grantsRevoked = grantsRevoked;
    json ack = wire(d);
    json record = ack;
    record["kind"] = kind;
    deletions.push_back(record);
    return jsonReply(200, ack);
  }

  // DELETE /secrets/{sec}, /auth-methods/{am}, /identities/{idn}, /targets/{tgt}:
  // the object leaves dispensing, discovery and the vault at once.
  Reply deleteObject(const httplib::Request& req, const std::string& agentID,
                     const std::string& collection, const std::string& id) {
    // Each branch checks the write Grant and approval first, then conflicts, then erases; nothing
    // is consumed on a refusal, since consume happens in deleted().
    auto missing = [](const char* what) {
      return problem(404, "not_found", "Not found", fmt::format("no such {}", what),
                     {{"resource", what}});
    };
    const std::string approvalID = req.get_param_value("approval_id");
    // The approval must name this act and this object's id.
    auto approvalFor = [&](const GrantRec& g, const char* act, const char* field) {
      return approvalForWrite(agentID, g, approvalID, [&](const json& in) {
        return in.value("act", "") == act && in.value(field, "") == id;
      });
    };

    if (collection == "secrets") {
      Selection where;
      SecretRec* s = secret(id, &where);
      if (s == nullptr) return missing("secret");
      auto gate = writeGate(agentID, Place{where.target, where.identity, where.method}, false);
      if (auto* r = std::get_if<Reply>(&gate)) return *r;
      auto a = approvalFor(*std::get<GrantRec*>(gate), api::write_act::kSecretDelete, "secret_id");
      if (auto* r = std::get_if<Reply>(&a)) return *r;
      AuthMethodRec& m = *where.method;
      // A Secret with a candidate cannot be deleted.
      if (s->staged) return rotationInFlight(*s);
      // Deleting the last Secret would leave an empty Method, and a key pair's halves only go
      // together.
      if (m.secrets.size() == 1) {
        return problem(409, "conflict", "Conflict",
                       "the only Secret of its Auth Method; delete the Auth Method instead");
      }
      if (m.type == "ssh-key" || m.type == "pgp-key") {
        return problem(409, "conflict", "Conflict",
                       "one half of a key pair; delete the Auth Method instead");
      }
      std::erase_if(m.secrets, [&](const SecretRec& x) { return x.id == id; });
      return deleted(req, std::get<WriteApprovalRec*>(a), "secret", id, std::nullopt);
    }
    if (collection == "auth-methods") {
      auto p = methodByID(id);
      if (!p) return missing("auth_method");
      auto gate = writeGate(agentID, *p, false);
      if (auto* r = std::get_if<Reply>(&gate)) return *r;
      auto a = approvalFor(*std::get<GrantRec*>(gate), api::write_act::kAuthMethodDelete,
                           "auth_method_id");
      if (auto* r = std::get_if<Reply>(&a)) return *r;
      // A candidate on any Secret of the Method blocks the delete.
      if (const SecretRec* s = stagedIn(*p->method)) return rotationInFlight(*s);
      std::erase_if(p->identity->methods, [&](const AuthMethodRec& x) { return x.id == id; });
      return deleted(req, std::get<WriteApprovalRec*>(a), "auth_method", id, std::nullopt);
    }
    if (collection == "identities") {
      auto p = identityByID(id);
      if (!p) return missing("identity");
      auto gate = writeGate(agentID, *p, false);
      if (auto* r = std::get_if<Reply>(&gate)) return *r;
      auto a =
          approvalFor(*std::get<GrantRec*>(gate), api::write_act::kIdentityDelete, "identity_id");
      if (auto* r = std::get_if<Reply>(&a)) return *r;
      if (const SecretRec* s = stagedUnder(*p->identity)) return rotationInFlight(*s);
      // Other Agents' live Grants or pending requests on the Identity block it; the Agent's own
      // Grants on it are revoked.
      if (auto held = heldByOthers(agentID, *p->target, id)) return *held;
      int revoked = revokeOwnGrants(agentID, *p->target, id);
      std::erase_if(p->target->identities, [&](const IdentityRec& x) { return x.id == id; });
      return deleted(req, std::get<WriteApprovalRec*>(a), "identity", id, revoked);
    }
    TargetRec* t = target(id);
    // Only an exact Target id is accepted, not a name.
    if (t == nullptr || t->id != id) return missing("target");
    // Deleting a Target needs a write Grant on the whole Target, not on one Identity.
    GrantRec* g = wholeTargetWriteGrant(agentID, *t);
    if (g == nullptr) {
      return problem(
          403, "no_grant", "No grant",
          fmt::format("a Target delete needs a Write Grant on the whole of {}", t->name));
    }
    auto a = approvalFor(*g, api::write_act::kTargetDelete, "target_id");
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    // A candidate anywhere under the Target blocks the delete.
    for (const auto& i : t->identities)
      if (const SecretRec* s = stagedUnder(i)) return rotationInFlight(*s);
    if (auto held = heldByOthers(agentID, *t, "")) return *held;
    int revoked = revokeOwnGrants(agentID, *t, "");
    std::erase_if(st.targets, [&](const TargetRec& x) { return x.id == id; });
    return deleted(req, std::get<WriteApprovalRec*>(a), "target", id, revoked);
  }

  // ---- the object graph: Identities and Auth Methods

  static bool validEnvName(const std::string& e) {
    // 1 to 128 characters of letters, digits and underscore, not starting with a digit: DB_2
    // passes, 2DB does not.
    if (e.empty() || e.size() > 128) return false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      char c = e[i];
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
  }

  // An env name as sent: absent or null clears it, a string must be valid.
  static std::optional<std::string> envField(const json& body, const char* key) {
    // Absent or null clears the name (empty string); a non-string or invalid name is nullopt,
    // which callers refuse.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string() || !validEnvName(it->get<std::string>())) return std::nullopt;
    return it->get<std::string>();
  }

  // The Identity with its Methods as API records.
  json identityJSON(const IdentityRec& i) const {
    api::Identity r;
    r.id = i.id;
    r.name = i.name;
    for (const auto& m : i.methods) r.authMethods.push_back(methodRecord(m));
    return wire(r);
  }

  // envName is set only when non-empty, so the encoder leaves it out otherwise.
  api::AuthMethod methodRecord(const AuthMethodRec& m) const {
    api::AuthMethod r;
    r.id = m.id;
    r.type = m.type;
    if (!m.envName.empty()) r.envName = m.envName;
    for (const auto& s : m.secrets) r.secrets.push_back(secretRecord(s));
    return r;
  }

  // Whether the Method in a create body is the one the approved intent names:
  // its id, type, env name and each Secret's id, type and fence.
  static bool sameMethod(const json& approved, const json& sent) {
    // Compares Method id, type, env name (absent and null equal) and each Secret's id, type and
    // fence in order; the values themselves are not compared.
    if (!approved.is_object() || !sent.is_object()) return false;
    if (approved.value("auth_method_id", "") != str(sent, "auth_method_id") ||
        approved.value("type", "") != str(sent, "type") ||
        approved.value("env_name", json()) != sent.value("env_name", json())) {
      return false;
    }
    const json a = approved.value("secrets", json::array()),
               b = sent.value("secrets", json::array());
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!b[i].is_object() || a[i].value("secret_id", "") != str(b[i], "secret_id") ||
          a[i].value("type", "") != str(b[i], "type") ||
          a[i].value("approval_required", json()) != b[i].value("approval_required", json())) {
        return false;
      }
    }
    return true;
  }

  // A new Method with its initial Secrets, each received version checked as
  // any other before anything is kept. p names the Target and Identity.
  std::variant<AuthMethodRec, Reply> newMethod(const std::string& agentID, Place p,
                                               const GrantRec& g, const json& am) {
    // Each Method type's Secrets, sorted by type; a new Method must list exactly these in this
    // order, e.g. ssh-key: passphrase, then ssh-key.
    static const std::map<std::string, std::vector<std::string>> kSecrets = {
        {"password", {"password"}},
        {"password+totp", {"password", "totp"}},
        {"api-key", {"api-key"}},
        {"ssh-key", {"passphrase", "ssh-key"}},
        {"pgp-key", {"passphrase", "pgp-key"}}};
    if (!am.is_object()) return validation("auth_method is required");
    AuthMethodRec m;
    m.id = str(am, "auth_method_id");
    m.type = str(am, "type");
    if (!isCanonicalID(m.id, "am"))
      return validation("auth_method_id is not a canonical Auth Method id");
    if (methodByID(m.id))
      return problem(409, "conflict", "Conflict", "the Auth Method id is taken");
    auto types = kSecrets.find(m.type);
    if (types == kSecrets.end())
      return validation(
          "an Agent creates password, password+totp, api-key, ssh-key and pgp-key Methods");
    auto env = envField(am, "env_name");
    if (!env) return validation("env_name is not a valid environment variable base name");
    m.envName = *env;
    const json list = am.value("secrets", json());
    if (!list.is_array() || list.size() != types->second.size()) {
      return validation("a new Method holds exactly the Secrets of its type");
    }
    // The new Method's id goes into each version's write context through p.
    p.method = &m;
    std::vector<std::pair<std::string, AcceptedVersion>> accepted;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const json& e = list[k];
      if (!e.is_object()) return validation("a Secret entry is not an object");
      SecretRec s;
      s.id = str(e, "secret_id");
      s.type = str(e, "type");
      if (s.type != types->second[k])
        return validation("the Secrets must be listed one per type, ascending by type");
      if (!isCanonicalID(s.id, "sec")) return validation("secret_id is not a canonical Secret id");
      if (secret(s.id) != nullptr)
        return problem(409, "conflict", "Conflict", "the Secret id is taken");
      for (const auto& other : m.secrets)
        if (other.id == s.id) return validation("a Secret id is repeated");
      if (intField(e, "version") != 1) return validation("a new Secret starts at version 1");
      // A passphrase takes no fence of its own.
      if (s.type == "passphrase" && e.contains("approval_required")) {
        return validation("a passphrase follows its key's fence");
      }
      Reply bad;
      s.expiresAt = expiryField(e, bad);
      if (bad.status != 200) return bad;
      s.approvalRequired = e.value("approval_required", false);
      s.createdAt = now();
      s.writer = Writer::Agent;
      s.writerGrantID = g.id;
      if (s.type == "totp") {
        std::string seed = str(e, "value");
        auto raw = base32Decode(seed);
        base::wipe(seed.data(), seed.size());
        if (!raw || raw->empty())
          return validation("a totp secret needs its seed in base32 under value");
        s.value = std::move(*raw);
      } else {
        auto v = acceptVersion(agentID, p, s.id, s.type, 1, e);
        if (auto* r = std::get_if<Reply>(&v)) return *r;
        auto& version = std::get<AcceptedVersion>(v);
        if (e.contains("empty") && e.value("empty", false) != version.value.empty()) {
          return validation("\"empty\" does not match the value");
        }
        s.value = std::move(version.value);
        accepted.emplace_back(s.id, std::move(version));
      }
      m.secrets.push_back(std::move(s));
    }
    // Received versions are kept only after every Secret passed, so a refusal leaves the stored
    // payloads untouched.
    for (auto& [id, version] : accepted) keep(id, 1, version);
    return m;
  }

  Reply createIdentity(const httplib::Request& req, const std::string& agentID,
                       const std::string& tgtID, const json& body) {
    // Creates an Identity with its first Method; the Target must be named by exact id.
    TargetRec* t = target(tgtID);
    if (t == nullptr || t->id != tgtID)
      return problem(404, "not_found", "Not found", "no such target", {{"resource", "target"}});
    IdentityRec fresh;
    fresh.id = str(body, "identity_id");
    fresh.name = str(body, "name");
    if (!isCanonicalID(fresh.id, "idn"))
      return validation("identity_id is not a canonical Identity id");
    if (fresh.name.empty()) return validation("name is required");
    if (identityByID(fresh.id))
      return problem(409, "conflict", "Conflict", "the Identity id is taken");
    // The Grant is looked up for the new Identity's id, so a Grant scoped to another Identity does
    // not cover it.
    Place p{t, &fresh, nullptr};
    auto gate = writeGate(agentID, p, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    GrantRec* g = std::get<GrantRec*>(gate);
    const json am = body.value("auth_method", json());
    // The approval must name the Target, the new Identity's id and name, and the same Method.
    auto a = approvalForWrite(agentID, *g, str(body, "approval_id"), [&](const json& in) {
      const json identity = in.value("identity", json::object());
      return in.value("act", "") == api::write_act::kIdentityCreate &&
             in.value("target_id", "") == t->id && identity.value("identity_id", "") == fresh.id &&
             identity.value("name", "") == fresh.name &&
             sameMethod(in.value("auth_method", json()), am);
    });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    auto m = newMethod(agentID, p, *g, am);
    if (auto* r = std::get_if<Reply>(&m)) return *r;
    // The Identity joins the Target only after its Method passed.
    fresh.methods.push_back(std::move(std::get<AuthMethodRec>(m)));
    consume(std::get<WriteApprovalRec*>(a));
    t->identities.push_back(std::move(fresh));
    mutated(req);
    return jsonReply(201, identityJSON(t->identities.back()));
  }

  Reply createMethod(const httplib::Request& req, const std::string& agentID,
                     const std::string& idnID, const json& body) {
    // Adds a Method to an existing Identity under its write Grant and, when supervised, a matching
    // approval.
    auto p = identityByID(idnID);
    if (!p)
      return problem(404, "not_found", "Not found", "no such identity", {{"resource", "identity"}});
    auto gate = writeGate(agentID, *p, true);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    GrantRec* g = std::get<GrantRec*>(gate);
    auto a = approvalForWrite(agentID, *g, str(body, "approval_id"), [&](const json& in) {
      return in.value("act", "") == api::write_act::kAuthMethodCreate &&
             in.value("identity_id", "") == idnID &&
             sameMethod(in.value("auth_method", json()), body);
    });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    auto m = newMethod(agentID, *p, *g, body);
    if (auto* r = std::get_if<Reply>(&m)) return *r;
    consume(std::get<WriteApprovalRec*>(a));
    p->identity->methods.push_back(std::move(std::get<AuthMethodRec>(m)));
    mutated(req);
    return jsonReply(201, wire(methodRecord(p->identity->methods.back())));
  }

  // A rename, refused when the name it was decided against is no longer
  // the Identity's.
  Reply updateIdentity(const httplib::Request& req, const std::string& agentID,
                       const std::string& idnID, const json& body) {
    auto p = identityByID(idnID);
    if (!p)
      return problem(404, "not_found", "Not found", "no such identity", {{"resource", "identity"}});
    auto gate = writeGate(agentID, *p, false);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    // expected_name is the name the rename was decided against.
    const std::string name = str(body, "name"), expected = str(body, "expected_name");
    if (name.empty() || expected.empty()) return validation("name and expected_name are required");
    auto a = approvalForWrite(
        agentID, *std::get<GrantRec*>(gate), str(body, "approval_id"), [&](const json& in) {
          return in.value("act", "") == api::write_act::kIdentityUpdate &&
                 in.value("identity_id", "") == idnID && in.value("name", "") == name &&
                 in.value("expected_name", "") == expected;
        });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    // Checked after the approval, so a name that moved refuses the rename without consuming the
    // approval.
    if (expected != p->identity->name) return witnessMoved("name");
    p->identity->name = name;
    consume(std::get<WriteApprovalRec*>(a));
    mutated(req);
    return jsonReply(200, identityJSON(*p->identity));
  }

  // Sets or clears an env name, refused when the env name it was decided
  // against is no longer the Method's.
  Reply updateMethod(const httplib::Request& req, const std::string& agentID,
                     const std::string& amID, const json& body) {
    auto p = methodByID(amID);
    if (!p)
      return problem(404, "not_found", "Not found", "no such auth method",
                     {{"resource", "auth_method"}});
    auto gate = writeGate(agentID, *p, false);
    if (auto* r = std::get_if<Reply>(&gate)) return *r;
    // Both fields must be present, each a string or null.
    if (!body.contains("env_name") || !body.contains("expected_env_name")) {
      return validation("env_name and expected_env_name are required (a string or null)");
    }
    auto env = envField(body, "env_name");
    const json expected = body["expected_env_name"];
    if (!env || !(expected.is_null() || expected.is_string())) {
      return validation("env_name is not a valid environment variable base name");
    }
    auto a = approvalForWrite(agentID, *std::get<GrantRec*>(gate), str(body, "approval_id"),
                              [&](const json& in) {
                                return in.value("act", "") == api::write_act::kAuthMethodUpdate &&
                                       in.value("auth_method_id", "") == amID &&
                                       in.value("env_name", json()) == body["env_name"] &&
                                       in.value("expected_env_name", json()) == expected;
                              });
    if (auto* r = std::get_if<Reply>(&a)) return *r;
    // The current env name is compared in JSON form, null standing for none.
    if (expected != envJSON(*p->method)) return witnessMoved("env name");
    p->method->envName = *env;
    consume(std::get<WriteApprovalRec*>(a));
    mutated(req);
    return jsonReply(200, wire(methodRecord(*p->method)));
  }

  // The write endpoints under /auth-methods/{am}, /secrets/{sec},
  // /identities/{idn} and /targets/{tgt}, and the deletes.
  std::optional<Reply> writeRoute(const httplib::Request& req, const std::string& agentID,
                                  const std::string& route, const json& body) {
    // Splits the route into non-empty segments: "/secrets/sec_1/staged-version/promote" gives
    // secrets, sec_1, staged-version, promote.
    std::vector<std::string> seg;
    std::stringstream ss(route);
    for (std::string part; std::getline(ss, part, '/');)
      if (!part.empty()) seg.push_back(part);
    // is() requires the HTTP method and exactly these segments after the collection and id.
    auto is = [&](const char* method, std::initializer_list<const char*> rest) {
      if (req.method != method || seg.size() != rest.size() + 2) return false;
      std::size_t k = 2;
      for (const char* r : rest)
        if (seg[k++] != r) return false;
      return true;
    };
    // nullopt means no write route matched, and api() answers 404.
    if (seg.size() < 2) return std::nullopt;
    const std::string& id = seg[1];
    if (is("DELETE", {}) && (seg[0] == "secrets" || seg[0] == "auth-methods" ||
                             seg[0] == "identities" || seg[0] == "targets")) {
      return deleteObject(req, agentID, seg[0], id);
    }
    if (seg[0] == "auth-methods") {
      if (is("GET", {"coverage"})) return coverage(req, agentID, id);
      if (is("POST", {"secrets"})) return createSecret(req, agentID, id, body);
      if (is("POST", {"key-pair"})) return writeKeyPair(req, agentID, id, body, false);
      if (is("POST", {"key-pair", "staged-version"}))
        return writeKeyPair(req, agentID, id, body, true);
      if (is("PATCH", {})) return updateMethod(req, agentID, id, body);
    } else if (seg[0] == "identities") {
      if (is("POST", {"auth-methods"})) return createMethod(req, agentID, id, body);
      if (is("PATCH", {})) return updateIdentity(req, agentID, id, body);
    } else if (seg[0] == "targets") {
      if (is("POST", {"identities"})) return createIdentity(req, agentID, id, body);
    } else if (seg[0] == "secrets") {
      if (is("GET", {"write-context"})) return writeContext(agentID, id);
      if (is("POST", {"staged-version"})) return stageSecret(req, agentID, id, body);
      if (is("POST", {"staged-version", "promote"})) return resolveStage(req, agentID, id, true);
      if (is("DELETE", {"staged-version"})) return resolveStage(req, agentID, id, false);
      if (is("PATCH", {})) return flagSecret(req, agentID, id, body);
    }
    return std::nullopt;
  }

  Reply api(const httplib::Request& req, Tamper tamper, std::uint32_t claimedSigner) {
    // Everything after "/api"; serve() only calls this for paths starting with "/api/".
    std::string route = req.path.substr(4);  // after "/api"
    // The whole handler runs under mu; only dispense's TOTP wait releases it.
    std::unique_lock lock(mu);
    json body = json::object();
    // Only POST, PATCH and PUT bodies are parsed; a body that is not a JSON object is refused
    // before authentication.
    if ((req.method == "POST" || req.method == "PATCH" || req.method == "PUT") &&
        !req.body.empty()) {
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object())
        return validation("the request body is not a JSON object");
    }
    auto only = [&](const char* method) { return req.method == method; };
    // The enrollment endpoints need no agent token.
    if (route == "/agent/enrollment/exchange" && only("POST")) return exchange(req, body);
    if (route == "/agent/enrollment/device" && only("POST")) return deviceStart(req, body);
    if (route == "/agent/enrollment/device/poll" && only("POST")) return devicePoll(req, body);

    Reply extra;
    auto who = authenticate(req, extra);
    Reply r;
    if (auto* fail = std::get_if<Reply>(&who)) {
      r = *fail;
    } else {
      const std::string agentID = std::get<std::string>(who);
      // Matches prefix followed by exactly one non-empty segment.
      auto tail = [&](std::string_view prefix) -> std::optional<std::string> {
        if (route.rfind(prefix, 0) != 0) return std::nullopt;
        std::string rest = route.substr(prefix.size());
        if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
        return rest;
      };
      if (route == "/agent/self" && only("GET")) {
        r = self(agentID);
      } else if (route == "/vault/signing-keys" && only("GET")) {
        r = signingKeys();
      } else if (route == "/retrievals" && only("POST")) {
        r = dispense(req, lock, agentID, body, false, tamper, claimedSigner);
      } else if (route == "/totp-codes" && only("POST")) {
        r = dispense(req, lock, agentID, body, true, tamper, claimedSigner);
      } else if (auto id = tail("/retrieval-approvals/"); id && only("GET")) {
        r = retrievalApproval(agentID, *id);
      } else if (route == "/discovery" && only("GET")) {
        r = discovery(agentID, req);
      } else if (route == "/agent/grants" && only("GET")) {
        r = agentGrants(agentID, req);
      } else if (route == "/grant-requests" && only("POST")) {
        r = fileGrantRequest(req, agentID, body);
      } else if (auto gid = tail("/grant-requests/"); gid && only("GET")) {
        r = getGrantRequest(agentID, *gid);
      } else if (route == "/write-approvals" && only("POST")) {
        r = requestWriteApproval(req, agentID, body);
      } else if (auto wid = tail("/write-approvals/"); wid && only("GET")) {
        r = getWriteApproval(agentID, *wid);
      } else if (route == "/agent/create-capability" && only("GET")) {
        r = ownCreateCapability(agentID);
      } else if (route == "/targets" && only("POST")) {
        r = createTarget(req, agentID, body);
      } else if (route == "/write-coverage" && only("POST")) {
        r = graphCoverage(agentID, body);
      } else if (auto w = writeRoute(req, agentID, route, body)) {
        r = std::move(*w);
      } else {
        r = problem(404, "not_found", "Not found",
                    fmt::format("no endpoint {} {}", req.method, req.path),
                    {{"resource", "endpoint"}});
      }
    }
    // Successor-token headers ride on whatever the route answered, errors included.
    for (auto& h : extra.headers) r.headers.push_back(h);
    return r;
  }

  // Defined below, outside the struct, next to the admin helpers.
  Reply admin(const httplib::Request& req, TestVault& self);

  // Takes the first fault armed for this exact path and counts it down; the slot is removed when
  // it reaches zero.
  bool takeFault(const std::string& path, Fault& out) {
    std::lock_guard lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->path != path) continue;
      out = it->fault;
      if (--it->remaining <= 0) faults.erase(it);
      return true;
    }
    return false;
  }

  void serve(TestVault& self, const httplib::Request& req, httplib::Response& res) {
    // Admin requests are neither logged nor faulted.
    bool isAdmin = req.path.rfind("/_admin", 0) == 0;
    if (!isAdmin) {
      LoggedRequest lr;
      lr.method = req.method;
      lr.path = req.path;
      if (auto q = req.target.find('?'); q != std::string::npos)
        lr.query = req.target.substr(q + 1);
      for (auto& [k, v] : req.headers) lr.headers.emplace_back(k, v);
      lr.body = req.body;
      lr.time = now();
      // The lock is taken only for the append, after the record is built.
      std::lock_guard lock(mu);
      log.push_back(std::move(lr));
    }
    Fault f;
    bool faulted = !isAdmin && takeFault(req.path, f);
    if (faulted) {
      // The delay sleeps without holding mu.
      if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
      // A reset drops the connection without any response and without running the handler.
      if (f.reset) {
        resetConnection(req);
        return;
      }
      if (!f.redirectTo.empty()) {
        res.status = 302;
        res.set_header("Location", f.redirectTo);
        return;
      }
      if (f.nonAPI404) {
        res.status = 404;
        res.set_content(R"({"code":"not_found","title":"Not Found","status":404})",
                        "application/json");
        return;
      }
      // A status fault answers in place of the handler, so nothing changes in the vault.
      if (f.status != 0) {
        res.status = f.status;
        if (!f.code.empty()) {
          Reply p = problem(f.status, f.code, "Injected fault", "an injected fault");
          res.set_content(p.body, p.contentType);
        } else {
          res.set_content(f.body, f.contentType.empty() ? "application/json" : f.contentType);
        }
        if (!f.retryAfter.empty()) res.set_header("Retry-After", f.retryAfter);
        return;
      }
    }
    Reply r;
    if (isAdmin) {
      r = admin(req, self);
    } else if (req.path.rfind("/api/", 0) == 0) {
      // Tamper and signer version reach the handler only on a faulted request.
      r = api(req, faulted ? f.tamper : Tamper::None, faulted ? f.signerVersion : 0);
    } else {
      r = Reply{404, "404 page not found\n", "text/plain; charset=utf-8", {}};
    }
    // The handler has run and its changes stand, but the client sees the connection reset instead
    // of the reply.
    if (faulted && f.resetAfterHandling) {
      resetConnection(req);
      return;
    }
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    // A Retry-After also goes on a reply the handler produced.
    if (faulted && !f.retryAfter.empty()) res.set_header("Retry-After", f.retryAfter);
    res.set_content(r.body, r.contentType);
  }
};

// ---- admin over HTTP: the same operations as the C++ API

namespace {

// Builds a Fault from admin JSON; absent fields keep their zero or empty defaults, and an unknown
// tamper name leaves the default tamper.
Fault faultFrom(const json& j) {
  Fault f;
  f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  f.status = j.value("status", 0);
  f.code = j.value("code", "");
  f.body = j.value("body", "");
  f.contentType = j.value("content_type", "");
  f.retryAfter = j.value("retry_after", "");
  f.reset = j.value("reset", false);
  f.resetAfterHandling = j.value("reset_after_handling", false);
  f.redirectTo = j.value("redirect_to", "");
  f.nonAPI404 = j.value("non_api_404", false);
  f.signerVersion = j.value("signer_version", 0u);
  static const std::map<std::string, Tamper> tampers = {
      {"ciphertext", Tamper::Ciphertext},
      {"signature", Tamper::Signature},
      {"unsigned", Tamper::Unsigned},
      {"wrap_for_other_key", Tamper::WrapForOtherKey},
      {"malformed_wrap", Tamper::MalformedWrap},
      {"signer_version", Tamper::SignerVersion}};
  if (auto it = tampers.find(j.value("tamper", "")); it != tampers.end()) f.tamper = it->second;
  return f;
}

// Failures become 400 with the error message, success 200 {"ok": true}.
Reply statusReply(const base::Status& s) {
  if (!s) return jsonReply(400, {{"error", s.error().message()}});
  return jsonReply(200, {{"ok", true}});
}

}  // namespace

// Runs without holding mu: every TestVault method it calls takes the lock itself, and std::mutex
// is not recursive.
Reply TestVault::Impl::admin(const httplib::Request& req, TestVault& v) {
  // Everything after "/_admin".
  std::string route = req.path.substr(7);  // after "/_admin"
  json body = json::object();
  if (!req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return jsonReply(400, {{"error", "body is not a JSON object"}});
  }
  auto parts = [&]() {
    std::vector<std::string> out;
    std::stringstream ss(route);
    std::string p;
    while (std::getline(ss, p, '/'))
      if (!p.empty()) out.push_back(p);
    return out;
  }();
  const bool post = req.method == "POST", get = req.method == "GET", del = req.method == "DELETE";
  auto n = parts.size();
  // The whole state as describe() reports it.
  if (get && n == 1 && parts[0] == "state") return jsonReply(200, v.describe());
  if (post && n == 1 && parts[0] == "enrollment-tokens") {
    return jsonReply(200, {{"enrollment_token", v.newEnrollmentToken()}});
  }
  if (post && n == 1 && parts[0] == "agents") {
    auto pk = base::base64Decode(str(body, "public_key"));
    // addAgent also checks the key is 32 bytes.
    if (!pk) return jsonReply(400, {{"error", "public_key is not base64"}});
    auto a = v.addAgent(str(body, "display_name"), *pk);
    if (!a) return jsonReply(400, {{"error", a.error().message()}});
    return jsonReply(200, {{"id", a->id}, {"agent_token", a->token}});
  }
  if (post && n == 3 && parts[0] == "agents" && parts[2] == "status") {
    return statusReply(v.setAgentStatus(parts[1], str(body, "status")));
  }
  // Makes the Agent's next authenticated request hand out a successor token.
  if (post && n == 3 && parts[0] == "agents" && parts[2] == "rotate-token") {
    v.rotateTokenNext(parts[1]);
    return jsonReply(200, {{"ok", true}});
  }
  if (post && n == 1 && parts[0] == "rotation") {
    v.setRotateEvery(body.value("every", 0));
    return jsonReply(200, {{"ok", true}});
  }
  if (post && n == 2 && parts[0] == "device")
    return statusReply(v.decideDeviceFlow(parts[1], str(body, "decision")));
  if (post && n == 2 && parts[0] == "retrieval-approvals") {
    return statusReply(v.decideApproval(parts[1], str(body, "decision")));
  }
  if (post && n == 2 && parts[0] == "write-approvals" && parts[1] == "auto") {
    v.setWriteApprovalAutoDecision(str(body, "decision"), body.value("after_polls", -1));
    return jsonReply(200, {{"ok", true}});
  }
  if (post && n == 2 && parts[0] == "write-approvals") {
    return statusReply(v.decideWriteApproval(parts[1], str(body, "decision"), str(body, "reason")));
  }
  // mode "none" ends the capability; without a mode a free one is issued.
  if (post && n == 3 && parts[0] == "agents" && parts[2] == "create-capability") {
    std::string mode = body.value("mode", "free");
    if (mode == "none") return statusReply(v.endCreateCapability(parts[1]));
    auto id =
        v.setCreateCapability(parts[1], {mode, body.value("expires_at_millis", std::int64_t{0})});
    if (!id) return jsonReply(400, {{"error", id.error().message()}});
    return jsonReply(200, {{"capability_id", *id}});
  }
  if (post && n == 4 && parts[0] == "agents" && parts[2] == "create-capability" &&
      parts[3] == "mode") {
    return statusReply(v.setCreateCapabilityMode(parts[1], str(body, "mode")));
  }
  // supervised and confirmed are both optional and applied in that order; a failure of the first
  // skips the second.
  if (post && n == 3 && parts[0] == "grants" && parts[2] == "write") {
    if (auto it = body.find("supervised"); it != body.end() && it->is_boolean()) {
      if (auto r = v.setWriteSupervised(parts[1], it->get<bool>()); !r) return statusReply(r);
    }
    if (auto it = body.find("confirmed"); it != body.end() && it->is_boolean()) {
      if (auto r = v.setWriteConfirmed(parts[1], it->get<bool>()); !r) return statusReply(r);
    }
    return jsonReply(200, {{"ok", true}});
  }
  // key_delivery defaults to complete for an approval.
  if (post && n == 2 && parts[0] == "grant-requests") {
    return statusReply(v.decideGrantRequest(parts[1], str(body, "decision"),
                                            body.value("key_delivery", "complete"),
                                            str(body, "deny_reason")));
  }
  if (post && n == 1 && parts[0] == "grants") {
    auto g = v.grant(str(body, "agent_id"), str(body, "target"), str(body, "identity"),
                     body.value("access", "read"), body.value("key_delivery", "complete"));
    if (!g) return jsonReply(400, {{"error", g.error().message()}});
    return jsonReply(200, {{"id", *g}});
  }
  // All three rotation options default to true.
  if (post && n == 2 && parts[0] == "tenant-key" && parts[1] == "rotate") {
    RotationOptions o;
    o.validLink = body.value("valid_link", true);
    o.resign = body.value("resign", true);
    o.activate = body.value("activate", true);
    auto k = v.rotateTenantKey(o);
    if (!k) return jsonReply(400, {{"error", k.error().message()}});
    return jsonReply(200, {{"key_version", *k}});
  }
  // A fault applies to the next count requests on the path, 1 when count is absent.
  if (post && n == 1 && parts[0] == "faults") {
    std::string path = str(body, "path");
    if (path.empty()) return jsonReply(400, {{"error", "path is required"}});
    v.injectFault(path, body.value("count", 1), faultFrom(body));
    return jsonReply(200, {{"ok", true}});
  }
  if (del && n == 1 && parts[0] == "faults") {
    v.clearFaults();
    return jsonReply(200, {{"ok", true}});
  }
  // DELETE clears the log; any other method lists it.
  if (n == 1 && parts[0] == "requests") {
    if (del) {
      v.clearRequests();
      return jsonReply(200, {{"ok", true}});
    }
    json list = json::array();
    for (auto& r : v.requests()) {
      json h = json::array();
      for (auto& [k, val] : r.headers) h.push_back({k, val});
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"headers", h},
                      {"body", r.body},
                      {"time", base::formatRFC3339Nano(r.time)}});
    }
    return jsonReply(200, {{"requests", list}});
  }
  if (get && n == 1 && parts[0] == "mutations") return jsonReply(200, json(v.mutations()));
  // An empty resumes_at ends Quiet Hours.
  if (post && n == 1 && parts[0] == "quiet-hours") {
    std::string at = str(body, "resumes_at");
    if (at.empty()) {
      v.setQuietHours(std::nullopt);
    } else {
      auto t = base::parseRFC3339(at);
      if (!t) return jsonReply(400, {{"error", "resumes_at is not RFC 3339"}});
      v.setQuietHours(*t);
    }
    return jsonReply(200, {{"ok", true}});
  }
  if (post && n == 2 && parts[0] == "secrets")
    return statusReply(v.setSecretValue(parts[1], str(body, "value")));
  if (post && n == 3 && parts[0] == "secrets" && parts[2] == "stage") {
    return statusReply(v.stageSecret(parts[1], str(body, "value")));
  }
  return jsonReply(404, {{"error", "no such admin endpoint"}});
}

// ---- the C++ API

base::Result<std::unique_ptr<TestVault>> TestVault::start(Options options) {
  // A fixture file overrides the inline fixture; no fixture at all starts an empty vault.
  json fixture = options.fixture;
  if (!options.fixturePath.empty()) {
    std::ifstream in(options.fixturePath);
    if (!in) return base::fail(fmt::format("cannot read fixture {}", options.fixturePath));
    std::stringstream ss;
    ss << in.rdbuf();
    fixture = json::parse(ss.str(), nullptr, false);
    if (fixture.is_discarded())
      return base::fail(fmt::format("fixture {} is not JSON", options.fixturePath));
  }
  if (fixture.is_null()) fixture = json::object();
  std::unique_ptr<TestVault> v(new TestVault());
  v->impl_ = std::make_unique<Impl>();
  Impl& impl = *v->impl_;
  impl.opts = std::move(options);
  KeyGenerator generate = impl.opts.keyGenerator;
  // Without a key generator, keys are deferred and generated with the vault's start time.
  bool deferKeys = !generate;
  if (!generate) {
    base::Time created = impl.now();
    generate = [created](const std::string& type, const std::string& passphrase) {
      return generateKeyText(type, passphrase, created);
    };
  }
  auto state = loadFixture(fixture, impl.now(), generate, deferKeys);
  if (!state) return std::unexpected(state.error());
  impl.st = std::move(*state);

  TestVault* self = v.get();
  // The handler holds a raw pointer to the vault; stop() joins the server thread before the vault
  // goes away.
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->impl_->serve(*self, req, res);
  };
  impl.server.Get(".*", handler);
  impl.server.Post(".*", handler);
  impl.server.Put(".*", handler);
  impl.server.Patch(".*", handler);
  impl.server.Delete(".*", handler);
  // Port 0 lets the system pick a free port, read back into impl.port.
  if (impl.opts.port == 0) {
    impl.port = impl.server.bind_to_any_port(impl.opts.host);
    if (impl.port <= 0) return base::fail(fmt::format("cannot listen on {}", impl.opts.host));
  } else {
    if (!impl.server.bind_to_port(impl.opts.host, impl.opts.port)) {
      return base::fail(fmt::format("cannot listen on {}:{}", impl.opts.host, impl.opts.port));
    }
    impl.port = impl.opts.port;
  }
  // impl lives on the heap behind impl_, so this reference stays valid after v is returned.
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.listenReturned = true;
  });
  // The server's stop() only reaches a loop that has begun: a vault stopped
  // right after it started would leave its thread waiting in accept. So
  // start() returns once the loop runs (or has already ended).
  while (!impl.server.is_running() && !impl.listenReturned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return v;
}

// Stops and joins the server thread so no handler outlives the state.
TestVault::~TestVault() {
  stop();
}

// Runs once; later calls return at once.
void TestVault::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestVault::port() const {
  return impl_->port;
}
std::string TestVault::origin() const {
  return impl_->origin();
}
// The agent API's base, the origin plus "/api".
std::string TestVault::baseURL() const {
  return impl_->origin() + "/api";
}

// Only the hash is stored; exchange() accepts the token once.
std::string TestVault::newEnrollmentToken() {
  std::string token = newToken("cvet_");
  std::lock_guard lock(impl_->mu);
  impl_->st.enrollmentTokens.insert(tokenHash(token));
  return token;
}

// Enrolls through the same path as the API, so the Agent receives the enrollment grants, with an
// empty fingerprint.
base::Result<AgentCredentials> TestVault::addAgent(const std::string& displayName,
                                                   const std::vector<std::uint8_t>& publicKey) {
  if (publicKey.size() != 32) return base::fail("an agent public key is 32 bytes");
  std::lock_guard lock(impl_->mu);
  auto [a, token] = impl_->enroll(displayName, publicKey, json::object());
  return AgentCredentials{a->id, token};
}

base::Status TestVault::setAgentStatus(const std::string& agentID, const std::string& status) {
  std::lock_guard lock(impl_->mu);
  AgentRec* a = impl_->agent(agentID);
  if (a == nullptr) return base::fail("no such agent");
  if (status != "active" && status != "locked" && status != "revoked")
    return base::fail("unknown agent status");
  a->status = status;
  // Reactivating drops retired tokens, so a stale token presented later is simply unknown (401)
  // instead of locking the Agent again.
  if (status == "active") {
    for (auto it = a->tokens.begin(); it != a->tokens.end();) {
      it = it->second.retired ? a->tokens.erase(it) : std::next(it);
    }
  }
  return {};
}

std::string TestVault::agentStatus(const std::string& agentID) const {
  std::lock_guard lock(impl_->mu);
  AgentRec* a = impl_->agent(agentID);
  // Empty for an unknown Agent.
  return a ? a->status : "";
}

// 0 or less turns periodic rotation off.
void TestVault::setRotateEvery(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->st.rotateEvery = n;
}

void TestVault::rotateTokenNext(const std::string& agentID) {
  std::lock_guard lock(impl_->mu);
  if (AgentRec* a = impl_->agent(agentID)) a->rotateNext = true;
}

std::vector<std::string> TestVault::pendingDeviceUserCodes() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& f : impl_->st.deviceFlows)
    if (f.state == "pending") out.push_back(f.userCode);
  return out;
}

// The first flow with the user code takes the decision, whatever its current state.
base::Status TestVault::decideDeviceFlow(const std::string& userCode, const std::string& decision) {
  std::lock_guard lock(impl_->mu);
  for (auto& f : impl_->st.deviceFlows) {
    if (f.userCode != userCode) continue;
    if (decision == "approve") {
      f.state = "approved";
    } else if (decision == "deny") {
      f.state = "denied";
    } else if (decision == "expire") {
      f.state = "expired";
    } else {
      return base::fail("decision must be approve, deny or expire");
    }
    return {};
  }
  return base::fail("no such device flow");
}

// Negative turns auto-approval off.
void TestVault::setDeviceAutoApproveAfter(int polls) {
  std::lock_guard lock(impl_->mu);
  impl_->st.deviceAutoApproveAfter = polls;
}

// A Grant without expiry, through the same rules as addGrant.
base::Result<std::string> TestVault::grant(const std::string& agentID, const std::string& target,
                                           const std::string& identity, const std::string& access,
                                           const std::string& keyDelivery) {
  std::lock_guard lock(impl_->mu);
  return impl_->addGrant(agentID, target, identity, access, keyDelivery);
}

// Requests that produced the Grant follow the new delivery state, which decides whether
// fileGrantRequest still treats them as open.
base::Status TestVault::setGrantKeyDelivery(const std::string& grantID,
                                            const std::string& keyDelivery) {
  std::lock_guard lock(impl_->mu);
  GrantRec* g = impl_->grant(grantID);
  if (g == nullptr) return base::fail("no such grant");
  g->keyDelivery = keyDelivery;
  for (auto& r : impl_->st.grantRequests)
    if (r.grantID == grantID) r.keyDelivery = keyDelivery;
  return {};
}

// Applies lazy expiry first; an empty state lists every approval.
std::vector<std::string> TestVault::approvalIDs(const std::string& state) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& a : impl_->st.approvals) {
    impl_->expireApproval(a);
    if (state.empty() || a.state == state) out.push_back(a.id);
  }
  return out;
}

std::string TestVault::approvalState(const std::string& approvalID) const {
  std::lock_guard lock(impl_->mu);
  for (auto& a : impl_->st.approvals) {
    if (a.id != approvalID) continue;
    impl_->expireApproval(a);
    return a.state;
  }
  return "";
}

base::Status TestVault::decideApproval(const std::string& approvalID, const std::string& decision) {
  // Ids starting with "wap_" are treated as write approvals.
  if (approvalID.rfind("wap_", 0) == 0) return decideWriteApproval(approvalID, decision);
  if (decision != "approve" && decision != "deny" && decision != "timeout" &&
      decision != "consume") {
    return base::fail("decision must be approve, deny, timeout or consume");
  }
  std::lock_guard lock(impl_->mu);
  for (auto& a : impl_->st.approvals) {
    if (a.id != approvalID) continue;
    impl_->decide(a, decision);
    return {};
  }
  return base::fail("no such approval");
}

// Negative afterPolls turns the automatic decision off.
void TestVault::setApprovalAutoDecision(const std::string& decision, int afterPolls) {
  std::lock_guard lock(impl_->mu);
  impl_->st.autoDecision = decision;
  impl_->st.autoDecisionAfter = afterPolls;
}

void TestVault::setQuietHours(std::optional<base::Time> resumesAt) {
  std::lock_guard lock(impl_->mu);
  impl_->st.quietUntil = resumesAt;
}

// Applies lazy expiry first; an empty state lists every write approval.
std::vector<std::string> TestVault::writeApprovalIDs(const std::string& state) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& a : impl_->st.writeApprovals) {
    impl_->expireWriteApproval(a);
    if (state.empty() || a.state == state) out.push_back(a.id);
  }
  return out;
}

std::string TestVault::writeApprovalState(const std::string& approvalID) const {
  std::lock_guard lock(impl_->mu);
  for (auto& a : impl_->st.writeApprovals) {
    if (a.id != approvalID) continue;
    impl_->expireWriteApproval(a);
    return a.state;
  }
  return "";
}

// null for an unknown approval.
json TestVault::writeApprovalIntent(const std::string& approvalID) const {
  std::lock_guard lock(impl_->mu);
  for (auto& a : impl_->st.writeApprovals)
    if (a.id == approvalID) return a.intent;
  return nullptr;
}

// Only the four verb spellings are accepted here.
base::Status TestVault::decideWriteApproval(const std::string& approvalID,
                                            const std::string& decision,
                                            const std::string& reason) {
  if (decision != "approve" && decision != "deny" && decision != "timeout" &&
      decision != "consume") {
    return base::fail("decision must be approve, deny, timeout or consume");
  }
  std::lock_guard lock(impl_->mu);
  for (auto& a : impl_->st.writeApprovals) {
    if (a.id != approvalID) continue;
    impl_->decideWrite(a, decision, reason);
    return {};
  }
  return base::fail("no such write approval");
}

// Issues or replaces the capability; open approvals under the old one are denied as
// capability_ended.
base::Result<std::string> TestVault::setCreateCapability(const std::string& agentID,
                                                         CreateCapabilityOptions o) {
  std::lock_guard lock(impl_->mu);
  AgentRec* a = impl_->agent(agentID);
  if (a == nullptr) return base::fail("create capability: no such agent");
  if (auto r = impl_->replaceCapability(*a, o.mode, o.expiresAtMillis, "capability_ended"); !r) {
    return std::unexpected(r.error());
  }
  return a->createCapability->id;
}

// Re-issues the capability in the new mode with the same expiry, which also ends the old one's
// open approvals.
base::Status TestVault::setCreateCapabilityMode(const std::string& agentID,
                                                const std::string& mode) {
  std::lock_guard lock(impl_->mu);
  AgentRec* a = impl_->agent(agentID);
  if (a == nullptr || !a->createCapability)
    return base::fail("create capability: the agent holds none");
  return impl_->replaceCapability(*a, mode, a->createCapability->expiresAtMillis,
                                  "capability_ended");
}

// Ends open approvals under the capability before removing it.
base::Status TestVault::endCreateCapability(const std::string& agentID) {
  std::lock_guard lock(impl_->mu);
  AgentRec* a = impl_->agent(agentID);
  if (a == nullptr) return base::fail("create capability: no such agent");
  if (a->createCapability)
    impl_->endCreateApprovals(a->id, a->createCapability->id, "capability_ended");
  a->createCapability.reset();
  return {};
}

std::string TestVault::createCapabilityID(const std::string& agentID) const {
  std::lock_guard lock(impl_->mu);
  AgentRec* a = impl_->agent(agentID);
  return a != nullptr && a->createCapability ? a->createCapability->id : "";
}

void TestVault::setWriteApprovalAutoDecision(const std::string& decision, int afterPolls) {
  std::lock_guard lock(impl_->mu);
  impl_->st.writeAutoDecision = decision;
  impl_->st.writeAutoDecisionAfter = afterPolls;
}

// The writer attestation is issued again after the flag changes.
base::Status TestVault::setWriteSupervised(const std::string& grantID, bool supervised) {
  std::lock_guard lock(impl_->mu);
  GrantRec* g = impl_->grant(grantID);
  if (g == nullptr || g->access == "read") return base::fail("no such write grant");
  AgentRec* a = impl_->agent(g->agentID);
  if (a == nullptr) return base::fail("the grant's agent is gone");
  g->supervised = supervised;
  return issueWriterAttestation(impl_->st, *g, *a);
}

// Only write Grants can be confirmed.
base::Status TestVault::setWriteConfirmed(const std::string& grantID, bool confirmed) {
  std::lock_guard lock(impl_->mu);
  GrantRec* g = impl_->grant(grantID);
  if (g == nullptr || g->access == "read") return base::fail("no such write grant");
  g->writeConfirmed = confirmed;
  return {};
}

std::vector<std::string> TestVault::grantRequestIDs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& r : impl_->st.grantRequests) out.push_back(r.id);
  return out;
}

// Approving creates the Grant with the request's access (read when empty); if that fails the
// request stays as it was.
base::Status TestVault::decideGrantRequest(const std::string& requestID,
                                           const std::string& decision,
                                           const std::string& keyDelivery,
                                           const std::string& denyReason) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : impl_->st.grantRequests) {
    if (r.id != requestID) continue;
    if (decision == "approve") {
      TargetRec* t = impl_->target(r.targetID);
      if (t == nullptr) return base::fail("the target is gone");
      std::string access = r.access.empty() ? "read" : r.access;
      auto g = impl_->addGrant(r.agentID, t->id, r.identityID, access, keyDelivery);
      if (!g) return std::unexpected(g.error());
      r.status = "approved";
      r.grantID = *g;
      r.grantAccess = access;
      r.keyDelivery = keyDelivery;
    } else if (decision == "deny") {
      r.status = "denied";
      r.denyReason = denyReason;
    } else {
      return base::fail("decision must be approve or deny");
    }
    r.decidedAt = impl_->now();
    return {};
  }
  return base::fail("no such grant request");
}

// Adds a key; the new version is the key count, e.g. a third key is version 3.
base::Result<std::uint32_t> TestVault::rotateTenantKey(RotationOptions o) {
  std::lock_guard lock(impl_->mu);
  State& st = impl_->st;
  if (auto r = addTenantKey(st.tenant, o.validLink); !r) return std::unexpected(r.error());
  auto version = static_cast<std::uint32_t>(st.tenant.keys.size());
  // Without activation nothing else changes: signatures, attestations and capabilities stay under
  // the old key.
  if (!o.activate) return version;
  st.tenant.active = version;
  if (o.resign) {
    // Tenant-written Secrets are marked to be signed under the new version as a migration;
    // sealedEntry signs them so on the next retrieval.
    for (auto& t : st.targets)
      for (auto& i : t.identities)
        for (auto& m : i.methods)
          for (auto& s : m.secrets)
            if (s.writer == Writer::Tenant) {
              s.signerVersion = version;
              s.kind = "migration";
            }
    // Every attested Grant is attested again under the new active key.
    for (auto& g : st.grants) {
      if (g.attestation.empty()) continue;
      AgentRec* a = impl_->agent(g.agentID);
      if (a == nullptr) continue;
      if (auto r = issueWriterAttestation(st, g, *a); !r) return std::unexpected(r.error());
    }
  }
  // A rekey re-issues the Create capabilities: a plan made under the old
  // key's certificate no longer applies.
  for (auto& a : st.agents) {
    if (!a.createCapability) continue;
    const std::string mode = a.createCapability->mode;
    if (auto r = impl_->replaceCapability(a, mode, a.createCapability->expiresAtMillis,
                                          "tenant_rekeyed");
        !r) {
      return std::unexpected(r.error());
    }
  }
  return version;
}

std::uint32_t TestVault::activeKeyVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.tenant.active;
}

// Empty for a version outside 1..keys.size().
std::vector<std::uint8_t> TestVault::signingPublicKey(std::uint32_t version) const {
  std::lock_guard lock(impl_->mu);
  if (version < 1 || version > impl_->st.tenant.keys.size()) return {};
  return impl_->key(version).signingPublic;
}

// An owner-side write: a new version signed by the active Tenant key. Example: version 3 becomes
// 4, and nextVersion becomes at least 5.
base::Status TestVault::setSecretValue(const std::string& secretID, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  SecretRec* s = impl_->secret(secretID);
  if (s == nullptr) return base::fail("no such secret");
  s->value = base::SecretBytes(std::string_view(value));
  s->pendingKey = -1;
  ++s->version;
  s->nextVersion = std::max(s->nextVersion, s->version + 1);
  // Dropping any stored payload for the new version makes sealedEntry seal the new value and sign
  // it as the Tenant.
  impl_->received.erase(fmt::format("{}|{}", s->id, s->version));
  impl_->sealed.erase(fmt::format("{}|{}", s->id, s->version));
  s->writer = Writer::Tenant;
  s->signerVersion = impl_->st.tenant.active;
  s->kind = "write";
  return {};
}

// Stages a candidate at current version + 1 with a newly made stagedBy id rather than an Agent's,
// so an Agent resolving it gets rotation_in_flight; nextVersion is left as it was.
base::Status TestVault::stageSecret(const std::string& secretID, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  SecretRec* s = impl_->secret(secretID);
  if (s == nullptr) return base::fail("no such secret");
  StagedValue sv;
  sv.version = s->version + 1;
  sv.value = base::SecretBytes(std::string_view(value));
  sv.stagedBy = newID("agt");
  sv.stagedAt = impl_->now();
  s->staged = std::move(sv);
  return {};
}

// The first Secret of the type under the Target, optionally within the named Identity; empty when
// none.
std::string TestVault::secretID(const std::string& target, const std::string& identity,
                                const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  TargetRec* t = impl_->target(target);
  if (t == nullptr) return "";
  for (auto& i : t->identities) {
    if (!identity.empty() && !iequals(i.name, identity)) continue;
    for (auto& m : i.methods)
      for (auto& s : m.secrets)
        if (s.type == type) return s.id;
  }
  return "";
}

std::string TestVault::tenantID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.tenant.id;
}

// A count of 0 or less arms nothing.
void TestVault::injectFault(const std::string& path, int count, Fault fault) {
  if (count <= 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({path, count, std::move(fault)});
}

void TestVault::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// A copy, so the caller reads it without the lock.
std::vector<LoggedRequest> TestVault::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> TestVault::requestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

void TestVault::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// A copy of the counts keyed "METHOD path".
std::map<std::string, int> TestVault::mutations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mutations;
}

int TestVault::mutationCount(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->mutations.find(key);
  return it == impl_->mutations.end() ? 0 : it->second;
}

// A snapshot for assertions; approvals are listed in their stored state, without lazy expiry.
json TestVault::describe() const {
  std::lock_guard lock(impl_->mu);
  const State& st = impl_->st;
  json agents = json::array(), targets = json::array(), grants = json::array(),
       approvals = json::array(), requests = json::array(), flows = json::array();
  for (auto& a : st.agents) {
    agents.push_back({{"id", a.id},
                      {"display_name", a.displayName},
                      {"status", a.status},
                      {"token_generation", a.maxGeneration}});
    if (a.createCapability) {
      agents.back()["create_capability"] = {{"id", a.createCapability->id},
                                            {"mode", a.createCapability->mode}};
    }
  }
  for (auto& t : st.targets) {
    json ids = json::array();
    for (auto& i : t.identities) {
      json ms = json::array();
      for (auto& m : i.methods) {
        json ss = json::array();
        for (auto& s : m.secrets) {
          ss.push_back({{"id", s.id},
                        {"type", s.type},
                        {"version", s.version},
                        {"approval_required", s.approvalRequired}});
          if (s.expiresAt) ss.back()["expires_at"] = base::formatRFC3339Nano(*s.expiresAt);
        }
        ms.push_back(
            {{"id", m.id}, {"type", m.type}, {"env_name", Impl::envJSON(m)}, {"secrets", ss}});
      }
      ids.push_back({{"id", i.id}, {"name", i.name}, {"auth_methods", ms}});
    }
    json matchers = json::array();
    for (auto& m : t.matchers) matchers.push_back(m.pattern);
    targets.push_back(
        {{"id", t.id}, {"name", t.name}, {"matchers", matchers}, {"identities", ids}});
  }
  for (auto& g : st.grants) {
    grants.push_back({{"id", g.id},
                      {"agent_id", g.agentID},
                      {"target_id", g.targetID},
                      {"identity_id", g.identityID},
                      {"access", g.access},
                      {"status", g.status},
                      {"key_delivery", g.keyDelivery}});
    if (g.access != "read") {
      grants.back()["supervised"] = g.supervised;
      grants.back()["write_confirmed"] = g.writeConfirmed;
    }
  }
  for (auto& a : st.approvals)
    approvals.push_back({{"id", a.id}, {"state", a.state}, {"agent_id", a.agentID}});
  json writeApprovals = json::array();
  for (auto& a : st.writeApprovals) {
    writeApprovals.push_back(
        {{"id", a.id}, {"state", a.state}, {"agent_id", a.agentID}, {"intent", a.intent}});
    if (!a.reason.empty()) writeApprovals.back()["reason"] = a.reason;
  }
  for (auto& r : st.grantRequests)
    requests.push_back({{"id", r.id}, {"status", r.status}, {"agent_id", r.agentID}});
  for (auto& f : st.deviceFlows) flows.push_back({{"user_code", f.userCode}, {"state", f.state}});
  json deletions = impl_->deletions;
  return {{"tenant",
           {{"id", st.tenant.id},
            {"display_name", st.tenant.displayName},
            {"active_key_version", st.tenant.active},
            {"key_versions", st.tenant.keys.size()}}},
          {"agents", agents},
          {"targets", targets},
          {"grants", grants},
          {"retrieval_approvals", approvals},
          {"write_approvals", writeApprovals},
          {"grant_requests", requests},
          {"device_flows", flows},
          {"deletions", deletions}};
}

}  // namespace corv::testvault
