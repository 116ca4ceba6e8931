/*
 * Runs a program in its own process group with three close-on-exec pipes, writes all of its stdin
 * before the constructor returns, then gathers stdout and stderr through poll. wait alternates
 * pump with a non-blocking waitpid until the child is reaped, killing the group past the deadline,
 * and then drains the pipes briefly. pump is shared by wait and outSoFar and appends to result_.
 * The destructor kills and reaps a child that wait never reaped.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corv::e2e {
namespace {

// Resetting to -1 lets pump, wait and the destructor skip a pipe already closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The strings must outlive envp, which points into them, and are built before fork so the child
  // only calls dup2, setpgid and execve.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A group of its own, so a test can signal the program alone.
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // as the child does: whichever runs first
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs fit the pipe buffer; the program may exit without reading.
  ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t off = 0; off < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    // With SIGPIPE ignored, a program that closed stdin gives an error here and the rest of the
    // input is dropped.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the program and whatever it started in its group
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(outFd_);
  closeFd(errFd_);
}

// Reads at most 64 KiB per ready pipe per call; with both pipes closed it just sleeps, keeping
// wait's 20 ms pace.
void Process::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) {
    if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    const bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(isOut ? outFd_ : errFd_);
    }
  }
}

const std::string& Process::outSoFar() {
  pump(0);
  return result_.out;
}

Outcome Process::wait(std::chrono::milliseconds timeout, std::chrono::milliseconds drain) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    pump(20);
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      // code stays -1 for a signalled exit.
      if (WIFEXITED(status)) result_.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    } else if (Clock::now() > deadline) {
      result_.timedOut = true;
      ::kill(-pid_, SIGKILL);
    }
  }
  const auto drainUntil = Clock::now() + drain;
  while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainUntil) pump(20);
  closeFd(outFd_);
  closeFd(errFd_);
  return result_;
}

}  // namespace corv::e2e
