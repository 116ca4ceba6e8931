/*
 * Resolves settings from the environment and the App: the configuration directory, the server URL
 * and its check, the normalized API origin, and the agent token that overrides the stored one. A
 * --token value goes through resolveTokenFlag, which reads stdin or a file or marks the value as
 * literal; agentTokenRefusing turns both failures and literal values into reported usage errors.
 * Token input is capped at kMaxTokenBytes and is refused when empty, spread over several lines or
 * holding a control character.
 */
#include "cli/shell/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/url.h"
#include "base/private_file.h"
#include "base/text.h"

#ifndef CORV_DEFAULT_SERVER
// A build can define CORV_DEFAULT_SERVER to replace this value.
#define CORV_DEFAULT_SERVER "https://vault.corvane.com/api"
#endif

namespace corv::cli {

const std::string_view kBuiltinServer = CORV_DEFAULT_SERVER;

namespace {

// Prefixes the flag form to the message and keeps the OS error attached as a cause.
base::Error tokenFileError(const base::Error& cause) {
  return base::Error::withCauses("--token @<file>: " + cause.message(), {cause});
}

}  // namespace

// "/home/u" gets a slash before the subdirectory, and "/home/u/" is used as it stands; an empty or
// relative home, or a home lookup error, gives an empty string.
std::string DefaultConfigDir(const std::string& home, bool homeError) {
  if (homeError || home.empty() || home[0] != '/') return "";
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  return dir + ".config/corvane";
}

// A set CORVANE_CONFIG_DIR that is not absolute fails outright rather than falling back to the
// App's HomeConfigDir.
base::Result<std::string> configDir(const App& app) {
  const std::string env = app.getenv("CORVANE_CONFIG_DIR");
  if (!env.empty()) {
    if (env[0] == '/') return env;
    return base::fail("CORVANE_CONFIG_DIR " + base::quote(env) +
                      " is not an absolute path — set CORVANE_CONFIG_DIR to one");
  }
  if (!app.HomeConfigDir.empty() && app.HomeConfigDir[0] == '/') return app.HomeConfigDir;
  return base::fail("no config directory: home directory unknown — set CORVANE_CONFIG_DIR");
}

std::string serverURL(const App& app) {
  // Used without any check here; apiBase is where the URL gets validated.
  if (std::string env = app.getenv("CORVANE_SERVER"); !env.empty()) return env;
  if (!app.DefaultServer.empty()) return app.DefaultServer;
  return std::string(kBuiltinServer);
}

base::Result<std::string> apiBase(const App& app) {
  return validateEndpoint(serverURL(app), "set CORVANE_SERVER to");
}

base::Result<std::string> validateEndpoint(const std::string& raw, std::string_view verbPhrase) {
  auto u = api::parseURL(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return base::fail(fmt::format("invalid API endpoint {} — {} an http(s) URL like {}",
                                  base::quote(raw), verbPhrase, kBuiltinServer));
  }
  // Plain http passes only for a loopback host; the accepted text is returned as given, not
  // normalized.
  if (u->scheme == "http" && !api::isLoopbackHost(u->host)) {
    return base::fail(fmt::format(
        "refusing plaintext API endpoint {} — {} an https:// URL (http:// is allowed only for "
        "localhost)",
        base::quote(raw), verbPhrase));
  }
  return raw;
}

base::Result<std::string> apiOrigin(const std::string& raw) {
  auto u = api::parseURL(base::trimSpace(raw));
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return base::fail(fmt::format("{} is not an http(s) origin", base::quote(raw)));
  }
  const std::string host = base::asciiLower(u->hostname);
  std::string origin = u->scheme + "://";
  origin += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool defaultPort =
      (u->scheme == "https" && u->port == "443") || (u->scheme == "http" && u->port == "80");
  if (!u->port.empty() && !defaultPort) origin += ":" + u->port;
  return origin;
}

// Fails only when the configuration directory cannot be found.
base::Result<tokenstore::Store> tokenStore(const App& app) {
  auto dir = configDir(app);
  if (!dir) return base::fail(dir.error());
  tokenstore::Store store;
  store.ConfigDir = *dir;
  store.Keyring = app.Keyring;
  store.Now = app.Now;
  return store;
}

base::SecretString tokenOverride(const App& app, const base::SecretString& flagValue) {
  // A non-blank flag value wins. Otherwise the environment value is trimmed and copied into a
  // SecretString, and the plain std::string copy is wiped so the token does not linger in ordinary
  // memory.
  if (auto t = base::trimSpace(flagValue.view()); !t.empty()) return base::SecretString(t);
  std::string env = app.getenv("CORVANE_TOKEN");
  base::SecretString token(base::trimSpace(env));
  base::wipe(env.data(), env.size());
  return token;
}

