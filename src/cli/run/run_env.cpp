/*
 * Checks which variable names secrets may be injected under, finds programs and the GnuPG tools on
 * the search path, and loads a PGP key into a temporary keyring home. refusedEnvName first checks
 * the name's shape and then matches its upper-cased form against reserved names and prefixes;
 * refusedEnvNameFlag turns that reason into a usage message. preparePGP settles the primary
 * fingerprint, creates the home and starts the reaper, then pipes the key into gpg --import
 * through runFed. runFed feeds stdin without blocking while waitSuccess holds the time limit.
 */
#include "cli/run/run_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "base/os_error.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/run/reaper.h"
#include "cli/run/run_child.h"
#include "cli/shell/output.h"
#include "keymaterial/pgp.h"

namespace corv::cli {

namespace {

// Names whose value decides what code a program loads, which binaries it
// finds or whom it trusts.
constexpr std::array<std::string_view, 47> kReservedNames = {
    "BASHOPTS",
    "BASH_ENV",
    "BROWSER",
    "CDPATH",
    "CLASSPATH",
    "COMSPEC",
    "CURL_CA_BUNDLE",
    "DOTNET_STARTUP_HOOKS",
    "EDITOR",
    "ENV",
    "GCONV_PATH",
    "GLIBC_TUNABLES",
    "GNUPGHOME",
    "GPG_AGENT_INFO",
    "HOME",
    "IFS",
    "INPUTRC",
    "JAVA_TOOL_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "LESSCLOSE",
    "LESSOPEN",
    "MANPAGER",
    "NODE_EXTRA_CA_CERTS",
    "NODE_OPTIONS",
    "NODE_PATH",
    "NODE_TLS_REJECT_UNAUTHORIZED",
    "PAGER",
    "PATH",
    "PATHEXT",
    "PERLLIB",
    "PROMPT_COMMAND",
    "PS4",
    "PSMODULEPATH",
    "REQUESTS_CA_BUNDLE",
    "RUBYLIB",
    "RUBYOPT",
    "SHELL",
    "SHELLOPTS",
    "SSH_ASKPASS",
    "SSH_AUTH_SOCK",
    "SSL_CERT_DIR",
    "SSL_CERT_FILE",
    "SUDO_ASKPASS",
    "VISUAL",
    "XDG_CONFIG_HOME",
    "ZDOTDIR",
    "_JAVA_OPTIONS",
};

// Matched against the upper-cased name, like kReservedNames, so "ld_preload" is refused by "LD_".
// "PERL5" and "PYTHON" have no underscore, so PERL5LIB and PYTHONPATH also match.
constexpr std::array<std::string_view, 9> kReservedPrefixes = {
    "CORVANE_", "BASH_FUNC_", "CORECLR_", "COR_", "DYLD_", "GIT_", "LD_", "PERL5", "PYTHON",
};

// ASCII ranges only, so the result never depends on the locale as isalpha's can.
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Empty both when the type has no metadata entry and when its envName is unset; a name of only
// spaces also trims to empty.
std::string envNameOf(const api::Retrieval& r, const std::string& type) {
  const auto it = r.secretMeta.find(type);
  if (it == r.secretMeta.end() || !it->second.envName) return "";
  return std::string(base::trimSpace(*it->second.envName));
}

// Shape is checked first, so an empty or malformed name never reaches the reserved lists. For
// example, "1FOO" fails the shape check, while "Path" passes it, is upper-cased to "PATH" and is
// refused.
std::string refusedEnvName(std::string_view name) {
  const bool shaped =
      !name.empty() && (isLetter(name[0]) || name[0] == '_') &&
      std::ranges::all_of(name, [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
  if (!shaped) {
    return "not an environment variable name (a letter or _ first, then letters, digits and _)";
  }
  const std::string u = base::asciiUpper(name);
  if (std::ranges::find(kReservedNames, u) != kReservedNames.end()) {
    return "reserved: " + std::string(name) + " changes how programs load code or find binaries";
  }
  // The first matching prefix in array order is the one named, so "CORVANE_X" reports "CORVANE_*".
  for (const std::string_view p : kReservedPrefixes) {
    if (u.starts_with(p)) {
      return "reserved: " + std::string(p) +
             "* variables change how programs load code or find binaries";
    }
  }
  return "";
}

// Gives the same reason as refusedEnvName, prefixed with the flag and the quoted name, so a write
// and a later run give the same explanation.
std::string refusedEnvNameFlag(std::string_view name) {
  const std::string why = refusedEnvName(name);
  if (why.empty()) return "";
  return "--env-name " + base::quote(name) + " is a name corv run refuses — " + why +
         "; nothing was sent";
}

base::Result<std::string> lookPath(std::string_view file, std::string_view pathList) {
  return delivery::lookPath(file, pathList);
}

// Searches the PATH that app.getenv returns, so a Getenv hook decides it. gpg is looked up before
// gpgconf, and the first tool not found ends the search with an error naming it.
base::Result<GPGTools> findGPG(const App& app) {
  const std::string path = app.getenv("PATH");
  GPGTools t;
  for (const char* tool : {"gpg", "gpgconf"}) {
    // Found the way the delivery store finds gpgconf again to stop the agent.
    auto p = delivery::findProgram(tool, path);
    if (!p) {
      return base::fail("run: pgp-key requires " + std::string(tool) +
                        " on PATH — install GnuPG before retrying");
    }
    (std::string_view(tool) == "gpg" ? t.gpg : t.gpgconf) = *p;
  }
  return t;
}

base::Status runFed(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                    base::Duration limit) {
  int fds[2];
  // Both ends are close-on-exec so no spawned program keeps them open; the read end reaches the
  // child only as its stdin stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::osError("pipe", "", errno));
  base::SpawnOptions opts;
  opts.in = base::ChildStream::from(fds[0]);
  opts.out = opts.err = base::ChildStream::null();
  opts.unblockSignals = true;
  auto pid = base::spawnProcess(program, args, env, opts);
  ::close(fds[0]);
  // The parent's read end is already closed on both paths. Once the child closes stdin or exits, a
  // write therefore fails with EPIPE instead of filling the pipe.
  if (!pid) {
    ::close(fds[1]);
    return base::fail(base::osError("fork/exec", program, pid.error()));
  }

  // Feed the input without blocking, so that the time limit holds even when
  // the program never reads it.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int in = fds[1];
  std::size_t off = 0;
  // The callback runs while waitSuccess waits. Each call writes whatever the pipe takes and
  // advances off by that amount.
  auto done = base::waitSuccess(*pid, program, limit, [&] {
    if (in >= 0 && off < input.size()) {
      // A program that exits without reading makes the write fail with
      // EPIPE; the SIGPIPE that comes with it must not end corv.
      sigset_t pipeSignal, saved;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
      // A write may be partial. For example, with 100000 bytes of input, a call that writes 65536
      // leaves off at 65536, and a later call sends the rest.
      const ssize_t n = ::write(in, input.data() + off, input.size() - off);
      const int writeErr = errno;
      // Consumes the SIGPIPE that is pending while it is blocked, with a zero timeout, so the
      // signal is not delivered when the old mask is restored.
      if (n < 0 && writeErr == EPIPE) {
        const timespec noWait{};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
      }
      ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      if (n > 0) off += static_cast<std::size_t>(n);
      // EAGAIN (pipe full) and EINTR are retried on a later call. Any other error jumps off to the
      // end, so the check below closes the pipe.
      if (n < 0 && writeErr != EAGAIN && writeErr != EINTR) off = input.size();  // gave up reading
    }
    // Closing after the last byte gives the child EOF. Setting in to -1 makes later calls and the
    // final close skip it.
    if (in >= 0 && off >= input.size()) {
      ::close(in);
      in = -1;
    }
  });
  // Still open only when waitSuccess returned before all input was fed, for instance at the time
  // limit.
  if (in >= 0) ::close(in);
  return done;
}

PreparedPGP preparePGP(App& app, const std::string& dir, const base::SecretString& key,
                       const GPGTools& tools, base::Time expiry, std::string_view fingerprint) {
  PreparedPGP out;
  std::string primary(fingerprint);
  if (primary.empty()) {
    auto parsed = keymaterial::parsePGP(key.view(), {});
    if (!parsed) {
      out.error = parsed.error();
      return out;
    }
    primary = std::move(parsed->fingerprint);
  }
  auto home = delivery::GPGHome(dir, tools.gpgconf, expiry);
  if (!home) {
    out.error = home.error();
    return out;
  }
  out.home = *home;
  // A reaper that fails to start only prints a warning; the key is still imported.
  if (auto st = armReaper(app, dir); !st) {
    Output(app, false)
        .err("warning: could not start the keyring delivery reaper: " + st.error().message() +
             " — corv clean or a later invocation still removes it\n");
  }
  // --homedir points gpg at the fresh home, and pgpEnviron drops GNUPGHOME and GPG_AGENT_INFO, so
  // the import stays out of the user's own keyring.
  const std::vector<std::string> args = {tools.gpg,   "--batch",      "--no-tty", "--no-options",
                                         "--homedir", home->FilePath, "--import"};
  if (auto st = runFed(tools.gpg, args, pgpEnviron(childEnviron(app)), key.span(), kGPGImportLimit);
      !st) {
    // The runFed error is kept as a cause under the added advice.
    out.error = base::Error::withCauses(
        "importing PGP key into its temporary keyring: " + st.error().message() +
            " — check that GnuPG supports this key format",
        {st.error()});
    return out;
  }
  // The fingerprint is set only after a successful import.
  out.fingerprint = std::move(primary);
  return out;
}

}  // namespace corv::cli
