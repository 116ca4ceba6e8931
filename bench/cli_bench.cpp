// Throughput of corv run's output masking: the masker alone, and a child
// printing a large file through runChild beside the same file through a
// plain pipe (cat file | cat), with 20 values to mask.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/masker.h"
#include "cli/run_child.h"

namespace {

using corv::base::SecretBytes;

// Log-like text: words, numbers and hex ids, so that values' first bytes
// occur all the time.
std::string logText(std::size_t size) {
  std::mt19937_64 rng(42);
  static const char* words[] = {"INFO", "request", "GET", "/api/v1/items", "status=200",
                                "took", "ms", "user", "token", "session", "cache", "hit"};
  std::string s;
  s.reserve(size + 128);
  while (s.size() < size) {
    for (int i = 0; i < 8; ++i) {
      s += words[rng() % std::size(words)];
      s += ' ';
    }
    s += std::to_string(rng() % 100000);
    s += " id=";
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) s += hex[rng() % 16];
    s += '\n';
  }
  s.resize(size);
  return s;
}

// Twenty values like those of a run: tokens, passwords, key lines, a code.
std::vector<SecretBytes> twentyValues() {
  std::mt19937_64 rng(7);
  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<SecretBytes> v;
  const std::size_t lengths[] = {6, 8, 12, 16, 20, 24, 32, 40, 44, 48,
                                 64, 64, 64, 64, 64, 64, 70, 80, 100, 120};
  for (std::size_t n : lengths) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alnum[rng() % (sizeof alnum - 1)];
    v.emplace_back(std::string_view(s));
  }
  return v;
}

void BM_MaskerAlone(benchmark::State& state) {
  const std::string text = logText(std::size_t{1} << 20);  // cache-resident, like a relay buffer
  const auto values = twentyValues();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t sunk = 0;
  corv::cli::Masker m(
      [&](std::string_view b) -> corv::base::Status {
        sunk += b.size();
        return {};
      },
      values);
  m.allowWideScan(state.range(1) != 0);
  for (auto _ : state) {
    for (std::size_t i = 0; i < text.size(); i += chunk) {
      (void)m.write(std::string_view(text).substr(i, chunk));
    }
    (void)m.flush();
  }
  benchmark::DoNotOptimize(sunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Arguments: write size, and whether the vector scan may be used (1) or the
// portable scan does the work (0).
BENCHMARK(BM_MaskerAlone)
    ->Args({1 << 17, 1})
    ->Args({4096, 1})
    ->Args({1 << 17, 0})
    ->Unit(benchmark::kMillisecond);

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int spawnWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// corv run -- cat <200 MB> against cat <200 MB> | cat, both into /dev/null;
// the argument is the number of values to mask (0 shows the relay alone).
void BM_RunVersusPlainPipe(benchmark::State& state) {
  const std::string file =
      (std::filesystem::temp_directory_path() / "corv-cli-bench.txt").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string block = logText(std::size_t{8} << 20);
    for (int i = 0; i < 25; ++i) out << block;
  }
  auto values = twentyValues();
  values.resize(static_cast<std::size_t>(state.range(0)));
  double pipeTotal = 0, runTotal = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    spawnWait({"/bin/sh", "-c", "cat '" + file + "' | cat > /dev/null"});
    pipeTotal += seconds(std::chrono::steady_clock::now() - t0);

    std::cout.flush();
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    corv::cli::App app;
    app.Stdin = &std::cin;
    app.Stdout = &std::cout;
    app.Stderr = &std::cerr;
    const std::vector<std::string> argv = {"cat", file};
    t0 = std::chrono::steady_clock::now();
    corv::cli::runChild(app, "/bin/cat", argv, {}, values, {});
    runTotal += seconds(std::chrono::steady_clock::now() - t0);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  std::filesystem::remove(file);
  const auto n = static_cast<double>(state.iterations());
  state.counters["pipe_s"] = pipeTotal / n;
  state.counters["run_s"] = runTotal / n;
  state.counters["ratio"] = runTotal / pipeTotal;
  state.counters["run_MBps"] = 200.0 * n / runTotal;
}
BENCHMARK(BM_RunVersusPlainPipe)->Arg(0)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
