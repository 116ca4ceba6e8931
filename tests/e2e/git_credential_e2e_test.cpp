// corv as git's credential helper, driven by the real git: git credential
// fill against the test vault, approve and reject touching nothing, and a
// push over HTTP to git http-backend behind a small server here that asks
// for the token with Basic authentication.
#include <dirent.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "corv_fixture.h"

namespace corv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kForgeToken = "demo-only-forge-token-5c1d";
constexpr const char* kPushToken = "demo-only-push-token-7f3a";
constexpr const char* kGit = "/usr/bin/git";
constexpr const char* kHttpBackend = "/usr/lib/git-core/git-http-backend";

nlohmann::json helperFixture() {
  auto f = nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "forge"}, {"target": "team"}, {"target": "twin-a"},
                          {"target": "twin-b"}, {"target": "gated"}, {"target": "local-git"}],
    "targets": [
      {"name": "forge", "matchers": ["forge.example.com"],
       "identities": [{"name": "bot", "auth_methods": [
         {"type": "password", "secrets": [{"type": "password", "value": "demo-only pw"}]},
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "FORGE"}]}]}]},
      {"name": "team", "matchers": ["team.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password", "secrets": [{"type": "password", "value": "demo-only alice"}]}]},
         {"name": "bob", "auth_methods": [
           {"type": "password", "secrets": [{"type": "password", "value": "demo-only bob"}]}]}]},
      {"name": "twin-a", "matchers": ["twin.example.com"],
       "identities": [{"name": "a", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-a"}]}]}]},
      {"name": "twin-b", "matchers": ["twin.example.com"],
       "identities": [{"name": "b", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-b"}]}]}]},
      {"name": "closed", "matchers": ["closed.example.com"],
       "identities": [{"name": "c", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-c"}]}]}]},
      {"name": "gated", "matchers": ["gated.example.com"],
       "identities": [{"name": "ci", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-gated",
                                          "approval_required": true}]}]}]},
      {"name": "local-git", "matchers": ["127.0.0.1"],
       "identities": [{"name": "pusher", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "PUSH"}]}]}]}
    ]})");
  f["targets"][0]["identities"][0]["auth_methods"][1]["secrets"][0]["value"] = kForgeToken;
  f["targets"][6]["identities"][0]["auth_methods"][0]["secrets"][0]["value"] = kPushToken;
  return f;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct GitCredentialE2E : CorvBinaryTest {
  testvault::Options vaultOptions() const override {
    testvault::Options o;
    o.fixture = helperFixture();
    return o;
  }

  void SetUp() override {
    CorvBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    if (!fs::exists(kGit)) GTEST_SKIP() << "git is not installed";
    // git runs "!corv git-credential" through the shell: corv must be on PATH.
    fs::create_directories(root + "/bin");
    fs::create_symlink(CORV_BINARY, root + "/bin/corv");
    env["PATH"] = root + "/bin:" + env["PATH"];
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_TERMINAL_PROMPT"] = "0";
    const Outcome o = corv({"git-credential", "setup", "--global"});
    ASSERT_EQ(o.code, 0) << o.err;
    ASSERT_EQ(o.out,
              "git config --global --replace-all --fixed-value credential.helper "
              "'!corv git-credential' '!corv git-credential'\n");
  }

  Outcome git(const std::vector<std::string>& args, const std::string& input = "",
              const std::string& cwd = "") const {
    std::vector<std::string> all{kGit};
    if (!cwd.empty()) all.insert(all.end(), {"-C", cwd});
    all.insert(all.end(), args.begin(), args.end());
    return run(all, env, input);
  }
  Outcome fill(const std::string& host, const std::string& username = "") const {
    std::string in = "protocol=https\nhost=" + host + "\n";
    if (!username.empty()) in += "username=" + username + "\n";
    return git({"credential", "fill"}, in + "\n");
  }
};

