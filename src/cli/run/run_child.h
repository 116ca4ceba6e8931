// Running the child of corv run: its environment, its masked output, the
// signals it is sent, the renewal of its key files and its exit code.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "cli/shell/app.h"
#include "delivery/delivery.h"

namespace corv::cli {

// How often the key files of a running child get their expiry pushed out,
// and how far.
inline constexpr base::Duration kRenewEvery = std::chrono::minutes(5);
inline constexpr base::Duration kDeliveryLifetime = std::chrono::minutes(15);
// How long the child's output is still relayed after it has exited (a
// background process may hold the pipes open).
inline constexpr base::Duration kOutputDrain = std::chrono::seconds(2);

struct ChildTiming {
  base::Duration renewEvery = kRenewEvery;
  base::Duration drain = kOutputDrain;
};

// Runs path with argv (argv[0] as typed) and the inherited environment plus
// injected ("NAME=value"; one entry per name, the injected one); its output
// goes through maskers of masks. The
// result is the exit code corv ends with once the child has started; a child
// that could not be started is an error for the caller to report.
base::Result<int> runChild(App& app, const std::string& path, std::span<const std::string> argv,
                           std::span<const base::SecretString> injected,
                           std::span<const base::SecretBytes> masks,
                           std::vector<delivery::Delivery> deliveries,
                           const ChildTiming& timing = {});

// The inherited environment of a child: App.Environ (else the process's)
// without CORVANE_TOKEN in any letter case.
std::vector<std::string> childEnviron(const App& app);
// env without GNUPGHOME and GPG_AGENT_INFO, for a child that gets its own
// temporary keyring home.
std::vector<std::string> pgpEnviron(std::vector<std::string> env);

// env without every entry whose name an injected entry has: a program that
// reads the first entry of a name must see the injected value.
std::vector<std::string> withoutInjectedNames(std::vector<std::string> env,
                                              std::span<const base::SecretString> injected);

// Whether the controlling terminal's foreground process group is ours: the
// terminal then signals the child itself on Ctrl-C and Ctrl-\.
bool terminalSignalsOurGroup();

// Passes a signal corv caught on to the child, by the rules: never SIGPIPE,
// and SIGINT or SIGQUIT only when the terminal did not already send them to
// the child's group.
void forwardSignal(pid_t child, int sig, bool terminalOwnsGroup);

// 128 + signal for a killed child, the exit status for one that exited, 1
// otherwise (no state, or stopped).
int childExitCode(std::optional<int> waitStatus);

}  // namespace corv::cli
