/*
 * Opens the system C library by soname and binds strlen through a typed function pointer. It then
 * checks the error texts: a missing symbol leaves the pointer null and the message names the label
 * given to open, and an absent library's message starts with that label and the file name.
 */
#include "base/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

namespace corv::base {
namespace {

TEST(SharedLibrary, BindsFunctionsAndNamesWhatIsMissing) {
  auto libc = SharedLibrary::open("libc.so.6", "C");
  ASSERT_TRUE(libc) << libc.error().message();
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc->bind("strlen", length));
  EXPECT_EQ(length("corv"), 4U);

  void (*none)() = nullptr;
  auto missing = libc->bind("corv_no_such_function", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "loading the C library: missing symbol corv_no_such_function");
  EXPECT_EQ(none, nullptr);

  auto absent = SharedLibrary::open("libcorv-no-such-library.so.0", "test");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(),
              ::testing::StartsWith("loading the test library: libcorv-no-such-library.so.0"));
}

}  // namespace
}  // namespace corv::base