TEST_F(GitCredentialE2E, FillReturnsTheIdentityAndTokenOrNothingWithOneReason) {
  Outcome o = fill("forge.example.com");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, std::string("protocol=https\nhost=forge.example.com\nusername=bot\npassword=") +
                       kForgeToken + "\n");
  EXPECT_EQ(o.err, "");

  o = fill("team.example.com", "bob");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "protocol=https\nhost=team.example.com\nusername=bob\npassword=demo-only bob\n");

  // Nothing from corv and no terminal: git gives up after corv's one line.
  const struct {
    std::string host;
    std::string note;
  } nothing[] = {
      {"nowhere.example.com", "nothing in the vault matches nowhere.example.com"},
      {"twin.example.com", "twin.example.com matches 2 granted Targets (twin-a, twin-b)"},
      {"closed.example.com", "no Grant for closed — ask for one with: corv request-grant closed"},
      {"team.example.com", "team has several Identities (alice, bob)"},
  };
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.host);
    o = fill(c.host);
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, MatchesRegex("note: git-credential: [^\n]*\nfatal: [^\n]*\n"));
    EXPECT_THAT(o.err, HasSubstr("note: git-credential: " + c.note));
  }
}

TEST_F(GitCredentialE2E, FillWaitsForTheOwnersApproval) {
  vault->setApprovalAutoDecision("approve", 1);
  const Outcome o = fill("gated.example.com");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "protocol=https\nhost=gated.example.com\nusername=ci\npassword=demo-only-gated\n");
  EXPECT_THAT(o.err, MatchesRegex("approval rap_[a-z2-7]+ requested — waiting for the owner, until "
                                  "[0-9]{2}:[0-9]{2}\n"));
  EXPECT_EQ(vault->approvalIDs("consumed").size(), 1u);
}

// Every file below a directory with its contents.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().string()] = readWholeFile(e.path().string());
  }
  return files;
}

