/*
 * Tests the path that turns command-line options and stdin into a secret to store:
 * prepareSecretInput either generates a password or key locally, or reads a supplied value from
 * stdin, checking options in a fixed order and returning the first error it meets. The prepare
 * helper runs it against a FakeApp whose stdin can be piped, a terminal, absent or failing, and
 * records what was left unread. Further tests cover the flag parser, the rejection sampler behind
 * generated passwords, the private-file rule for passphrase files, and how generated or supplied
 * PGP and SSH keys are checked against their passphrase.
 */
#include "cli/write/secret_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "fake_app.h"
#include "keymaterial/pgp.h"
#include "keymaterial/ssh.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// A stream whose every read fails, as a broken pipe or an I/O error would.
struct FailingBuf : std::streambuf {
  // Throwing from underflow makes the first read of the stream fail; the stdin tests expect that
  // to come back as an error result, never as an escaping exception.
  int_type underflow() override { throw std::runtime_error("read failed"); }
};

// Expected messages shared by several tests; every check compares the whole message text, so any
// change to the wording must be mirrored here.
const char* kLengthCharsetNeedGenerate = "--length and --charset require --generate";
const char* kPipe = "pipe the supplied value on stdin; terminal input would echo it";
const char* kStdinSize = "stdin must contain 1–65536 bytes of UTF-8";
const char* kKeyPassphraseOptions =
    "key writes require exactly one of --passphrase none or --passphrase-file <private-file>; "
    "never pass a literal passphrase";
const char* kNotPrivate =
    "passphrase input must be a private regular file (0600 or stricter), not a symlink";
const char* kChanged = "passphrase file changed while opening";
const char* kFileContent =
    "passphrase file must contain 1–65536 UTF-8 bytes; use --passphrase none for an empty "
    "passphrase";

// One invocation's inputs; stdin is piped unless terminal is set.
struct Invocation {
  // Arguments are positional in the case tables: type, passphrase, file, gen, then stdin data,
  // terminal, no stdin and failing stdin, which default to an empty pipe that reads normally.
  Invocation(std::string t, std::string p, std::string file, GenerationOptions g,
             std::string data = "", bool term = false, bool none = false, bool fails = false)
      : type(std::move(t)),
        passphrase(std::move(p)),
        passphraseFile(std::move(file)),
        gen(std::move(g)),
        stdinData(std::move(data)),
        terminal(term),
        noStdin(none),
        stdinFails(fails) {}
  std::string type;
  // The --passphrase value exactly as typed: "none", "generate", a literal, or empty for not
  // given.
  std::string passphrase;
  // Path for --passphrase-file; empty here does not say whether the flag was given, which
  // GenerationOptions::passphraseFileGiven tracks on its own.
  std::string passphraseFile;
  GenerationOptions gen;
  std::string stdinData;
  bool terminal;
  // When set, the app gets no stdin stream at all; this wins over stdinFails because prepare
  // applies it second.
  bool noStdin;
  bool stdinFails;
};

struct Prepared {
  base::Result<SecretInput> result;
  // Lets a test tell whether the call consumed input, such as terminal text that must stay unread.
  std::string unread;  // what prepareSecretInput left on stdin
};

// The failing stream lives on this frame and is only installed for the call, so the app never
// holds a pointer to it afterwards.
Prepared prepare(const Invocation& c) {
  FakeApp f;
  f.in.str(c.stdinData);
  FailingBuf failing;
  std::istream broken(&failing);
  if (c.stdinFails) f.app.Stdin = &broken;
  if (c.noStdin) f.app.Stdin = nullptr;
  if (c.terminal) f.app.StdinIsTerminal = [] { return true; };
  auto r = prepareSecretInput(f.app, c.type, c.passphrase, c.passphraseFile, c.gen);
  std::string rest;
  // Leftover input is taken only from the pipe; when stdin was swapped or removed the pipe was
  // never offered to the call, so rest stays empty.
  if (!c.stdinFails && !c.noStdin) {
    f.in.clear();
    rest.assign(std::istreambuf_iterator<char>(f.in), {});
  }
  return {std::move(r), rest};
}