base::Result<ResolvedToken> resolveTokenFlag(const App& app, std::string_view flagValue) {
  const std::string_view v = base::trimSpace(flagValue);
  // A blank value yields an empty token with Literal false, which callers take as "use
  // CORVANE_TOKEN or the store".
  if (v.empty()) return ResolvedToken{};
  if (v == "-") {
    // Refused on a terminal because the typed token would be echoed.
    if (app.stdinIsTerminal()) {
      return base::fail(
          R"x(--token -: stdin is a terminal, which would echo the token as you type it — pipe it in (printf '%s\n' "$TOKEN" | corv … --token -) or use --token @<file>)x");
    }
    auto t = readTokenStdin(app.Stdin);
    if (!t) return base::fail(t.error());
    return ResolvedToken{std::move(*t), false};
  }
  if (v.starts_with("@")) {
    auto t = readTokenFile(std::string(v.substr(1)));
    if (!t) return base::fail(t.error());
    return ResolvedToken{std::move(*t), false};
  }
  // Anything that is neither blank, "-" nor "@..." counts as literal; "@" alone reaches
  // readTokenFile with an empty path and fails there.
  return ResolvedToken{base::SecretString(v), true};
}

base::Result<base::SecretString> readTokenStdin(std::istream* reader) {
  if (reader == nullptr) return base::fail("--token -: no stdin to read the token from");
  base::SecretString line;
  line.reserve(kMaxTokenBytes + 1);
  char c = 0;
  // Reads at most one byte past the cap, up to and including the first newline. 4096 bytes plus
  // '\n' is 4097 reads, and stripping the newline leaves 4096, which passes; 4097 bytes with no
  // newline stay 4097 long and are refused.
  while (line.size() < kMaxTokenBytes + 1 && reader->get(c)) {
    line.push_back(static_cast<std::uint8_t>(c));
    if (c == '\n') break;
  }
  // Clears the last byte read so no token byte is left in the local.
  c = 0;
  // Only bad() counts as a failure; the failbit that get sets at end of input is normal.
  if (reader->bad()) {
    return base::fail(base::Error::withCauses("--token -: reading stdin: input/output error",
                                              {base::osError("read", "", EIO)}));
  }
  std::string_view text = line.view();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() >= kMaxTokenBytes + 1) {
    return base::fail(fmt::format(
        "--token -: the line on stdin is longer than {} bytes — not a token", kMaxTokenBytes));
  }
  text = base::trimSpace(text);
  if (text.empty()) return base::fail("--token -: stdin is empty — pipe the token in as one line");
  if (base::hasControl(text)) {
    return base::fail("--token -: the line on stdin holds a control character — not a token");
  }
  return base::SecretString(text);
}

base::Result<base::SecretString> readTokenFile(const std::string& path) {
  if (path.empty()) return base::fail("--token @<file>: no file named after the @");
  // Links are followed (a Kubernetes Secret volume is made of them), but a
  // FIFO or device must not hold up the command: O_NONBLOCK, then S_ISREG.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(tokenFileError(base::osError("open", path, errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return base::fail(tokenFileError(base::osError("stat", path, errno)));
  if (!S_ISREG(sb.st_mode)) {
    return base::fail(fmt::format(
        "--token @<file>: {} is not a regular file — put the token in a file, or pipe it in with "
        "--token -",
        path));
  }
  // Any group or other permission bit fails: 0600 and 0400 pass, while 0644 is refused and shown
  // as "0644".
  if ((sb.st_mode & 077) != 0) {
    return base::fail(fmt::format(
        "--token @<file>: {} is mode {:04o}, so other local users can read the token in it — "
        "tighten it to 0600 (chmod 600 {}; a Kubernetes Secret volume needs defaultMode: 0400)",
        path, sb.st_mode & 0777, path));
  }
  // One byte past the cap, so a file that fills the whole buffer is known to be too large. The
  // loop retries on EINTR and stops at end of file or when the buffer is full.
  base::SecretString content(kMaxTokenBytes + 1);
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(tokenFileError(base::osError("read", path, errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxTokenBytes) {
    return base::fail(fmt::format("--token @<file>: {} is larger than {} bytes — not a token", path,
                                  kMaxTokenBytes));
  }
  const std::string_view text = base::trimSpace(content.view().substr(0, got));
  if (text.empty()) return base::fail(fmt::format("--token @<file>: {} is empty", path));
  // After trimming, any CR or LF still inside the text means the file holds more than one line.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return base::fail(fmt::format(
        "--token @<file>: {} holds more than one line — it must hold the token alone, on one line",
        path));
  }
  if (base::hasControl(text)) {
    return base::fail(fmt::format(
        "--token @<file>: {} holds a control character — it must hold the token alone", path));
  }
  return base::SecretString(text);
}

// Failures from resolveTokenFlag and literal values both become reported usage errors. Otherwise
// the value is returned as is, and it may be empty, which means falling back to CORVANE_TOKEN or
// the store.
ExitOr<base::SecretString> agentTokenRefusing(const App& app, const Output& out,
                                              std::string_view flagValue,
                                              std::string_view refusal) {
  auto r = resolveTokenFlag(app, flagValue);
  if (!r) return reported(out.usage(r.error().message()));
  if (r->Literal) return reported(out.usage(refusal));
  return std::move(r->Value);
}

}  // namespace corv::cli
