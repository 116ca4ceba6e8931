// JSON output with the rules every printed document follows: compact, map keys
// sorted, record fields in declaration order, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026, non-ASCII kept as UTF-8, invalid UTF-8 replaced.
//
// Records build an ordered_json in declaration order; maps are converted from
// std::map (or nlohmann::json, which sorts) so their keys come out sorted.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace corv::base {

using JSON = nlohmann::ordered_json;

Result<std::string> encodeJSON(const JSON& value);

// The same encoding for a document that holds secret values: written into
// wiping memory, and the encoder's own buffers are wiped as well.
Result<SecretString> encodeSecretJSON(const JSON& value);

// Overwrites every string value in value (object keys stay), for a document
// that held secret values and is about to be destroyed.
void wipeStrings(JSON& value);

}  // namespace corv::base
