/*
 * Runs a child command with an injected environment, relays its output through secret-masking
 * writers, and returns its exit code. runChild builds the environment and pipes, catches the
 * forwarded signals, and spawns the child. It then starts two copier threads (stdout and stderr,
 * each through its own Masker), an optional stdin pump, and a task thread that forwards signals
 * and renews delivery key files. The main thread waits for the exit without reaping, stops the
 * task, reaps, and stops the pump. It gives the copiers a drain period, flushes the maskers and
 * picks the result.
 */
#include "cli/run/run_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/fd_stream.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/run/masker.h"

namespace corv::cli {

namespace {

constexpr std::array kCaughtSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// 1 << 17 is 131072 bytes, the read size per relay call.
constexpr std::size_t kCopyChunk = std::size_t{1} << 17;

// "A=b" gives "A"; an entry without '=' gives the whole entry, since find returns npos and substr
// clamps to the end.
std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so its destructor closes nothing.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd r, w;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  // Both ends are created close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::osError("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Wakes a thread blocked in poll: the read end becomes readable once poked.
class Poke {
 public:
  Poke() {
    if (auto p = makePipe()) pipe_ = std::move(*p);
  }
  void poke() const {
    const char b = 1;
    (void)!::write(pipe_.w.get(), &b, 1);
  }
  int fd() const { return pipe_.r.get(); }

 private:
  Pipe pipe_;
};

// One of corv's own streams, shared by a masker and the warnings of the
// renewal task. The real stdout and stderr are written by file descriptor so
// that a closed pipe is seen as EPIPE.
class Stream {
 public:
  Stream(std::ostream* os, std::ostream* real, int realFd, std::string name)
      : os_(os), name_(std::move(name)) {
    // Buffered text is flushed before switching to direct descriptor writes, so earlier output
    // stays in order.
    if (os_ != nullptr && (os_ == real || base::descriptorOf(*os_) == realFd)) {
      os_->flush();
      fd_ = realFd;
    }
  }

  base::Status write(std::string_view b) {
    const std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      while (!b.empty()) {
        // Partial writes are continued and EINTR is retried until all of b is written.
        const ssize_t n = ::write(fd_, b.data(), b.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::fail(base::osError("write", name_, errno));
        }
        b.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    }
    // A null stream discards output.
    if (os_ == nullptr) return {};
    os_->write(b.data(), static_cast<std::streamsize>(b.size()));
    os_->flush();
    if (!*os_) return base::fail("write " + name_ + ": stream failed");
    return {};
  }