TEST_F(GitCredentialE2E, ApproveAndRejectLeaveTheVaultAndConfigurationAlone) {
  const auto config0 = filesBelow(config);
  const std::string gitconfig = readWholeFile(root + "/.gitconfig");
  const std::size_t requests = vault->requests().size();
  const std::string creds = std::string("protocol=https\nhost=forge.example.com\nusername=bot\n") +
                            "password=" + kForgeToken + "\n\n";
  for (const char* verb : {"approve", "reject"}) {
    SCOPED_TRACE(verb);
    const Outcome o = git({"credential", verb}, creds);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(vault->requests().size(), requests);
  EXPECT_EQ(filesBelow(config), config0);
  EXPECT_EQ(readWholeFile(root + "/.gitconfig"), gitconfig);
}

// git http-backend as CGI behind cpp-httplib: Basic authentication with the
// push token first, then the request as the CGI interface hands it over.
class SmartHTTPServer {
 public:
  SmartHTTPServer(std::string projectRoot, std::string expectedAuth, std::function<void()> onAuth)
      : projectRoot_(std::move(projectRoot)),
        expectedAuth_(std::move(expectedAuth)),
        onAuth_(std::move(onAuth)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SmartHTTPServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int refused() const { return refused_; }
  int served() const { return served_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != expectedAuth_) {
      ++refused_;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }
    ++served_;
    onAuth_();
    const auto q = req.target.find('?');
    // cpp-httplib inflates a gzip body itself; only a body still gzipped is
    // declared to the backend as such.
    const bool gzipped = req.body.size() > 1 && static_cast<unsigned char>(req.body[0]) == 0x1f &&
                         static_cast<unsigned char>(req.body[1]) == 0x8b;
    std::map<std::string, std::string> cgi = {
        {"GIT_PROJECT_ROOT", projectRoot_},
        {"GIT_HTTP_EXPORT_ALL", "1"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"HOME", projectRoot_},
        {"PATH", "/usr/bin:/bin"},
        {"REQUEST_METHOD", req.method},
        {"PATH_INFO", req.path},
        {"QUERY_STRING", q == std::string::npos ? "" : req.target.substr(q + 1)},
        {"CONTENT_TYPE", req.get_header_value("Content-Type")},
        {"CONTENT_LENGTH", std::to_string(req.body.size())},
        {"REMOTE_USER", "pusher"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"GIT_PROTOCOL", req.get_header_value("Git-Protocol")},
    };
    if (gzipped) cgi["HTTP_CONTENT_ENCODING"] = "gzip";
    const Outcome o = run({kHttpBackend}, cgi, req.body);
    std::size_t split = o.out.find("\r\n\r\n");
    std::size_t skip = 4;
    if (split == std::string::npos) {
      split = o.out.find("\n\n");
      skip = 2;
    }
    if (o.code != 0 || split == std::string::npos) {
      res.status = 500;
      res.set_content(o.err, "text/plain");
      return;
    }
    std::string contentType = "application/octet-stream";
    res.status = 200;
    std::istringstream headers(o.out.substr(0, split));
    for (std::string line; std::getline(headers, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Status") {
        res.status = std::stoi(value);
      } else if (name == "Content-Type") {
        contentType = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_content(o.out.substr(split + skip), contentType);
  }

  std::string projectRoot_;
  std::string expectedAuth_;
  std::function<void()> onAuth_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> refused_{0};
  std::atomic<int> served_{0};
};

// Whether any process this user may read has the text in its environment,
// and how many of those processes were git.
struct EnvironmentScan {
  bool found = false;
  int gitProcesses = 0;
};
EnvironmentScan scanEnvironments(const std::string& text) {
  EnvironmentScan scan;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return scan;
  while (const dirent* d = ::readdir(proc)) {
    const std::string pid = d->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = readWholeFile("/proc/" + pid + "/environ");
    if (environ.find(text) != std::string::npos) scan.found = true;
    if (readWholeFile("/proc/" + pid + "/comm").starts_with("git")) ++scan.gitProcesses;
  }
  ::closedir(proc);
  return scan;
}

TEST_F(GitCredentialE2E, PushOverHTTPWithTheVaultTokenAsTheOnlyHelper) {
  if (!fs::exists(kHttpBackend)) GTEST_SKIP() << "git http-backend is not installed";
  const std::string srv = root + "/srv";
  const std::string work = root + "/work";
  fs::create_directories(srv);
  ASSERT_EQ(git({"init", "--quiet", "--bare", srv + "/repo.git"}).code, 0);
  ASSERT_EQ(git({"init", "--quiet", work}).code, 0);
  std::ofstream(work + "/README") << "pushed with a vault token\n";
  ASSERT_EQ(git({"add", "README"}, "", work).code, 0);
  const Outcome commit = git(
      {"-c", "user.name=CI", "-c", "user.email=ci@example.com", "commit", "--quiet", "-m", "first"},
      "", work);
  ASSERT_EQ(commit.code, 0) << commit.err;

  std::mutex mu;
  EnvironmentScan during;
  const std::string auth = "Basic " + base::base64Encode(std::string("pusher:") + kPushToken);
  SmartHTTPServer server(srv, auth, [&] {
    std::lock_guard lock(mu);
    const EnvironmentScan s = scanEnvironments(kPushToken);
    during.found = during.found || s.found;
    during.gitProcesses = std::max(during.gitProcesses, s.gitProcesses);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/repo.git";
  const Outcome push = git({"push", url, "HEAD:refs/heads/main"}, "", work);
  EXPECT_EQ(push.code, 0) << push.err;
  EXPECT_GT(server.refused(), 0);  // git asked corv only after the server asked for it
  EXPECT_GT(server.served(), 0);
  const Outcome head = git({"--git-dir", srv + "/repo.git", "rev-parse", "main"});
  const Outcome local = git({"rev-parse", "HEAD"}, "", work);
  EXPECT_EQ(head.out, local.out);

  // The token went from corv to git to the server, and nowhere else.
  EXPECT_EQ(push.out.find(kPushToken), std::string::npos);
  EXPECT_EQ(push.err.find(kPushToken), std::string::npos);
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(during.found);
    EXPECT_GT(during.gitProcesses, 0);  // the scan saw git while it pushed
  }
  for (const auto& [path, content] : filesBelow(root)) {
    EXPECT_EQ(content.find(kPushToken), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace corv::e2e
