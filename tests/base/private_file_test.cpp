/*
 * Tests the private file helpers inside a fresh temporary directory. writePrivateFile creates
 * missing parent directories as 0700, writes through a temporary name and renames it onto the
 * target as 0600, narrowing wider existing modes. A failed rename leaves the old target and no
 * temporary. PrivateFile::create makes distinct 0600 temporaries that are removed at scope end
 * unless kept. Also covers ensurePrivateDir on non-directories, readPrivateFile errors and
 * existsNoFollow on dangling links.
 */
#include "base/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corv::base {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corv-pf-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl must be a writable buffer; the destructor removes
    // the whole tree even after a failed assertion.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

unsigned modeOf(const std::string& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  // 07777 keeps the permission and special bits and drops the file-type bits, so 0600 compares
  // exactly.
  return sb.st_mode & 07777;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Restores the process umask, so a test can run under a careless one.
struct Umask {
  mode_t old;
  // umask returns the previous mask, which the destructor puts back.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(PrivateFile, WritesPrivateFileInPrivateDirsEvenUnderAnOpenUmask) {
  TempDir t;
  // With umask 0, files and directories would come out world-readable unless the helper sets its
  // modes explicitly.
  Umask open(0);
  const std::string dir = t.path + "/a/b";
  const std::string target = dir + "/token";
  ASSERT_TRUE(writePrivateFile(dir, ".token.tmp.", target, bytes("tok\n7")));
  EXPECT_EQ(slurp(target), "tok\n7");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(t.path + "/a"), 0700u);
  // Only the target remains, so the temporary file was renamed onto it and not left behind.
  EXPECT_EQ(names(dir), std::vector<std::string>{"token"});
}

TEST(PrivateFile, ReplacesAWiderFileAndNarrowsAWiderDir) {
  TempDir t;
  const std::string target = t.path + "/agent";
  { std::ofstream(target) << "old"; }
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  ASSERT_TRUE(writePrivateFile(t.path, ".agent.tmp.", target, bytes("new")));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(t.path), 0700u);
}

TEST(PrivateFile, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir t;
  // A non-empty directory cannot be replaced by a file.
  const std::string target = t.path + "/token";
  fs::create_directory(target);
  { std::ofstream(target + "/keep") << "x"; }
  // The rename onto a non-empty directory fails; the error carries an errno, the temporary is gone
  // and the directory's content is untouched.
  auto st = writePrivateFile(t.path, ".token.tmp.", target, bytes("new"));
  ASSERT_FALSE(st);
  EXPECT_NE(errnoOf(st.error()), 0);
  EXPECT_EQ(names(t.path), std::vector<std::string>{"token"});
  EXPECT_EQ(slurp(target + "/keep"), "x");
}

TEST(PrivateFile, TemporaryNamesAreExclusiveAndRemovedUnlessKept) {
  TempDir t;
  std::string kept;
  {
    auto a = PrivateFile::create(t.path, "agent-key.staged");
    // Two temporaries with the same prefix get distinct paths, both beginning with the prefix.
    auto b = PrivateFile::create(t.path, "agent-key.staged");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().starts_with(t.path + "/agent-key.staged"));
    EXPECT_EQ(modeOf(a->path()), 0600u);
    ASSERT_TRUE(a->finish(bytes("k")));
    // keep() stops the removal at scope end; b, never kept, is removed.
    a->keep();
    kept = a->path();
  }
  // b was abandoned: only the kept one stays.
  EXPECT_EQ(names(t.path), std::vector<std::string>{fs::path(kept).filename().string()});
  EXPECT_EQ(slurp(kept), "k");
}

TEST(PrivateFile, DirectoryThatIsAFileAndMissingReads) {
  TempDir t;
  const std::string file = t.path + "/plain";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(ensurePrivateDir(file));
  // A path below a regular file also fails.
  EXPECT_FALSE(ensurePrivateDir(file + "/sub"));

  auto missing = readPrivateFile(t.path + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + t.path + "/nope: no such file or directory");

  // Reading a directory fails, but not as a missing file.
  auto dir = readPrivateFile(t.path);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(isNotExist(dir.error()));
}

TEST(PrivateFile, ExistsNoFollowSeesADanglingLink) {
  TempDir t;
  const std::string link = t.path + "/agent-key";
  ASSERT_EQ(::symlink("/nonexistent/target", link.c_str()), 0);
  // The link itself is reported even though its target does not exist.
  EXPECT_TRUE(existsNoFollow(link));
  EXPECT_FALSE(existsNoFollow(t.path + "/token"));
}

}  // namespace
}  // namespace corv::base
