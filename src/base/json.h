// JSON output with the rules every printed document follows: compact, map keys
// sorted, record fields in declaration order, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026, non-ASCII kept as UTF-8, invalid UTF-8 replaced.
//
// Records build an ordered_json in declaration order; maps are converted from
// std::map (or nlohmann::json, which sorts) so their keys come out sorted.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace corv::base {

using JSON = nlohmann::ordered_json;

std::string deepJSONMessage();

Result<std::string> encodeJSON(const JSON& value);

// Deeper nesting than this is refused before a document is parsed: nlohmann
// parses iteratively, but writing, copying and comparing a value recurse once
// per level, so the depth of what we keep must stay small and fixed.
inline constexpr std::size_t kMaxJSONDepth = 128;

// The deepest nesting of arrays and objects in text, counted in one pass
// outside strings; text need not be valid JSON.
std::size_t jsonDepth(std::string_view text);

// nlohmann::json::parse without exceptions, refusing text nested deeper than
// kMaxJSONDepth; the error says which.
template <typename J>
Result<J> parseJSONText(std::string_view text) {
  if (jsonDepth(text) > kMaxJSONDepth) return fail(deepJSONMessage());
  J doc = J::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("json: invalid JSON text");
  return doc;
}

// The same encoding for a document that holds secret values: written into
// wiping memory, and the encoder's own buffers are wiped as well.
Result<SecretString> encodeSecretJSON(const JSON& value);

// Overwrites every string value in value (object keys stay), for a document
// that held secret values and is about to be destroyed.
void wipeStrings(JSON& value);

}  // namespace corv::base
