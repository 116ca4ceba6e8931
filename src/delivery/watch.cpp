// Waiting for the deliveries directory to change, so that the reaper learns
// of a Delivery that expires before the one it was sleeping for.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "delivery/delivery.h"

namespace corv::delivery {

void AwaitRecords(const std::string& dir, base::Duration limit) {
  using namespace std::chrono;
  if (limit <= base::Duration::zero()) return;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // A record is published by a hard link or an exclusive creation, and
  // renewed by a rename over the old one.
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    // No watch to be had (a limit reached): the plain wait.
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(limit);
    return;
  }
  const auto until = steady_clock::now() + limit;
  for (;;) {
    const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fd);
}

}  // namespace corv::delivery
