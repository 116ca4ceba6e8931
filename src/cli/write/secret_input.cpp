/*
 * Gathers the value for a Secret write, either generated or read from piped stdin, together with a
 * passphrase for PGP and SSH key types. prepareSecretInput picks generate or supplied from
 * GenerationOptions.generate, and for key types validatePairKey then parses the key with its
 * phrase and records any expiry. Secret bytes are held in SecretBytes and SecretString, and
 * scratch read buffers are wiped after use. A passphrase file is read only if it is a private
 * regular file: it is checked by lstat before opening and by fstat after, and the device and inode
 * must match.
 */
#include "cli/write/secret_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <utility>

#include "base/os_error.h"
#include "base/utf8.h"
#include "keymaterial/pgp.h"
#include "keymaterial/ssh.h"
#include "keymaterial/sshkey/sshkey.h"

namespace corv::cli {

namespace {

constexpr std::string_view kPassword = "password";
constexpr std::string_view kPGPKey = "pgp-key";
constexpr std::string_view kSSHKey = "ssh-key";

// Values, phrases and input files: 1 to this many bytes; one more is read to
// tell a file at the limit from one past it.
constexpr std::size_t kMaxInputBytes = 65536;
// The bound on a generated password's length and on sampleCharacters' count.
constexpr std::int64_t kMaxLength = 65536;
// Generated key passphrases are drawn from the default alphabet.
constexpr std::int64_t kGeneratedPhraseLength = 32;

constexpr const char* kGenerateTypes =
    "--generate supports passwords, pgp-key and ssh-key only; API keys and TOTP seeds must be "
    "supplied by the Target";
constexpr const char* kLengthCharsetPasswordOnly =
    "--length and --charset apply only to generated passwords";
constexpr const char* kLengthRange = "--length must be between 1 and 65536";
constexpr const char* kCharsetValues = "--charset must be alnum or ascii";
constexpr const char* kPassphraseKeysOnly = "passphrase options apply only to PGP/SSH keys";
constexpr const char* kGeneratedKeyPassphrase =
    "generated keys accept only --passphrase none or --passphrase generate; never pass a literal "
    "passphrase";
constexpr const char* kGenerateWithStdin =
    "--generate and a supplied stdin value are mutually exclusive";
constexpr const char* kGenerateNeedsEmptyStdin = "--generate requires empty nonterminal stdin";
constexpr const char* kPhraseGenerationFailed = "could not generate a key passphrase";
constexpr const char* kKeyGenerationFailed = "could not generate the key pair";
constexpr const char* kPasswordGenerationFailed = "could not generate a password";
constexpr const char* kLengthCharsetNeedGenerate = "--length and --charset require --generate";
constexpr const char* kPipeTheValue =
    "pipe the supplied value on stdin; terminal input would echo it";
constexpr const char* kStdinSize = "stdin must contain 1–65536 bytes of UTF-8";
constexpr const char* kGenerationBounds = "invalid generation bounds";
constexpr const char* kKeyPassphraseOptions =
    "key writes require exactly one of --passphrase none or --passphrase-file <private-file>; "
    "never pass a literal passphrase";
constexpr const char* kPassphraseOptionsKeysOnly =
    "passphrase options are only valid for PGP/SSH key writes";
constexpr const char* kNotPrivateFile =
    "passphrase input must be a private regular file (0600 or stricter), not a symlink";
constexpr const char* kCannotOpen = "cannot open passphrase file";
constexpr const char* kFileChanged = "passphrase file changed while opening";
constexpr const char* kFileContent =
    "passphrase file must contain 1–65536 UTF-8 bytes; use --passphrase none for an empty "
    "passphrase";
constexpr const char* kUnusablePGP =
    "key and passphrase do not form a usable PGP key; nothing was written";
constexpr const char* kUnusableSSH =
    "key and passphrase do not form a usable SSH key; nothing was written";

bool isKeyType(std::string_view t) {
  return t == kPGPKey || t == kSSHKey;
}

// Our message, with the cause kept for is()/as() but not shown.
std::unexpected<base::Error> failWith(const char* message, const base::Error& cause) {
  return base::fail(base::Error::withCauses(message, {cause}));
}

bool validSize(const base::SecretBytes& b) {
  // Accepts 1 to 65536 bytes of valid UTF-8, so the one extra byte read past the limit (65537 in
  // all) makes the input fail.
  return !b.empty() && b.size() <= kMaxInputBytes && base::validUTF8(b.view());
}

// Up to kMaxInputBytes + 1 bytes of stdin; false on a read error, with
// whatever was read already wiped.
bool readStdin(std::istream& in, base::SecretBytes& out) {
  std::array<char, 4096> buf{};
  while (out.size() <= kMaxInputBytes && in.good()) {
    // The request shrinks near the cap: with 65536 bytes already held, want is 1, so out never
    // exceeds 65537 bytes.
    const std::size_t want = std::min(buf.size(), kMaxInputBytes + 1 - out.size());
    in.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A short read at end of input still sets gcount, so the final partial chunk is kept.
    out.append({reinterpret_cast<const std::uint8_t*>(buf.data()), got});
  }
  base::wipe(buf.data(), buf.size());
  // Only bad() marks a real read error; eof and fail after a short read are the normal end of
  // input.
  if (in.bad()) {
    out.clear();
    return false;
  }
  return true;
}

base::Result<SecretInput> generate(App& app, std::string_view secretType,
                                   std::string_view passphrase, std::string_view passphraseFile,
                                   const GenerationOptions& g) {
  if (secretType != kPassword && !isKeyType(secretType)) return base::fail(kGenerateTypes);
  if (g.lengthOrCharsetGiven && secretType != kPassword) {
    return base::fail(kLengthCharsetPasswordOnly);
  }
  // Checked even when --length was not given, so the default length must lie in 1..65536.
  if (g.length < 1 || g.length > kMaxLength) return base::fail(kLengthRange);
  const auto alphabet = alphabetFor(g.charset);
  if (!alphabet) return base::fail(kCharsetValues);
  if (secretType == kPassword) {
    // passphraseFileGiven also catches a --passphrase-file given with an empty value.
    if (!passphrase.empty() || !passphraseFile.empty() || g.passphraseFileGiven) {
      return base::fail(kPassphraseKeysOnly);
    }
  } else if (!passphraseFile.empty() || g.passphraseFileGiven ||
             (!passphrase.empty() && passphrase != "none" && passphrase != "generate")) {
    return base::fail(kGeneratedKeyPassphrase);
  }
  // A terminal is not read: that would wait for the user to type.
  if (app.Stdin != nullptr && !app.stdinIsTerminal()) {
    if (app.Stdin->get() != std::istream::traits_type::eof()) return base::fail(kGenerateWithStdin);
    if (app.Stdin->bad() || !app.Stdin->eof()) return base::fail(kGenerateNeedsEmptyStdin);
  }

  SecretInput in;
  if (secretType == kPassword) {
    // Generation uses systemRandom directly, not a source the caller supplies.
    auto pw = sampleCharacters(systemRandom, g.length, *alphabet);
    if (!pw) return failWith(kPasswordGenerationFailed, pw.error());
    in.value = std::move(*pw);
    return in;
  }
  // Emplaced empty, so the key is generated unprotected unless a phrase is generated next.
  in.phrase.emplace();
  if (passphrase == "generate") {
    auto phrase = sampleCharacters(systemRandom, kGeneratedPhraseLength, kDefaultAlphabet);
    if (!phrase) return failWith(kPhraseGenerationFailed, phrase.error());
    *in.phrase = std::move(*phrase);
  }
  // PGP generation is also given the app's current time.
  auto key = secretType == kSSHKey ? keymaterial::generateSSH(in.phrase->view())
                                   : keymaterial::generatePGP(in.phrase->view(), app.now());
  if (!key) return failWith(kKeyGenerationFailed, key.error());
  in.value = std::move(key->privateKey);
  // The public key and fingerprint go back to the caller separately from the private value.
  in.generatedPublic = GeneratedPublic{std::move(key->publicKey), std::move(key->fingerprint)};
  return in;
}

base::Result<SecretInput> supplied(App& app, std::string_view secretType,
                                   std::string_view passphrase, std::string_view passphraseFile,
                                   const GenerationOptions& g) {
  if (g.lengthOrCharsetGiven) return base::fail(kLengthCharsetNeedGenerate);
  // Terminal input is refused because typing the value would echo it.
  if (app.Stdin == nullptr || app.stdinIsTerminal()) return base::fail(kPipeTheValue);
  SecretInput in;
  // A read error gets the sentinel, which reportSecretInputError reports as a failure instead of a
  // usage error.
  if (!readStdin(*app.Stdin, in.value)) return base::fail(kErrCannotReadStdin);
  if (!validSize(in.value)) return base::fail(kStdinSize);
  auto phrase = readPairPassphrase(secretType, passphrase, std::string(passphraseFile));
  if (!phrase) return base::fail(phrase.error());
  // For types other than key types this is an empty optional.
  in.phrase = std::move(*phrase);
  return in;
}

}  // namespace

const base::Error kErrCannotReadStdin = base::Error::sentinel("cannot read stdin");

void SecretInput::clear() {
  value.clear();
  if (phrase) phrase->clear();
}

// lengthOrCharsetGiven depends on whether the flags were set, not on their values; generationGiven
// is true for any of --generate, --length or --charset.
GenerationOptions generationOptions(const GenerationFlags& flags, const FlagSet& fs) {
  GenerationOptions o;
  o.generate = *flags.generate;
  o.length = *flags.length;
  o.charset = *flags.charset;
  o.lengthOrCharsetGiven = fs.isSet("length") || fs.isSet("charset");
  o.generationGiven = o.lengthOrCharsetGiven || fs.isSet("generate");
  o.passphraseFileGiven = fs.isSet("passphrase-file");
  return o;
}

int reportSecretInputError(const Output& out, const base::Error& err) {
  // Only a stdin read error is a runtime failure; every other input error is reported as usage.
  if (base::is(err, kErrCannotReadStdin)) return out.fail(err);
  return out.usage(err.message());
}

base::Result<SecretInput> prepareSecretInput(App& app, std::string_view secretType,
                                             std::string_view passphrase,
                                             std::string_view passphraseFile,
                                             const GenerationOptions& generation) {
  // Every early return destroys the partly filled input, which wipes it.
  auto in = generation.generate ? generate(app, secretType, passphrase, passphraseFile, generation)
                                : supplied(app, secretType, passphrase, passphraseFile, generation);
  if (!in) return in;
  if (isKeyType(secretType)) {
    // For key types phrase is always engaged: generate emplaces it, and readPairPassphrase returns
    // an engaged optional for key types.
    auto expiry = validatePairKey(secretType, in->value, *in->phrase);
    if (!expiry) return base::fail(expiry.error());
    in->expiry = *expiry;
  }
  return in;
}

std::optional<std::string_view> alphabetFor(std::string_view charset) {
  // An empty charset selects the default alphabet.
  if (charset.empty()) return kDefaultAlphabet;
  if (charset == "alnum") return kAlnumAlphabet;
  if (charset == "ascii") return kAsciiAlphabet;
  return std::nullopt;
}

base::Result<base::SecretString> sampleCharacters(const RandomSource& random, std::int64_t count,
                                                  std::string_view alphabet) {
  // At most 256 symbols, since each random byte picks one symbol.
  if (count < 1 || count > kMaxLength || alphabet.empty() || alphabet.size() > 256) {
    return base::fail(kGenerationBounds);
  }
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t size = alphabet.size();
  // Rejection sampling: limit is the largest multiple of size that is at most 256, and larger
  // bytes are dropped. For 62 symbols, 256 % 62 = 8, so limit is 248, bytes 248 to 255 are
  // discarded, and each symbol maps from exactly 4 byte values.
  const std::size_t limit = 256 - (256 % size);
  std::array<std::uint8_t, 256> buf{};
  struct Wiper {
    std::array<std::uint8_t, 256>& b;
    ~Wiper() { base::wipe(b.data(), b.size()); }
  } wiper{buf};
  base::SecretString out;
  out.reserve(n);
  while (out.size() < n) {
    // At most the remaining count, up to 256 bytes, is drawn per round; rejected bytes simply mean
    // more rounds.
    const std::size_t want = std::min(n - out.size(), buf.size());
    if (auto st = random(std::span(buf.data(), want)); !st) {
      // Partial output is dropped when the random source fails.
      out.clear();
      return base::fail(st.error());
    }
    for (std::size_t i = 0; i < want && out.size() < n; ++i) {
      if (buf[i] >= limit) continue;
      out.push_back(static_cast<std::uint8_t>(alphabet[buf[i] % size]));
    }
  }
  return out;
}

base::Result<std::optional<base::SecretBytes>> readPairPassphrase(std::string_view secretType,
                                                                  std::string_view passphrase,
                                                                  const std::string& path) {
  if (!isKeyType(secretType)) {
    if (!passphrase.empty() || !path.empty()) return base::fail(kPassphraseOptionsKeysOnly);
    return std::optional<base::SecretBytes>();
  }
  // Exactly one of the two must be given: both empty and both set fail alike.
  if (passphrase.empty() == path.empty()) return base::fail(kKeyPassphraseOptions);
  if (!passphrase.empty()) {
    if (passphrase != "none") return base::fail(kKeyPassphraseOptions);
    // An engaged but empty value means an unprotected key, which differs from the empty optional
    // returned for other types.
    return std::optional<base::SecretBytes>(base::SecretBytes());
  }
  auto phrase = readPrivateInputFile(path);
  if (!phrase) return base::fail(phrase.error());
  return std::optional<base::SecretBytes>(std::move(*phrase));
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    // Closes its own descriptor and takes the other's, which is left at -1 so its destructor
    // closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<InputFile> openPassphraseFile(const std::string& path) {
  // O_NOFOLLOW refuses a symlink in the last path component, and O_NONBLOCK keeps a FIFO swapped
  // in from blocking the open; the fstat check then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail(base::osError("open", path, errno));
  return InputFile(fd);
}

base::Result<base::SecretBytes> readPrivateInputFile(const std::string& path,
                                                     const std::function<void()>& beforeOpen) {
  struct stat before {};
  // lstat does not follow links, so a symlink fails S_ISREG; any group or other bit fails too, so
  // 0640 is refused while 0600 and 0400 pass.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      (before.st_mode & 077) != 0) {
    return base::fail(kNotPrivateFile);
  }
  // Lets a caller act between the check and the open.
  if (beforeOpen) beforeOpen();
  auto file = openPassphraseFile(path);
  if (!file) return failWith(kCannotOpen, file.error());
  struct stat opened {};
  // A file replaced after the lstat, for example by a rename, has another inode and fails here.
  if (::fstat(file->fd(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      (opened.st_mode & 077) != 0) {
    return base::fail(kFileChanged);
  }
  base::SecretBytes content;
  std::array<std::uint8_t, 4096> buf{};
  bool readFailed = false;
  // The same 65537-byte cap as stdin; a read interrupted by a signal is retried.
  while (content.size() <= kMaxInputBytes) {
    const std::size_t want = std::min(buf.size(), kMaxInputBytes + 1 - content.size());
    const ssize_t got = ::read(file->fd(), buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      break;
    }
    if (got == 0) break;
    content.append({buf.data(), static_cast<std::size_t>(got)});
  }
  base::wipe(buf.data(), buf.size());
  // An empty file fails too, which is why the message points to --passphrase none.
  if (readFailed || !validSize(content)) {
    content.clear();
    return base::fail(kFileContent);
  }
  return content;
}

base::Result<std::optional<base::Time>> validatePairKey(std::string_view secretType,
                                                        const base::SecretBytes& key,
                                                        const base::SecretBytes& phrase) {
  if (secretType == kPGPKey) {
    // The phrase is passed as a single-candidate span; the key's expiry, if any, is returned.
    auto pgp = keymaterial::parsePGP(key.view(), std::span(&phrase, 1));
    if (!pgp) return failWith(kUnusablePGP, pgp.error());
    return pgp->expiresAt;
  }
  if (secretType == kSSHKey) {
    // SSH keys give no expiry.
    auto ssh = keymaterial::sshkey::parse(key.view(), phrase.view());
    if (!ssh) return failWith(kUnusableSSH, keymaterial::sshkey::error(ssh.error()));
    return std::optional<base::Time>();
  }
  // Other types have nothing to validate.
  return std::optional<base::Time>();
}

}  // namespace corv::cli