 private:
  std::mutex mu_;
  std::ostream* os_;
  int fd_ = -1;
  std::string name_;
};

// Signals caught while a child runs arrive here, one byte each.
std::atomic<int> gSignalFd{-1};

// The handler only loads an atomic and calls write. errno is saved and restored because write may
// change it under interrupted code.
extern "C" void onCaughtSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  const int fd = gSignalFd.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

// Catches the forwarded signals until destroyed. A signal that was ignored
// when corv started stays ignored, for corv and the child alike (nohup).
class CaughtSignals {
 public:
  explicit CaughtSignals(int writeFd) {
    gSignalFd.store(writeFd);
    for (std::size_t i = 0; i < kCaughtSignals.size(); ++i) {
      struct sigaction old {};
      // A signal whose handler cannot be read, or that is ignored, is left alone.
      if (::sigaction(kCaughtSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction sa {};
      sa.sa_handler = onCaughtSignal;
      sigemptyset(&sa.sa_mask);
      // SA_RESTART lets system calls interrupted by these signals resume.
      sa.sa_flags = SA_RESTART;
      if (::sigaction(kCaughtSignals[i], &sa, &old_[i]) == 0) installed_[i] = true;
    }
  }
  // Only the handlers this object installed are restored.
  ~CaughtSignals() {
    for (std::size_t i = 0; i < kCaughtSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kCaughtSignals[i], &old_[i], nullptr);
    }
    gSignalFd.store(-1);
  }
  CaughtSignals(const CaughtSignals&) = delete;
  CaughtSignals& operator=(const CaughtSignals&) = delete;

 private:
  std::array<struct sigaction, kCaughtSignals.size()> old_{};
  std::array<bool, kCaughtSignals.size()> installed_{};
};

// Waits until fd is ready for events or stop is poked; false on stop.
bool waitReady(int fd, short events, int stop) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The stop descriptor is checked first, so a stop wins when both are ready.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Copies the child's output into a masker until end of file, a write error,
// or stop. Closing the read end then makes the child's next write fail.
std::optional<base::Error> relay(Fd fd, Masker& m, int stop) {
  base::SecretBytes buf(kCopyChunk);
  for (;;) {
    // A stop ends the relay without an error.
    if (!waitReady(fd.get(), POLLIN, stop)) return std::nullopt;
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::osError("read", "child output", errno);
    }
    // End of file: every write end of the pipe has been closed.
    if (n == 0) return std::nullopt;
    auto w = m.write(std::span<const char>(reinterpret_cast<const char*>(buf.data()),
                                           static_cast<std::size_t>(n)));
    if (!w) return w.error();
  }
}

// Feeds an in-memory stdin (tests, embedding) to the child.
void pumpStdin(std::istream* in, Fd fd, int stop) {
  if (in == nullptr) return;
  // Non-blocking, so a write never blocks beyond what waitReady reported and a stop is still
  // noticed.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::array<char, 1 << 14> buf{};
  while (*in) {
    in->read(buf.data(), buf.size());
    // gcount covers the short final read at end of input. When the function returns, the Fd is
    // closed and the child sees end of file.
    std::string_view b(buf.data(), static_cast<std::size_t>(in->gcount()));
    while (!b.empty()) {
      if (!waitReady(fd.get(), POLLOUT, stop)) return;
      const ssize_t n = ::write(fd.get(), b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // Any other error, such as EPIPE once the child closed its stdin, ends the pump quietly.
        return;  // the child closed its stdin
      }
      b.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

// A broken pipe on corv's own output is treated as no failure at the end of runChild.
bool isBrokenPipe(const base::Error& err) {
  const auto* e = base::as<base::OSError>(err);
  return e != nullptr && e->errnum() == EPIPE;
}

// Whether a later injected entry has the same name as entry i (the later one
// is the one the child gets).
bool injectedAgainLater(std::span<const base::SecretString> injected, std::size_t i) {
  // With injected "A=1", "B=2", "A=3", index 0 is skipped, so the child gets A=3 only.
  const std::string_view name = envName(injected[i].view());
  return std::ranges::any_of(injected.subspan(i + 1), [&](const base::SecretString& e) {
    return envName(e.view()) == name;
  });
}

base::Time renewedExpiry(const App& app) {
  // Truncated to whole seconds.
  return std::chrono::floor<std::chrono::seconds>(app.now() + kDeliveryLifetime);
}

}  // namespace

std::vector<std::string> childEnviron(const App& app) {
  std::vector<std::string> env = app.environ();
  // CORVANE_TOKEN is removed whatever its letter case.
  std::erase_if(
      env, [](const std::string& e) { return base::equalFoldASCII(envName(e), "CORVANE_TOKEN"); });
  return env;
}

// Used when an injected GNUPGHOME is present, so the child's GnuPG setting comes only from the
// injected entry.
std::vector<std::string> pgpEnviron(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    const std::string_view n = envName(e);
    return base::equalFoldASCII(n, "GNUPGHOME") || base::equalFoldASCII(n, "GPG_AGENT_INFO");
  });
  return env;
}

std::vector<std::string> withoutInjectedNames(std::vector<std::string> env,
                                              std::span<const base::SecretString> injected) {
  // Unlike the two filters above, names are compared exactly here.
  std::erase_if(env, [&](const std::string& e) {
    return std::ranges::any_of(
        injected, [&](const base::SecretString& i) { return envName(i.view()) == envName(e); });
  });
  return env;
}

bool terminalSignalsOurGroup() {
  // O_NOCTTY keeps this open from making the tty our controlling terminal. Without a terminal, the
  // result is false.
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const pid_t fg = ::tcgetpgrp(fd);
  ::close(fd);
  return fg >= 0 && fg == ::getpgrp();
}

void forwardSignal(pid_t child, int sig, bool terminalOwnsGroup) {
  // SIGPIPE is never forwarded.
  if (sig == SIGPIPE) return;
  // When the terminal already sends SIGINT and SIGQUIT to corv's foreground group, they are not
  // sent again.
  if ((sig == SIGINT || sig == SIGQUIT) && terminalOwnsGroup) return;
  ::kill(child, sig);
}

int childExitCode(std::optional<int> waitStatus) {
  if (!waitStatus) return 1;
  // A child killed by SIGTERM (15) gives 143.
  if (WIFSIGNALED(*waitStatus)) return 128 + WTERMSIG(*waitStatus);
  if (WIFEXITED(*waitStatus)) return WEXITSTATUS(*waitStatus);
  return 1;
}

base::Result<int> runChild(App& app, const std::string& path, std::span<const std::string> argv,
                           std::span<const base::SecretString> injected,
                           std::span<const base::SecretBytes> masks,
                           std::vector<delivery::Delivery> deliveries, const ChildTiming& timing) {
  const std::string arg0 = argv.empty() ? path : argv.front();
  Stream out(app.Stdout, &std::cout, STDOUT_FILENO, "/dev/stdout");
  Stream err(app.Stderr, &std::cerr, STDERR_FILENO, "/dev/stderr");
  // Write errors of reports are ignored.
  const auto report = [&](const std::string& text) { (void)err.write(text); };
  const auto startFailed = [&](const base::Error& e) {
    return base::fail(base::Error::withCauses("run: starting " + arg0 + ": " + e.message(), {e}));
  };

  // The environment: inherited entries first, then the injected ones, one
  // entry per name.
  std::vector<std::string> env = withoutInjectedNames(childEnviron(app), injected);
  const bool ownKeyring = std::ranges::any_of(
      injected, [](const base::SecretString& e) { return e.view().starts_with("GNUPGHOME="); });
  if (ownKeyring) env = pgpEnviron(std::move(env));
  std::vector<base::SecretBytes> envStore;
  // size() + 1 copies the terminating NUL that c_str guarantees, so each entry can go into envp as
  // is.
  for (const auto& e : env) envStore.emplace_back(std::string_view(e.c_str(), e.size() + 1));
  for (std::size_t i = 0; i < injected.size(); ++i) {
    const auto& e = injected[i];
    if (injectedAgainLater(injected, i)) continue;
    base::SecretBytes z(e.span());
    z.push_back(0);
    envStore.push_back(std::move(z));
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(reinterpret_cast<char*>(e.data()));
  envp.push_back(nullptr);
  std::vector<std::string> args(argv.begin(), argv.end());
  if (args.empty()) args.push_back(path);
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  auto stdoutPipe = makePipe();
  if (!stdoutPipe) return startFailed(stdoutPipe.error());
  auto stderrPipe = makePipe();
  if (!stderrPipe) return startFailed(stderrPipe.error());
  auto signals = makePipe();
  if (!signals) return startFailed(signals.error());
  ::fcntl(signals->w.get(), F_SETFL, ::fcntl(signals->w.get(), F_GETFL) | O_NONBLOCK);
  // Larger pipes mean fewer wake-ups when the child writes a lot.
  ::fcntl(stdoutPipe->w.get(), F_SETPIPE_SZ, 1 << 20);
  // The child inherits stdin when corv's stdin is the real one; any other stream is fed through a
  // pipe by pumpStdin.
  const bool inheritStdin =
      app.Stdin == &std::cin ||
      (app.Stdin != nullptr && base::descriptorOf(*app.Stdin) == STDIN_FILENO);
  std::optional<Pipe> stdinPipe;
  if (!inheritStdin) {
    auto p = makePipe();
    if (!p) return startFailed(p.error());
    stdinPipe = std::move(*p);
  }

  // Both maskers use the same values but keep separate held tails, so a value split across one
  // stream's reads is still matched.
  Masker stdoutMasker([&](std::string_view b) { return out.write(b); }, masks);
  Masker stderrMasker([&](std::string_view b) { return err.write(b); }, masks);

  // Installed before the spawn, so a signal arriving during startup waits in the pipe until the
  // task reads and forwards it.
  const CaughtSignals caught(signals->w.get());

  base::SpawnOptions opts;
  if (stdinPipe) opts.in = base::ChildStream::from(stdinPipe->r.get());
  opts.out = base::ChildStream::from(stdoutPipe->w.get());
  opts.err = base::ChildStream::from(stderrPipe->w.get());
  opts.unblockSignals = true;
  const auto spawned = base::spawnProcess(path, argvp.data(), envp.data(), opts);
  // The environment copies are cleared as soon as the spawn returns.
  for (auto& e : envStore) e.clear();
  if (!spawned) return startFailed(base::osError("fork/exec", path, spawned.error()));
  const pid_t pid = *spawned;
  // The parent's write ends are closed, so the copiers see end of file once the child and anything
  // holding its output close theirs.
  stdoutPipe->w.reset();
  stderrPipe->w.reset();
  if (stdinPipe) stdinPipe->r.reset();

  // The copiers: they end at end of file, or when stopCopy is poked after
  // the drain time.
  const Poke stopCopy;
  std::mutex doneMu;
  std::condition_variable doneCv;
  int copiersDone = 0;
  std::optional<base::Error> stdoutErr, stderrErr;
  const auto copier = [&](Fd fd, Masker& m, std::optional<base::Error>& result) {
    // The lambdas capture locals by reference; this is sound because every thread is joined before
    // runChild returns.
    return std::thread([&, f = std::move(fd)]() mutable {
      auto e = relay(std::move(f), m, stopCopy.fd());
      const std::lock_guard lock(doneMu);
      result = std::move(e);
      ++copiersDone;
      doneCv.notify_all();
    });
  };
  std::thread stdoutCopier = copier(std::move(stdoutPipe->r), stdoutMasker, stdoutErr);
  std::thread stderrCopier = copier(std::move(stderrPipe->r), stderrMasker, stderrErr);
  const Poke stopStdin;
  std::thread stdinPump;
  if (stdinPipe) {
    stdinPump = std::thread([&, f = std::move(stdinPipe->w)]() mutable {
      pumpStdin(app.Stdin, std::move(f), stopStdin.fd());
    });
  }

  // The task beside the wait: forwards signals and renews the key files.
  const Poke stopTask;
  std::thread task([&] {
    using Steady = std::chrono::steady_clock;
    auto next = Steady::now() + timing.renewEvery;
    for (;;) {
      // With no deliveries, the poll waits with no timeout and wakes only for a signal or stop.
      // Otherwise it wakes at the next renewal time; 0 if that time is already past.
      int timeout = -1;
      if (!deliveries.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd p[2] = {{signals->r.get(), POLLIN, 0}, {stopTask.fd(), POLLIN, 0}};
      const int n = ::poll(p, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && p[1].revents != 0) return;
      if (n > 0 && p[0].revents != 0) {
        unsigned char sigs[16];
        // Up to 16 queued signal bytes are handled per wake-up.
        const ssize_t got = ::read(signals->r.get(), sigs, sizeof sigs);
        for (ssize_t i = 0; i < got; ++i) {
          const int sig = sigs[i];
          const bool termGroup = (sig == SIGINT || sig == SIGQUIT) && terminalSignalsOurGroup();
          forwardSignal(pid, sig, termGroup);
        }
      }
      if (!deliveries.empty() && Steady::now() >= next) {
        const base::Time expiry = renewedExpiry(app);
        // A delivery whose files no longer exist is dropped from renewal. Other failures are
        // warned about and retried next round.
        std::erase_if(deliveries, [&](const delivery::Delivery& d) {
          auto st = delivery::Renew(d.FilePath, d.MetaPath, expiry);
          if (st) return false;
          if (base::isNotExist(st.error())) return true;
          report("warning: renewing the key file's backstop TTL: " + st.error().message() + "\n");
          return false;
        });
        // next advances by renewEvery from its old value, not from now. If the task runs late, the
        // timeout becomes 0 and the missed rounds follow at once.
        next += timing.renewEvery;
      }
    }
  });

  // Wait without reaping first, so that no signal is forwarded to a process
  // id that may already belong to someone else.
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot be reused while the task may still
  // forward signals to it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The task is stopped and joined before reaping, so no kill can reach a reused pid.
  stopTask.poke();
  task.join();
  int status = 0;
  std::optional<int> waitStatus;
  std::optional<base::Error> waitErr;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      waitStatus = status;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    waitErr = base::osError("wait", arg0, errno);
    break;
  }

  // The child has exited, so feeding its stdin stops.
  stopStdin.poke();
  {
    std::unique_lock lock(doneMu);
    // The copiers get timing.drain to reach end of file. Past that, a poke makes both return at
    // their next wait.
    if (!doneCv.wait_for(lock, timing.drain, [&] { return copiersDone == 2; })) {
      stopCopy.poke();  // a leftover process holds the output open: stop relaying
    }
  }
  stdoutCopier.join();
  stderrCopier.join();
  if (stdinPump.joinable()) stdinPump.join();
  // Flushing writes out the held tails. A copier's earlier error takes precedence over a flush
  // error.
  if (auto st = stdoutMasker.flush(); !st && !stdoutErr) stdoutErr = st.error();
  if (auto st = stderrMasker.flush(); !st && !stderrErr) stderrErr = st.error();

  const bool exitedOK = waitStatus && WIFEXITED(*waitStatus) && WEXITSTATUS(*waitStatus) == 0;
  std::optional<base::Error> failure = waitErr;
  // Output errors count only when the child exited with 0; otherwise the child's own code is
  // returned.
  if (!failure && exitedOK) failure = stdoutErr ? stdoutErr : stderrErr;
  if (failure && !isBrokenPipe(*failure)) {
    report("error: run: " + arg0 + ": " + failure->message() + "\n");
    return 1;
  }
  // Example: an exit status of 3 gives 3; a failed wait gives 1.
  return childExitCode(waitStatus);
}

}  // namespace corv::cli
