#include "cli/run/run_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "cli/shell/output.h"
#include "cli/run/reaper.h"
#include "cli/run/run_child.h"
#include "keymaterial/pgp.h"

namespace corv::cli {

namespace {

// Names whose value decides what code a program loads, which binaries it
// finds or whom it trusts.
constexpr std::array<std::string_view, 47> kReservedNames = {
    "BASHOPTS",          "BASH_ENV",          "BROWSER",
    "CDPATH",            "CLASSPATH",         "COMSPEC",
    "CURL_CA_BUNDLE",    "DOTNET_STARTUP_HOOKS", "EDITOR",
    "ENV",               "GCONV_PATH",        "GLIBC_TUNABLES",
    "GNUPGHOME",         "GPG_AGENT_INFO",    "HOME",
    "IFS",               "INPUTRC",           "JAVA_TOOL_OPTIONS",
    "JDK_JAVA_OPTIONS",  "LESSCLOSE",         "LESSOPEN",
    "MANPAGER",          "NODE_EXTRA_CA_CERTS", "NODE_OPTIONS",
    "NODE_PATH",         "NODE_TLS_REJECT_UNAUTHORIZED", "PAGER",
    "PATH",              "PATHEXT",           "PERLLIB",
    "PROMPT_COMMAND",    "PS4",               "PSMODULEPATH",
    "REQUESTS_CA_BUNDLE", "RUBYLIB",          "RUBYOPT",
    "SHELL",             "SHELLOPTS",         "SSH_ASKPASS",
    "SSH_AUTH_SOCK",     "SSL_CERT_DIR",      "SSL_CERT_FILE",
    "SUDO_ASKPASS",      "VISUAL",            "XDG_CONFIG_HOME",
    "ZDOTDIR",           "_JAVA_OPTIONS",
};

constexpr std::array<std::string_view, 9> kReservedPrefixes = {
    "CORVANE_", "BASH_FUNC_", "CORECLR_", "COR_", "DYLD_", "GIT_", "LD_", "PERL5", "PYTHON",
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string t = d != nullptr ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
    return "signal: " + t;
  }
  return "exit status unknown";
}

}  // namespace

std::string envNameOf(const api::Retrieval& r, const std::string& type) {
  const auto it = r.secretMeta.find(type);
  if (it == r.secretMeta.end() || !it->second.envName) return "";
  return std::string(base::trimSpace(*it->second.envName));
}

std::string refusedEnvName(std::string_view name) {
  const bool shaped =
      !name.empty() && (isLetter(name[0]) || name[0] == '_') &&
      std::ranges::all_of(name, [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
  if (!shaped) {
    return "not an environment variable name (a letter or _ first, then letters, digits and _)";
  }
  const std::string u = upper(name);
  if (std::ranges::find(kReservedNames, u) != kReservedNames.end()) {
    return "reserved: " + std::string(name) + " changes how programs load code or find binaries";
  }
  for (const std::string_view p : kReservedPrefixes) {
    if (u.starts_with(p)) {
      return "reserved: " + std::string(p) +
             "* variables change how programs load code or find binaries";
    }
  }
  return "";
}

base::Result<std::string> lookPath(std::string_view file, std::string_view pathList) {
  const std::string f(file);
  int err = 0;
  if (f.find('/') != std::string::npos) {
    if (isExecutableFile(f, &err)) return f;
    return base::fail("exec: " + base::quote(f) + ": " +
                      delivery::sysError("stat", f, err).message());
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pathList.find(':', start);
    std::string dir(pathList.substr(start, end == std::string_view::npos ? end : end - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + f;
    if (!f.empty() && isExecutableFile(candidate, &err)) {
      // A program found through a relative entry would depend on the
      // working directory; such a result is refused.
      if (candidate.front() != '/') {
        return base::fail("exec: " + base::quote(f) + ": cannot run executable found relative "
                          "to current directory");
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base::fail("exec: " + base::quote(f) + ": executable file not found in $PATH");
}

base::Result<GPGTools> findGPG(const App& app) {
  const std::string path = app.getenv("PATH");
  GPGTools t;
  for (const char* tool : {"gpg", "gpgconf"}) {
    auto p = lookPath(tool, path);
    std::error_code ec;
    std::string abs;
    if (p) abs = std::filesystem::absolute(*p, ec).lexically_normal().string();
    if (!p || ec) {
      return base::fail("run: pgp-key requires " + std::string(tool) +
                        " on PATH — install GnuPG before retrying");
    }
    (std::string_view(tool) == "gpg" ? t.gpg : t.gpgconf) = abs;
  }
  return t;
}

base::Status runFed(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                    base::Duration limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(delivery::sysError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return base::fail(delivery::sysError("fork/exec", program, rc));
  }

  // Feed the input without blocking, so that the time limit holds even when
  // the program never reads it.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int in = fds[1];
  std::size_t off = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (in >= 0 && off < input.size()) {
      // A program that exits without reading makes the write fail with
      // EPIPE; the SIGPIPE that comes with it must not end corv.
      sigset_t pipeSignal, saved;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
      const ssize_t n = ::write(in, input.data() + off, input.size() - off);
      const int writeErr = errno;
      if (n < 0 && writeErr == EPIPE) {
        const timespec noWait{};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
      }
      ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      if (n > 0) off += static_cast<std::size_t>(n);
      if (n < 0 && writeErr != EAGAIN && writeErr != EINTR) off = input.size();  // gave up reading
    }
    if (in >= 0 && off >= input.size()) {
      ::close(in);
      in = -1;
    }
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      if (in >= 0) ::close(in);
      return base::fail(delivery::sysError("wait", program, errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (in >= 0) ::close(in);
      return base::fail(program + " did not finish within " + base::formatDuration(limit));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (in >= 0) ::close(in);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::fail(statusText(status));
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
  if (auto st = armReaper(app, dir); !st) {
    Output(app, false).err("warning: could not start the keyring delivery reaper: " +
                           st.error().message() +
                           " — corv clean or a later invocation still removes it\n");
  }
  const std::vector<std::string> args = {tools.gpg,      "--batch",          "--no-tty",
                                         "--no-options", "--homedir",        home->FilePath,
                                         "--import"};
  if (auto st = runFed(tools.gpg, args, pgpEnviron(childEnviron(app)), key.span(),
                       kGPGImportLimit);
      !st) {
    out.error = base::Error::withCauses(
        "importing PGP key into its temporary keyring: " + st.error().message() +
            " — check that GnuPG supports this key format",
        {st.error()});
    return out;
  }
  out.fingerprint = std::move(primary);
  return out;
}

}  // namespace corv::cli
