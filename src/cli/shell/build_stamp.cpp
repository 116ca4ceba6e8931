/*
 * Returns the version, commit and date strings declared in stamp and defined elsewhere, as views
 * over them.
 */
#include "cli/shell/build_stamp.h"

namespace corv::cli {

namespace stamp {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
}  // namespace stamp

std::string_view buildVersion() {
  return stamp::kVersion;
}
std::string_view buildCommit() {
  return stamp::kCommit;
}
std::string_view buildDate() {
  return stamp::kDate;
}

}  // namespace corv::cli
