// The record of one Delivery: JSON with its keys in a fixed order and
// nanosecond UTC times, and the names delivered files get.
#include "base/json.h"
#include "base/utf8.h"
#include "delivery/internal.h"

namespace corv::delivery {

// Keeps only ASCII letters, digits, '-', '.' and '_' from valid one-byte runes and turns every
// other rune into a single '_', so "a/é" becomes "a__". The result is cut to 100 bytes, and a name
// of only dots, or none at all, becomes "secret".
std::string sanitize(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const base::Rune r = base::decodeRune(name, i);
    const char32_t c = r.value;
    const bool keep = r.valid && r.width == 1 &&
                      ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    // An invalid sequence reports width 0; stepping one byte keeps the loop moving and yields one
    // '_' per bad byte.
    i += r.width == 0 ? 1 : r.width;
  }
  if (out.size() > 100) out.resize(100);
  if (out.find_first_not_of('.') == std::string::npos) return "secret";
  return out;
}

// Kind, token and gpgconf are written only when non-empty, and path always. A missing expiry is
// written as null, which readTime reads back as unset. The trailing newline ends each record.
std::string encodeRecord(const Record& r) {
  base::JSON j = base::JSON::object();
  if (!r.kind.empty()) j["kind"] = r.kind;
  if (!r.token.empty()) j["token"] = r.token;
  if (!r.gpgconf.empty()) j["gpgconf"] = r.gpgconf;
  j["path"] = r.path;
  j["expires_at"] = r.expiresAt ? base::JSON(base::formatRFC3339Nano(*r.expiresAt)) : nullptr;
  j["created_at"] = base::formatRFC3339Nano(r.createdAt);
  // Plain strings and times only: encoding cannot fail.
  auto text = base::encodeJSON(j);
  return (text ? *text : j.dump()) + "\n";
}

namespace internal {

namespace {

// An absent or null key leaves out at its default. Any other non-string value fails the whole
// decode.
base::Status readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(std::string("field ") + key + " is not a string");
  out = it->get<std::string>();
  return {};
}

base::Result<std::optional<base::Time>> readTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<base::Time>{};
  if (!it->is_string()) return base::fail(std::string("field ") + key + " is not a time");
  auto t = base::parseRFC3339(it->get<std::string>());
  if (!t) return base::fail(base::wrap(std::string("field ") + key, t.error()));
  return std::optional<base::Time>{*t};
}

// The nesting depth is checked before parsing, so deeply nested input is refused without being
// parsed. Parsing runs without exceptions, and bad text comes back as a discarded value.
base::Result<Record> decode(std::string_view bytes) {
  if (base::jsonDepth(bytes) > base::kMaxJSONDepth) return base::fail(base::deepJSONMessage());
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return base::fail("invalid JSON");
  if (!j.is_object()) return base::fail("not a JSON object");
  Record r;
  for (auto [key, field] : {std::pair{"kind", &r.kind}, std::pair{"token", &r.token},
                            std::pair{"gpgconf", &r.gpgconf}, std::pair{"path", &r.path}}) {
    if (auto st = readString(j, key, *field); !st) return base::fail(st.error());
  }
  auto expires = readTime(j, "expires_at");
  if (!expires) return base::fail(expires.error());
  r.expiresAt = *expires;
  auto created = readTime(j, "created_at");
  if (!created) return base::fail(created.error());
  // Without created_at, the Record keeps its default creation time rather than failing.
  if (*created) r.createdAt = **created;
  return r;
}

}  // namespace

// A record must name a path, because removal acts on that path.
base::Result<Record> parseRecord(const std::string& metaPath, std::string_view bytes) {
  auto r = decode(bytes);
  if (!r) return base::fail(base::wrap("parsing " + metaPath, r.error()));
  if (r->path.empty()) return base::fail("parsing " + metaPath + ": record has no path");
  return r;
}

}  // namespace internal

base::Result<Record> ReadRecord(const std::string& metaPath) {
  // The trusted read comes first, so a file this user could not have published is never parsed.
  auto bytes = internal::readTrustedRecord(metaPath);
  if (!bytes) return base::fail(bytes.error());
  return internal::parseRecord(metaPath, *bytes);
}

}  // namespace corv::delivery
