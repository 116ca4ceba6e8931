/*
 * Reads and writes write intents and write approvals as JSON. Each record's describe function
 * lists its keys once, and that one list drives key collection (declaredKeys), strict reading
 * (StrictReader) and the lenient detail::Reader used for parts. Decoding an intent reads it
 * strictly and refuses undeclared keys at every level. It then looks the act up in allowedFor and
 * refuses any top-level key the act does not admit. toJSON sends graph and delete acts as their
 * request object plus echoed context and every other act with all non-empty fields, while
 * WriteApprovalRequest builds only the request body.
 */
#include "api/write_intent.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "base/encoding.h"
#include "base/text.h"

namespace corv::api {
namespace {

// Field lists in table order; they give the declared keys and drive reading.
template <typename V>
void describe(V& v, WriteIntentPart& r) {
  // readPart requires all four keys, and none may be absent or null.
  v("secret_id", r.secretId);
  v("type", r.type);
  v("version", r.version);
  v("empty", r.empty);
}

template <typename V>
void describe(V& v, WritePlannedIdentity& r) {
  v("identity_id", r.identityId);
  v("name", r.name);
}

template <typename V>
void describe(V& v, WritePlannedSecret& r) {
  v("secret_id", r.secretId);
  v("type", r.type);
  v("version", r.version);
  v("expires_at", r.expiresAt);
  v("approval_required", r.approvalRequired);
  v("empty", r.empty);
}

template <typename V>
void describe(V& v, WritePlannedMethod& r) {
  v("auth_method_id", r.authMethodId);
  v("type", r.type);
  v("env_name", r.envName);
  v("secrets", r.secrets);
}

template <typename V>
void describe(V& v, WriteIntentGrant& r) {
  v("grant_id", r.grantId);
  v("access", r.access);
  v("expires_at", r.expiresAt);
}

template <typename V>
void describe(V& v, WriteIntent& r) {
  // Fields are read in this order, and StrictReader stops at the first one that fails, so that key
  // is the one an error names.
  v("identity", r.identity);
  v("auth_method", r.authMethod);
  v("name", r.name);
  v("expected_name", r.expectedName);
  v("env_name", r.envName);
  v("expected_env_name", r.expectedEnvName);
  v("act", r.act);
  v("auth_method_id", r.authMethodId);
  v("secret", r.secret);
  v("passphrase", r.passphrase);
  v("passphrase_base", r.passphraseBase);
  v("expires_at", r.expiresAt);
  v("approval_required", r.approvalRequired);
  v("target_id", r.targetId);
  v("target_name", r.targetName);
  v("identity_id", r.identityId);
  v("identity_name", r.identityName);
  v("auth_method_type", r.authMethodType);
  v("secret_id", r.secretId);
  v("secret_type", r.secretType);
  v("matchers", r.matchers);
  v("grant", r.grant);
  v("capability_id", r.capabilityId);
  v("plan_sha256", r.planSha256);
}

// ---- strict reading ----

template <typename T>
struct IsStrictRecord
    : std::bool_constant<std::is_same_v<T, WritePlannedIdentity> ||
                         std::is_same_v<T, WritePlannedMethod> ||
                         std::is_same_v<T, WritePlannedSecret> ||
                         std::is_same_v<T, WriteIntentGrant> || std::is_same_v<T, WriteIntent>> {};

// An optional of a record or of a WriteIntentPart is read strictly. Optionals of plain values fall
// through to detail::readValue.
template <typename T>
struct IsStrictOptional : std::false_type {};
template <typename T>
struct IsStrictOptional<std::optional<T>>
    : std::bool_constant<IsStrictRecord<T>::value || std::is_same_v<T, WriteIntentPart>> {};

// A visitor that records each key and ignores the field, which yields the declared key list of a
// record.
struct KeyList {
  std::vector<std::string_view> keys;
  template <typename T>
  void operator()(std::string_view key, T&) {
    keys.push_back(key);
  }
};

template <typename R>
const std::vector<std::string_view>& declaredKeys() {
  // Built once per record type from a default record and kept for the life of the program. The
  // views refer to the string literals in describe.
  static const std::vector<std::string_view> keys = [] {
    KeyList list;
    R r{};
    describe(list, r);
    return list.keys;
  }();
  return keys;
}

// Keys match the declared ones as the lenient reader matches them (an exact
// match, else without regard to case); anything else is undeclared.
template <typename R>
base::Status refuseUndeclared(const Json& obj) {
  const auto& declared = declaredKeys<R>();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Case is ignored here, so "Secret_ID" passes as declared. The error message escapes control
    // characters in the key.
    const bool known = std::any_of(declared.begin(), declared.end(), [&](std::string_view k) {
      return base::equalFoldASCII(it.key(), k);
    });
    if (!known) return base::fail("json: unknown field \"" + base::escapeControls(it.key()) + "\"");
  }
  return {};
}

base::Status readPart(const Json& v, WriteIntentPart& out);
template <typename R>
base::Status readRecord(const Json& v, std::string_view key, R& out);

template <typename T>
base::Status readStrict(const Json& v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, WriteIntentPart>) {
    return readPart(v, out);
  } else if constexpr (IsStrictRecord<T>::value) {
    return readRecord(v, key, out);
  } else if constexpr (IsStrictOptional<T>::value) {
    // Reads into a fresh inner value and sets the optional only on success.
    typename T::value_type inner{};
    if (auto st = readStrict(v, key, inner); !st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, std::vector<WritePlannedSecret>>) {
    if (!v.is_array()) return detail::wrongType(key, "a list");
    T items;
    for (const auto& e : v) {
      WritePlannedSecret item{};
      // A null element becomes a default WritePlannedSecret instead of failing. Every other
      // element is read as a strict record, and errors use the list's key.
      if (!e.is_null()) {
        if (auto st = readRecord(e, key, item); !st) return st;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else {
    return detail::readValue(v, key, out);
  }
}

struct StrictReader {
  const Json& obj;
  base::Status status{};
  template <typename T>
  void operator()(std::string_view key, T& field) {
    // Once a field has failed, later fields are skipped so the first error is kept.
    if (!status) return;
    const Json* v = member(obj, key);
    // An absent key leaves the field as it was.
    if (v == nullptr) return;
    if (v->is_null()) {
      // A required part that is null is as malformed as a missing one; null
      // clears what may be absent and leaves a plain field as it was.
      if constexpr (std::is_same_v<T, WriteIntentPart>) {
        status = base::fail(kMalformedWriteApprovalPart);
      } else if constexpr (std::is_same_v<T, RawJSON>) {
        // A null RawJSON is kept as the null value it was given.
        field = RawJSON::of(*v);
      } else if constexpr (detail::IsOptional<T>::value) {
        field.reset();
      } else if constexpr (detail::IsVector<T>::value) {
        field.clear();
      }
      return;
    }
    // Any non-null value, including one of the wrong type, goes to readStrict, which reports the
    // error.
    status = readStrict(*v, key, field);
  }
};

template <typename R>
base::Status readRecord(const Json& v, std::string_view key, R& out) {
  // Undeclared keys are refused before any field is read, so out is untouched when this check
  // fails.
  if (!v.is_object()) return detail::wrongType(key, "an object");
  if (auto st = refuseUndeclared<R>(v); !st) return st;
  StrictReader reader{v};
  describe(reader, out);
  return reader.status;
}

base::Status readPart(const Json& v, WriteIntentPart& out) {
  // Every failure of a part, whether wrong type, unknown key or missing field, gives the same
  // kMalformedWriteApprovalPart error.
  if (!v.is_object() || !refuseUndeclared<WriteIntentPart>(v)) {
    return base::fail(kMalformedWriteApprovalPart);
  }
  for (std::string_view key : declaredKeys<WriteIntentPart>()) {
    // Presence is checked with find, so the required keys must be spelled exactly, even though
    // refuseUndeclared accepted them in any case.
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return base::fail(kMalformedWriteApprovalPart);
  }
  // With every key known to be present, the lenient reader fills in the fields.
  detail::Reader reader{v};
  describe(reader, out);
  return reader.status;
}

// ---- which keys an act admits ----

constexpr std::array<std::string_view, 7> kAlwaysAllowed = {
    "act",           "target_id",      "target_name",     "identity_id",
    "identity_name", "auth_method_id", "auth_method_type"};

// One row of allowedFor: an act and the keys it admits in addition to kAlwaysAllowed.
struct ActKeys {
  std::string_view act;
  std::vector<std::string_view> keys;
};

const std::vector<std::string_view>* allowedFor(std::string_view act) {
  // Built on the first call. An act with an empty list, such as each delete act here, admits only
  // the always-allowed keys.
  static const ActKeys kTable[] = {
      {write_act::kSecretSet,
       {"secret", "passphrase", "passphrase_base", "expires_at", "approval_required"}},
      {write_act::kSecretStage,
       {"secret", "passphrase", "passphrase_base", "expires_at", "approval_required"}},
      {write_act::kSecretDelete, {"secret_id", "secret_type"}},
      {write_act::kTargetCreate,
       {"identity", "auth_method", "matchers", "grant", "capability_id", "plan_sha256"}},
      {write_act::kTargetDelete, {}},
      {write_act::kIdentityDelete, {}},
      {write_act::kAuthMethodDelete, {}},
      {write_act::kIdentityCreate, {"identity", "auth_method"}},
      {write_act::kIdentityUpdate, {"name", "expected_name"}},
      {write_act::kAuthMethodCreate, {"auth_method"}},
      {write_act::kAuthMethodUpdate, {"env_name", "expected_env_name"}},
  };
  for (const auto& row : kTable) {
    if (row.act == act) return &row.keys;
  }
  // Any act not in the table gets nullptr, which decodeWriteIntent turns into
  // kUnknownWriteApprovalAct.
  return nullptr;
}

// This is an exact comparison, unlike the case-insensitive one in refuseUndeclared.
bool contains(const auto& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// ---- writing ----

void putString(base::JSON& o, const char* key, const std::string& s) {
  // Empty strings are left out, so an empty field and an absent field are written the same way.
  if (!s.empty()) o[key] = s;
}

void putRaw(base::JSON& o, const char* key, const RawJSON& raw) {
  if (!raw.empty()) o[key] = detail::writeRaw(raw);
}

base::JSON toJSONValue(bool b) {
  return base::JSON(b);
}

// Declared here so toJSONValue(WritePlannedSecret) can call it before its definition below.
template <typename T>
void putOptional(base::JSON& o, const char* key, const std::optional<T>& v);

// All four part fields are always written, matching readPart's demand that each one be present.
base::JSON toJSONValue(const WriteIntentPart& p) {
  base::JSON o = base::JSON::object();
  o["secret_id"] = p.secretId;
  o["type"] = p.type;
  o["version"] = p.version;
  o["empty"] = p.empty;
  return o;
}

base::JSON toJSONValue(const WritePlannedIdentity& p) {
  base::JSON o = base::JSON::object();
  o["identity_id"] = p.identityId;
  o["name"] = p.name;
  return o;
}

base::JSON toJSONValue(const WritePlannedSecret& p) {
  base::JSON o = base::JSON::object();
  o["secret_id"] = p.secretId;
  o["type"] = p.type;
  o["version"] = p.version;
  putRaw(o, "expires_at", p.expiresAt);
  putOptional(o, "approval_required", p.approvalRequired);
  putOptional(o, "empty", p.empty);
  return o;
}

base::JSON toJSONValue(const WritePlannedMethod& p) {
  base::JSON o = base::JSON::object();
  o["auth_method_id"] = p.authMethodId;
  o["type"] = p.type;
  putRaw(o, "env_name", p.envName);
  // secrets is always written, as [] when there are none.
  base::JSON secrets = base::JSON::array();
  for (const auto& s : p.secrets) secrets.push_back(toJSONValue(s));
  o["secrets"] = std::move(secrets);
  return o;
}

base::JSON toJSONValue(const WriteIntentGrant& g) {
  base::JSON o = base::JSON::object();
  o["grant_id"] = g.grantId;
  o["access"] = g.access;
  // expires_at is always written here, unlike putRaw, which skips an empty value.
  o["expires_at"] = detail::writeRaw(g.expiresAt);
  return o;
}

template <typename T>
void putOptional(base::JSON& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = toJSONValue(*v);
}

template <typename T>
base::JSON orNull(const std::optional<T>& v) {
  // An empty optional becomes an explicit JSON null instead of an omitted key.
  return v ? toJSONValue(*v) : base::JSON(nullptr);
}

// The request object of a delete act: the act and the one id it removes.
base::JSON deleteRequest(const WriteIntent& w) {
  base::JSON o = base::JSON::object();
  o["act"] = w.act;
  // Only the id that belongs to the act is added. An act outside these four yields just "act".
  if (w.act == write_act::kSecretDelete) {
    o["secret_id"] = w.secretId;
  } else if (w.act == write_act::kTargetDelete) {
    o["target_id"] = w.targetId;
  } else if (w.act == write_act::kIdentityDelete) {
    o["identity_id"] = w.identityId;
  } else if (w.act == write_act::kAuthMethodDelete) {
    o["auth_method_id"] = w.authMethodId;
  }
  return o;
}

// Used for acts that are neither graph nor delete. act, auth_method_id and secret are always
// written; every other field only when it is set or non-empty.
base::JSON everyField(const WriteIntent& w) {
  base::JSON o = base::JSON::object();
  putOptional(o, "identity", w.identity);
  putOptional(o, "auth_method", w.authMethod);
  putString(o, "name", w.name);
  putString(o, "expected_name", w.expectedName);
  putRaw(o, "env_name", w.envName);
  putRaw(o, "expected_env_name", w.expectedEnvName);
  o["act"] = w.act;
  o["auth_method_id"] = w.authMethodId;
  o["secret"] = toJSONValue(w.secret);
  putOptional(o, "passphrase", w.passphrase);
  putOptional(o, "passphrase_base", w.passphraseBase);
  putRaw(o, "expires_at", w.expiresAt);
  putOptional(o, "approval_required", w.approvalRequired);
  putString(o, "target_id", w.targetId);
  putString(o, "target_name", w.targetName);
  putString(o, "identity_id", w.identityId);
  putString(o, "identity_name", w.identityName);
  putString(o, "auth_method_type", w.authMethodType);
  putString(o, "secret_id", w.secretId);
  putString(o, "secret_type", w.secretType);
  if (!w.matchers.empty()) o["matchers"] = w.matchers;
  putOptional(o, "grant", w.grant);
  putString(o, "capability_id", w.capabilityId);
  putString(o, "plan_sha256", w.planSha256);
  return o;
}

}  // namespace

// IsGraph and IsDelete cover disjoint sets of acts. Target-create and the secret set and stage
// acts belong to neither.
bool WriteIntent::IsGraph() const {
  return act == write_act::kIdentityCreate || act == write_act::kAuthMethodCreate ||
         act == write_act::kIdentityUpdate || act == write_act::kAuthMethodUpdate;
}

bool WriteIntent::IsDelete() const {
  return act == write_act::kSecretDelete || act == write_act::kAuthMethodDelete ||
         act == write_act::kIdentityDelete || act == write_act::kTargetDelete;
}

base::JSON WriteIntent::GraphRequest() const {
  base::JSON o = base::JSON::object();
  o["act"] = act;
  // Identity-create names the target, and auth-method-create names the identity the method joins.
  if (act == write_act::kIdentityCreate) {
    o["target_id"] = targetId;
    o["identity"] = orNull(identity);
    o["auth_method"] = orNull(authMethod);
  } else if (act == write_act::kAuthMethodCreate) {
    o["identity_id"] = identityId;
    o["auth_method"] = orNull(authMethod);
  } else if (act == write_act::kIdentityUpdate) {
    o["identity_id"] = identityId;
    o["name"] = name;
    // expected_name is sent only when non-empty, while name is sent even when empty.
    putString(o, "expected_name", expectedName);
  } else if (act == write_act::kAuthMethodUpdate) {
    o["auth_method_id"] = authMethodId;
    o["env_name"] = detail::writeRaw(envName);
    putRaw(o, "expected_env_name", expectedEnvName);
  }
  return o;
}

bool WriteIntent::MatchesPlan(std::span<const std::uint8_t> plan) const {
  // Only a target-create intent can match. The SHA-256 digest of the plan bytes is hex-encoded and
  // compared as a string with planSha256.
  if (act != write_act::kTargetCreate) return false;
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // A failed digest, or one of the wrong length, never matches.
  if (EVP_Digest(plan.data(), plan.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    return false;
  }
  return planSha256 == base::hexEncode(digest);
}

base::JSON toJSON(const WriteIntent& intent) {
  // Example: an identity-update intent writes act, identity_id, name and a non-empty
  // expected_name, then any non-empty context such as target_name.
  if (!intent.IsGraph() && !intent.IsDelete()) return everyField(intent);
  base::JSON o = intent.IsGraph() ? intent.GraphRequest() : deleteRequest(intent);
  // The context the service echoed goes along; an id the request already
  // carries keeps its place.
  putString(o, "target_id", intent.targetId);
  putString(o, "target_name", intent.targetName);
  putString(o, "identity_id", intent.identityId);
  putString(o, "identity_name", intent.identityName);
  putString(o, "auth_method_id", intent.authMethodId);
  putString(o, "auth_method_type", intent.authMethodType);
  // secret_id is not in this list. deleteRequest supplies it for a secret-delete, and graph
  // requests carry none.
  putString(o, "secret_type", intent.secretType);
  return o;
}

base::JSON toJSON(const WriteApproval& approval) {
  base::JSON o = base::JSON::object();
  o["id"] = approval.id;
  o["state"] = approval.state;
  // expires_at and reason appear only when set, and the time is written with nanosecond precision.
  if (approval.expiresAt) o["expires_at"] = base::formatRFC3339Nano(*approval.expiresAt);
  o["intent"] = toJSON(approval.intent);
  if (approval.reason) o["reason"] = *approval.reason;
  return o;
}

base::JSON WriteApprovalRequest(const WriteIntent& intent) {
  // Unlike toJSON, this adds no echoed context. A secret act sends only the act, auth_method_id
  // and the secret fields.
  if (intent.IsGraph()) return intent.GraphRequest();
  if (intent.IsDelete()) return deleteRequest(intent);
  base::JSON o = base::JSON::object();
  o["act"] = intent.act;
  o["auth_method_id"] = intent.authMethodId;
  o["secret"] = toJSONValue(intent.secret);
  putOptional(o, "passphrase", intent.passphrase);
  putOptional(o, "passphrase_base", intent.passphraseBase);
  putRaw(o, "expires_at", intent.expiresAt);
  putOptional(o, "approval_required", intent.approvalRequired);
  return o;
}

base::Result<std::string> encodeWriteIntent(const WriteIntent& intent) {
  // Serialization errors come from base::encodeJSON.
  return base::encodeJSON(toJSON(intent));
}

base::Result<WriteIntent> decodeWriteIntent(const Json& doc) {
  // A null intent reads as one without keys, so it names no act.
  static const Json kNoKeys = Json::object();
  // Any other non-object, such as an array, fails on the next line.
  const Json& obj = doc.is_null() ? kNoKeys : doc;
  if (!obj.is_object()) return base::fail("json: the write intent is not an object");
  WriteIntent out;
  // Strict reading comes first, so wrong types and undeclared keys anywhere in the record or its
  // nested records fail here, before the act is known.
  if (auto st = readRecord(obj, "intent", out); !st) return std::unexpected(st.error());
  // Next, the act decides which declared keys may appear. An identity-update intent that carries
  // "secret" fails with kUnexpectedWriteApprovalField followed by the key.
  const auto* allowed = allowedFor(out.act);
  if (allowed == nullptr) return base::fail(kUnknownWriteApprovalAct);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Only top-level keys are checked here, and they are compared exactly.
    if (!contains(kAlwaysAllowed, it.key()) && !contains(*allowed, it.key())) {
      return base::fail(kUnexpectedWriteApprovalField + base::escapeControls(it.key()));
    }
  }
  return out;
}

base::Result<WriteIntent> decodeWriteIntentText(std::string_view text) {
  // A text that fails to parse returns the parser's error unchanged.
  auto doc = parseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  return decodeWriteIntent(*doc);
}

base::Result<WriteApproval> decodeWriteApproval(const Json& doc) {
  // Unlike an intent, a null approval is refused.
  if (!doc.is_object()) return base::fail("json: cannot read a non-object into a record");
  WriteApproval out;
  // All four reads run while the initializer list is built, before the loop starts. The loop then
  // returns the first failure in this order. These reads are lenient, so unknown keys are ignored.
  for (auto st : {read(doc, "id", out.id), read(doc, "state", out.state),
                  read(doc, "expires_at", out.expiresAt), read(doc, "reason", out.reason)}) {
    if (!st) return std::unexpected(st.error());
  }
  // An absent intent leaves the default value. A null intent is read as an intent with no keys.
  if (const Json* intent = member(doc, "intent")) {
    auto decoded = decodeWriteIntent(*intent);
    if (!decoded) return std::unexpected(decoded.error());
    out.intent = std::move(*decoded);
  }
  return out;
}

base::Result<WriteApproval> decodeWriteApprovalText(std::string_view text) {
  // A text that fails to parse returns the parser's error unchanged.
  auto doc = parseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  return decodeWriteApproval(*doc);
}

}  // namespace corv::api
