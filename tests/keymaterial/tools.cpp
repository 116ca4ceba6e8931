#include "tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corv::keymaterial::testing {

bool haveTool(const char* name) {
  return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

int run(const std::string& command, std::string* out) {
  FILE* p = popen(("exec 2>/dev/null; " + command).c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kmt.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  run("rm -rf " + sh(path_));
}

GpgHome::GpgHome() {
  chmod(dir_.path().c_str(), 0700);
}

GpgHome::~GpgHome() {
  run("gpgconf --homedir " + sh(dir_.path()) + " --kill gpg-agent");
}

std::string GpgHome::gpg(std::string_view args) const {
  return "gpg --batch --no-tty --homedir " + sh(dir_.path()) + " " + std::string(args);
}

void writeFile(const std::string& path, std::string_view contents) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  chmod(path.c_str(), 0600);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace corv::keymaterial::testing
