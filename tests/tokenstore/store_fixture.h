// A store on a throw-away directory, with a keychain that can fail each call.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tokenstore/store.h"

namespace corv::tokenstore::testing {

namespace fs = std::filesystem;

// In-memory Keyring whose three error fields, when set, make every call of that kind fail with
// that error. sets and removes are counted before the error check, so they include refused calls;
// get is not counted.
struct FakeKeyring : Keyring {
  std::map<std::string, std::string> entries;  // "service/user" -> value
  std::optional<base::Error> getErr, setErr, removeErr;
  int sets = 0, removes = 0;

  // Entries are keyed "service/user", so has and value below look up the "corvane" service.
  static std::string k(std::string_view s, std::string_view u) {
    return std::string(s) + "/" + std::string(u);
  }
  base::Result<base::SecretString> get(std::string_view s, std::string_view u) override {
    if (getErr) return base::fail(*getErr);
    auto it = entries.find(k(s, u));
    // An absent entry answers kKeychainEntryNotFound, as remove does when nothing was erased; the
    // Store tests rely on this to tell "not stored" apart from an unreachable keychain.
    if (it == entries.end()) return base::fail(kKeychainEntryNotFound);
    return base::SecretString(it->second);
  }
  base::Status set(std::string_view s, std::string_view u, const base::SecretString& v) override {
    ++sets;
    if (setErr) return base::fail(*setErr);
    entries[k(s, u)] = std::string(v.view());
    return {};
  }
  base::Status remove(std::string_view s, std::string_view u) override {
    ++removes;
    if (removeErr) return base::fail(*removeErr);
    if (entries.erase(k(s, u)) == 0) return base::fail(kKeychainEntryNotFound);
    return {};
  }
  bool has(std::string_view user) const { return entries.contains(k("corvane", user)); }
  // Uses at, so it throws std::out_of_range when the entry is missing; tests call it only where
  // the entry must exist.
  std::string value(std::string_view user) const { return entries.at(k("corvane", user)); }
};

// Fixed clock handed to Store.Now, so file ages set relative to kNow give repeatable pruning
// results.
inline const base::Time kNow{std::chrono::seconds{1700000000}};

// Each test gets a fresh mkdtemp directory and an empty FakeKeyring shared with the store.
// ConfigDir is not created here, so a test starts with nothing on disk.
struct StoreTest : ::testing::Test {
  std::string root;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  Store store;

  StoreTest() {
    std::string tmpl = (fs::temp_directory_path() / "corv-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
    root = mkdtemp(tmpl.data());
    store.ConfigDir = root + "/corvane";
    store.Keyring = keyring;
    store.Now = [] { return kNow; };
  }
  ~StoreTest() override { fs::remove_all(root); }

  std::string path(std::string_view name) const {
    return store.ConfigDir + "/" + std::string(name);
  }
  // Creates ConfigDir at 0700 and the file at the given mode; tests that want directory warnings
  // widen the directory after this call.
  void put(std::string_view name, std::string_view content, unsigned mode = 0600) {
    fs::create_directories(store.ConfigDir);
    ::chmod(store.ConfigDir.c_str(), 0700);
    {
      // The inner block closes the stream, so the content is flushed before the chmod that
      // follows.
      std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(path(name).c_str(), mode);
  }
  std::string read(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // symlink_status makes a dangling symbolic link count as existing.
  bool exists(std::string_view name) const { return fs::exists(fs::symlink_status(path(name))); }
  // Keeps permission plus setuid, setgid and sticky bits; a failed stat records a test failure and
  // yields 0 from the zeroed struct.
  static unsigned mode(const std::string& p) {
    struct stat sb {};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
    return sb.st_mode & 07777;
  }
};

inline base::SecretString S(std::string_view s) {
  return base::SecretString(s);
}

}  // namespace corv::tokenstore::testing
