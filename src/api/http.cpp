/*
 * Implements the ordered header list, comparing names with an ASCII case fold. get and has scan
 * every field, and set deletes all matching fields before appending one, so a replaced name moves
 * to the end of the order.
 */
#include "api/http.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace corv::api {

const base::Error kDeadlineExceeded = base::Error::sentinel("context deadline exceeded");
const base::Error kCanceled = base::Error::sentinel("context canceled");

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
}

base::SecretString Headers::take(std::string_view name) {
  std::optional<base::SecretString> first;
  for (auto& [k, v] : fields_) {
    if (!base::equalFoldASCII(k, name)) continue;
    // Only the first match is copied into the SecretString, before its plain buffer is
    // overwritten. Later duplicates are wiped but never returned.
    if (!first) first.emplace(v);
    base::wipe(v.data(), v.size());
  }
  del(name);
  return first ? std::move(*first) : base::SecretString();
}

}  // namespace corv::api
