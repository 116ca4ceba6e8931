/*
 * Table-driven checks of the shell configuration helpers. They cover where the config directory
 * comes from, which server URL is used and whether it passes endpoint validation, how an API
 * origin is normalised, and how an agent token is read from a literal, an @file, stdin or
 * CORVANE_TOKEN. Tests set values on a FakeApp's env map and fields, call the helper directly, and
 * compare either the returned value or the exact error message. The token cases also check that
 * error text never repeats the secret and that reading stops at a known position.
 */
#include "cli/shell/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "fake_app.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConfigDir, EnvironmentHomeAndFailures) {
  FakeApp f;
  // With no CORVANE_CONFIG_DIR the app's home-derived directory is used; the variable, when set,
  // takes precedence over it.
  f.app.HomeConfigDir = "/home/u/.config/corvane";
  EXPECT_EQ(*configDir(f.app), "/home/u/.config/corvane");
  f.env["CORVANE_CONFIG_DIR"] = "/srv/corv";
  EXPECT_EQ(*configDir(f.app), "/srv/corv");
  // A relative override is refused instead of falling back to the home directory.
  f.env["CORVANE_CONFIG_DIR"] = "relative/dir";
  EXPECT_EQ(configDir(f.app).error().message(),
            "CORVANE_CONFIG_DIR \"relative/dir\" is not an absolute path — set CORVANE_CONFIG_DIR "
            "to one");
  f.env.clear();
  f.app.HomeConfigDir = "";
  // With neither source available, the error asks for CORVANE_CONFIG_DIR.
  EXPECT_EQ(configDir(f.app).error().message(),
            "no config directory: home directory unknown — set CORVANE_CONFIG_DIR");
  // A relative home gives an empty result, and so does true as the second argument; empty means
  // there is no default.
  EXPECT_EQ(DefaultConfigDir("/root", false), "/root/.config/corvane");
  EXPECT_EQ(DefaultConfigDir("rel", false), "");
  EXPECT_EQ(DefaultConfigDir("/root", true), "");
}

TEST(ServerURL, PrecedenceAndValidation) {
  FakeApp f;
  // Precedence, from lowest: the built-in server, then app.DefaultServer, then CORVANE_SERVER.
  EXPECT_EQ(serverURL(f.app), kBuiltinServer);
  EXPECT_TRUE(kBuiltinServer.starts_with("https://"));
  EXPECT_TRUE(kBuiltinServer.ends_with("/api"));
  EXPECT_TRUE(apiBase(f.app));
  f.app.DefaultServer = "http://localhost:9/api";
  EXPECT_EQ(serverURL(f.app), "http://localhost:9/api");
  // The variable's value is used verbatim, leading space included.
  f.env["CORVANE_SERVER"] = " http://10.0.0.7/api";  // verbatim, not trimmed
  EXPECT_EQ(serverURL(f.app), " http://10.0.0.7/api");
  f.env["CORVANE_SERVER"] = "http://10.0.0.7/api";
  // serverURL does not validate; apiBase does, and refuses plain http to a host that is not
  // loopback.
  EXPECT_EQ(apiBase(f.app).error().message(),
            "refusing plaintext API endpoint \"http://10.0.0.7/api\" — set CORVANE_SERVER to an "
            "https:// URL (http:// is allowed only for localhost)");
}

TEST(ValidateEndpoint, Table) {
  // Each case ends in one of three outcomes, told apart by a fixed phrase in the message:
  // plaintext for http to a non-loopback host, invalid for anything that is not a well-formed
  // http(s) URL.
  const std::string invalid = "invalid";
  const std::string plaintext = "plaintext";
  struct Case {
    std::string url, want;  // want empty: accepted unchanged
  } cases[] = {
      {"http://localhost:8080/api", ""},
      {"http://127.0.0.5/api", ""},
      {"http://[::1]/api", ""},
      {"http://[::1]:8080/api/", ""},
      {"http://[::ffff:127.0.0.1]:8080/api", ""},
      {"HTTP://LOCALHOST/api", ""},
      // Loopback as the resolver reads it: the transport connects to that
      // address itself, so these never leave the machine.
      {"http://0177.0.0.1/api", ""},
      {"http://127.1:8080/api", ""},
      {"http://localhost./api", ""},
      {"http://x.localhost/api", ""},
      {"http://%6cocalhost/api", ""},
      {"http://0x80000001/api", plaintext},
      {"http://localhost..example/api", plaintext},
      {"https://vault.example.com/api", ""},
      {"https://vault.example.com:8443", ""},
      {"https://user@vault.example.com/api?x=1#f", ""},
      {"http://10.0.0.7/api", plaintext},
      {"http://[::2]/api", plaintext},
      {"http://localhost.example.com/api", plaintext},
      {"http://127.0.0.1.example.com/api", plaintext},
      {"http://[::ffff:10.0.0.1]/api", plaintext},
      {"ftp://x", invalid},
      {"https:///api", invalid},
      {"", invalid},
      {"localhost:8080", invalid},
      {"vault.example.com/api", invalid},
      {"https:vault.example.com", invalid},
      {"://vault.example.com", invalid},
      {"https://h:abc/api", invalid},
      {"https://h:99999/api", invalid},
      {"https://:8443/api", invalid},
      {"https://[::1/api", invalid},
      {"https://h\x01/api", invalid},
      {"https://h x/api", invalid},
  };
  for (const auto& c : cases) {
    // "give" is the phrase spliced into the error before "an http(s) URL like", as the check after
    // the loop shows with a different phrase.
    auto r = validateEndpoint(c.url, "give");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.url);
    } else if (c.want == plaintext) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_THAT(r.error().message(), HasSubstr("refusing plaintext API endpoint")) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_THAT(r.error().message(), HasSubstr("invalid API endpoint")) << c.url;
    }
  }
  // The full invalid message names the built-in server as the example URL.
  EXPECT_EQ(validateEndpoint("ftp://x", "set CORVANE_SERVER to").error().message(),
            "invalid API endpoint \"ftp://x\" — set CORVANE_SERVER to an http(s) URL like " +
                std::string(kBuiltinServer));
}

