/*
 * Converts the service's problem documents and approval settings between JSON and records. The
 * decoders first check that the document is an object, then read field by field through read and
 * member, stopping at the first field that fails. Nested parts (quiet hours, the override,
 * choices, the reserved env name) are decoded only when their member is present and not null, and
 * lists must be JSON arrays. The toJSON overloads write the records back, with every time
 * formatted by the local helper.
 */
#include "api/problem.h"

namespace corv::api {
namespace {

// Evaluates expr once. A false result becomes an error Result carrying its error and returns from
// the enclosing function, so every decoder here stops at the first failing field. The do/while(0)
// keeps the macro a single statement after an if.
#define CORV_TRY(expr)                     \
  do {                                     \
    if (auto st_ = (expr); !st_) {         \
      return std::unexpected(st_.error()); \
    }                                      \
  } while (0)

base::Result<QuietHours> decodeQuietHours(const Json& doc) {
  QuietHours q;
  CORV_TRY(read(doc, "timezone", q.timezone));
  // A missing or null windows member leaves q.windows empty, while any other non-array value fails
  // with an error naming the field.
  if (const Json* ws = member(doc, "windows"); ws != nullptr && !ws->is_null()) {
    if (!ws->is_array()) return base::fail("json: field \"windows\" is not a list");
    for (const auto& w : *ws) {
      // A window is appended only after all three of days, from and to have been read.
      QuietHoursWindow win;
      CORV_TRY(read(w, "days", win.days));
      CORV_TRY(read(w, "from", win.from));
      CORV_TRY(read(w, "to", win.to));
      q.windows.push_back(std::move(win));
    }
  }
  return q;
}

// Every time field written by toJSON goes through this helper, as an RFC 3339 string with
// nanoseconds, so changing the format here changes all of them.
std::string time(base::Time t) {
  return base::formatRFC3339Nano(t);
}

}  // namespace

base::Result<ApprovalSettings> decodeApprovalSettings(const Json& doc) {
  if (!doc.is_object()) return base::fail("json: approval settings are not an object");
  ApprovalSettings s;
  CORV_TRY(read(doc, "approval_timeout_minutes", s.approvalTimeoutMinutes));
  CORV_TRY(read(doc, "push_detail", s.pushDetail));
  if (const Json* q = member(doc, "quiet_hours"); q != nullptr && !q->is_null()) {
    auto qh = decodeQuietHours(*q);
    if (!qh) return std::unexpected(qh.error());
    s.quietHours = std::move(*qh);
  }
  // Left unset when the member is absent or null; toJSON mirrors this by writing
  // quiet_hours_override only when it is set.
  if (const Json* o = member(doc, "quiet_hours_override"); o != nullptr && !o->is_null()) {
    QuietHoursOverride ov;
    CORV_TRY(read(*o, "kind", ov.kind));
    CORV_TRY(read(*o, "set_at", ov.setAt));
    CORV_TRY(read(*o, "set_by", ov.setBy));
    CORV_TRY(read(*o, "until", ov.until));
    s.quietHoursOverride = std::move(ov);
  }
  CORV_TRY(read(doc, "quiet_now", s.quietNow));
  CORV_TRY(read(doc, "resumes_at", s.resumesAt));
  CORV_TRY(read(doc, "version", s.version));
  return s;
}

base::Result<Problem> decodeProblem(const Json& doc) {
  if (!doc.is_object()) return base::fail("json: problem document is not an object");
  Problem p;
  if (const Json* a = member(doc, "approval_settings"); a != nullptr && !a->is_null()) {
    auto s = decodeApprovalSettings(*a);
    if (!s) return std::unexpected(s.error());
    p.approvalSettings = std::move(*s);
  }
  // The list is built locally and assigned only after every entry reads. An absent or null member
  // leaves p.choices unset, while an empty array leaves it set but empty, and toJSON then writes
  // "choices": [].
  if (const Json* cs = member(doc, "choices"); cs != nullptr && !cs->is_null()) {
    if (!cs->is_array()) return base::fail("json: field \"choices\" is not a list");
    std::vector<ProblemChoice> choices;
    for (const auto& c : *cs) {
      ProblemChoice choice;
      CORV_TRY(read(c, "auth_method_id", choice.authMethodId));
      CORV_TRY(read(c, "identity", choice.identity));
      CORV_TRY(read(c, "method", choice.method));
      choices.push_back(std::move(choice));
    }
    p.choices = std::move(choices);
  }
  CORV_TRY(read(doc, "code", p.code));
  CORV_TRY(read(doc, "current_version", p.currentVersion));
  CORV_TRY(read(doc, "detail", p.detail));
  CORV_TRY(read(doc, "hint", p.hint));
  CORV_TRY(read(doc, "locked_to_lost_key", p.lockedToLostKey));
  CORV_TRY(read(doc, "missing_types", p.missingTypes));
  CORV_TRY(read(doc, "reason", p.reason));
  CORV_TRY(read(doc, "request_id", p.requestId));
  if (const Json* r = member(doc, "reserved_env_name"); r != nullptr && !r->is_null()) {
    ReservedEnvName env;
    CORV_TRY(read(*r, "configured", env.configured));
    CORV_TRY(read(*r, "derived", env.derived));
    CORV_TRY(read(*r, "name", env.name));
    p.reservedEnvName = std::move(env);
  }
  CORV_TRY(read(doc, "resource", p.resource));
  CORV_TRY(read(doc, "resumes_at", p.resumesAt));
  CORV_TRY(read(doc, "secret_id", p.secretId));
  CORV_TRY(read(doc, "staged_at", p.stagedAt));
  CORV_TRY(read(doc, "staged_by", p.stagedBy));
  CORV_TRY(read(doc, "staged_version", p.stagedVersion));
  CORV_TRY(read(doc, "status", p.status));
  CORV_TRY(read(doc, "title", p.title));
  CORV_TRY(read(doc, "type", p.type));
  return p;
}

base::JSON toJSON(const ApprovalSettings& s) {
  base::JSON j = base::JSON::object();
  j["approval_timeout_minutes"] = s.approvalTimeoutMinutes;
  j["push_detail"] = s.pushDetail;
  base::JSON windows = base::JSON::array();
  for (const auto& w : s.quietHours.windows) {
    windows.push_back(base::JSON{{"days", w.days}, {"from", w.from}, {"to", w.to}});
  }
  // quiet_hours is written on every call, so a record decoded without it comes back out with its
  // default-constructed timezone and an empty windows array.
  j["quiet_hours"] = base::JSON{{"timezone", s.quietHours.timezone}, {"windows", windows}};
  if (s.quietHoursOverride) {
    const auto& o = *s.quietHoursOverride;
    j["quiet_hours_override"] = base::JSON{
        {"kind", o.kind}, {"set_at", time(o.setAt)}, {"set_by", o.setBy}, {"until", time(o.until)}};
  }
  j["quiet_now"] = s.quietNow;
  // resumes_at is written only when set, so an unset value never appears as a formatted zero time.
  if (s.resumesAt) j["resumes_at"] = time(*s.resumesAt);
  j["version"] = s.version;
  return j;
}

base::JSON toJSON(const Problem& p) {
  base::JSON j = base::JSON::object();
  if (p.approvalSettings) j["approval_settings"] = toJSON(*p.approvalSettings);
  if (p.choices) {
    base::JSON cs = base::JSON::array();
    for (const auto& c : *p.choices) {
      base::JSON o = base::JSON::object();
      // Each choice field is written only when set, so a choice with none of them set becomes {}.
      if (c.authMethodId) o["auth_method_id"] = *c.authMethodId;
      if (c.identity) o["identity"] = *c.identity;
      if (c.method) o["method"] = *c.method;
      cs.push_back(std::move(o));
    }
    j["choices"] = std::move(cs);
  }
  // code, status, title and type are written on every call; the remaining scalars appear only when
  // their optional holds a value.
  j["code"] = p.code;
  if (p.currentVersion) j["current_version"] = *p.currentVersion;
  if (p.detail) j["detail"] = *p.detail;
  if (p.hint) j["hint"] = *p.hint;
  if (p.lockedToLostKey) j["locked_to_lost_key"] = *p.lockedToLostKey;
  if (p.missingTypes) j["missing_types"] = *p.missingTypes;
  if (p.reason) j["reason"] = *p.reason;
  if (p.requestId) j["request_id"] = *p.requestId;
  if (p.reservedEnvName) {
    j["reserved_env_name"] = base::JSON{{"configured", p.reservedEnvName->configured},
                                        {"derived", p.reservedEnvName->derived},
                                        {"name", p.reservedEnvName->name}};
  }
  if (p.resource) j["resource"] = *p.resource;
  if (p.resumesAt) j["resumes_at"] = time(*p.resumesAt);
  if (p.secretId) j["secret_id"] = *p.secretId;
  if (p.stagedAt) j["staged_at"] = time(*p.stagedAt);
  if (p.stagedBy) j["staged_by"] = *p.stagedBy;
  if (p.stagedVersion) j["staged_version"] = *p.stagedVersion;
  j["status"] = p.status;
  j["title"] = p.title;
  j["type"] = p.type;
  return j;
}

}  // namespace corv::api
