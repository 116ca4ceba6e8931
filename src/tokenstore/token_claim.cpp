// Who may present the stored Agent Token, across every corv process of the
// configuration directory.
//
// The service retires a token once a newer one has been presented, and a
// retired token presented after that locks the Agent. So a successor must not
// be presented while a request made with an older token may still reach the
// service. Every request made with the stored token holds a shared claim
// from reading the token until its answer is in; storing a successor takes
// the exclusive claim, which waits for those requests to end. Requests with
// one token run side by side; only storing a successor waits.
//
// ".token.lock" carries two open-file-description byte locks: byte 1 is the
// claim; byte 0 is a gate a saver holds while it waits for the claim, so that
// a steady stream of new requests cannot starve it (new requests wait at the
// gate until the successor is stored, then present it).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.h"
#include "base/private_file.h"
#include "base/text.h"
#include "tokenstore/store.h"

namespace corv::tokenstore {

const base::Error kTokenBusy = base::Error::sentinel(
    "the agent token is held by another corv process for longer than a request takes");

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kClaimByte = 1;

// A request holds the shared claim no longer than its own budget: two
// attempts of the per-request timeout plus a server hold (a TOTP code's
// validity, at most 30 s) with some margin for the default timeout.
constexpr auto kClaimWait = std::chrono::seconds(90);
constexpr auto kRetryFirst = std::chrono::milliseconds(1);
constexpr auto kRetryMost = std::chrono::milliseconds(20);

int byteLock(int fd, short type, off_t byte) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &l);
}

}  // namespace

TokenClaim::~TokenClaim() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its locks
}

TokenClaim& TokenClaim::operator=(TokenClaim&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<TokenClaim> claimToken(const std::string& configDir, bool exclusive,
                                    const LockTiming& timing) {
  auto now = [&] { return timing.Now ? timing.Now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::milliseconds d) {
    if (timing.Sleep) {
      timing.Sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  const std::string path = base::joinPath(configDir, ".token.lock");
  auto open = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); };
  TokenClaim claim(open());
  if (claim.fd_ < 0 && errno == ENOENT) {
    // A token kept in the keychain needs no directory until now.
    if (auto st = base::ensurePrivateDir(configDir); !st) return base::fail(st.error());
    claim = TokenClaim(open());
  }
  if (claim.fd_ < 0) return base::fail(base::osError("open", path, errno));

  const auto start = now();
  auto delay = kRetryFirst;
  // Takes one byte lock, waiting within the budget.
  auto take = [&](short type, off_t byte) -> base::Status {
    for (;;) {
      if (byteLock(claim.fd_, type, byte) == 0) return {};
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EACCES) {
        return base::fail(base::wrap("lock agent token", base::osError("fcntl", path, e)));
      }
      if (now() - start >= kClaimWait) return base::fail(kTokenBusy);
      sleep(delay);
      delay = std::min(delay * 2, kRetryMost);
    }
  };
  if (exclusive) {
    // The gate first, held until the claim is given up: requests arriving
    // meanwhile wait for the successor instead of overtaking the saver.
    if (auto st = take(F_WRLCK, kGateByte); !st) return base::fail(st.error());
    if (auto st = take(F_WRLCK, kClaimByte); !st) return base::fail(st.error());
    return claim;
  }
  // Through the gate (shared, so requests do not queue behind each other),
  // then the shared claim; the gate is let go at once.
  if (auto st = take(F_RDLCK, kGateByte); !st) return base::fail(st.error());
  if (auto st = take(F_RDLCK, kClaimByte); !st) return base::fail(st.error());
  (void)byteLock(claim.fd_, F_UNLCK, kGateByte);
  return claim;
}

base::Result<PresentedToken> Store::ClaimForRequest() const {
  auto claim = claimToken(ConfigDir, false, Lock);
  if (!claim) return base::fail(claim.error());
  auto loaded = Load();
  if (!loaded) return base::fail(loaded.error());
  return PresentedToken{std::move(*loaded), std::move(*claim)};
}

}  // namespace corv::tokenstore
