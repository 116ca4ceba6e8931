/*
 * Exercises runChild, which starts a program with injected environment entries, masks secret
 * values in its stdout and stderr, passes signals on and renews key-file deliveries while the
 * child runs. Most tests go through sh, which runs a /bin/sh -c script inside a FakeApp and
 * returns the child's exit code, so the script's output can be read back from the fake's out and
 * err streams. Signal tests use a sender thread that waits for a ready file the script touches, so
 * the signal arrives only after the script's trap is in place. The environ tests check
 * childEnviron, pgpEnviron and withoutInjectedNames both directly and through what a real child
 * prints.
 */
#include "cli/run/run_child.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/run/masker.h"
#include "cli/shell/output.h"
#include "fake_app.h"
#include "vault_fixture.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Builds one SecretBytes per value, in the given order; these are the byte strings the masker
// replaces in the child's output.
std::vector<base::SecretBytes> masksOf(std::initializer_list<std::string_view> values) {
  std::vector<base::SecretBytes> v;
  for (auto s : values) v.emplace_back(s);
  return v;
}

// Injected environment entries in NAME=value form, built the same way as the masks.
std::vector<base::SecretString> entries(std::initializer_list<std::string_view> values) {
  return masksOf(values);
}

// masks are values to hide, injected are NAME=value entries for the child, and deliveries are
// renewed during the run as timing says.
int sh(FakeApp& f, const std::string& script, std::initializer_list<std::string_view> masks = {},
       std::initializer_list<std::string_view> injected = {},
       std::vector<delivery::Delivery> deliveries = {}, const ChildTiming& timing = {}) {
  const std::vector<std::string> argv = {"sh", "-c", script};
  auto code = runChild(f.app, "/bin/sh", argv, entries(injected), masksOf(masks),
                       std::move(deliveries), timing);
  // An error means runChild never got a child running, so the test fails and -1 also breaks the
  // caller's comparison.
  if (!code) {
    ADD_FAILURE() << code.error().message();
    return -1;
  }
  return *code;
}

using testing::TempDir;

// Polls for p every 10 ms, 1000 times, so it gives up after about 10 seconds.
bool waitForFile(const std::string& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A normal exit passes its code through; death by a signal maps to 128 plus the signal number, so
// SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
TEST(RunChild, ExitCodesOfTheChild) {
  struct Case {
    const char* script;
    int want;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                        Case{"kill -KILL $$", 137}, Case{"kill -TERM $$", 143}}) {
    FakeApp f;
    EXPECT_EQ(sh(f, c.script), c.want) << c.script;
  }
  // No status at all gives 1, and so does 0x137f, whose low byte 0x7f is the wait status of a
  // stopped child rather than an exit or a signal death.
  EXPECT_EQ(childExitCode(std::nullopt), 1);
  EXPECT_EQ(childExitCode(0x137f), 1);  // stopped by SIGSTOP
}

// A failed start comes back as an error, not an exit code, and runChild writes nothing to stderr
// itself; Output::fail prints it and returns 1.
TEST(RunChild, StartFailureIsReported) {
  FakeApp f;
  const std::vector<std::string> argv = {"nosuch"};
  // Not started: the caller reports it, as corv's own failure.
  auto code = runChild(f.app, "/nonexistent/nosuch", argv, {}, {}, {});
  ASSERT_FALSE(code);
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(Output(f.app, false).fail(code.error()), 1);
  EXPECT_EQ(f.err.str(),
            "error: run: starting nosuch: fork/exec /nonexistent/nosuch: no such file or "
            "directory\n");
}

