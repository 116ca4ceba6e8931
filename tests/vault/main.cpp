// corv-testvault: runs the local stand-in vault with a fixture so corv can be
// tried end to end on one machine. Prints the API base URL and a fresh
// Enrollment Token, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vault.h"

namespace {

constexpr std::string_view kUsage =
    "usage: corv-testvault [--fixture <file>] [--port <n>] [--json]\n"
    "\n"
    "Serves the vault API under <base>/api on 127.0.0.1 (an ephemeral port unless\n"
    "--port is given) and the admin interface under <base>/_admin. Prints the API\n"
    "base URL and a fresh Enrollment Token; stops on SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  corv::testvault::Options opts;
  bool asJSON = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--fixture" || a == "--port") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--fixture") {
        opts.fixturePath = v;
      } else {
        char* end = nullptr;
        long p = std::strtol(v.c_str(), &end, 10);
        if (end == v.c_str() || *end != '\0' || p < 0 || p > 65535) {
          std::cerr << "corv-testvault: --port wants a number from 0 to 65535\n";
          return 2;
        }
        opts.port = static_cast<int>(p);
      }
    } else if (a == "--json") {
      asJSON = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "corv-testvault: unexpected argument " << a << "\n" << kUsage;
      return 2;
    }
  }

  // Block the stop signals before any server thread exists, so only the
  // sigwait below ever sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto vault = corv::testvault::TestVault::start(opts);
  if (!vault) {
    std::cerr << "corv-testvault: " << vault.error().message() << "\n";
    return 1;
  }
  std::string token = (*vault)->newEnrollmentToken();
  if (asJSON) {
    nlohmann::json j = {{"base_url", (*vault)->baseURL()},
                        {"admin_url", (*vault)->origin() + "/_admin"},
                        {"enrollment_token", token}};
    std::cout << j.dump() << std::endl;
  } else {
    std::cout << "base URL: " << (*vault)->baseURL() << "\n"
              << "enrollment token: " << token << "\n"
              << "admin: " << (*vault)->origin() << "/_admin\n"
              << "try: CORVANE_SERVER=" << (*vault)->baseURL() << " corv enroll --token -\n"
              << std::flush;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*vault)->stop();
  return 0;
}
