// Streams on the standard file descriptors that keep no copy of what passes
// through them: a delivered value written to stdout, a value piped in on
// stdin. std::cout and std::cin would each keep one in a buffer that is
// never wiped.
#pragma once

#include <array>
#include <istream>
#include <ostream>
#include <streambuf>

namespace corv::base {

// Unbuffered: every write goes straight to write(2).
class FdOutBuf final : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
};

// Reads with read(2) into a small buffer that is wiped before every refill
// and when the stream goes (what was read has been copied out by then).
class FdInBuf final : public std::streambuf {
 public:
  explicit FdInBuf(int fd) : fd_(fd) {}
  ~FdInBuf() override;
  int fd() const { return fd_; }
  FdInBuf(const FdInBuf&) = delete;
  FdInBuf& operator=(const FdInBuf&) = delete;

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::array<char, 4096> buf_{};
};

// The descriptor under a stream made on one of these buffers, else -1: who
// hands a process its own streams on (a child's stdin, its output) asks.
int descriptorOf(const std::ostream& s);
int descriptorOf(const std::istream& s);

}  // namespace corv::base
