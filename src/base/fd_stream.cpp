/*
 * Stream buffers bound straight to a file descriptor. Output goes to write(2) with nothing kept in
 * between, and input is read in chunks into a buffer that is wiped before each refill and on
 * destruction. descriptorOf recovers the descriptor from a stream built on either buffer.
 */
#include "base/fd_stream.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

namespace corv::base {

std::streambuf::int_type FdOutBuf::overflow(int_type c) {
  // An eof argument is only a flush request, and with nothing buffered it succeeds at once.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
    // Any error other than EINTR ends the loop, and the short count makes the stream see a failed
    // write.
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += w;
  }
  return done;
}

int descriptorOf(const std::ostream& s) {
  const auto* b = dynamic_cast<const FdOutBuf*>(s.rdbuf());
  return b == nullptr ? -1 : b->fd();
}

int descriptorOf(const std::istream& s) {
  const auto* b = dynamic_cast<const FdInBuf*>(s.rdbuf());
  return b == nullptr ? -1 : b->fd();
}

FdInBuf::~FdInBuf() {
  OPENSSL_cleanse(buf_.data(), buf_.size());
}

std::streambuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The previous chunk has already been handed out, so it is wiped before being overwritten.
  OPENSSL_cleanse(buf_.data(), buf_.size());
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      setg(buf_.data(), buf_.data(), buf_.data());
      return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }
}

}  // namespace corv::base
