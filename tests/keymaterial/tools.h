// Running the real ssh-keygen, openssl and gpg from tests, in throw-away
// directories.
#pragma once

#include <string>
#include <string_view>

namespace corv::keymaterial::testing {

bool haveTool(const char* name);

// Runs a shell command; returns its exit status and, in out, its standard
// output (standard error is discarded unless the command redirects it).
int run(const std::string& command, std::string* out = nullptr);

// The argument quoted for the shell.
std::string sh(std::string_view arg);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A private GnuPG home under /tmp (short, so the agent's socket paths fit);
// its agent is stopped on destruction.
class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;
  // "gpg --batch --homedir H " followed by args.
  std::string gpg(std::string_view args) const;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

void writeFile(const std::string& path, std::string_view contents);
std::string readFile(const std::string& path);

}  // namespace corv::keymaterial::testing
