// Starting a program with a chosen environment and stdin, collecting its
// stdout, stderr and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace corv::e2e {

struct Outcome {
  int code = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;  // the signal that ended it, if any
  std::string out;
  std::string err;
  bool timedOut = false;
};

class Process {
 public:
  // Starts argv[0] (a path) with exactly `env`; `input` is written to its
  // stdin, which is then closed.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& input = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Collects output until the program exits, then whatever is still
  // buffered (at most `drain` more for descendants that hold the pipes).
  // After `timeout` the program is killed and timedOut set.
  Outcome wait(std::chrono::milliseconds timeout = std::chrono::seconds(60),
               std::chrono::milliseconds drain = std::chrono::milliseconds(500));
  // Output collected so far, without waiting for the exit.
  const std::string& outSoFar();

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  Outcome result_;
};

inline Outcome run(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& input = "") {
  return Process(argv, env, input).wait();
}

}  // namespace corv::e2e
