// The standard streams of the program: nothing written is held back in a
// buffer, and what is read comes through whole across refills.
#include "base/fd_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

namespace corv::base {
namespace {

TEST(FdStreams, WritesReachTheDescriptorAtOnceAndReadsComeThroughWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    FdOutBuf buf(p[1]);
    std::ostream out(&buf);
    out << "value" << '\n';  // no flush: an unbuffered stream has nothing to hold
    char got[16] = {};
    ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(::read(p[0], got, sizeof got), 6);
    EXPECT_EQ(std::string(got, 6), "value\n");
  }
  ::close(p[0]);
  ::close(p[1]);

  // More than one refill of the read buffer, a NUL byte included.
  std::string sent(10000, 'x');
  sent[5000] = '\0';
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    (void)!::write(p[1], sent.data(), sent.size());
    ::close(p[1]);
  });
  FdInBuf in(p[0]);
  std::istream is(&in);
  const std::string read((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(read, sent);
}

}  // namespace
}  // namespace corv::base
