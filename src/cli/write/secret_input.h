// The one gate through which every write obtains its new value: generated
// on this machine (a password, an SSH or PGP key pair, a key passphrase) or
// read byte for byte from piped stdin or a private file. The whole
// combination of type and options is checked here, before any network call,
// so a wrong invocation costs no Write Approval and no Coverage fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "cli/shell/app.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/flags.h"
#include "cli/shell/output.h"
#include "cli/write/ids.h"

namespace corv::cli {

// The public half of a key made here; not secret.
struct GeneratedPublic {
  std::string publicKey;
  std::string fingerprint;
};

// The prepared input. Owned by the command; value and phrase are wiped by
// clear() and when it goes away.
struct SecretInput {
  base::SecretBytes value;                  // password, API key, TOTP seed or private key text
  std::optional<base::SecretBytes> phrase;  // key types only; empty: an unprotected key
  std::optional<base::Time> expiry;         // from a PGP key's lifetime
  std::optional<GeneratedPublic> generatedPublic;

  SecretInput() = default;
  SecretInput(SecretInput&&) noexcept = default;
  SecretInput& operator=(SecretInput&&) noexcept = default;
  SecretInput(const SecretInput&) = delete;
  SecretInput& operator=(const SecretInput&) = delete;
  ~SecretInput() { clear(); }

  void clear();
};

// What the generation flags say, with what was given on the command line (a
// flag left at its default counts as not given).
struct GenerationOptions {
  bool generate = false;
  std::int64_t length = 32;
  std::string charset;
  bool lengthOrCharsetGiven = false;  // --length or --charset appeared
  bool generationGiven = false;       // --generate, --length or --charset appeared
  bool passphraseFileGiven = false;   // --passphrase-file appeared, even with an empty value
};

// Reads the flags registered by addGenerationFlags on fs, after parsing.
GenerationOptions generationOptions(const GenerationFlags& flags, const FlagSet& fs);

// Returned, unwrapped, when stdin fails mid-read: the commands report it as
// an ordinary failure (exit 1), every other error of prepareSecretInput as a
// usage error (exit 2). Use reportSecretInputError rather than testing for it.
extern const base::Error kErrCannotReadStdin;

// Reports an error of prepareSecretInput through out and returns its exit
// code: 1 for kErrCannotReadStdin, 2 (code "usage") for the rest.
int reportSecretInputError(const Output& out, const base::Error& err);

// The checked input for a write of a Secret of type secretType. passphrase
// and passphraseFile are the values of --passphrase and --passphrase-file.
// Reads stdin through app.Stdin and app.stdinIsTerminal(), and the clock
// through app.now() for a generated PGP key's creation time.
base::Result<SecretInput> prepareSecretInput(App& app, std::string_view secretType,
                                             std::string_view passphrase,
                                             std::string_view passphraseFile,
                                             const GenerationOptions& generation);

// ---- passwords ----------------------------------------------------------

// The alphabets a generated password is drawn from. A character's position
// is what the sampler indexes, so the order is part of the contract.
inline constexpr std::string_view kDefaultAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
inline constexpr std::string_view kAlnumAlphabet = kDefaultAlphabet.substr(0, 62);
inline constexpr std::string_view kAsciiAlphabet =
    " !\"#$%&'()*+,-./0123456789:;<=>?@"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}~";

// The alphabet of a --charset value ("" is the default), or none.
std::optional<std::string_view> alphabetFor(std::string_view charset);

// count characters drawn uniformly from alphabet by rejection sampling:
// random bytes come in rounds of min(still needed, 256), and a byte at or
// above the largest multiple of the alphabet size is skipped.
base::Result<base::SecretString> sampleCharacters(const RandomSource& random, std::int64_t count,
                                                  std::string_view alphabet);

// ---- key passphrases and private input files ----------------------------

// The phrase of a key write from --passphrase and --passphrase-file: for
// "pgp-key" and "ssh-key" exactly one of "none" (an empty phrase) or a
// private file; for any other type neither (no phrase). TOTP seed files are
// read through it too, as type "ssh-key" with no passphrase.
base::Result<std::optional<base::SecretBytes>> readPairPassphrase(std::string_view secretType,
                                                                  std::string_view passphrase,
                                                                  const std::string& path);

// An open file descriptor, closed when this goes away.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}
  InputFile(InputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens path read-only, non-blocking (a FIFO must not hold the command up),
// close-on-exec, and failing on a final symbolic link.
base::Result<InputFile> openPassphraseFile(const std::string& path);

// The private-file rule: path must be a regular file with no group or other
// permission bits, not a symbolic link, still the same file once open, and
// hold 1 to 65536 bytes of UTF-8, returned exactly. beforeOpen runs between
// the check of the path and the open (tests replace the file there).
base::Result<base::SecretBytes> readPrivateInputFile(const std::string& path,
                                                     const std::function<void()>& beforeOpen = {});

// Checks that key opens with phrase: "pgp-key" returns the key's expiry,
// "ssh-key" none; any other type passes unchecked.
base::Result<std::optional<base::Time>> validatePairKey(std::string_view secretType,
                                                        const base::SecretBytes& key,
                                                        const base::SecretBytes& phrase);

}  // namespace corv::cli
