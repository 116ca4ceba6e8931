# Precompiled headers. nlohmann/json and {fmt} reach almost every source file
# through the record and output headers, and GoogleTest/GoogleMock every test
# file; parsing them once per layer instead of once per file roughly halves a
# fresh build. One header set for the sources and one for the tests, each
# compiled once and reused by every target of its kind (all share the same
# compile options).
option(CORV_PCH "Use precompiled headers" OFF)

set(CORV_PCH_COMMON
  <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
  <span> <string> <string_view> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

if(CORV_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/pch/empty.cpp "")
  add_library(corv_pch_src STATIC ${CMAKE_BINARY_DIR}/pch/empty.cpp)
  target_link_libraries(corv_pch_src PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(corv_pch_src PRIVATE ${CORV_PCH_COMMON})
endif()

# Reuses the sources' precompiled headers in target.
function(corv_pch target)
  if(CORV_PCH)
    target_precompile_headers(${target} REUSE_FROM corv_pch_src)
  endif()
endfunction()

# The same for a test target, whose header set adds GoogleTest.
function(corv_test_pch target)
  if(NOT CORV_PCH)
    return()
  endif()
  if(NOT TARGET corv_pch_test)
    add_library(corv_pch_test STATIC ${CMAKE_BINARY_DIR}/pch/empty.cpp)
    target_link_libraries(corv_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(corv_pch_test PRIVATE ${CORV_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM corv_pch_test)
endfunction()