// cat first copies the fake's stdin to stdout. On stdout, hunter2 arrives as 'hunt' and then 'er2'
// and is still masked, so a partial match is held back across writes. On stderr, the sleep splits
// the text into two reads; the final 'hun' is still pending when the child ends and is then
// written unchanged.
TEST(RunChild, StdinPassesThroughAndOutputIsMasked) {
  FakeApp f;
  f.in.str("line one\nline two\n");
  EXPECT_EQ(sh(f,
               "cat; printf '%s\\n' \"$DB_PASSWORD\"; printf 'hunt'; printf 'er2\\n'; "
               "printf 'err hun' >&2; sleep 0.1; printf 'ter2 hun' >&2",
               {"hunter2"}, {"DB_PASSWORD=hunter2"}),
            0);
  EXPECT_EQ(f.out.str(),
            "line one\nline two\n" + std::string(kMaskMark) + "\n" + std::string(kMaskMark) + "\n");
  // A value split over two writes is masked; a trailing beginning of a value
  // comes out unchanged when the child ends.
  EXPECT_EQ(f.err.str(), "err " + std::string(kMaskMark) + " hun");
}

// With stdout in a failed state, a child that exits 0 becomes exit 1 with a write error, while a
// child that exits 4 keeps its own code.
TEST(RunChild, FailingOutputIsAnErrorOnlyWhenTheChildSucceeded) {
  FakeApp f;
  f.out.setstate(std::ios::badbit);
  EXPECT_EQ(sh(f, "echo hi"), 1);
  EXPECT_EQ(f.err.str(), "error: run: sh: write /dev/stdout: stream failed\n");

  FakeApp g;
  g.out.setstate(std::ios::badbit);
  EXPECT_EQ(sh(g, "echo hi; exit 4"), 4);
}

// The background sleep inherits the output pipe and holds it open after sh exits; drain limits how
// long runChild keeps reading after that, yet "started" is still kept.
TEST(RunChild, OutputHeldOpenByABackgroundProcessStopsAfterTheDrain) {
  FakeApp f;
  const auto start = std::chrono::steady_clock::now();
  ChildTiming t;
  t.drain = std::chrono::milliseconds(200);
  EXPECT_EQ(sh(f, "sleep 30 & echo started", {}, {}, {}, t), 0);
  // Far below the 30 s the background process keeps the pipe open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(f.out.str(), "started\n");
}

// SIGTERM goes to the test process, where runChild runs; the child's trap prints and exits 7,
// which shows the signal was passed on and the child's code returned.
TEST(RunChild, TermSentToCorvReachesTheChild) {
  TempDir d;
  const std::string ready = d.path + "/ready";
  FakeApp f;
  std::thread sender([&] {
    ASSERT_TRUE(waitForFile(ready));
    ::kill(::getpid(), SIGTERM);
  });
  const int code =
      sh(f, "trap 'echo got TERM; exit 7' TERM; touch " + ready + "; while :; do sleep 0.05; done");
  sender.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(f.out.str(), "got TERM\n");
}

TEST(RunChild, InterruptWithoutATerminalIsForwarded) {
  // In a terminal's foreground the terminal itself signals the whole group, which is the case
  // CtrlCAtATerminal covers instead.
  if (terminalSignalsOurGroup()) GTEST_SKIP() << "the test runs in a terminal's foreground";
  TempDir d;
  const std::string ready = d.path + "/ready";
  FakeApp f;
  std::thread sender([&] {
    ASSERT_TRUE(waitForFile(ready));
    ::kill(::getpid(), SIGINT);
  });
  const int code = sh(f, "trap 'exit 5' INT; touch " + ready + "; while :; do sleep 0.05; done");
  sender.join();
  EXPECT_EQ(code, 5);
}

// The forked child only waits in pause, so any of these signals would end it. SIGPIPE is not
// passed on, nor are SIGINT and SIGQUIT when the last argument is true; SIGHUP is passed on even
// then and ends the child with 128 + 1 = 129.
TEST(RunChild, ForwardingRules) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  forwardSignal(pid, SIGPIPE, false);
  forwardSignal(pid, SIGINT, true);
  forwardSignal(pid, SIGQUIT, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  // With WNOHANG a result of 0 means the child is still running.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a signal was forwarded that must not be";
  forwardSignal(pid, SIGHUP, true);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(childExitCode(status), 128 + SIGHUP);
}

