// The vault service's agent API and its admin side, over cpp-httplib.
//
// One mutex guards the whole state; a handler holds it while it reads or
// changes the state and never while it waits (TOTP period turnover, fault
// delays).
#include "vault.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "model.h"
#include "sealing.h"
#include "totp.h"

namespace corv::testvault {

using nlohmann::json;

namespace {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply jsonReply(int status, const json& body) { return Reply{status, body.dump(), "application/json", {}}; }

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

Reply validation(std::string detail) { return problem(400, "validation", "Validation failed", std::move(detail)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string b64(const Bytes& b) { return base::base64Encode(std::span<const std::uint8_t>(b)); }

std::string ts(base::Time t) { return base::formatRFC3339(t); }

std::int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Drops the connection a request came in on with a TCP reset: the socket is
// found by its two ports, set to linger 0, and replaced in place by an
// unconnected socket so the server's own later close does no harm.
void resetConnection(const httplib::Request& req) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(d)) continue;
    struct stat sb{};
    if (fstat(fd, &sb) != 0 || !S_ISSOCK(sb.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    if (ntohs(l4->sin_port) == req.local_port && ntohs(p4->sin_port) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(d);
  if (found < 0) return;
  linger lg{1, 0};
  setsockopt(found, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int dummy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (dummy >= 0) {
    dup2(dummy, found);
    close(dummy);
  } else {
    shutdown(found, SHUT_RDWR);
  }
}

const std::vector<std::string> kSixTypes = {"password", "totp",    "api-key",
                                             "ssh-key",  "pgp-key", "passphrase"};

}  // namespace

struct FaultSlot {
  std::string path;
  int remaining = 0;
  Fault fault;
};

struct Selection {
  TargetRec* target = nullptr;
  IdentityRec* identity = nullptr;
  AuthMethodRec* method = nullptr;
  GrantRec* grant = nullptr;
};

struct TestVault::Impl {
  Options opts;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  bool stopped = false;

  mutable std::mutex mu;
  State st;
  std::map<std::string, SealedPayload> sealed;  // by "secret id|version"
  std::vector<FaultSlot> faults;
  std::vector<LoggedRequest> log;
  std::map<std::string, int> mutations;

  base::Time now() const { return opts.clock ? opts.clock() : base::Time(base::Clock::now()); }
  void sleepFor(base::Duration d) const {
    if (opts.sleep) {
      opts.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  std::string origin() const { return fmt::format("http://{}:{}", opts.host, port); }
  void mutated(const httplib::Request& req) { ++mutations[req.method + " " + req.path]; }

  // ---- lookups (under mu)
  AgentRec* agent(std::string_view id) {
    for (auto& a : st.agents)
      if (a.id == id) return &a;
    return nullptr;
  }
  TargetRec* target(std::string_view nameOrID) {
    for (auto& t : st.targets)
      if (t.id == nameOrID || iequals(t.name, nameOrID)) return &t;
    return nullptr;
  }
  GrantRec* grant(std::string_view id) {
    for (auto& g : st.grants)
      if (g.id == id) return &g;
    return nullptr;
  }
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
  bool grantUsable(const GrantRec& g) const {
    return g.status == "active" && (!g.expiresAt || *g.expiresAt > now());
  }
  GrantRec* coveringGrant(std::string_view agentID, const TargetRec& t, std::string_view identityID) {
    GrantRec* best = nullptr;
    for (auto& g : st.grants) {
      if (g.agentID != agentID || g.targetID != t.id || !grantUsable(g)) continue;
      if (!g.identityID.empty() && g.identityID != identityID) continue;
      if (best == nullptr || (best->identityID.empty() && !g.identityID.empty())) best = &g;
    }
    return best;
  }

  // ---- agents and tokens
  std::string issueToken(AgentRec& a) {
    std::string token = newToken("cvat_");
    a.tokens[tokenHash(token)] = TokenRec{++a.maxGeneration, false};
    return token;
  }

  base::Result<std::string> addGrant(const std::string& agentID, const std::string& targetName,
                                     const std::string& identityName, const std::string& access,
                                     const std::string& keyDelivery) {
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
    g.access = access.empty() ? "read" : access;
    g.keyDelivery = keyDelivery.empty() ? "complete" : keyDelivery;
    if (g.access != "read") {
      if (auto r = issueWriterAttestation(st, g, *a); !r) return std::unexpected(r.error());
    }
    st.grants.push_back(std::move(g));
    return st.grants.back().id;
  }

  // A new Agent with its first token (generation 1) and the grants every
  // enrollment receives.
  std::pair<AgentRec*, std::string> enroll(std::string displayName, Bytes publicKey,
                                           json fingerprint) {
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
    for (const auto& ag : st.enrollmentGrants) {
      (void)addGrant(id, ag.target, ag.identity, ag.access, "complete");
    }
    return {agent(id), token};
  }

  json agentJSON(const AgentRec& a) const {
    json j = {{"id", a.id},
              {"display_name", a.displayName},
              {"status", a.status},
              {"public_key", b64(a.publicKey)},
              {"key_version", 1}};
    if (a.fingerprint.is_object() && !a.fingerprint.empty()) j["fingerprint"] = a.fingerprint;
    if (a.lastSeen) j["last_seen_at"] = ts(*a.lastSeen);
    return j;
  }

  json enrollmentSuccess(const AgentRec& a, const std::string& token) const {
    return {{"agent", agentJSON(a)},
            {"agent_token", token},
            {"tenant", {{"display_name", st.tenant.displayName}, {"id", st.tenant.id}}}};
  }

  // Who is calling, with the token-rotation protocol: a successor is handed
  // out when due, the presented token stays good until a newer one is used,
  // and presenting a retired token locks the Agent.
  std::variant<std::string, Reply> authenticate(const httplib::Request& req, Reply& extra) {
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
    if (a->status == "revoked") {
      return problem(403, "agent_revoked", "Agent revoked", "this Agent was revoked by the owner");
    }
    if (tok->retired && a->status != "locked") {
      a->status = "locked";
      mutated(req);
    }
    if (a->status == "locked") {
      return problem(403, "agent_locked", "Agent locked",
                     "a retired agent token was presented, so this Agent is locked",
                     {{"hint", "ask the owner to unlock this Agent on the Agents page"}});
    }
    for (auto& [h, t] : a->tokens) {
      if (t.generation < tok->generation) t.retired = true;
    }
    ++a->authenticatedRequests;
    a->lastSeen = now();
    bool suppress = iequals(base::trimSpace(req.get_header_value("Corvane-Rotation")), "suppress");
    bool due = a->rotateNext || (st.rotateEvery > 0 && a->authenticatedRequests % st.rotateEvery == 0);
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
    std::string targetName = str(body, "target");
    if (targetName.empty()) return validation("target is required");
    TargetRec* t = target(targetName);
    if (t == nullptr) {
      return problem(404, "not_found", "Not found",
                     fmt::format("no target named {}", base::quote(targetName)),
                     {{"resource", "target"}});
    }
    json noGrant = {{"hint", fmt::format("corv request-grant {} --note \"<why>\"", base::shellWord(t->name))}};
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
      for (auto& i : t->identities)
        if (i.id == identityName || iequals(i.name, identityName)) found = &i;
      if (found == nullptr) {
        return problem(404, "not_found", "Not found",
                       fmt::format("{} has no identity named {}", t->name, base::quote(identityName)),
                       {{"resource", "identity"}});
      }
      if (coveringGrant(agentID, *t, found->id) == nullptr) {
        return problem(403, "no_grant", "No grant",
                       fmt::format("this Agent holds no Grant for {}/{}", t->name, found->name), noGrant);
      }
      identities.push_back(found);
    } else {
      for (auto& i : t->identities)
        if (coveringGrant(agentID, *t, i.id) != nullptr) identities.push_back(&i);
    }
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
    if (pairs.size() > 1) {
      json choices = json::array();
      for (auto& [i, m] : pairs) choices.push_back({{"identity", i->name}, {"method", m->type}});
      return problem(409, "ambiguous_selection", "Ambiguous selection",
                     fmt::format("{} has more than one matching auth method", t->name),
                     {{"choices", choices}});
    }
    Selection sel{t, pairs[0].first, pairs[0].second, coveringGrant(agentID, *t, pairs[0].first->id)};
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

  void expireApproval(ApprovalRec& a) {
    if (a.state == "pending" && now() >= a.expiresAt) a.state = "timed_out";
  }

  // Files, checks or consumes the owner's approval. Nothing: go on.
  std::optional<Reply> approval(const httplib::Request& req, const std::string& agentID,
                                const Selection& sel, const std::string& approvalID, bool needed) {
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
        return problem(409, "approval_pending", "Approval pending", "the owner has not decided yet");
      }
      if (ap->state == "denied") {
        return problem(403, "approval_denied", "Approval denied", "the owner denied this retrieval");
      }
      if (ap->state == "timed_out") {
        return problem(410, "approval_timeout", "Approval timed out", "the owner did not decide in time");
      }
      return problem(409, "approval_consumed", "Approval consumed", "this approval was already used");
    }
    if (!needed) return std::nullopt;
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
    a.expiresAt = a.createdAt + std::chrono::minutes(st.tenant.approvalTimeoutMinutes);
    st.approvals.push_back(a);
    mutated(req);
    return jsonReply(202, {{"approval_id", a.id}, {"expires_at", ts(a.expiresAt)}, {"state", "pending"}});
  }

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
    if (AgentRec* ag = agent(a.agentID)) j["agent"] = {{"display_name", ag->displayName}, {"id", ag->id}};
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
    if (minValidity <= 0) return 0;
    if (minValidity > s.totpPeriod) {
      return validation(fmt::format("min_validity {} exceeds the code period of {} seconds", minValidity,
                                    s.totpPeriod));
    }
    auto t = unixSeconds(now());
    int remaining = s.totpPeriod - static_cast<int>(t % s.totpPeriod);
    return remaining < minValidity ? remaining : 0;
  }

  base::Result<json> totpEntry(const SecretRec& s) {
    auto t = unixSeconds(now());
    auto code = totpCode(s.value.span(), s.totpAlgorithm, s.totpDigits, s.totpPeriod, t);
    if (!code) return std::unexpected(code.error());
    return json{{"code", *code}, {"expires_in", s.totpPeriod - static_cast<int>(t % s.totpPeriod)}};
  }

  // ---- sealing
  const TenantKey& key(std::uint32_t version) const { return st.tenant.keys.at(version - 1); }

  base::Result<json> sealedEntry(const Selection& sel, const SecretRec& s, std::int64_t version,
                                 const base::SecretBytes& value, const AgentRec& reader, Tamper tamper,
                                 std::uint32_t claimedSigner) {
    std::string cacheKey = fmt::format("{}|{}", s.id, version);
    auto it = sealed.find(cacheKey);
    if (it == sealed.end()) {
      auto sp = sealPayload(st.tenant.id, s.id, version, value.span());
      if (!sp) return std::unexpected(sp.error());
      it = sealed.emplace(cacheKey, std::move(*sp)).first;
    }
    const SealedPayload& sp = it->second;
    Bytes recipient = reader.publicKey;
    if (tamper == Tamper::WrapForOtherKey) {
      auto other = strangerPublicKey();
      if (!other) return std::unexpected(other.error());
      recipient = *other;
    }
    auto wrap = wrapDataKey(recipient, st.tenant.id, s.id, version, reader.id, sp.dek.span());
    if (!wrap) return std::unexpected(wrap.error());
    if (tamper == Tamper::MalformedWrap) wrap->pop_back();

    std::optional<Bytes> signature;
    VersionFacts facts{st.tenant.id, s.id, version, s.type, sp.ciphertext};
    if (tamper == Tamper::SignerVersion) {
      std::uint32_t v = claimedSigner;
      const TenantKey& signer = (v >= 1 && v <= st.tenant.keys.size()) ? key(v) : key(st.tenant.active);
      auto sig = signTenantVersion(signer.signingSeed.span(), "write", v, facts);
      if (!sig) return std::unexpected(sig.error());
      signature = *sig;
    } else if (s.writer == Writer::Tenant && tamper != Tamper::Unsigned) {
      auto sig = signTenantVersion(key(s.signerVersion).signingSeed.span(), s.kind, s.signerVersion, facts);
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
    Bytes ciphertext = sp.ciphertext;
    if (tamper == Tamper::Ciphertext) ciphertext[ciphertext.size() / 2] ^= 0x01;
    if (tamper == Tamper::Signature && signature) (*signature)[signature->size() - 1] ^= 0x01;

    json e = {{"ciphertext", b64(ciphertext)}, {"dek_wrap", b64(*wrap)}};
    if (signature) e["signature"] = b64(*signature);
    return e;
  }

  std::string envNameFor(const AuthMethodRec& m, const std::string& type) const {
    if (auto it = m.envNames.find(type); it != m.envNames.end()) return it->second;
    if (!m.envName.empty() && type == m.type) return m.envName;
    return "";
  }

  // ---- handlers
  Reply signingKeys() {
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
    auto pk = base::base64Decode(str(body, "public_key"));
    if (!pk || pk->size() != 32) return validation("public_key must be 32 bytes in standard base64");
    auto it = st.enrollmentTokens.find(tokenHash(str(body, "enrollment_token")));
    if (it == st.enrollmentTokens.end()) {
      return problem(401, "enrollment_token_invalid", "Enrollment token invalid",
                     "the enrollment token is unknown, expired or already used");
    }
    st.enrollmentTokens.erase(it);
    json fp = body.value("fingerprint", json::object());
    std::string host = fp.is_object() ? str(fp, "hostname") : "";
    auto [a, token] = enroll(host.empty() ? "" : "agent@" + host, *pk, fp);
    mutated(req);
    return jsonReply(200, enrollmentSuccess(*a, token));
  }

  Reply deviceStart(const httplib::Request& req, const json& body) {
    auto pk = base::base64Decode(str(body, "public_key"));
    if (!pk || pk->size() != 32) return validation("public_key must be 32 bytes in standard base64");
    DeviceFlowRec f;
    f.deviceCode = newToken("cvdc_");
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
    std::string code = str(body, "device_code");
    DeviceFlowRec* f = nullptr;
    for (auto& d : st.deviceFlows)
      if (!code.empty() && d.deviceCode == code) f = &d;
    if (f == nullptr || f->state == "consumed") {
      return problem(400, "enrollment_token_invalid", "Device code invalid",
                     "the device code is unknown or was already redeemed");
    }
    if (f->state == "pending" && now() >= f->expiresAt) f->state = "expired";
    if (f->state == "expired") {
      return problem(400, "expired_token", "Device code expired", "the device code expired before approval");
    }
    if (f->state == "denied") {
      return problem(403, "access_denied", "Enrollment denied", "the owner denied this enrollment");
    }
    if (f->state == "pending" && st.deviceAutoApproveAfter >= 0 &&
        f->pendingPolls >= st.deviceAutoApproveAfter) {
      f->state = "approved";
    }
    if (f->state == "approved") {
      f->state = "consumed";
      auto [a, token] = enroll(f->suggestedName, f->publicKey, f->fingerprint);
      mutated(req);
      return jsonReply(200, enrollmentSuccess(*a, token));
    }
    base::Time t = now();
    bool early = opts.enforceDevicePollInterval && f->lastPoll &&
                 t - *f->lastPoll < std::chrono::seconds(f->interval);
    f->lastPoll = t;
    if (early) {
      f->interval += 5;
      return problem(400, "slow_down", "Slow down", "polling faster than the interval",
                     {{"interval", f->interval}});
    }
    ++f->pendingPolls;
    return problem(400, "authorization_pending", "Authorization pending", "the owner has not approved yet");
  }

  Reply self(const std::string& agentID) {
    AgentRec* a = agent(agentID);
    return jsonReply(200, {{"agent", agentJSON(*a)},
                           {"tenant", {{"id", st.tenant.id}, {"display_name", st.tenant.displayName}}}});
  }

  Reply retrievalApproval(const std::string& agentID, const std::string& id) {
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
    std::string host = req.get_param_value("host");
    if (host.empty()) return validation("host is required");
    if (host.find("://") != std::string::npos || host.find_first_of("/*?# \t@") != std::string::npos) {
      return validation(fmt::format("{} is not a host", base::quote(host)));
    }
    std::string hostPort;
    if (auto c = host.rfind(':'); c != std::string::npos) {
      hostPort = host.substr(c + 1);
      host = host.substr(0, c);
      if (hostPort.empty() || !std::all_of(hostPort.begin(), hostPort.end(), ::isdigit)) {
        return validation("the port is not a number");
      }
    }
    host = lower(host);
    auto matches = [&](const std::string& pattern) {
      std::string p = lower(pattern), pport;
      if (auto c = p.rfind(':'); c != std::string::npos) {
        pport = p.substr(c + 1);
        p = p.substr(0, c);
      }
      if (!pport.empty() && pport != hostPort) return false;
      if (p.rfind("*.", 0) == 0) {
        std::string suffix = p.substr(1);
        return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
      }
      return p == host;
    };
    json list = json::array();
    for (auto& t : st.targets) {
      if (!std::any_of(t.matchers.begin(), t.matchers.end(), [&](const MatcherRec& m) { return matches(m.pattern); })) {
        continue;
      }
      json m = {{"target", {{"id", t.id}, {"name", t.name}}}};
      json identities = json::array();
      for (auto& i : t.identities) {
        if (coveringGrant(agentID, t, i.id) == nullptr) continue;
        json methods = json::array();
        for (auto& am : i.methods) {
          json types = json::array();
          for (auto& s : am.secrets) types.push_back(s.type);
          methods.push_back({{"id", am.id}, {"type", am.type}, {"secret_types", types}});
        }
        identities.push_back({{"id", i.id}, {"name", i.name}, {"auth_methods", methods}});
      }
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
    if (req.has_param("limit")) {
      std::string l = req.get_param_value("limit");
      if (l.empty() || !std::all_of(l.begin(), l.end(), ::isdigit) || l.size() > 6) return validation("bad limit");
      limit = std::clamp<std::size_t>(std::stoul(l), 1, limit);
    }
    std::vector<const GrantRec*> mine;
    for (auto& g : st.grants)
      if (g.agentID == agentID) mine.push_back(&g);
    json items = json::array();
    for (std::size_t k = offset; k < mine.size() && k < offset + limit; ++k) {
      const GrantRec& g = *mine[k];
      const TargetRec* t = target(g.targetID);
      json j = {{"id", g.id}, {"target", t ? t->name : g.targetID}};
      std::string status = g.status;
      if (status == "active" && g.expiresAt && *g.expiresAt <= now()) status = "expired";
      j["status"] = status;
      if (!g.identityID.empty() && t != nullptr) {
        for (auto& i : t->identities)
          if (i.id == g.identityID) j["identity"] = i.name;
      }
      if (g.expiresAt) j["expires_at"] = ts(*g.expiresAt);
      if (g.access != "read") j["access"] = g.access;
      items.push_back(j);
    }
    json next = nullptr;
    if (offset + limit < mine.size()) next = fmt::format("o{}", offset + limit);
    return jsonReply(200, {{"items", items}, {"next_cursor", next}});
  }

  json grantRequestJSON(const GrantRequestRec& r) {
    json j = {{"id", r.id}, {"agent_id", r.agentID}, {"note", r.note}, {"status", r.status},
              {"created_at", ts(r.createdAt)}, {"target_id", r.targetID}};
    if (AgentRec* a = agent(r.agentID)) j["agent"] = {{"display_name", a->displayName}, {"id", a->id}};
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

  Reply fileGrantRequest(const httplib::Request& req, const std::string& agentID, const json& body) {
    std::string targetName = str(body, "target");
    if (targetName.empty()) return validation("target is required");
    if (base::trimSpace(str(body, "note")).empty()) return validation("note is required");
    std::string access = str(body, "access");
    if (!access.empty() && access != "read" && access != "write") return validation("access must be read or write");
    if (access == "read") access.clear();
    TargetRec* t = target(targetName);
    if (t == nullptr) {
      return problem(404, "not_found", "Not found", fmt::format("no target named {}", base::quote(targetName)),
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
    for (auto& r : st.grantRequests) {
      bool open = r.status == "pending" || (r.status == "approved" && r.keyDelivery == "pending");
      if (open && r.agentID == agentID && r.targetID == t->id && r.identityID == identityID && r.access == access) {
        return jsonReply(200, grantRequestJSON(r));
      }
    }
    GrantRequestRec r;
    r.id = newID("greq");
    r.agentID = agentID;
    r.targetID = t->id;
    r.identityID = identityID;
    r.access = access;
    r.note = str(body, "note");
    r.createdAt = now();
    st.grantRequests.push_back(r);
    mutated(req);
    return jsonReply(201, grantRequestJSON(r));
  }

  Reply getGrantRequest(const std::string& agentID, const std::string& id) {
    for (auto& r : st.grantRequests)
      if (r.id == id && r.agentID == agentID) return jsonReply(200, grantRequestJSON(r));
    return problem(404, "not_found", "Not found", "no such grant request", {{"resource", "grant_request"}});
  }

  // POST /retrievals and POST /totp-codes share everything up to the answer.
  Reply dispense(const httplib::Request& req, std::unique_lock<std::mutex>& lock, const std::string& agentID,
                 const json& body, bool totp, Tamper tamper, std::uint32_t claimedSigner) {
    auto picked = select(agentID, body, totp);
    if (auto* r = std::get_if<Reply>(&picked)) return *r;
    Selection sel = std::get<Selection>(picked);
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
    for (auto& s : sel.method->secrets)
      if (std::find(types.begin(), types.end(), s.type) != types.end()) chosen.push_back(&s);
    bool needed = false;
    for (SecretRec* s : chosen) {
      if (s->expiresAt && *s->expiresAt <= now()) {
        return problem(410, "secret_expired", "Secret expired",
                       fmt::format("the {} secret of {}/{} expired", s->type, sel.target->name, sel.identity->name),
                       {{"secret_id", s->id}});
      }
      needed = needed || s->approvalRequired;
    }
    if (auto r = approval(req, agentID, sel, str(body, "approval_id"), needed)) return *r;

    int minValidity = body.value("min_validity", 0);
    int wait = 0;
    for (SecretRec* s : chosen) {
      if (s->type != "totp") continue;
      auto w = totpWait(*s, minValidity);
      if (auto* r = std::get_if<Reply>(&w)) return *r;
      wait = std::max(wait, std::get<int>(w));
    }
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
      if (again.method == nullptr) return problem(404, "not_found", "Not found", "the auth method is gone");
      sel.target = again.target;
      sel.identity = again.identity;
      sel.method = again.method;
      sel.grant = coveringGrant(agentID, *sel.target, sel.identity->id);
      chosen.clear();
      for (auto& s : sel.method->secrets)
        if (std::find(types.begin(), types.end(), s.type) != types.end()) chosen.push_back(&s);
    }

    if (totp) {
      SecretRec* s = chosen.at(0);
      auto e = totpEntry(*s);
      if (!e) return problem(500, "internal", "Internal error", e.error().message());
      (*e)["grant_id"] = sel.grant->id;
      return jsonReply(200, *e);
    }

    const AgentRec& reader = *agent(agentID);
    json entries = json::object(), meta = json::object();
    for (SecretRec* s : chosen) {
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

  Reply api(const httplib::Request& req, Tamper tamper, std::uint32_t claimedSigner) {
    std::string route = req.path.substr(4);  // after "/api"
    std::unique_lock lock(mu);
    json body = json::object();
    if (req.method == "POST" || req.method == "PATCH" || req.method == "PUT") {
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return validation("the request body is not a JSON object");
    }
    auto only = [&](const char* method) { return req.method == method; };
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
      } else {
        r = problem(404, "not_found", "Not found", fmt::format("no endpoint {} {}", req.method, req.path),
                    {{"resource", "endpoint"}});
      }
    }
    for (auto& h : extra.headers) r.headers.push_back(h);
    return r;
  }

  Reply admin(const httplib::Request& req, TestVault& self);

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
    bool isAdmin = req.path.rfind("/_admin", 0) == 0;
    if (!isAdmin) {
      LoggedRequest lr;
      lr.method = req.method;
      lr.path = req.path;
      if (auto q = req.target.find('?'); q != std::string::npos) lr.query = req.target.substr(q + 1);
      for (auto& [k, v] : req.headers) lr.headers.emplace_back(k, v);
      lr.body = req.body;
      lr.time = now();
      std::lock_guard lock(mu);
      log.push_back(std::move(lr));
    }
    Fault f;
    bool faulted = !isAdmin && takeFault(req.path, f);
    if (faulted) {
      if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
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
        res.set_content(R"({"code":"not_found","title":"Not Found","status":404})", "application/json");
        return;
      }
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
      r = api(req, faulted ? f.tamper : Tamper::None, faulted ? f.signerVersion : 0);
    } else {
      r = Reply{404, "404 page not found\n", "text/plain; charset=utf-8", {}};
    }
    if (faulted && f.resetAfterHandling) {
      resetConnection(req);
      return;
    }
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    if (faulted && !f.retryAfter.empty()) res.set_header("Retry-After", f.retryAfter);
    res.set_content(r.body, r.contentType);
  }
};

// ---- admin over HTTP: the same operations as the C++ API

namespace {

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
      {"ciphertext", Tamper::Ciphertext}, {"signature", Tamper::Signature},
      {"unsigned", Tamper::Unsigned},     {"wrap_for_other_key", Tamper::WrapForOtherKey},
      {"malformed_wrap", Tamper::MalformedWrap}, {"signer_version", Tamper::SignerVersion}};
  if (auto it = tampers.find(j.value("tamper", "")); it != tampers.end()) f.tamper = it->second;
  return f;
}

Reply statusReply(const base::Status& s) {
  if (!s) return jsonReply(400, {{"error", s.error().message()}});
  return jsonReply(200, {{"ok", true}});
}

}  // namespace

Reply TestVault::Impl::admin(const httplib::Request& req, TestVault& v) {
  std::string route = req.path.substr(7);  // after "/_admin"
  json body = json::object();
  if (!req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return jsonReply(400, {{"error", "body is not a JSON object"}});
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
  if (get && n == 1 && parts[0] == "state") return jsonReply(200, v.describe());
  if (post && n == 1 && parts[0] == "enrollment-tokens") {
    return jsonReply(200, {{"enrollment_token", v.newEnrollmentToken()}});
  }
  if (post && n == 1 && parts[0] == "agents") {
    auto pk = base::base64Decode(str(body, "public_key"));
    if (!pk) return jsonReply(400, {{"error", "public_key is not base64"}});
    auto a = v.addAgent(str(body, "display_name"), *pk);
    if (!a) return jsonReply(400, {{"error", a.error().message()}});
    return jsonReply(200, {{"id", a->id}, {"agent_token", a->token}});
  }
  if (post && n == 3 && parts[0] == "agents" && parts[2] == "status") {
    return statusReply(v.setAgentStatus(parts[1], str(body, "status")));
  }
  if (post && n == 3 && parts[0] == "agents" && parts[2] == "rotate-token") {
    v.rotateTokenNext(parts[1]);
    return jsonReply(200, {{"ok", true}});
  }
  if (post && n == 1 && parts[0] == "rotation") {
    v.setRotateEvery(body.value("every", 0));
    return jsonReply(200, {{"ok", true}});
  }
  if (post && n == 2 && parts[0] == "device") return statusReply(v.decideDeviceFlow(parts[1], str(body, "decision")));
  if (post && n == 2 && parts[0] == "retrieval-approvals") {
    return statusReply(v.decideApproval(parts[1], str(body, "decision")));
  }
  if (post && n == 2 && parts[0] == "grant-requests") {
    return statusReply(v.decideGrantRequest(parts[1], str(body, "decision"), body.value("key_delivery", "complete"),
                                            str(body, "deny_reason")));
  }
  if (post && n == 1 && parts[0] == "grants") {
    auto g = v.grant(str(body, "agent_id"), str(body, "target"), str(body, "identity"),
                     body.value("access", "read"), body.value("key_delivery", "complete"));
    if (!g) return jsonReply(400, {{"error", g.error().message()}});
    return jsonReply(200, {{"id", *g}});
  }
  if (post && n == 2 && parts[0] == "tenant-key" && parts[1] == "rotate") {
    RotationOptions o;
    o.validLink = body.value("valid_link", true);
    o.resign = body.value("resign", true);
    o.activate = body.value("activate", true);
    auto k = v.rotateTenantKey(o);
    if (!k) return jsonReply(400, {{"error", k.error().message()}});
    return jsonReply(200, {{"key_version", *k}});
  }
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
  if (n == 1 && parts[0] == "requests") {
    if (del) {
      v.clearRequests();
      return jsonReply(200, {{"ok", true}});
    }
    json list = json::array();
    for (auto& r : v.requests()) {
      json h = json::array();
      for (auto& [k, val] : r.headers) h.push_back({k, val});
      list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", h},
                      {"body", r.body}, {"time", base::formatRFC3339Nano(r.time)}});
    }
    return jsonReply(200, {{"requests", list}});
  }
  if (get && n == 1 && parts[0] == "mutations") return jsonReply(200, json(v.mutations()));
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
  if (post && n == 2 && parts[0] == "secrets") return statusReply(v.setSecretValue(parts[1], str(body, "value")));
  if (post && n == 3 && parts[0] == "secrets" && parts[2] == "stage") {
    return statusReply(v.stageSecret(parts[1], str(body, "value")));
  }
  return jsonReply(404, {{"error", "no such admin endpoint"}});
}

// ---- the C++ API

base::Result<std::unique_ptr<TestVault>> TestVault::start(Options options) {
  json fixture = options.fixture;
  if (!options.fixturePath.empty()) {
    std::ifstream in(options.fixturePath);
    if (!in) return base::fail(fmt::format("cannot read fixture {}", options.fixturePath));
    std::stringstream ss;
    ss << in.rdbuf();
    fixture = json::parse(ss.str(), nullptr, false);
    if (fixture.is_discarded()) return base::fail(fmt::format("fixture {} is not JSON", options.fixturePath));
  }
  if (fixture.is_null()) fixture = json::object();
  std::unique_ptr<TestVault> v(new TestVault());
  v->impl_ = std::make_unique<Impl>();
  Impl& impl = *v->impl_;
  impl.opts = std::move(options);
  auto state = loadFixture(fixture, impl.now(), impl.opts.keyGenerator);
  if (!state) return std::unexpected(state.error());
  impl.st = std::move(*state);

  TestVault* self = v.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->impl_->serve(*self, req, res);
  };
  impl.server.Get(".*", handler);
  impl.server.Post(".*", handler);
  impl.server.Put(".*", handler);
  impl.server.Patch(".*", handler);
  impl.server.Delete(".*", handler);
  if (impl.opts.port == 0) {
    impl.port = impl.server.bind_to_any_port(impl.opts.host);
    if (impl.port <= 0) return base::fail(fmt::format("cannot listen on {}", impl.opts.host));
  } else {
    if (!impl.server.bind_to_port(impl.opts.host, impl.opts.port)) {
      return base::fail(fmt::format("cannot listen on {}:{}", impl.opts.host, impl.opts.port));
    }
    impl.port = impl.opts.port;
  }
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  return v;
}

TestVault::~TestVault() { stop(); }

void TestVault::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestVault::port() const { return impl_->port; }
std::string TestVault::origin() const { return impl_->origin(); }
std::string TestVault::baseURL() const { return impl_->origin() + "/api"; }

std::string TestVault::newEnrollmentToken() {
  std::string token = newToken("cvet_");
  std::lock_guard lock(impl_->mu);
  impl_->st.enrollmentTokens.insert(tokenHash(token));
  return token;
}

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
  if (status != "active" && status != "locked" && status != "revoked") return base::fail("unknown agent status");
  a->status = status;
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
  return a ? a->status : "";
}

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

void TestVault::setDeviceAutoApproveAfter(int polls) {
  std::lock_guard lock(impl_->mu);
  impl_->st.deviceAutoApproveAfter = polls;
}

base::Result<std::string> TestVault::grant(const std::string& agentID, const std::string& target,
                                           const std::string& identity, const std::string& access,
                                           const std::string& keyDelivery) {
  std::lock_guard lock(impl_->mu);
  return impl_->addGrant(agentID, target, identity, access, keyDelivery);
}

base::Status TestVault::setGrantKeyDelivery(const std::string& grantID, const std::string& keyDelivery) {
  std::lock_guard lock(impl_->mu);
  GrantRec* g = impl_->grant(grantID);
  if (g == nullptr) return base::fail("no such grant");
  g->keyDelivery = keyDelivery;
  for (auto& r : impl_->st.grantRequests)
    if (r.grantID == grantID) r.keyDelivery = keyDelivery;
  return {};
}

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
  if (decision != "approve" && decision != "deny" && decision != "timeout" && decision != "consume") {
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

void TestVault::setApprovalAutoDecision(const std::string& decision, int afterPolls) {
  std::lock_guard lock(impl_->mu);
  impl_->st.autoDecision = decision;
  impl_->st.autoDecisionAfter = afterPolls;
}

void TestVault::setQuietHours(std::optional<base::Time> resumesAt) {
  std::lock_guard lock(impl_->mu);
  impl_->st.quietUntil = resumesAt;
}

std::vector<std::string> TestVault::grantRequestIDs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& r : impl_->st.grantRequests) out.push_back(r.id);
  return out;
}

