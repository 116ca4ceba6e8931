// The one place where results become JSON and failures become diagnostics.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/shell/app.h"

namespace corv::api {
struct ProblemChoice;
}

namespace corv::cli {

// Exit codes: the contract agents script against.
namespace exit_code {
inline constexpr int kOK = 0;
inline constexpr int kError = 1;
inline constexpr int kUsage = 2;
inline constexpr int kUnreachable = 3;
inline constexpr int kNotAuthenticated = 4;
inline constexpr int kAgentBlocked = 5;
inline constexpr int kNoGrant = 6;
inline constexpr int kRefused = 7;
inline constexpr int kNotFound = 8;
inline constexpr int kKeysPending = 9;
inline constexpr int kDecrypt = 10;
}  // namespace exit_code

// The exit code for a service problem code; unknown codes exit 1.
int exitCodeForProblem(std::string_view code);

using Fields = std::map<std::string, std::string>;

// A value, or the exit code of a failure already reported through Output:
// the caller returns that code and prints nothing more.
template <typename T>
using ExitOr = std::expected<T, ExitError>;

// The failure for a code that a reporting call (fail, usage, diagnose…) gave.
inline std::unexpected<ExitError> reported(int code) {
  return std::unexpected(ExitError(code));
}

struct DecryptFailure;

class Output {
 public:
  Output(App& app, bool json) : app_(app), json_(json) {}

  App& app() const { return app_; }
  bool json() const { return json_; }

  // Writes value as one compact JSON line on stdout; 0, or 1 when it cannot
  // be encoded.
  int emitJSON(const base::JSON& value) const;
  // emitJSON for a document holding secret values: the encoded line is
  // wiped once written, and so are the string values of value.
  int emitSecretJSON(base::JSON& value) const;
  void diagnose(std::string_view code, std::string_view message, std::string_view hint) const;
  // Reports a usage error (code "usage"), with a hint when one is given;
  // returns exit code 2.
  int usage(std::string_view message, std::string_view hint = {}) const;
  void diagnoseWithFields(std::string_view code, std::string_view message, std::string_view hint,
                          const Fields& fields) const;
  // Reports any error of the server-access layer, the store or the
  // configuration, and returns its exit code.
  int fail(const base::Error& err) const;
  // fail, with problemHint as the hint of a service problem that carries
  // none of its own; other errors keep their fixed hints.
  int fail(const base::Error& err, std::string_view problemHint) const;
  // Reports why a retrieval could not be opened; always exit 10.
  int decryptFailed(const DecryptFailure& f) const;

  // Text the server chose, as this output shows it: in text mode with its
  // control characters escaped (base::escapeControls), so that it can
  // neither drive the terminal nor break a line; JSON escapes on its own.
  std::string untrusted(std::string_view text) const;

  // Plain lines on the two streams.
  void out(std::string_view text) const;
  void err(std::string_view text) const;

 private:
  // The lines of an ambiguous selection, one per choice, with a note when
  // two of them read alike.
  std::string ambiguousChoices(const std::vector<api::ProblemChoice>& choices) const;

  App& app_;
  bool json_;
};

// The hint of a server that could not be reached.
inline constexpr const char* kRetryLaterHint = "retry later";

inline constexpr const char* kKeychainUnreachableSuffix =
    " — this machine's enrollment is most likely stored there";
inline constexpr const char* kKeychainUnreachableHint =
    "run corv from a session that can reach the OS keychain (the one it was enrolled from), or "
    "unlock the keychain — do not enroll again from here; tell your human if neither is possible";

}  // namespace corv::cli
