// Process entry: builds the App from the real world and runs one command.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/fd_stream.h"
#include "base/process_guard.h"
#include "base/wiping_heap.h"
#include "cli/commands/command_table.h"
#include "cli/shell/app.h"
#include "cli/shell/config.h"
#include "tokenstore/keyring.h"

namespace {

std::string hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The user's home directory: $HOME, else the password database.
std::string home(bool* failed) {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  *failed = true;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything secret is read. Nothing to report if the kernel refuses:
  // corv works the same, only without the protection.
  (void)corv::base::makeUndumpable();
  // OpenSSL's buffers (TLS records, keys) are wiped when freed; only possible
  // before its first allocation.
  (void)corv::base::wipeCryptoFrees();
  std::ios::sync_with_stdio(false);
  // Values pass through stdin and stdout; these streams keep no copy of them.
  corv::base::FdInBuf inBuf(STDIN_FILENO);
  corv::base::FdOutBuf outBuf(STDOUT_FILENO);
  std::istream in(&inBuf);
  std::ostream out(&outBuf);
  corv::cli::App app;
  app.Stdin = &in;
  app.StdinIsTerminal = corv::cli::stdinIsTerminal;
  app.Stdout = &out;
  app.Stderr = &std::cerr;
  // Connects to the session bus only when a command first uses the keychain.
  app.Keyring = corv::tokenstore::systemKeyring();
  app.Hostname = hostname();
  bool homeFailed = false;
  const std::string h = home(&homeFailed);
  app.HomeConfigDir = corv::cli::DefaultConfigDir(h, homeFailed);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = corv::cli::Run(app, args);
  std::cerr.flush();
  return code;
}
