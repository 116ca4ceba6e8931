/*
 * Implements App's readers: each one calls its hook when it is set and otherwise uses the process
 * environment, the system clock or a real sleep. The free stdinIsTerminal asks the terminal driver
 * through tcgetattr.
 */
#include "cli/shell/app.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace corv::cli {

std::string App::getenv(std::string_view name) const {
  if (Getenv) return Getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

void App::sleep(base::Duration d) const {
  if (Sleep) {
    Sleep(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

base::Time App::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<base::Duration>(base::Clock::now());
}

std::vector<std::string> App::environ() const {
  if (Environ) return Environ();
  std::vector<std::string> env;
  // Copies each entry of the process environment, in order.
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool stdinIsTerminal() {
  termios t{};
  return tcgetattr(STDIN_FILENO, &t) == 0;
}

}  // namespace corv::cli