// Under a real terminal, Ctrl-C reaches the child from the terminal itself;
// corv sees that its group is in the foreground and does not send it again.
TEST(RunChild, CtrlCAtATerminal) {
  TempDir d;
  const std::string ready = d.path + "/ready";
  const std::string log = d.path + "/log";
  int master = -1;
  // forkpty gives the child a new session with the pty as its controlling terminal, so its group
  // is the terminal's foreground group; exit 90 marks that terminalSignalsOurGroup did not see
  // this.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!terminalSignalsOurGroup()) ::_exit(90);
    FakeApp f;
    const int code = sh(f, "trap 'echo INT >> " + log + "' INT; touch " + ready +
                               "; i=0; while [ $i -lt 20 ]; do sleep 0.05; i=$((i+1)); done; "
                               "exit 6");
    ::_exit(code);
  }
  ASSERT_TRUE(waitForFile(ready));
  // 0x03 is the terminal's default interrupt character, so the line discipline sends SIGINT to the
  // foreground group, which holds both the runChild process and its sh child.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  int status = 0;
  // The master side is read throughout so the child's output cannot fill the pty and block it; the
  // loop ends once read stops returning data.
  std::thread drain([&] {
    char buf[256];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  drain.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);  // the child trapped the interrupt and finished
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line shows the trap ran once; a second line would mean the interrupt reached the child
  // twice.
  EXPECT_EQ(all, "INT\n");
}

// After setsid the process has no controlling terminal, so terminalSignalsOurGroup has to answer
// false; the exit code carries the answer back.
TEST(RunChild, NoTerminalMeansNotOurGroup) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();  // no controlling terminal any more
    ::_exit(terminalSignalsOurGroup() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(childExitCode(status), 0);
}

// Each entry named CORVANE_TOKEN in any letter case is dropped, including the bare name with no
// '='; CORVANE_TOKENS and a value that merely contains the text are kept. pgpEnviron also removes
// the GNUPGHOME and gpg_agent_info entries.
TEST(ChildEnviron, DropsTheAgentTokenInAnyCase) {
  FakeApp f;
  f.app.Environ = [] {
    return std::vector<std::string>{
        "PATH=/usr/bin",      "CORVANE_TOKEN=a",     "corvane_token=b",  "Corvane_Token=c",
        "CORVANE_TOKEN",      "CORVANE_TOKENS=keep", "CORVANE_SERVER=x", "GNUPGHOME=/home/u/.gnupg",
        "gpg_agent_info=old", "A=CORVANE_TOKEN=z"};
  };
  const std::vector<std::string> want = {"PATH=/usr/bin",      "CORVANE_TOKENS=keep",
                                         "CORVANE_SERVER=x",   "GNUPGHOME=/home/u/.gnupg",
                                         "gpg_agent_info=old", "A=CORVANE_TOKEN=z"};
  EXPECT_EQ(childEnviron(f.app), want);
  const std::vector<std::string> pgp = {"PATH=/usr/bin", "CORVANE_TOKENS=keep", "CORVANE_SERVER=x",
                                        "A=CORVANE_TOKEN=z"};
  EXPECT_EQ(pgpEnviron(childEnviron(f.app)), pgp);
}

// Both spellings of the token disappear, and the injected GNUPGHOME replaces the inherited one; in
// the second run nothing injects GNUPGHOME, so the inherited one stays. PWD is filtered out
// because sh sets it itself.
TEST(ChildEnviron, WhatTheChildSees) {
  FakeApp f;
  f.app.Environ = [] {
    return std::vector<std::string>{"CORVANE_TOKEN=tok", "corvane_token=tok2",
                                    "GNUPGHOME=/elsewhere", "KEEP=1"};
  };
  EXPECT_EQ(sh(f, "env | grep -v '^PWD=' | sort", {}, {"GNUPGHOME=/tmp/own", "KEY=FP"}), 0);
  EXPECT_EQ(f.out.str(), "GNUPGHOME=/tmp/own\nKEEP=1\nKEY=FP\n");

  FakeApp g;
  g.app.Environ = [] { return std::vector<std::string>{"GNUPGHOME=/mine", "Z=1"}; };
  EXPECT_EQ(sh(g, "env | grep -v '^PWD=' | sort", {}, {"DB=pw"}), 0);
  EXPECT_EQ(g.out.str(), "DB=pw\nGNUPGHOME=/mine\nZ=1\n");
}