// Builds options as though --generate was given; callers set lengthOrCharsetGiven to model an
// explicit --length or --charset, because the checks go by that flag and not by whether the values
// differ from the defaults.
GenerationOptions generating(std::int64_t length = 32, std::string charset = "",
                             bool lengthOrCharsetGiven = false) {
  GenerationOptions g;
  g.generate = true;
  g.length = length;
  g.charset = std::move(charset);
  g.lengthOrCharsetGiven = lengthOrCharsetGiven;
  g.generationGiven = true;
  return g;
}

// ---- generate mode -------------------------------------------------------

TEST(SecretInputGenerate, ChecksInOrderAndStopsAtFirstFailure) {
  const std::string types =
      "--generate supports passwords, pgp-key and ssh-key only; API keys and TOTP seeds must be "
      "supplied by the Target";
  const std::string passwordOnly = "--length and --charset apply only to generated passwords";
  const std::string range = "--length must be between 1 and 65536";
  const std::string charset = "--charset must be alnum or ascii";
  const std::string keysOnly = "passphrase options apply only to PGP/SSH keys";
  const std::string generatedKeys =
      "generated keys accept only --passphrase none or --passphrase generate; never pass a "
      "literal passphrase";
  const std::string exclusive = "--generate and a supplied stdin value are mutually exclusive";
  const std::string emptyStdin = "--generate requires empty nonterminal stdin";

  // Models --passphrase-file= with an empty path: no file is named, yet the flag counts as given
  // and is rejected like a real path.
  GenerationOptions fileGiven = generating();
  fileGiven.passphraseFileGiven = true;

  struct Case {
    const char* name;
    Invocation in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"api key", {"api-key", "", "", generating()}, types},
      {"totp", {"totp", "", "", generating()}, types},
      {"type before length", {"totp", "", "", generating(20, "", true)}, types},
      {"length for ssh", {"ssh-key", "", "", generating(20, "", true)}, passwordOnly},
      {"charset for pgp", {"pgp-key", "", "", generating(32, "alnum", true)}, passwordOnly},
      {"empty charset given for ssh", {"ssh-key", "", "", generating(32, "", true)}, passwordOnly},
      {"length 0", {"password", "", "", generating(0, "", true)}, range},
      {"length 65537", {"password", "", "", generating(65537, "", true)}, range},
      {"negative length", {"password", "", "", generating(-1, "", true)}, range},
      {"range before charset", {"password", "", "", generating(0, "hex", true)}, range},
      {"unknown charset", {"password", "", "", generating(32, "hex", true)}, charset},
      {"upper-case charset", {"password", "", "", generating(32, "ASCII", true)}, charset},
      {"charset before passphrase", {"password", "none", "", generating(32, "hex", true)}, charset},
      {"password with passphrase none", {"password", "none", "", generating()}, keysOnly},
      {"password with passphrase generate", {"password", "generate", "", generating()}, keysOnly},
      {"password with passphrase file", {"password", "", "/p", generating()}, keysOnly},
      {"password with empty passphrase file given", {"password", "", "", fileGiven}, keysOnly},
      {"key with literal passphrase", {"ssh-key", "hunter2", "", generating()}, generatedKeys},
      {"key with passphrase file", {"pgp-key", "", "/p", generating()}, generatedKeys},
      {"key with empty passphrase file given", {"ssh-key", "none", "", fileGiven}, generatedKeys},
      {"key with generate and file", {"ssh-key", "generate", "/p", generating()}, generatedKeys},
      {"passphrase before stdin", {"ssh-key", "x", "", generating(), "data"}, generatedKeys},
      {"password and piped data", {"password", "", "", generating(), "x"}, exclusive},
      {"key and piped newline", {"pgp-key", "none", "", generating(), "\n"}, exclusive},
      {"broken stdin", {"password", "", "", generating(), "", false, false, true}, emptyStdin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.in);
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error().message(), c.want);
  }
}

