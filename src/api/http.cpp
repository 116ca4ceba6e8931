#include "api/http.h"

#include <algorithm>
#include <optional>

namespace corv::api {

const base::Error kDeadlineExceeded = base::Error::sentinel("context deadline exceeded");
const base::Error kCanceled = base::Error::sentinel("context canceled");

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

base::SecretString Headers::take(std::string_view name) {
  std::optional<base::SecretString> first;
  for (auto& [k, v] : fields_) {
    if (!equalFoldASCII(k, name)) continue;
    if (!first) first.emplace(v);
    base::wipe(v.data(), v.size());
  }
  del(name);
  return first ? std::move(*first) : base::SecretString();
}

}  // namespace corv::api