// Programs read the first entry of a name (glibc getenv), so an inherited
// entry left beside the injected one would shadow the secret. (No shell in
// between: a shell would tidy the environment up itself.)
TEST(ChildEnviron, AnInjectedNameReplacesTheInheritedEntry) {
  // Both inherited DB_PASSWORD entries give way to the injected one while lowercase db_password
  // stays, so this match is case sensitive; of two injected TWICE entries only the last reaches
  // the child, after the kept inherited entries.
  FakeApp f;
  f.app.Environ = [] {
    return std::vector<std::string>{"DB_PASSWORD=stale", "db_password=other", "KEEP=1",
                                    "DB_PASSWORD=stale2", "TWICE=old"};
  };
  const auto injected = entries({"DB_PASSWORD=fresh", "TWICE=a", "TWICE=b"});
  const std::vector<std::string> printenv = {"printenv", "DB_PASSWORD"};
  EXPECT_EQ(runChild(f.app, "/usr/bin/printenv", printenv, injected, {}, {}), 0);
  EXPECT_EQ(f.out.str(), "fresh\n");
  f.out.str("");
  const std::vector<std::string> env = {"env"};
  EXPECT_EQ(runChild(f.app, "/usr/bin/env", env, injected, {}, {}), 0);
  EXPECT_EQ(f.out.str(), "db_password=other\nKEEP=1\nDB_PASSWORD=fresh\nTWICE=b\n");

  // An inherited entry goes when its name equals an injected name exactly, a bare name included;
  // AB, a value containing A=1 and lowercase a all stay.
  EXPECT_EQ(withoutInjectedNames({"A=1", "AB=2", "A", "B=A=1", "a=3"}, entries({"A=x"})),
            (std::vector<std::string>{"AB=2", "B=A=1", "a=3"}));
}

// Three deliveries start with an old expiry: one intact, one with no record, one with a record
// that does not parse. A renewal every 50 ms runs several times during the 0.4 s sleep, so the
// intact record ends at the fake clock plus 900 s.
TEST(RunChild, RenewsKeyFilesWhileTheChildRuns) {
  TempDir d;
  const auto old = base::Time{std::chrono::seconds{1600000000}};
  auto live = delivery::Deliver(d.path, "live", {}, old);
  auto gone = delivery::Deliver(d.path, "gone", {}, old);
  auto broken = delivery::Deliver(d.path, "broken", {}, old);
  ASSERT_TRUE(live && gone && broken);
  fs::remove(gone->MetaPath);
  std::ofstream(broken->MetaPath, std::ios::trunc) << "not json";

  FakeApp f;  // its clock stands at 1700000000
  ChildTiming t;
  t.renewEvery = std::chrono::milliseconds(50);
  EXPECT_EQ(sh(f, "sleep 0.4", {}, {}, {*live, *gone, *broken}, t), 0);
  auto rec = delivery::ReadRecord(live->MetaPath);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->expiresAt);
  EXPECT_EQ(*rec->expiresAt, base::Time{std::chrono::seconds{1700000000 + 900}});
  // A missing record is dropped silently; another failure warns and stays.
  const std::string err = f.err.str();
  EXPECT_NE(err.find("warning: renewing the key file's backstop TTL: parsing " + broken->MetaPath),
            std::string::npos)
      << err;
  // The delivery whose record is gone produces no message naming its file.
  EXPECT_EQ(err.find(gone->FilePath), std::string::npos) << err;
}

}  // namespace
}  // namespace corv::cli