base::Status TestVault::decideGrantRequest(const std::string& requestID, const std::string& decision,
                                           const std::string& keyDelivery, const std::string& denyReason) {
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

base::Result<std::uint32_t> TestVault::rotateTenantKey(RotationOptions o) {
  std::lock_guard lock(impl_->mu);
  State& st = impl_->st;
  if (auto r = addTenantKey(st.tenant, o.validLink); !r) return std::unexpected(r.error());
  auto version = static_cast<std::uint32_t>(st.tenant.keys.size());
  if (!o.activate) return version;
  st.tenant.active = version;
  if (o.resign) {
    for (auto& t : st.targets)
      for (auto& i : t.identities)
        for (auto& m : i.methods)
          for (auto& s : m.secrets)
            if (s.writer == Writer::Tenant) {
              s.signerVersion = version;
              s.kind = "migration";
            }
    for (auto& g : st.grants) {
      if (g.attestation.empty()) continue;
      AgentRec* a = impl_->agent(g.agentID);
      if (a == nullptr) continue;
      if (auto r = issueWriterAttestation(st, g, *a); !r) return std::unexpected(r.error());
    }
  }
  return version;
}

std::uint32_t TestVault::activeKeyVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.tenant.active;
}

std::vector<std::uint8_t> TestVault::signingPublicKey(std::uint32_t version) const {
  std::lock_guard lock(impl_->mu);
  if (version < 1 || version > impl_->st.tenant.keys.size()) return {};
  return impl_->key(version).signingPublic;
}