// A generated password comes back with no phrase, expiry or public key; length and alphabet follow
// the options, with 32 and the default alphabet when neither is given.
TEST(SecretInputGenerate, Passwords) {
  struct Case {
    const char* name;
    Invocation in;
    std::size_t length;
    std::string_view alphabet;
  };
  const std::vector<Case> cases = {
      {"defaults", {"password", "", "", generating()}, 32, kDefaultAlphabet},
      {"alnum", {"password", "", "", generating(500, "alnum", true)}, 500, kAlnumAlphabet},
      {"ascii", {"password", "", "", generating(2000, "ascii", true)}, 2000, kAsciiAlphabet},
      {"one", {"password", "", "", generating(1, "", true)}, 1, kDefaultAlphabet},
      {"longest", {"password", "", "", generating(65536, "", true)}, 65536, kDefaultAlphabet},
      // A terminal is not read, so its pending input does not count as a value.
      {"terminal", {"password", "", "", generating(), "typed", true}, 32, kDefaultAlphabet},
      {"no stdin", {"password", "", "", generating(), "", false, true}, 32, kDefaultAlphabet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.in);
    ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
    const auto& in = *p.result;
    EXPECT_EQ(in.value.size(), c.length);
    EXPECT_EQ(in.value.view().find_first_not_of(c.alphabet), std::string_view::npos);
    EXPECT_FALSE(in.phrase.has_value());
    EXPECT_FALSE(in.expiry.has_value());
    EXPECT_FALSE(in.generatedPublic.has_value());
    // Generation does not read a terminal, so the typed text is still pending on stdin afterwards.
    if (c.in.terminal) {
      EXPECT_EQ(p.unread, "typed");
    }
  }
  // Only the ascii alphabet holds a space; 2000 draws make one near certain.
  auto ascii = prepare({"password", "", "", generating(2000, "ascii", true)});
  ASSERT_TRUE(ascii.result.has_value());
  EXPECT_NE(ascii.result->value.view().find(' '), std::string_view::npos);
}

// ---- supplied mode -------------------------------------------------------

TEST(SecretInputSupplied, ChecksAndReadsStdinExactly) {
  GenerationOptions plain;
  GenerationOptions lengthGiven;
  lengthGiven.length = 20;
  // --length without --generate: generationGiven is true while generate stays false.
  lengthGiven.lengthOrCharsetGiven = lengthGiven.generationGiven = true;
  const std::string longest(65536, 'a');

  struct Case {
    const char* name;
    Invocation in;
    std::string wantError;  // empty: succeeds with stdinData as the value
  };
  const std::vector<Case> cases = {
      {"three letters and a newline", {"password", "", "", plain, "abc\n"}, ""},
      {"spaces kept", {"api-key", "", "", plain, "  key \r\n\n"}, ""},
      {"65536 bytes", {"password", "", "", plain, longest}, ""},
      {"multibyte UTF-8", {"totp", "", "", plain, "s\xc3\xa9same"}, ""},
      {"65537 bytes", {"password", "", "", plain, longest + "b"}, kStdinSize},
      {"empty pipe", {"password", "", "", plain, ""}, kStdinSize},
      {"invalid UTF-8", {"password", "", "", plain, "ab\xff"}, kStdinSize},
      {"truncated UTF-8", {"password", "", "", plain, "ab\xc3"}, kStdinSize},
      {"length without generate",
       {"password", "", "", lengthGiven, "x"},
       kLengthCharsetNeedGenerate},
      {"length before terminal",
       {"password", "", "", lengthGiven, "", true},
       kLengthCharsetNeedGenerate},
      {"terminal", {"password", "", "", plain, "typed", true}, kPipe},
      {"no stdin", {"password", "", "", plain, "", false, true}, kPipe},
      {"size before passphrase", {"password", "none", "", plain, ""}, kStdinSize},
      {"password with passphrase",
       {"password", "none", "", plain, "x"},
       "passphrase options are only valid for PGP/SSH key writes"},
      {"password with passphrase file",
       {"password", "", "/p", plain, "x"},
       "passphrase options are only valid for PGP/SSH key writes"},
      {"key with passphrase generate",
       {"ssh-key", "generate", "", plain, "k"},
       kKeyPassphraseOptions},
      {"key with literal passphrase",
       {"pgp-key", "hunter2", "", plain, "k"},
       kKeyPassphraseOptions},
      {"key with neither", {"ssh-key", "", "", plain, "k"}, kKeyPassphraseOptions},
      {"key with both", {"ssh-key", "none", "/p", plain, "k"}, kKeyPassphraseOptions},
      {"not a key",
       {"ssh-key", "none", "", plain, "not a key"},
       "key and passphrase do not form a usable SSH key; nothing was written"},
      {"not a PGP key",
       {"pgp-key", "none", "", plain, "not a key"},
       "key and passphrase do not form a usable PGP key; nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.in);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(p.result.has_value());
      EXPECT_EQ(p.result.error().message(), c.wantError);
      // None of these failures may carry the stdin-read tag; only a failed read does, so callers
      // can tell them apart.
      EXPECT_FALSE(base::is(p.result.error(), kErrCannotReadStdin));
      continue;
    }
    ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
    EXPECT_EQ(p.result->value.view(), c.in.stdinData);
    EXPECT_FALSE(p.result->phrase.has_value());
  }
}

