// Lenient reading of service JSON: unknown keys are ignored and keys match
// without regard to case (an exact match wins), as the service's clients have
// always read it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace corv::api {

using Json = nlohmann::json;

// The member of obj named key, or null when absent (or obj is not an object).
const Json* member(const Json& obj, std::string_view key);

// The error for the timestamp at key that did not parse (err): a time
// outside what base::Time holds keeps its own message.
std::unexpected<base::Error> timeError(std::string_view key, const base::Error& err);

// Typed readers: absent or null leaves the target untouched; a value of the
// wrong type is an error naming the key.
base::Status read(const Json& obj, std::string_view key, std::string& out);
base::Status read(const Json& obj, std::string_view key, std::optional<std::string>& out);
base::Status read(const Json& obj, std::string_view key, std::int64_t& out);
base::Status read(const Json& obj, std::string_view key, std::optional<std::int64_t>& out);
base::Status read(const Json& obj, std::string_view key, bool& out);
base::Status read(const Json& obj, std::string_view key, std::optional<bool>& out);
base::Status read(const Json& obj, std::string_view key, base::Time& out);
base::Status read(const Json& obj, std::string_view key, std::optional<base::Time>& out);
base::Status read(const Json& obj, std::string_view key, std::vector<std::string>& out);
base::Status read(const Json& obj, std::string_view key,
                  std::optional<std::vector<std::string>>& out);

}  // namespace corv::api
