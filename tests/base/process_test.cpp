/*
 * Exercises the process helpers by running /bin/sh with short scripts, so the shell's own output
 * and exit status carry what is checked. spawnProcess starts a program with an argv, an explicit
 * environment and stream and session options, and returns either a pid or an errno. waitSuccess
 * reaps that pid within a time limit, and waitStatusText turns a raw wait status into text.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace corv::base {
namespace {

using namespace std::chrono_literals;

// Runs a shell line to its end and returns its wait status.
int statusOf(const std::string& line) {
  // Passes an empty environment and default options, because these scripts need nothing beyond sh
  // itself.
  auto pid = spawnProcess("/bin/sh", {"sh", "-c", line}, {}, {});
  EXPECT_TRUE(pid.has_value());
  int status = 0;
  // Retries on EINTR. Otherwise a signal to the test process would leave status at 0, which reads
  // as a clean exit of a child that never finished.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(WaitStatusText, ExitAndSignal) {
  EXPECT_EQ(waitStatusText(statusOf("exit 0")), "exit status 0");
  EXPECT_EQ(waitStatusText(statusOf("exit 3")), "exit status 3");
  // kill $$ makes the shell signal itself, so the status records a death by signal rather than an
  // exit, and the text names the signal in words.
  EXPECT_EQ(waitStatusText(statusOf("kill -KILL $$")), "signal: killed");
  EXPECT_EQ(waitStatusText(statusOf("kill -TERM $$")), "signal: terminated");
  EXPECT_EQ(waitStatusText(statusOf("kill -INT $$")), "signal: interrupt");
}

TEST(WaitSuccess, ExitStatusTimeLimitAndTicks) {
  const auto run = [](const std::string& line, Duration limit,
                      const std::function<void()>& each = {}) {
    auto pid = spawnProcess("/bin/sh", {"sh", "-c", line}, {}, {});
    EXPECT_TRUE(pid.has_value());
    // The name "sh" is used in waitSuccess's messages. The optional callback is called while the
    // wait is in progress.
    return waitSuccess(*pid, "sh", limit, each);
  };
  EXPECT_TRUE(run("exit 0", 5s).has_value());
  auto failed = run("exit 7", 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 7");
  int ticks = 0;
  // sleep 5 against a 50ms limit: the wait gives up with a message naming the limit, and by then
  // the callback has run more than once.
  auto slow = run("sleep 5", 50ms, [&] { ++ticks; });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "sh did not finish within 50ms");
  EXPECT_GT(ticks, 1);
}

std::string readAll(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(SpawnProcess, StreamsEnvironmentAndDescriptors) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A descriptor of ours without close-on-exec: the child must not get it.
  const int inherited = ::dup(in[1]);
  SpawnOptions opts;
  opts.in = ChildStream::from(in[0]);
  opts.out = ChildStream::from(out[1]);
  opts.err = ChildStream::null();
  // HOME is not in the passed list, so ${HOME-unset} shows that the child sees only the listed
  // variables. Stderr goes to null, so the noise line cannot reach out.
  auto pid = spawnProcess("/bin/sh",
                          {"sh", "-c",
                           "read line; [ -e /proc/$$/fd/$FD ] && echo leaked; "
                           "echo \"$line/$ONLY/${HOME-unset}\"; echo noise >&2"},
                          {"ONLY=set", "FD=" + std::to_string(inherited)}, opts);
  ASSERT_TRUE(pid.has_value());
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "hello\n", 6), 6);
  ::close(in[1]);
  ::close(inherited);
  // EOF arrives only after every write end of out is closed, both the child's and the one this
  // process closed above.
  EXPECT_EQ(readAll(out[0]), "hello/set/unset\n");
  EXPECT_TRUE(waitSuccess(*pid, "sh", 5s).has_value());
}

TEST(SpawnProcess, NewSessionAndStartFailure) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions opts;
  opts.out = ChildStream::from(out[1]);
  opts.unblockSignals = true;
  opts.newSession = true;
  // The sixth field of /proc/<pid>/stat is the session id.
  auto pid = spawnProcess(
      "/bin/sh", {"sh", "-c", "read -r a b c d e sid rest < /proc/$$/stat; echo $sid"}, {}, opts);
  ASSERT_TRUE(pid.has_value());
  ::close(out[1]);
  const std::string got = readAll(out[0]);
  EXPECT_TRUE(waitSuccess(*pid, "sh", 5s).has_value());
  // A session leader's session id equals its pid, so the shell printing its own pid shows that
  // newSession gave it a session of its own.
  EXPECT_EQ(got, std::to_string(*pid) + "\n");  // its own session leader

  // A program that cannot be started is reported as an errno value in the error, not as a child
  // that exits.
  auto missing = spawnProcess("/nonexistent/program", {"program"}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace corv::base