// A failed read yields an error tagged kErrCannotReadStdin. Reported as text it prints one error
// line and returns kError; a size or encoding error reported as JSON returns kUsage and marks the
// error as usage.
TEST(SecretInputSupplied, StdinReadErrorIsDistinguished) {
  auto p = prepare({"password", "", "", {}, "", false, false, true});
  ASSERT_FALSE(p.result.has_value());
  EXPECT_TRUE(base::is(p.result.error(), kErrCannotReadStdin));
  EXPECT_EQ(p.result.error().message(), "cannot read stdin");

  FakeApp f;
  Output text(f.app, false);
  EXPECT_EQ(reportSecretInputError(text, p.result.error()), exit_code::kError);
  EXPECT_EQ(f.err.str(), "error: cannot read stdin\n");

  FakeApp g;
  Output json(g.app, true);
  EXPECT_EQ(reportSecretInputError(json, base::Error(kStdinSize)), exit_code::kUsage);
  EXPECT_NE(g.err.str().find(R"("error":"usage")"), std::string::npos) << g.err.str();
}

// The six values of each want are read in the order the checks below compare them: generate,
// length, charset, lengthOrCharsetGiven, generationGiven, passphraseFileGiven. A flag counts as
// given even when set to its default, to an empty value, or to false, and --passphrase alone sets
// none of them.
TEST(SecretInputFlags, OptionsTellWhatWasGiven) {
  struct Case {
    std::vector<std::string> args;
    GenerationOptions want;
  };
  const std::vector<Case> cases = {
      {{}, {false, 32, "", false, false, false}},
      {{"--generate"}, {true, 32, "", false, true, false}},
      {{"--length", "32"}, {false, 32, "", true, true, false}},
      {{"--charset="}, {false, 32, "", true, true, false}},
      {{"--generate", "--charset", "ascii", "--length=9"}, {true, 9, "ascii", true, true, false}},
      {{"--generate=false"}, {false, 32, "", false, true, false}},
      {{"--passphrase-file="}, {false, 32, "", false, false, true}},
      {{"--passphrase-file", "/p"}, {false, 32, "", false, false, true}},
      {{"--passphrase", "none"}, {false, 32, "", false, false, false}},
  };
  for (const auto& c : cases) {
    // The passphrase flags are registered by the test so parsing accepts them and
    // generationOptions can see whether --passphrase-file was given.
    FlagSet fs("test");
    fs.String("passphrase", "", "phrase");
    fs.String("passphrase-file", "", "file");
    const auto flags = addGenerationFlags(fs);
    ASSERT_TRUE(fs.parse(c.args).has_value());
    const auto o = generationOptions(flags, fs);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.generate, c.want.generate);
    EXPECT_EQ(o.length, c.want.length);
    EXPECT_EQ(o.charset, c.want.charset);
    EXPECT_EQ(o.lengthOrCharsetGiven, c.want.lengthOrCharsetGiven);
    EXPECT_EQ(o.generationGiven, c.want.generationGiven);
    EXPECT_EQ(o.passphraseFileGiven, c.want.passphraseFileGiven);
  }
  FlagSet fs("help");
  addGenerationFlags(fs);
  const std::string help = fs.helpLines();
  for (const char* line :
       {"generate a password or key locally; no stdin value", "generated password length (1–65536)",
        "generated password alphabet: alnum or ascii"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

// ---- the sampler ---------------------------------------------------------

TEST(SecretInputSampler, Alphabets) {
  std::string lower, upper, digits, punct, ascii;
  for (int c = 32; c <= 126; ++c) {
    ascii.push_back(static_cast<char>(c));
    if (std::islower(c)) lower.push_back(static_cast<char>(c));
    if (std::isupper(c)) upper.push_back(static_cast<char>(c));
    if (std::isdigit(c)) digits.push_back(static_cast<char>(c));
    if (std::ispunct(c)) punct.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(punct.size(), 32u);
  EXPECT_EQ(kDefaultAlphabet, lower + upper + digits + punct);
  EXPECT_EQ(kDefaultAlphabet.size(), 94u);
  EXPECT_EQ(kAlnumAlphabet, lower + upper + digits);
  EXPECT_EQ(kAlnumAlphabet.size(), 62u);
  EXPECT_EQ(kAsciiAlphabet, ascii);
  EXPECT_EQ(kAsciiAlphabet.size(), 95u);
  EXPECT_EQ(alphabetFor(""), kDefaultAlphabet);
  EXPECT_EQ(alphabetFor("alnum"), kAlnumAlphabet);
  EXPECT_EQ(alphabetFor("ascii"), kAsciiAlphabet);
  EXPECT_FALSE(alphabetFor("Alnum").has_value());
  EXPECT_FALSE(alphabetFor("default").has_value());
}

// Hands out scripted bytes and records the size of every request.
struct ScriptedRandom {
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes = {}) : script(std::move(bytes)) {}
  std::vector<std::uint8_t> script;
  std::size_t pos = 0;
  std::vector<std::size_t> requests;
  RandomSource source() {
    return [this](std::span<std::uint8_t> out) -> base::Status {
      requests.push_back(out.size());
      if (pos + out.size() > script.size()) return base::fail("script exhausted");
      for (auto& b : out) b = script[pos++];
      return {};
    };
  }
};

// Uniform sampling by rejection: with n characters the limit is the largest multiple of n not
// above 256, a byte below it picks byte % n, and each round asks only for the characters still
// missing. For the default alphabet the first round of 4 yields 188 rejected, 0 as a, 255
// rejected, 93 as ~; the second round of 2 yields 94 as a and 187 as ~.
TEST(SecretInputSampler, RejectsBytesAtOrAboveTheLimit) {
  struct Case {
    const char* name;
    std::string_view alphabet;
    std::int64_t count;
    std::vector<std::uint8_t> script;
    std::string want;
    std::vector<std::size_t> requests;
  };
  const std::vector<Case> cases = {
      // 94 characters: limit 188, so 188 and 255 are skipped and 187 = 2*94 - 1.
      {"default", kDefaultAlphabet, 4, {188, 0, 255, 93, 94, 187}, "a~a~", {4, 2}},
      {"all rejected first", kDefaultAlphabet, 2, {200, 201, 1, 2}, "bc", {2, 2}},
      // 62 characters: limit 248.
      {"alnum", kAlnumAlphabet, 3, {248, 247, 62, 255, 61}, "9a9", {3, 1, 1}},
      // 95 characters: limit 190; 0 is the space.
      {"ascii", kAsciiAlphabet, 2, {190, 0, 189}, " ~", {2, 1}},
      // 256 characters would reject nothing; a one-character alphabet neither.
      {"single", "x", 2, {255, 0}, "xx", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom r(c.script);
    auto got = sampleCharacters(r.source(), c.count, c.alphabet);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->view(), c.want);
    EXPECT_EQ(r.requests, c.requests);
    // Every scripted byte was consumed, so no round asked for more than it needed.
    EXPECT_EQ(r.pos, c.script.size());
  }
}

// With 256 characters no byte is rejected and each maps to itself; rounds are capped at 256 bytes,
// so 600 characters take 256, 256 and 88.
TEST(SecretInputSampler, ReadsInRoundsOfAtMost256) {
  std::string alphabet;
  for (int i = 0; i < 256; ++i) alphabet.push_back(static_cast<char>(i));
  ScriptedRandom r;
  for (int i = 0; i < 600; ++i) r.script.push_back(static_cast<std::uint8_t>(i));
  auto got = sampleCharacters(r.source(), 600, alphabet);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(r.requests, (std::vector<std::size_t>{256, 256, 88}));
  for (std::size_t i = 0; i < 600; ++i) EXPECT_EQ((*got)[i], static_cast<std::uint8_t>(i));
}

TEST(SecretInputSampler, BoundsAndFailures) {
  const std::string tooBig(257, 'a');
  // Counts outside 1–65536 and alphabets that are empty or longer than 256 are refused before any
  // random bytes are requested.
  for (auto [count, alphabet] :
       std::vector<std::pair<std::int64_t, std::string_view>>{{0, kDefaultAlphabet},
                                                              {65537, kDefaultAlphabet},
                                                              {-5, kDefaultAlphabet},
                                                              {8, ""},
                                                              {8, tooBig}}) {
    ScriptedRandom r({1, 2, 3, 4, 5, 6, 7, 8});
    auto got = sampleCharacters(r.source(), count, alphabet);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "invalid generation bounds");
    EXPECT_TRUE(r.requests.empty());
  }
  // A source that fails in the second round: the error is returned as is.
  ScriptedRandom r({255, 0});
  auto got = sampleCharacters(r.source(), 2, kDefaultAlphabet);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "script exhausted");

  // systemRandom at the largest allowed count.
  auto longest = sampleCharacters(systemRandom, 65536, kAlnumAlphabet);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 65536u);
}

