// The built program beside the floor of the same job, measured alternately
// in one run so that load on the machine hits both alike. Each row prints
// floor_ms, corv_ms and their ratio:
//   StartupVersusTrivialC  corv version          vs a C program printing a line
//   GetVersusCurl          corv get <password>   vs curl making the same POST
//                                                   to the same test vault
//   RunVersusPlainPipe     corv run -- cat <200 MB> (20 values to mask)
//                                                 vs cat <file> | cat
//   GitCredentialFillVersusGet  git credential fill with corv as the helper
//                                                 vs corv get of the same api-key
// and ParallelGets/<processes>/<rotation>: that many corv get processes of
// one configuration directory at once, the vault handing out a successor
// token every <rotation> requests (0: never); runs_per_s and failed runs.
// Run by scripts/bench.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vault.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv to completion with stdout to /dev/null (stdin from `input`, if
// given) and returns its wait status.
int spawnWait(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input = "") {
  // posix_spawn takes non-const char*, so the strings are copied. The copies must outlive the
  // spawn call, and both pointer arrays end in nullptr as argv and envp require.
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin comes from `input` or /dev/null and stdout goes to /dev/null. The child never waits on a
  // terminal and output cost stays out of the timing; stderr is inherited.
  posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A spawn failure returns -1, which succeeded() rejects through its status >= 0 test.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Success means a normal exit with code 0. Death by signal and a spawn failure (-1) both count as
// failure.
bool succeeded(int status) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Mode 0600 because these files hold the enrollment token and a replayed request with its
// Authorization header.
void writePrivate(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Random alphanumerics of length n; taking the modulus by sizeof - 1 keeps the terminating NUL
// out.
std::string randomLine(std::mt19937_64& rng, std::size_t n) {
  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alnum[rng() % (sizeof alnum - 1)];
  return s;
}

// A test vault with the demo data plus a "bench" Target whose password has
// 19 lines: corv masks the value and each line, 20 values in all (besides
// its own token). A configuration directory enrolled into it.
struct World {
  // Owned here and reset first in the destructor, before leftover processes are killed and the
  // directory is removed.
  std::unique_ptr<corv::testvault::TestVault> vault;
  // Temporary directory used as HOME, holding the configuration directory and the helper files.
  std::string dir;
  // Environment given to every corv process spawned against this vault.
  std::vector<std::string> env;
  // Non-empty when setup failed. Each benchmark that uses the World checks it and skips with this
  // message.
  std::string error;

  World() {
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created path.
    std::string tmpl = (fs::temp_directory_path() / "corv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    std::ifstream in(std::string(CORV_VAULT_FIXTURE_DIR) + "/demo.json");
    nlohmann::json fixture = nlohmann::json::parse(in);
    std::mt19937_64 rng(std::random_device{}());
    std::string value;
    // The 19 lines have lengths 16, 20, …, 88 (16 + 4 × 18), each ending in a newline.
    for (int i = 0; i < 19; ++i)
      value += randomLine(rng, 16 + 4 * static_cast<std::size_t>(i)) + "\n";
    // Target "bench" matches bench.example.com. Its identity "ci" has one password Auth Method
    // exported as BENCH_PASSWORD, whose value is the 19-line string.
    fixture["targets"].push_back(
        {{"name", "bench"},
         {"matchers", {"bench.example.com"}},
         {"identities",
          {{{"name", "ci"},
            {"auth_methods",
             {{{"type", "password"},
               {"env_name", "BENCH_PASSWORD"},
               {"secrets", {{{"type", "password"}, {"value", value}}}}}}}}}}});
    // Puts the bench Target into the enrollment grants, so the enrolled configuration may fetch
    // it.
    fixture["enrollment_grants"].push_back({{"target", "bench"}});
    corv::testvault::Options o;
    o.fixture = fixture;
    auto v = corv::testvault::TestVault::start(o);
    if (!v) {
      error = v.error().message();
      return;
    }
    vault = std::move(*v);
    // A minimal PATH, and HOME inside the temporary directory, so the user's own home is not read
    // by the benchmarked processes.
    env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "CORVANE_SERVER=" + vault->baseURL(),
           "CORVANE_CONFIG_DIR=" + dir + "/config"};
    // The token is written to a file and fed on stdin with "--token -", so it never appears in
    // argv.
    writePrivate(dir + "/enrollment", vault->newEnrollmentToken() + "\n");
    if (!succeeded(spawnWait({CORV_BINARY, "enroll", "--token", "-"}, env, dir + "/enrollment"))) {
      error = "corv enroll failed";
    }
  }
  // Stops the vault, then kills any process whose command line contains "__reap " plus this
  // directory. The directory is removed through an error_code, so a failure there does not throw
  // during teardown.
  ~World() {
    vault.reset();
    spawnWait({"/usr/bin/pkill", "-f", "__reap " + dir}, {});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A function-local static is built on first use and destroyed at exit. BM_StartupVersusTrivialC
// never calls it, so it pays no vault start-up.
World& world() {
  static World w;
  return w;
}

// Both times are per-iteration means; the ratio of the totals equals the ratio of the means. For
// example, 300 ms of floor over 300 iterations reports 1 ms.
void report(benchmark::State& state, double floorMs, double corvMs) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorMs / n;
  state.counters["corv_ms"] = corvMs / n;
  state.counters["ratio"] = corvMs / floorMs;
}

// The floor and corv are spawned back to back in each iteration, so machine load affects both
// alike. Neither needs the World.
void BM_StartupVersusTrivialC(benchmark::State& state) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  double floorMs = 0, corvMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int a = spawnWait({TRIVIAL_BINARY}, env);
    floorMs += since(t0);
    t0 = Clock::now();
    const int b = spawnWait({CORV_BINARY, "version"}, env);
    corvMs += since(t0);
    if (!succeeded(a) || !succeeded(b)) {
      state.SkipWithError("a program failed");
      return;
    }
  }
  report(state, floorMs, corvMs);
}
BENCHMARK(BM_StartupVersusTrivialC)->Iterations(300)->Unit(benchmark::kMillisecond);

// corv get runs once first with the request log cleared, so its single request can be captured and
// replayed by curl.
void BM_GetVersusCurl(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::vector<std::string> get = {CORV_BINARY, "get", "github", "--method", "password"};
  // The request corv makes, replayed by curl: same headers, same body.
  w.vault->clearRequests();
  if (!succeeded(spawnWait(get, w.env))) {
    state.SkipWithError("corv get failed");
    return;
  }
  const auto requests = w.vault->requests();
  if (requests.size() != 1) {
    state.SkipWithError("corv get did not make exactly one request");
    return;
  }
  const auto& r = requests.front();
  std::string headers;
  // Only these four headers are replayed. curl's -H @file reads one header per line from the file.
  for (const auto& [name, value] : r.headers) {
    if (name == "Authorization" || name == "Content-Type" || name == "Accept" ||
        name == "User-Agent") {
      headers += name + ": " + value + "\n";
    }
  }
  writePrivate(w.dir + "/headers", headers);
  writePrivate(w.dir + "/body", r.body);
  // -sSf keeps curl quiet, shows errors and makes an HTTP error status a failed exit.
  // --data-binary @file sends the body unchanged.
  const std::vector<std::string> curl = {"/usr/bin/curl",
                                         "-sSf",
                                         "-o",
                                         "/dev/null",
                                         "-X",
                                         "POST",
                                         "-H",
                                         "@" + w.dir + "/headers",
                                         "--data-binary",
                                         "@" + w.dir + "/body",
                                         w.vault->origin() + r.path};
  double floorMs = 0, corvMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int a = spawnWait(curl, w.env);
    floorMs += since(t0);
    t0 = Clock::now();
    const int b = spawnWait(get, w.env);
    corvMs += since(t0);
    if (!succeeded(a) || !succeeded(b)) {
      // If curl succeeded, corv get is the one that failed.
      state.SkipWithError(succeeded(a) ? "corv get failed" : "curl failed");
      return;
    }
  }
  report(state, floorMs, corvMs);
}
BENCHMARK(BM_GetVersusCurl)->Iterations(100)->Unit(benchmark::kMillisecond);

