// The agent skill file printed by corv skill.
#pragma once

#include <string_view>

namespace corv::cli {

std::string_view skillText();

}  // namespace corv::cli