// ---- private files -------------------------------------------------------

class SecretInputFiles : public ::testing::Test {
 protected:
  std::string dir;
  // mkdtemp creates a fresh directory for each test, removed with all its contents by the
  // destructor.
  SecretInputFiles() {
    std::string tmpl = (fs::temp_directory_path() / "corv-phrase-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~SecretInputFiles() override { fs::remove_all(dir); }
  // Writes the content first, then sets the mode exactly with chmod, so the result does not depend
  // on the process umask.
  std::string file(const std::string& name, const std::string& content, unsigned mode = 0600) {
    const std::string p = dir + "/" + name;
    { std::ofstream(p, std::ios::binary) << content; }
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Counts the process's open descriptors on Linux; the iterator's own descriptor is included
  // every time, so only differences between calls mean anything.
  static std::size_t openFds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
};

// A passphrase file must be a regular file reached without a symlink, with no group or other
// permission bits (0600 and 0400 pass, 0640 and 0604 do not), and must hold 1–65536 bytes of valid
// UTF-8, returned verbatim. A missing path gets the same message as a non-private one.
TEST_F(SecretInputFiles, PrivateFileRule) {
  const std::string longest(65536, 'p');
  ::symlink(file("target", "phrase").c_str(), (dir + "/link").c_str());
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  ::mkdir((dir + "/sub").c_str(), 0700);
  struct Case {
    std::string path;
    std::string want;  // content, or the error when wantError
    bool wantError;
  };
  const std::vector<Case> cases = {
      {file("plain", "correct horse\n"), "correct horse\n", false},
      {file("newline", "\n"), "\n", false},
      {file("readonly", "x", 0400), "x", false},
      {file("longest", longest), longest, false},
      {file("group", "x", 0640), kNotPrivate, true},
      {file("other", "x", 0604), kNotPrivate, true},
      {dir + "/link", kNotPrivate, true},
      {dir + "/fifo", kNotPrivate, true},
      {dir + "/sub", kNotPrivate, true},
      {dir + "/missing", kNotPrivate, true},
      {file("empty", ""), kFileContent, true},
      {file("toolong", longest + "p"), kFileContent, true},
      {file("binary", "\xff\xfe"), kFileContent, true},
  };
  const std::size_t fds = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = readPrivateInputFile(c.path);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->view(), c.want);
    }
    // The descriptor count is unchanged after every case, success or failure, so each path closes
    // what it opened.
    EXPECT_EQ(openFds(), fds);
  }
}

