// Start-up cost of the commands that must stay cheap: corv version and
// corv skill load no keychain, OpenPGP or network stack.
//   cmake -B build -DCORV_BUILD_BENCH=ON && cmake --build build --target startup_bench
//   ./build/bench/startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace {

void runCorv(benchmark::State& state, const char* word) {
  char* argv[] = {const_cast<char*>(CORV_BINARY), const_cast<char*>(word), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, CORV_BINARY, &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("corv failed");
      break;
    }
  }
}

void BM_Version(benchmark::State& state) {
  runCorv(state, "version");
}
void BM_Skill(benchmark::State& state) {
  runCorv(state, "skill");
}

}  // namespace

BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Skill)->Unit(benchmark::kMillisecond);