TEST(APIOrigin, Table) {
  // Origins lower-case the scheme and host, drop userinfo, path, query and fragment, and trim
  // surrounding whitespace. A port is kept only when it differs from the scheme's default: https
  // on 443 and http on 80 lose it, http on 443 and https on 80 keep it, and an empty port after
  // the colon is dropped.
  struct Case {
    std::string url, origin;  // origin empty: refused
  } cases[] = {
      {"HTTPS://LOCALHOST:443/api?x=1", "https://localhost"},
      {"https://LocalHost:443/api/", "https://localhost"},
      {"http://127.0.0.1:443", "http://127.0.0.1:443"},
      {"http://[::1]:8080/api", "http://[::1]:8080"},
      {"http://[::1]:80/api", "http://[::1]"},
      {"https://[::1]:443", "https://[::1]"},
      {"http://h:80", "http://h"},
      {"https://h:80", "https://h:80"},
      {" https://h/api \n", "https://h"},
      {"https://user:pw@Vault.Example:8443/x#frag", "https://vault.example:8443"},
      {"https://h:", "https://h"},
      {"ftp://x", ""},
      {"https:///api", ""},
      {"h:443", ""},
      {"https://h:x", ""},
  };
  for (const auto& c : cases) {
    // Refusals cover a non-http scheme, an empty host, a missing scheme and a port that is not a
    // number.
    auto r = apiOrigin(c.url);
    if (c.origin.empty()) {
      EXPECT_FALSE(r) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.origin) << c.url;
    }
  }
  // The message quotes the input as given, leading space included, not the trimmed form.
  EXPECT_EQ(apiOrigin(" ftp://x").error().message(), "\" ftp://x\" is not an http(s) origin");
}

