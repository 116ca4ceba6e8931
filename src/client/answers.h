// Small pieces the read and write operations of Client share: optional
// request fields and answers decoded into a fresh record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"

namespace corv::client::detail {

// An optional request field: left out when empty.
inline std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The answer decoded into a new record of type T.
template <typename T>
base::Result<T> decoded(const api::Answer& answer) {
  T out{};
  if (auto st = decode(answer, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace corv::client::detail