// The hook passed to readPrivateInputFile runs between its check of the path and its open. A
// different file or a changed mode shows up as a change, while a symlink or a removed file already
// fails the open.
TEST_F(SecretInputFiles, FileChangedBetweenCheckAndOpen) {
  const std::string path = file("phrase", "right");
  const std::string other = file("other", "attacker");
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"replaced by another private file", [&] { ::rename(other.c_str(), path.c_str()); },
       kChanged},
      {"made readable by the group", [&] { ::chmod(path.c_str(), 0640); }, kChanged},
      {"replaced by a link",
       [&] {
         ::unlink(path.c_str());
         ::symlink(other.c_str(), path.c_str());
       },
       "cannot open passphrase file"},
      {"removed", [&] { ::unlink(path.c_str()); }, "cannot open passphrase file"},
  };
  const std::size_t fds = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are recreated for each case because the previous swap renamed, relinked or
    // removed them.
    file("phrase", "right");
    file("other", "attacker");
    auto got = readPrivateInputFile(path, c.swap);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(openFds(), fds);
    ::unlink(path.c_str());
  }
}

// The descriptor is read-only, close-on-exec and non-blocking; by POSIX, a non-blocking open of a
// FIFO for reading returns at once rather than waiting for a writer. A path that is a symlink is
// refused.
TEST_F(SecretInputFiles, OpenFlags) {
  const std::string path = file("phrase", "x");
  auto f = openPassphraseFile(path);
  ASSERT_TRUE(f.has_value());
  const int fl = ::fcntl(f->fd(), F_GETFL);
  EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fl & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(openPassphraseFile(dir + "/link").has_value());
}