// git credential fill through corv's helper against corv get of the same
// api-key: the helper adds git, a shell and the discovery request on top.
void BM_GitCredentialFillVersusGet(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // Here corv get is the floor. The fill adds git and the "!" helper, which git runs through a
  // shell.
  const std::vector<std::string> get = {CORV_BINARY, "get", "github", "--method", "api-key"};
  const std::vector<std::string> fill = {
      "/usr/bin/git", "-c", std::string("credential.helper=!") + CORV_BINARY + " git-credential",
      "credential", "fill"};
  std::vector<std::string> gitEnv = w.env;
  // GIT_CONFIG_NOSYSTEM keeps the system gitconfig from adding helpers. GIT_TERMINAL_PROMPT=0
  // stops git from prompting when no credential comes back.
  gitEnv.insert(gitEnv.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"});
  // The request git reads on stdin: protocol and host, ended by a blank line.
  writePrivate(w.dir + "/git-request", "protocol=https\nhost=github.com\n\n");
  double floorMs = 0, corvMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int a = spawnWait(get, w.env);
    floorMs += since(t0);
    t0 = Clock::now();
    const int b = spawnWait(fill, gitEnv, w.dir + "/git-request");
    corvMs += since(t0);
    if (!succeeded(a) || !succeeded(b)) {
      state.SkipWithError(succeeded(a) ? "git credential fill failed" : "corv get failed");
      return;
    }
  }
  report(state, floorMs, corvMs);
}
BENCHMARK(BM_GitCredentialFillVersusGet)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ParallelGets(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // range(0) is the number of concurrent processes, and range(1) is how many requests the vault
  // serves before rotating the token (0: never).
  const auto processes = static_cast<int>(state.range(0));
  w.vault->setRotateEvery(static_cast<int>(state.range(1)));
  const std::vector<std::string> get = {CORV_BINARY, "get", "github", "--method", "password"};
  // argv, envp and the file actions are built once outside the loop, so only spawning and waiting
  // are timed. stderr also goes to /dev/null here.
  std::vector<char*> argv;
  std::vector<std::string> args = get, env = w.env;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double ms = 0;
  std::int64_t runs = 0, failed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    // All processes are spawned before any is waited on, so they run at once. A spawn that fails
    // counts as a failed run.
    for (int i = 0; i < processes; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        pids.push_back(pid);
      } else {
        ++failed;
      }
    }
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!succeeded(status)) ++failed;
    }
    ms += since(t0);
    // Counts every process attempted, including failed spawns.
    runs += processes;
  }
  posix_spawn_file_actions_destroy(&fa);
  // Rotation goes back to 0 so later benchmarks sharing the World see a vault that does not
  // rotate.
  w.vault->setRotateEvery(0);
  // Runs per second: for example, 4 iterations × 32 processes = 128 runs in 2000 ms gives 64.
  state.counters["runs_per_s"] = static_cast<double>(runs) / (ms / 1000.0);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ParallelGets)
    ->ArgsProduct({{8, 16, 32}, {0, 3}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

void BM_RunVersusPlainPipe(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // 25 blocks of 8 MiB make the file 200 MiB. Each block is random words of 8 to 79 characters,
  // each followed by a space, cut to exactly 8 MiB, with fixed seed 42.
  const std::string file = w.dir + "/200MB.txt";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::string block;
    while (block.size() < (std::size_t{8} << 20)) block += randomLine(rng, 8 + rng() % 72) + " ";
    block.resize(std::size_t{8} << 20);
    for (int i = 0; i < 25; ++i) out << block;
  }
  // The path is passed as sh's $0 and quoted, so the shell never re-parses it.
  const std::vector<std::string> pipe = {"/bin/sh", "-c", "cat \"$0\" | cat", file};
  // corv run loads the bench Target's password, and cat's output then passes through masking of
  // its 20 values.
  const std::vector<std::string> run = {CORV_BINARY, "run", "bench", "--", "cat", file};
  double floorMs = 0, corvMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int a = spawnWait(pipe, w.env);
    floorMs += since(t0);
    t0 = Clock::now();
    const int b = spawnWait(run, w.env);
    corvMs += since(t0);
    if (!succeeded(a) || !succeeded(b)) {
      state.SkipWithError(succeeded(a) ? "corv run failed" : "the plain pipe failed");
      return;
    }
  }
  // Removes the 200 MiB file once timing ends.
  fs::remove(file);
  report(state, floorMs, corvMs);
  // Computed as 200 × iterations / corvMs × 1000; for example, 5 iterations in 2500 ms gives 400
  // MB/s.
  state.counters["corv_MBps"] = 200.0 * static_cast<double>(state.iterations()) / corvMs * 1000.0;
}
BENCHMARK(BM_RunVersusPlainPipe)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
