// The context of one invocation: everything a command may touch of the
// outside world. The entry fills it with the real facilities; tests replace
// them. Every reader of an optional hook falls back to the real facility when
// the hook is empty.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "tokenstore/keyring.h"

namespace corv::cli {

struct App {
  std::istream* Stdin = nullptr;
  std::function<bool()> StdinIsTerminal;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  std::function<std::string(std::string_view)> Getenv;
  std::shared_ptr<tokenstore::Keyring> Keyring;
  std::string Hostname;
  std::string HomeConfigDir;
  std::string DefaultServer;
  std::function<void(base::Duration)> Sleep;
  std::function<base::Time()> Now;
  std::function<base::Status(const std::string& dir, const std::string& token)> StartReaper;
  std::function<std::vector<std::string>()> Environ;

  // Readers with the fallbacks.
  std::string getenv(std::string_view name) const;
  bool stdinIsTerminal() const { return StdinIsTerminal && StdinIsTerminal(); }
  void sleep(base::Duration d) const;
  base::Time now() const;
  std::vector<std::string> environ() const;
};

// Whether standard input is a terminal (the terminal driver answers TCGETS).
bool stdinIsTerminal();

// An exit code whose diagnostic was already printed: the error of ExitOr
// (output.h), or carried inside a base::Error by exitError.
class ExitError : public base::ErrorKind {
 public:
  explicit ExitError(int code) : code_(code) {}
  std::string text() const override { return "exit " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};
inline base::Error exitError(int code) {
  return base::Error::of(ExitError(code));
}

using Args = std::span<const std::string>;

}  // namespace corv::cli