// "none" yields a present but empty phrase, a file yields its bytes with any newline kept, a type
// other than a key yields no phrase at all, and errors from the private-file rule pass through.
TEST_F(SecretInputFiles, ReadPairPassphrase) {
  auto none = readPairPassphrase("pgp-key", "none", "");
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->has_value());
  EXPECT_TRUE((*none)->empty());

  auto fromFile = readPairPassphrase("ssh-key", "", file("phrase", "pw\n"));
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ((*fromFile)->view(), "pw\n");

  auto noPhrase = readPairPassphrase("api-key", "", "");
  ASSERT_TRUE(noPhrase.has_value());
  EXPECT_FALSE(noPhrase->has_value());

  auto group = readPairPassphrase("ssh-key", "", file("group", "pw", 0640));
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message(), kNotPrivate);
}

// ---- keys ----------------------------------------------------------------

TEST_F(SecretInputFiles, GeneratedPGPWithGeneratedPassphrase) {
  // --passphrase generate draws a 32-character phrase from the default alphabet and encrypts the
  // new key with it; the generated public half comes back with a 40-character fingerprint and an
  // armored block.
  auto p = prepare({"pgp-key", "generate", "", generating()});
  ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
  SecretInput& in = *p.result;
  ASSERT_TRUE(in.phrase.has_value());
  EXPECT_EQ(in.phrase->size(), 32u);
  EXPECT_EQ(in.phrase->view().find_first_not_of(kDefaultAlphabet), std::string_view::npos);
  ASSERT_TRUE(in.generatedPublic.has_value());
  EXPECT_EQ(in.generatedPublic->fingerprint.size(), 40u);
  EXPECT_NE(in.generatedPublic->publicKey.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
  EXPECT_FALSE(in.expiry.has_value());

  // The key is protected: it opens with the phrase and with nothing else.
  EXPECT_TRUE(validatePairKey("pgp-key", in.value, *in.phrase).has_value());
  // An empty phrase must not open a key generated with a phrase.
  auto bare = validatePairKey("pgp-key", in.value, base::SecretBytes());
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(),
            "key and passphrase do not form a usable PGP key; nothing was written");

  // Supplied back on stdin with its phrase in a private file, it passes too.
  const std::string phraseFile = file("phrase", std::string(in.phrase->view()));
  // Feeding the generated key back on stdin, with its phrase in a private file, passes the same
  // validation and produces no generated public key.
  auto again = prepare({"pgp-key", "", phraseFile, {}, std::string(in.value.view())});
  ASSERT_TRUE(again.result.has_value()) << again.result.error().message();
  EXPECT_TRUE(again.result->phrase->equals(in.phrase->span()));
  EXPECT_FALSE(again.result->generatedPublic.has_value());

  // clear empties both the value and the phrase.
  in.clear();
  EXPECT_TRUE(in.value.empty());
  EXPECT_TRUE(in.phrase->empty());
}

