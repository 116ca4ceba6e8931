// Throughput of corv run's output masking: the masker alone, with 20 values
// to mask. The whole relay, through the built program, is in process_bench.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "cli/run/masker.h"

namespace {

using corv::base::SecretBytes;

// Log-like text: words, numbers and hex ids, so that values' first bytes
// occur all the time.
std::string logText(std::size_t size) {
  std::mt19937_64 rng(42);
  static const char* words[] = {"INFO", "request", "GET",   "/api/v1/items", "status=200", "took",
                                "ms",   "user",    "token", "session",       "cache",      "hit"};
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
  const std::size_t lengths[] = {6,  8,  12, 16, 20, 24, 32, 40, 44,  48,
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

}  // namespace
