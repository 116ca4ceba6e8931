// The build stamp: version ("dev" when unstamped), short commit, build date.
#pragma once

#include <string_view>

namespace corv::cli {

std::string_view buildVersion();
std::string_view buildCommit();
std::string_view buildDate();

}  // namespace corv::cli
