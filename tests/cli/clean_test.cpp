/*
 * Drives the clean, __reap and armReaper paths of the command line through FakeApp, plus the sweep
 * of expired deliveries that runs before other commands. Each test builds an Env, which points
 * CORVANE_CONFIG_DIR at a fresh temporary directory and pins the app clock. It then seeds records
 * with delivery::Deliver or DeliverAt, runs a command, and checks the exit code, the exact stdout
 * and stderr text, and which files are left on disk. Reaper tests swap in a Sleep that advances
 * the shared clock, so expiry waits play out without real time passing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/command_table.h"
#include "cli/run/reaper.h"
#include "delivery/delivery.h"
#include "fake_app.h"

namespace corv::cli {
namespace {

using testing::FakeApp;

// Views the string's characters as bytes without copying, so the span is only valid while the
// argument's storage lives; every caller passes a string literal.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Uses lstat, so a symlink is checked itself rather than its target and counts as present even
// when the target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A private file (0600), as the delivery store writes its records.
void spit(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed, and so flushed, at the end of this statement, so chmod
  // narrows the mode of a file that already holds the content.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0600);
}

// A FakeApp whose configuration directory is a fresh temporary directory.
struct Env : FakeApp {
  // Temporary directory owned by this Env; the destructor removes it and everything under it.
  std::string root;
  std::string deliveries;
  // Fixed instant the fake Now returns; tests that move time forward change this field.
  base::Time clock{std::chrono::seconds(1700000000)};

  Env() {
    std::string tmpl = "/tmp/corv-ctest-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // std::string rather than a literal.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    // Only the environment entry is set; cfg and deliveries are not created here, so a test that
    // needs them before any Deliver call makes them by hand.
    env["CORVANE_CONFIG_DIR"] = root + "/cfg";
    deliveries = root + "/cfg/deliveries";
    // Captures this, so each call reads the current clock and later changes to it are seen; an Env
    // must stay where it was built.
    app.Now = [this] { return clock; };
  }
  ~Env() {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing out of a destructor.
    std::filesystem::remove_all(root, ec);
  }
  // Offset from the pinned clock in seconds: at(60) is a minute ahead, at(-5) is already past, and
  // at(0) is due now.
  base::Time at(int seconds) const { return clock + std::chrono::seconds(seconds); }
};

TEST(Clean, NothingToRemove) {
  Env text;
  // Text mode reports the count on stderr and lists nothing on stdout; JSON mode below puts an
  // empty array on stdout and keeps stderr silent.
  EXPECT_EQ(text.run({"clean"}), 0);
  EXPECT_EQ(text.out.str(), "");
  EXPECT_EQ(text.err.str(), "removed 0 deliveries\n");

  Env json;
  EXPECT_EQ(json.run({"clean", "--json"}), 0);
  EXPECT_EQ(json.out.str(), "{\"removed\":[]}\n");
  EXPECT_EQ(json.err.str(), "");
}

TEST(Clean, RemovesEveryTrackedDeliverySortedIncludingOutFilesAndNoExpiry) {
  Env e;
  // Three records: b is due in a minute, a has no expiry, and the third is delivered to an
  // explicit path outside the deliveries dir and is already past due. Clean removes all of them
  // whatever their expiry.
  auto b = delivery::Deliver(e.deliveries, "b", bytes("1"), e.at(60));
  auto a = delivery::Deliver(e.deliveries, "a", bytes("2"), std::nullopt);
  auto out = delivery::DeliverAt(e.deliveries, e.root + "/0-out", bytes("3"), e.at(-5));
  ASSERT_TRUE(a && b && out);
  // A file with no record in the store; clean leaves it alone.
  spit(e.deliveries + "/untracked", "x");

  EXPECT_EQ(e.run({"clean"}), 0);
  // Paths come out sorted: root/0-out sorts before root/cfg/... because '0' precedes 'c'.
  EXPECT_EQ(e.out.str(), e.root + "/0-out\n" + e.deliveries + "/a\n" + e.deliveries + "/b\n");
  EXPECT_EQ(e.err.str(), "removed 3 deliveries\n");
  EXPECT_FALSE(exists(out->FilePath));
  EXPECT_TRUE(exists(e.deliveries + "/untracked"));

  ASSERT_TRUE(delivery::Deliver(e.deliveries, "c<&>", bytes("4"), std::nullopt));
  // Same Env under another name; the streams are reset so the next run's output can be compared on
  // its own.
  Env& j = e;
  j.out.str("");
  j.err.str("");
  EXPECT_EQ(j.run({"clean", "--json"}), 0);
  // The name c<&> is stored as c___, one underscore for each of the three characters.
  EXPECT_EQ(j.out.str(), "{\"removed\":[\"" + e.deliveries + "/c___\"]}\n");
  EXPECT_EQ(j.err.str(), "");

  ASSERT_TRUE(delivery::Deliver(e.deliveries, "one", bytes("5"), std::nullopt));
  j.out.str("");
  j.err.str("");
  EXPECT_EQ(j.run({"clean"}), 0);
  // A single removal uses the singular noun.
  EXPECT_EQ(j.err.str(), "removed 1 delivery\n");
}

TEST(Clean, ReportsWhatWasRemovedThenTheError) {
  Env e;
  auto a = delivery::Deliver(e.deliveries, "a", bytes("1"), std::nullopt);
  ASSERT_TRUE(a);
  const std::string bad = e.deliveries + "/out-lost.meta.json";
  // An unreadable record named out-lost.meta.json; the expected message says it names a file
  // outside the deliveries dir, so clean cannot remove it.
  spit(bad, "garbage");
  const std::string msg = "clean: delivery record " + bad +
                          " is unreadable and names a file outside the deliveries dir — delete "
                          "that file and this record by hand";
  // Clean removes what it can, lists it and prints the count, then prints the error and exits 1.
  EXPECT_EQ(e.run({"clean"}), 1);
  EXPECT_EQ(e.out.str(), a->FilePath + "\n");
  EXPECT_EQ(e.err.str(), "removed 1 delivery\nerror: " + msg + "\n");

  e.out.str("");
  e.err.str("");
  EXPECT_EQ(e.run({"clean", "--json"}), 1);
  // The array is empty because a was already removed by the first run; only the record error
  // remains, reported as a JSON object on stderr.
  EXPECT_EQ(e.out.str(), "{\"removed\":[]}\n");
  EXPECT_EQ(e.err.str(), "{\"error\":\"error\",\"message\":\"" + msg + "\"}\n");
}

TEST(Clean, UsageAndConfiguration) {
  Env args;
  // An extra argument is a usage error, exit 2.
  EXPECT_EQ(args.run({"clean", "now"}), 2);
  EXPECT_EQ(args.out.str(), "");
  EXPECT_EQ(args.err.str(), "error: clean: no arguments expected\n");

  Env help;
  EXPECT_EQ(help.run({"clean", "--help"}), 0);
  const std::string usage = help.out.str();
  EXPECT_TRUE(usage.starts_with("usage: corv clean [--json]\n")) << usage;
  EXPECT_NE(usage.find("--json"), std::string::npos);
  EXPECT_NE(usage.find("emit one JSON object on stdout"), std::string::npos);
  EXPECT_NE(usage.find("0 ok (an empty deliveries dir is success), 1 error, 2 usage error."),
            std::string::npos);

  Env relative;
  relative.env["CORVANE_CONFIG_DIR"] = "cfg";
  // A relative config dir is a configuration error, exit 1, not a usage error.
  EXPECT_EQ(relative.run({"clean"}), 1);
  EXPECT_EQ(relative.err.str(),
            "error: CORVANE_CONFIG_DIR \"cfg\" is not an absolute path — set CORVANE_CONFIG_DIR to "
            "one\n");
}

TEST(Sweep, RunsBeforeEveryCommandButCleanReapVersionAndSkill) {
  const std::vector<std::vector<std::string>> skipping = {
      {"version"}, {"skill"}, {"clean", "--help"}, {"__reap"}};
  for (const auto& args : skipping) {
    Env e;
    auto d = delivery::Deliver(e.deliveries, "k", bytes("v"), e.at(0));
    ASSERT_TRUE(d);
    e.run(args);
    EXPECT_TRUE(exists(d->FilePath)) << args[0];
  }
  // The empty command line, help and an unknown command all sweep first.
  const std::vector<std::vector<std::string>> sweeping = {{}, {"help"}, {"nosuch"}};
  for (const auto& args : sweeping) {
    Env e;
    // Due at the current instant, so it is removed, while the one due a second later is kept: an
    // expiry equal to now counts as expired.
    auto due = delivery::Deliver(e.deliveries, "k", bytes("v"), e.at(0));
    auto later = delivery::Deliver(e.deliveries, "l", bytes("v"), e.at(1));
    ASSERT_TRUE(due && later);
    e.run(args);
    EXPECT_FALSE(exists(due->FilePath)) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(exists(later->FilePath));
    EXPECT_EQ(e.err.str().find("warning:"), std::string::npos);
  }
}

TEST(Sweep, AFailureIsAWarningOnly) {
  Env e;
  // Env does not create the directories, so they are made here for the bad record to sit in.
  ASSERT_EQ(::mkdir((e.root + "/cfg").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(e.deliveries.c_str(), 0700), 0);
  const std::string bad = e.deliveries + "/gpg-x.meta.json";
  spit(bad, "?");
  // The unreadable record yields only a warning line; help still runs, prints its usage and exits
  // 0.
  EXPECT_EQ(e.run({"help"}), 0);
  EXPECT_EQ(e.err.str(), "warning: sweeping expired deliveries: keyring Delivery record " + bad +
                             " is unreadable — remove its keyring and record by hand\n");
  EXPECT_EQ(e.out.str(), topUsage(commandTable()) + "\n");

  // Without a configuration directory there is nothing to sweep and nothing to say.
  FakeApp none;
  EXPECT_EQ(none.run({"help"}), 0);
  EXPECT_EQ(none.err.str(), "");
}

TEST(Reap, WrongArgumentCountExitsTwoSilently) {
  // __reap takes exactly two arguments after the command name; zero, one and three are each
  // refused with exit 2 and no output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"__reap"}, {"__reap", "/tmp"}, {"__reap", "a", "b", "c"}}) {
    FakeApp f;
    EXPECT_EQ(f.run(args), 2);
    EXPECT_EQ(f.out.str(), "");
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(Reap, SleepsUntilEachExpiryAtMostAMinuteAndHandsOffWhenDone) {
  Env e;
  // Expiries at +90 and +100 seconds, plus one that never expires and must survive.
  auto first = delivery::Deliver(e.deliveries, "a", bytes("1"), e.at(90));
  auto second = delivery::Deliver(e.deliveries, "b", bytes("2"), e.at(100));
  auto kept = delivery::Deliver(e.deliveries, "c", bytes("3"), std::nullopt);
  ASSERT_TRUE(first && second && kept);
  // Takes the reaper lease by hand so its token can be passed to __reap.
  auto lease = delivery::ArmReaper(e.deliveries, e.clock);
  ASSERT_TRUE(lease && *lease);
  const std::string lock = e.deliveries + "/reaper-v2.lock";
  std::vector<bool> fileSeen;
  // The fake sleep records the wait, checks that the lock file's mtime equals the clock in whole
  // seconds, notes whether the first file still exists, and then advances the clock by the wait.
  e.app.Sleep = [&](base::Duration d) {
    e.slept.push_back(d);
    struct stat st {};
    // The heartbeat was refreshed to the reaper's clock before each sleep.
    EXPECT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec,
              std::chrono::duration_cast<std::chrono::seconds>(e.clock.time_since_epoch()).count());
    fileSeen.push_back(exists(first->FilePath));
    e.clock += d;
  };
  EXPECT_EQ(e.run({"__reap", e.deliveries, (*lease)->Token}), 0);
  // Worked trace: from 0 the first expiry is 90 s away, capped at 60; at 60 it sleeps 30 to reach
  // 90; at 90 it removes a and sleeps 10 to reach 100; then b is removed, nothing with an expiry
  // remains, and the reaper deletes its lock and exits.
  EXPECT_EQ(e.slept,
            (std::vector<base::Duration>{std::chrono::seconds(60), std::chrono::seconds(30),
                                         std::chrono::seconds(10)}));
  EXPECT_EQ(fileSeen, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(exists(second->FilePath));
  EXPECT_TRUE(exists(kept->FilePath));
  EXPECT_FALSE(exists(lock));
  EXPECT_EQ(e.out.str() + e.err.str(), "");
}

TEST(Reap, StopsWhenItsLeaseWasTaken) {
  Env e;
  ASSERT_TRUE(delivery::Deliver(e.deliveries, "a", bytes("1"), e.at(3600)));
  auto lease = delivery::ArmReaper(e.deliveries, e.clock);
  ASSERT_TRUE(lease && *lease);
  const std::string lock = e.deliveries + "/reaper-v2.lock";
  e.app.Sleep = [&](base::Duration d) {
    e.slept.push_back(d);
    // Overwriting the lock with a different token makes the lease someone else's.
    spit(lock, "0123456789abcdef\n");  // another process stole the lock
  };
  EXPECT_EQ(e.run({"__reap", e.deliveries, (*lease)->Token}), 0);
  // After its first sleep the reaper finds the lock no longer holds its token, so it exits 0 and
  // leaves the other holder's lock in place.
  EXPECT_EQ(e.slept.size(), 1u);
  EXPECT_TRUE(exists(lock));
}

TEST(ArmReaper, StartsOneReaperAndReleasesTheLeaseWhenStartingFails) {
  Env e;
  std::vector<std::pair<std::string, std::string>> started;
  e.app.StartReaper = [&](const std::string& dir, const std::string& token) -> base::Status {
    started.emplace_back(dir, token);
    return {};
  };
  ASSERT_TRUE(armReaper(e.app, e.deliveries));
  // The second call finds the lease held and starts nothing, yet still succeeds.
  ASSERT_TRUE(armReaper(e.app, e.deliveries));  // a live reaper holds the lease
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, e.deliveries);
  const std::string lock = e.deliveries + "/reaper-v2.lock";
  std::ifstream in(lock);
  std::string content;
  std::getline(in, content);
  // The lock's first line is the token handed to the started reaper.
  EXPECT_EQ(content, started[0].second);

  ::unlink(lock.c_str());
  e.app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
    return base::fail("no processes left");
  };
  // With the lock gone the lease is taken again, but starting fails: the error is returned with
  // its message and the lock is removed, releasing the lease.
  auto st = armReaper(e.app, e.deliveries);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no processes left");
  EXPECT_FALSE(exists(lock));
}

}  // namespace
}  // namespace corv::cli
