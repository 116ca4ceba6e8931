// corv clean, and the hidden __reap command that the detached reaper runs.
#include <algorithm>

#include "cli/commands/commands.h"
#include "cli/shell/config.h"
#include "delivery/delivery.h"

namespace corv::cli {

namespace {

// The reaper wakes at least this often to refresh its heartbeat, well inside
// the age at which another process would steal its lock.
constexpr base::Duration kReaperHeartbeat = std::chrono::seconds(60);

}  // namespace

std::string cleanUsage(const FlagSet& fs) {
  return "usage: corv clean [--json]\n"
         "\n"
         "Delete every tracked delivery now, expired or not: key files, --out files and\n"
         "temporary keyrings, including those kept with --ttl 0. Each removed path is printed on\n"
         "its own line, or as {\"removed\":[\"…\"]} with --json. Files in the deliveries "
         "directory\n"
         "that no record tracks are left alone. Purely local: no server round-trip.\n"
         "\n"
         "Flags:\n" +
         fs.helpLines() +
         "\n"
         "Exit codes: 0 ok (an empty deliveries dir is success), 1 error, 2 usage error.";
}

int cmdClean(App& app, const Command&, Args args) {
  FlagSet fs("clean");
  bool* json = fs.Bool("json", false, kJSONFlagHelp);
  const std::string usage = cleanUsage(fs);
  auto p = parseCommandFlags(app, fs, usage, args);
  if (!p.ok) return p.code;
  Output o(app, *json);
  if (!p.args.empty()) {
    return o.usage("clean: no arguments expected");
  }
  auto dir = configDir(app);
  if (!dir) return o.fail(dir.error());
  auto cleaned = delivery::Clean(*dir + "/deliveries");
  std::sort(cleaned.removed.begin(), cleaned.removed.end());
  if (*json) {
    if (int code = o.emitJSON(base::JSON{{"removed", cleaned.removed}}); code != 0) return code;
  } else {
    std::string lines;
    for (const auto& path : cleaned.removed) lines += path + "\n";
    o.out(lines);
    const std::size_t n = cleaned.removed.size();
    o.err("removed " + std::to_string(n) + (n == 1 ? " delivery\n" : " deliveries\n"));
  }
  if (cleaned.error) {
    o.diagnose("error", "clean: " + cleaned.error->message(), "");
    return exit_code::kError;
  }
  return exit_code::kOK;
}

// The detached reaper: removes what is due, sleeps until the next expiry
// (refreshing its heartbeat at least every minute), and hands the lease off
// when nothing with an expiry is left. Its output goes nowhere and its exit
// code is not observed.
int cmdReap(App& app, const Command&, Args args) {
  if (args.size() != 2) return exit_code::kUsage;
  delivery::Lease lease{args[0], args[1]};
  for (;;) {
    const base::Time now = app.now();
    auto due = delivery::ReapDue(lease.Dir, now);
    if (!due || *due) {
      auto held = lease.Hold(now);
      if (!held || !*held) break;
      base::Duration wait = kReaperHeartbeat;
      if (due && *due) wait = std::min(wait, base::subSaturating(**due, now));
      // A new Delivery may expire sooner than the one waited for: the real
      // wait ends as soon as a record appears (a test's sleep hook stands in
      // for it).
      if (app.Sleep) {
        app.sleep(wait);
      } else {
        delivery::AwaitRecords(lease.Dir, wait);
      }
      continue;
    }
    auto next = lease.HandOff(now);
    if (!next || !*next) return exit_code::kOK;
    lease = **next;
  }
  (void)lease.Release();
  return exit_code::kOK;
}

}  // namespace corv::cli