base::Status TestVault::setSecretValue(const std::string& secretID, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  SecretRec* s = impl_->secret(secretID);
  if (s == nullptr) return base::fail("no such secret");
  s->value = base::SecretBytes(std::string_view(value));
  ++s->version;
  s->writer = Writer::Tenant;
  s->signerVersion = impl_->st.tenant.active;
  s->kind = "write";
  return {};
}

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

void TestVault::injectFault(const std::string& path, int count, Fault fault) {
  if (count <= 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({path, count, std::move(fault)});
}

void TestVault::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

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

std::map<std::string, int> TestVault::mutations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mutations;
}

int TestVault::mutationCount(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->mutations.find(key);
  return it == impl_->mutations.end() ? 0 : it->second;
}

json TestVault::describe() const {
  std::lock_guard lock(impl_->mu);
  const State& st = impl_->st;
  json agents = json::array(), targets = json::array(), grants = json::array(), approvals = json::array(),
       requests = json::array(), flows = json::array();
  for (auto& a : st.agents) agents.push_back({{"id", a.id}, {"display_name", a.displayName}, {"status", a.status}});
  for (auto& t : st.targets) {
    json ids = json::array();
    for (auto& i : t.identities) {
      json ms = json::array();
      for (auto& m : i.methods) {
        json ss = json::array();
        for (auto& s : m.secrets) ss.push_back({{"id", s.id}, {"type", s.type}, {"version", s.version}});
        ms.push_back({{"id", m.id}, {"type", m.type}, {"secrets", ss}});
      }
      ids.push_back({{"id", i.id}, {"name", i.name}, {"auth_methods", ms}});
    }
    json matchers = json::array();
    for (auto& m : t.matchers) matchers.push_back(m.pattern);
    targets.push_back({{"id", t.id}, {"name", t.name}, {"matchers", matchers}, {"identities", ids}});
  }
  for (auto& g : st.grants) {
    grants.push_back({{"id", g.id}, {"agent_id", g.agentID}, {"target_id", g.targetID}, {"identity_id", g.identityID},
                      {"access", g.access}, {"status", g.status}, {"key_delivery", g.keyDelivery}});
  }
  for (auto& a : st.approvals) approvals.push_back({{"id", a.id}, {"state", a.state}, {"agent_id", a.agentID}});
  for (auto& r : st.grantRequests) requests.push_back({{"id", r.id}, {"status", r.status}, {"agent_id", r.agentID}});
  for (auto& f : st.deviceFlows) flows.push_back({{"user_code", f.userCode}, {"state", f.state}});
  return {{"tenant",
           {{"id", st.tenant.id},
            {"display_name", st.tenant.displayName},
            {"active_key_version", st.tenant.active},
            {"key_versions", st.tenant.keys.size()}}},
          {"agents", agents},
          {"targets", targets},
          {"grants", grants},
          {"retrieval_approvals", approvals},
          {"grant_requests", requests},
          {"device_flows", flows}};
}

}  // namespace corv::testvault