TEST_F(SecretInputFiles, SuppliedSSHKeyAndItsPassphraseFile) {
  auto key = keymaterial::generateSSH("right");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const std::string pem(key->privateKey.view());
  const std::string sshError =
      "key and passphrase do not form a usable SSH key; nothing was written";
  struct Case {
    const char* name;
    std::string passphrase;
    // Read only when passphrase is empty; the file then supplies the phrase byte for byte.
    std::string fileContent;  // used when passphrase is empty
    std::string want;         // empty: accepted
  };
  const std::vector<Case> cases = {
      {"right phrase", "", "right", ""},
      {"wrong phrase", "", "wrong", sshError},
      // The file's bytes are the phrase: a trailing newline is part of it.
      {"phrase with newline", "", "right\n", sshError},
      {"no phrase", "none", "", sshError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file name is rewritten in each case, so every case reads only its own content.
    const std::string path = c.passphrase.empty() ? file("phrase", c.fileContent) : "";
    auto p = prepare({"ssh-key", c.passphrase, path, {}, pem});
    if (c.want.empty()) {
      ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
      EXPECT_EQ(p.result->value.view(), pem);
      EXPECT_FALSE(p.result->expiry.has_value());
    } else {
      ASSERT_FALSE(p.result.has_value());
      EXPECT_EQ(p.result.error().message(), c.want);
    }
  }

  // Generated with --passphrase none: an unprotected key and an empty phrase.
  auto gen = prepare({"ssh-key", "none", "", generating()});
  ASSERT_TRUE(gen.result.has_value()) << gen.result.error().message();
  EXPECT_TRUE(gen.result->phrase.has_value() && gen.result->phrase->empty());
  ASSERT_TRUE(gen.result->generatedPublic.has_value());
  EXPECT_TRUE(gen.result->generatedPublic->publicKey.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(gen.result->generatedPublic->fingerprint.starts_with("SHA256:"));
}

}  // namespace
}  // namespace corv::cli
