/*
 * Out-of-line helpers for record.h: parsing text into Json, RawJSON round trips, and the integer,
 * time and type checks the reader templates call, each failure naming the offending field.
 */
#include "api/record.h"

namespace corv::api {

base::Result<RawJSON> RawJSON::parse(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  return RawJSON::of(*doc);
}

// A text that no longer parses gives a discarded value instead of an error, which a caller can
// test with is_discarded.
Json RawJSON::value() const {
  if (text_.empty()) return Json(nullptr);
  auto doc = parseJSON(text_);
  return doc ? std::move(*doc) : Json(Json::value_t::discarded);
}

base::Result<Json> parseJSON(std::string_view text) {
  return base::parseJSONText<Json>(text);
}

namespace detail {

std::unexpected<base::Error> wrongType(std::string_view key, std::string_view want) {
  return base::fail("json: field \"" + std::string(key) + "\" is not " + std::string(want));
}

base::Status readTime(const Json& v, std::string_view key, base::Time& out) {
  if (!v.is_string()) return wrongType(key, "a timestamp");
  auto t = base::parseRFC3339(v.get<std::string>());
  if (!t) return timeError(key, t.error());
  out = *t;
  return {};
}

base::Status readInt(const Json& v, std::string_view key, std::int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return wrongType(key, "an integer in range");
    }
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Whole floats under 9.2e18, just below 2^63, convert without overflow: 3.0 reads as 3, while
    // 3.5, NaN and infinity fall through to the error, as does an unsigned value above INT64_MAX.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return wrongType(key, "an integer");
}

base::JSON writeRaw(const RawJSON& raw) {
  if (raw.empty()) return base::JSON(nullptr);
  // Kept in the order it was read, not re-sorted.
  auto doc = base::parseJSONText<base::JSON>(raw.text());
  return doc ? std::move(*doc) : base::JSON(nullptr);
}

}  // namespace detail
}  // namespace corv::api
