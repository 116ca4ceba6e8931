# Script mode: writes OUT with the build stamp (see Version.cmake).
set(version "${RELEASE_VERSION}")
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=8 HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head)
    set(commit "${head}")
  endif()
  if(NOT version)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --exact-match --match v*
      OUTPUT_VARIABLE tag RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND tag MATCHES "^v[0-9]+\\.[0-9]+\\.[0-9]+$")
      set(version "${tag}")
    endif()
  endif()
endif()
if(NOT version)
  set(version "dev")
endif()

set(key "${version} ${commit}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" first LIMIT_COUNT 1)
  if(first STREQUAL "// ${key}")
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}.tmp" "// ${key}
namespace corv::cli::stamp {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
const char* const kVersion = \"${version}\";
const char* const kCommit = \"${commit}\";
const char* const kDate = \"${date}\";
}  // namespace corv::cli::stamp
")
file(RENAME "${OUT}.tmp" "${OUT}")