struct TokenFiles : ::testing::Test {
  // Per-test temporary directory, removed with its contents after each test.
  std::string dir;
  TokenFiles() {
    std::string tmpl = (fs::temp_directory_path() / "corv-tok-XXXXXX").string();
    // mkdtemp rewrites the template's XXXXXX in place and returns that same buffer.
    dir = mkdtemp(tmpl.data());
  }
  ~TokenFiles() override { fs::remove_all(dir); }
  // Writes the content and then sets the exact mode, default 0600; the inner braces close the
  // stream before chmod runs.
  std::string file(const std::string& name, const std::string& content, unsigned mode = 0600) {
    const std::string p = dir + "/" + name;
    { std::ofstream(p, std::ios::binary) << content; }
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(TokenFiles, ReadTokenFileTable) {
  const std::string secret = "agt-secret-token";
  // The size limit is on the raw file, newline included: 4095 characters plus a newline (4096
  // bytes) pass, 4096 plus a newline (4097) fail, and 4096 with no newline passes.
  struct Case {
    std::string content;
    unsigned mode;
    std::string want;  // token, or the start of the message after "<path> "
    // Any group or other bit is refused (0640, 0604), while 0400 and 0700 pass. A bare \r followed
    // by text counts as a second line, but \r\n at the end does not. Whitespace alone is empty.
    bool ok;
  } cases[] = {
      {secret, 0600, secret, true},
      {secret + "\n", 0400, secret, true},
      {secret + "\r\n", 0600, secret, true},
      {"  " + secret + "  \n\n", 0700, secret, true},
      {std::string(4095, 'a') + "\n", 0600, std::string(4095, 'a'), true},
      {std::string(4096, 'a'), 0600, std::string(4096, 'a'), true},
      {secret, 0640, "is mode 0640, so other local users can read the token in it", false},
      {secret, 0604, "is mode 0604", false},
      {std::string(4096, 'a') + "\n", 0600, "is larger than 4096 bytes — not a token", false},
      {std::string(4097, 'a'), 0600, "is larger than 4096 bytes — not a token", false},
      {secret + "\n" + secret, 0600,
       "holds more than one line — it must hold the token alone, on one line", false},
      {secret + "\rx", 0600, "holds more than one line", false},
      {"agt-secret\x01token", 0600, "holds a control character — it must hold the token alone",
       false},
      {"agt-secret\x7ftoken\n", 0600, "holds a control character", false},
      {" \n", 0600, "is empty", false},
      {"", 0600, "is empty", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, t0, t1 and so on, so modes and contents do not interfere.
    const std::string p = file("t" + std::to_string(i++), c.content, c.mode);
    auto r = readTokenFile(p);
    if (c.ok) {
      ASSERT_TRUE(r) << p << ": " << r.error().message();
      EXPECT_EQ(r->view(), c.want);
      continue;
    }
    ASSERT_FALSE(r) << c.want;
    // Failures start with the flag form and the path, and no failure message may contain the
    // secret, even when the file holds exactly it.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("--token @<file>: " + p + " " + c.want));
    EXPECT_THAT(r.error().message(), Not(HasSubstr(secret)));
  }
  // The mode refusal spells out the chmod to run and the mode a Kubernetes Secret volume needs.
  auto perm = readTokenFile(file("wide", secret, 0640));
  const std::string p = dir + "/wide";
  EXPECT_EQ(perm.error().message(),
            "--token @<file>: " + p +
                " is mode 0640, so other local users can read the token in it — tighten it to "
                "0600 (chmod 600 " +
                p + "; a Kubernetes Secret volume needs defaultMode: 0400)");
  // An empty path means a bare @; a missing file reports the open failure in lower case.
  EXPECT_EQ(readTokenFile("").error().message(), "--token @<file>: no file named after the @");
  EXPECT_EQ(readTokenFile(dir + "/missing").error().message(),
            "--token @<file>: open " + dir + "/missing: no such file or directory");
}

// Opening a FIFO for reading used to wait for a writer: a token file that
// is one held the command forever.
TEST_F(TokenFiles, ReadTokenFileRefusesAFifoWithoutWaiting) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs the read on its own thread, so a blocking open is caught by the timeout instead of
  // hanging the test.
  auto read = std::async(std::launch::async, [&] { return readTokenFile(fifo); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck open go before failing.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    FAIL() << "readTokenFile waited on a FIFO";
  }
  auto r = read.get();
  ASSERT_FALSE(r);
  // The refusal points to --token - as the way to pipe a token in.
  EXPECT_EQ(r.error().message(), "--token @<file>: " + fifo +
                                     " is not a regular file — put the token in a file, or pipe "
                                     "it in with --token -");
}

TEST(ReadTokenStdin, LinesLimitsAndWhatIsLeftUnread) {
  struct Case {
    std::string input, want;  // want: token, or the message
    bool ok;
  } cases[] = {
      {"tok\r\nsecond line\n", "tok", true},
      {"  tok  \n", "tok", true},
      {"tok", "tok", true},
      {std::string(4096, 'a') + "\r\n", std::string(4096, 'a'), true},
      {std::string(4097, 'a') + "\n",
       "--token -: the line on stdin is longer than 4096 bytes — not a token", false},
      {std::string(5000, 'a'),
       "--token -: the line on stdin is longer than 4096 bytes — not a token", false},
      {"", "--token -: stdin is empty — pipe the token in as one line", false},
      {" \r\n", "--token -: stdin is empty — pipe the token in as one line", false},
      {"tok\x1b[0men\n", "--token -: the line on stdin holds a control character — not a token",
       false},
  };
  // Only the first line of stdin is read. Its \r\n is stripped, surrounding blanks are trimmed,
  // and the 4096-byte limit applies to the line without its ending, so 4096 characters followed by
  // \r\n pass while 4097, or 5000 with no newline at all, fail. ESC counts as a control character.
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto r = readTokenStdin(&in);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->view(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  std::istringstream in("tok\nrest\n");
  ASSERT_TRUE(readTokenStdin(&in));
  std::string rest;
  std::getline(in, rest);
  // Input after the first line stays in the stream for whoever reads next.
  EXPECT_EQ(rest, "rest");
  std::istringstream big(std::string(6000, 'a'));
  (void)readTokenStdin(&big);
  // For an over-long line, reading stops one byte past the limit: the 4096 allowed bytes plus one
  // to detect the overflow leave the position at 4097.
  EXPECT_EQ(big.tellg(), 4097);
  // A null stream yields an error message.
  EXPECT_EQ(readTokenStdin(nullptr).error().message(),
            "--token -: no stdin to read the token from");
}

TEST_F(TokenFiles, ResolveTokenFlagForms) {
  FakeApp f;
  // A blank flag value means no token at all: an empty Value and no error.
  EXPECT_TRUE(resolveTokenFlag(f.app, "  ")->Value.empty());

  auto literal = resolveTokenFlag(f.app, " lit ");
  ASSERT_TRUE(literal);
  // Only a value given inline counts as literal; @file and - do not.
  EXPECT_TRUE(literal->Literal);
  EXPECT_EQ(literal->Value.view(), "lit");

  auto fromFile = resolveTokenFlag(f.app, "@" + file("t", "from-file\n"));
  ASSERT_TRUE(fromFile);
  EXPECT_FALSE(fromFile->Literal);
  EXPECT_EQ(fromFile->Value.view(), "from-file");

  // The stream holds a second line; only the first is taken.
  f.in.str("piped\r\nnext");
  auto piped = resolveTokenFlag(f.app, "-");
  ASSERT_TRUE(piped);
  EXPECT_FALSE(piped->Literal);
  EXPECT_EQ(piped->Value.view(), "piped");

  // A terminal is refused before anything is read.
  f.in.str("typed\n");
  // clear() resets the flags the previous read left on the stream, so tellg below reports a real
  // position.
  f.in.clear();
  f.app.StdinIsTerminal = [] { return true; };
  auto tty = resolveTokenFlag(f.app, "-");
  ASSERT_FALSE(tty);
  EXPECT_EQ(tty.error().message(),
            "--token -: stdin is a terminal, which would echo the token as you type it — pipe it "
            "in (printf '%s\\n' \"$TOKEN\" | corv … --token -) or use --token @<file>");
  // Position 0 shows the terminal check ran before any read.
  EXPECT_EQ(f.in.tellg(), 0);
}

TEST_F(TokenFiles, AgentTokenRefusingAndOverride) {
  FakeApp f;
  // A literal token is refused as a usage error, code 2, with the given refusal text and without
  // echoing the token.
  auto lit =
      agentTokenRefusing(f.app, Output(f.app, false), "literal-secret", kLiteralTokenRefusal);
  ASSERT_FALSE(lit);
  EXPECT_EQ(lit.error().code(), 2);
  EXPECT_EQ(f.err.str(), std::string("error: ") + kLiteralTokenRefusal + "\n");
  EXPECT_THAT(f.err.str(), Not(HasSubstr("literal-secret")));

  f.err.str("");
  auto bad = agentTokenRefusing(f.app, Output(f.app, true), "@", kLiteralTokenRefusalRun);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 2);
  EXPECT_EQ(f.err.str(),
            "{\"error\":\"usage\",\"message\":\"--token @\\u003cfile\\u003e: no file named after "
            "the @\"}\n");

  // A file token is accepted and returned as its content.
  auto ok = agentTokenRefusing(f.app, Output(f.app, false), "@" + file("t", "tok-file"),
                               kLiteralTokenRefusal);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->view(), "tok-file");

  // The flag's token wins over CORVANE_TOKEN; both are trimmed.
  f.env["CORVANE_TOKEN"] = " env-tok \n";
  // A non-blank flag token wins; a whitespace-only one falls back to CORVANE_TOKEN, trimmed.
  EXPECT_EQ(tokenOverride(f.app, *ok).view(), "tok-file");
  EXPECT_EQ(tokenOverride(f.app, base::SecretString(" ")).view(), "env-tok");
  f.env.clear();
  // With neither set the result is empty.
  EXPECT_TRUE(tokenOverride(f.app, {}).empty());
}

TEST(TokenStore, OnTheConfigDirWithTheAppsKeyringAndClock) {
  FakeApp f;
  f.env["CORVANE_CONFIG_DIR"] = "/srv/corv";
  // The store is built on configDir, so a relative override fails the same way.
  auto s = tokenStore(f.app);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ConfigDir, "/srv/corv");
  // The token file is named token, directly under the config dir.
  EXPECT_EQ(s->FilePath(), "/srv/corv/token");
  EXPECT_EQ(s->Keyring, f.app.Keyring);
  ASSERT_TRUE(s->Now);
  // Now is wired to the app's clock, checked by comparing one call with app.now().
  EXPECT_EQ(s->Now(), f.app.now());
  f.env["CORVANE_CONFIG_DIR"] = "rel";
  EXPECT_FALSE(tokenStore(f.app));
}

}  // namespace
}  // namespace corv::cli
