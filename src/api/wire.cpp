/*
 * Typed, lenient readers for the fields of a JSON object. Each read overload finds its key through
 * member, which prefers an exact key and otherwise takes the first key that matches without regard
 * to ASCII case. An absent or null value is never an error. The optional overloads wrap the plain
 * ones through readOptional, and errors are built by wrongType, or by timeError for timestamps.
 */
#include "api/wire.h"

#include <cmath>

#include "base/text.h"

namespace corv::api {
namespace {

// Gives messages of the form: json: field "id" is not a string.
std::unexpected<base::Error> wrongType(std::string_view key, std::string_view want) {
  return base::fail("json: field \"" + std::string(key) + "\" is not " + std::string(want));
}

// Reads into a fresh T and assigns only on success, so a wrong type leaves out unchanged. Absent
// or null also leaves out unchanged instead of resetting it.
template <typename T, typename Fn>
base::Status readOptional(const Json& obj, std::string_view key, std::optional<T>& out, Fn fn) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  T value{};
  if (auto st = fn(obj, key, value); !st) return st;
  out = std::move(value);
  return {};
}

}  // namespace

std::unexpected<base::Error> timeError(std::string_view key, const base::Error& err) {
  // A real timestamp this program cannot hold is named as such, not as a
  // malformed one.
  if (base::is(err, base::kTimeOutOfRange)) {
    return base::fail(base::wrap("json: field \"" + std::string(key) + "\"", err));
  }
  return wrongType(key, "an RFC 3339 timestamp");
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact key is tried first. Only then does the scan run, and when several keys differ only
  // in case, its first hit in iteration order wins.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

base::Status read(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key, "a string");
  out = v->get<std::string>();
  return {};
}

base::Status read(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  // A float is accepted only when it is whole and smaller in size than 9.2e18, which stays under
  // 2^63 so the cast cannot overflow. 3.0 gives 3; 3.5 and 1e19 fail.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return wrongType(key, "an integer");
}

base::Status read(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return wrongType(key, "a boolean");
  out = v->get<bool>();
  return {};
}

base::Status read(const Json& obj, std::string_view key, base::Time& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key, "a timestamp");
  // out changes only after the text parses.
  auto t = base::parseRFC3339(v->get<std::string>());
  if (!t) return timeError(key, t.error());
  out = *t;
  return {};
}

base::Status read(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return wrongType(key, "a list of strings");
  // Items are collected separately and moved in at the end, so one non-string element leaves out
  // unchanged.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return wrongType(key, "a list of strings");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

// These optional overloads set the optional only when a value is present and of the right type.
base::Status read(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  return readOptional<std::string>(
      obj, key, out,
      [](const Json& o, std::string_view k, std::string& v) { return read(o, k, v); });
}
base::Status read(const Json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  return readOptional<std::int64_t>(
      obj, key, out,
      [](const Json& o, std::string_view k, std::int64_t& v) { return read(o, k, v); });
}
base::Status read(const Json& obj, std::string_view key, std::optional<bool>& out) {
  return readOptional<bool>(
      obj, key, out, [](const Json& o, std::string_view k, bool& v) { return read(o, k, v); });
}
base::Status read(const Json& obj, std::string_view key, std::optional<base::Time>& out) {
  return readOptional<base::Time>(
      obj, key, out,
      [](const Json& o, std::string_view k, base::Time& v) { return read(o, k, v); });
}
base::Status read(const Json& obj, std::string_view key,
                  std::optional<std::vector<std::string>>& out) {
  return readOptional<std::vector<std::string>>(
      obj, key, out,
      [](const Json& o, std::string_view k, std::vector<std::string>& v) { return read(o, k, v); });
}

}  // namespace corv::api
