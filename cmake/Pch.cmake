# Precompiled headers. nlohmann/json and {fmt} reach almost every source file
# through the record and output headers, and GoogleTest/GoogleMock and
# cpp-httplib most test files; parsing them once per header set instead of
# once per file is most of a fresh build's saving. There are two sets: one
# for the program's sources and one for test-only code (the tests and the
# test vault), because GCC takes a precompiled header only under the same
# optimisation level and definitions it was made with, and test-only code is
# compiled with its own level (CORV_TEST_OPTIMIZE). -Winvalid-pch makes a
# header set that stopped matching its users a warning (an error under
# CORV_WERROR) instead of a silently slow build.
option(CORV_PCH "Use precompiled headers" ON)

set(CORV_PCH_COMMON
  <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
  <span> <string> <string_view> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

if(CORV_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/pch/empty.cpp "")
  add_library(corv_pch_src STATIC ${CMAKE_BINARY_DIR}/pch/empty.cpp)
  target_link_libraries(corv_pch_src PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(corv_pch_src PRIVATE ${CORV_PCH_COMMON})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Winvalid-pch)
  endif()
endif()

# Reuses the sources' precompiled headers in target.
function(corv_pch target)
  if(CORV_PCH)
    target_precompile_headers(${target} REUSE_FROM corv_pch_src)
  endif()
endfunction()

# What every target of test-only code shares: its optimisation level and the
# usage requirements of its header set (GoogleTest, GoogleMock, cpp-httplib),
# so that all of them can reuse one precompiled header set.
function(corv_test_settings target)
  target_compile_options(${target} PRIVATE ${CORV_TEST_OPTIMIZE})
  target_link_libraries(${target} PRIVATE GTest::gtest PkgConfig::HTTPLIB)
  if(NOT CORV_PCH)
    return()
  endif()
  if(NOT TARGET corv_pch_test)
    add_library(corv_pch_test STATIC ${CMAKE_BINARY_DIR}/pch/empty.cpp)
    target_compile_options(corv_pch_test PRIVATE ${CORV_TEST_OPTIMIZE})
    target_link_libraries(corv_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock
                          PkgConfig::HTTPLIB)
    target_precompile_headers(corv_pch_test PRIVATE ${CORV_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>
                              <httplib.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM corv_pch_test)
endfunction()
