// The four pins: the API origin, the Tenant, the Agent and the Tenant signing
// key. Only the signing-key pin moves on its own (along a verified rotation),
// so only it is changed under an inter-process lock.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/text.h"
#include "tokenstore/store.h"

namespace corv::tokenstore {

using base::Error;
using base::Result;
using base::Status;

// readPin returns these both when a pin file is missing and when it holds only white space.
const Error kNoServerPin = Error::sentinel("no API origin pinned");
const Error kNoTenantPin = Error::sentinel("no tenant id pinned");
const Error kNoAgentPin = Error::sentinel("no agent id pinned");
const Error kNoSigningPin = Error::sentinel("no tenant signing key pinned");
const Error kSigningPinUnreadable = Error::sentinel("the pinned tenant signing key is unreadable");
const Error kSigningPinChanged =
    Error::sentinel("the pinned tenant signing key changed while it was being advanced");
const Error kSigningPinBusy =
    Error::sentinel("signing pin is busy in another corv process; retry after it finishes");

namespace {

// Retrying every 10 ms within the 2-second budget gives about 200 attempts, plus whatever time the
// sleeps overshoot.
constexpr auto kLockBudget = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// The contents are trimmed before use. Read errors other than a missing file pass through
// unchanged.
Result<std::string> readPin(const std::string& path, const Error& sentinel) {
  auto content = base::readPrivateFile(path);
  if (!content) {
    if (base::isNotExist(content.error())) return base::fail(sentinel);
    return base::fail(content.error());
  }
  std::string value(base::trimSpace(content->view()));
  if (value.empty()) return base::fail(sentinel);
  return value;
}

// The message reads "the pinned tenant signing key is unreadable: <detail>", and
// kSigningPinUnreadable is kept as a cause so that matching against the sentinel still works.
Error unreadable(std::string_view detail) {
  return Error::withCauses(kSigningPinUnreadable.message() + ": " + std::string(detail),
                           {kSigningPinUnreadable});
}

// A positive decimal written canonically, within the 64-bit range.
bool canonicalPositive(std::string_view s, std::int64_t* out) {
  // The bound INT64_MAX makes the cast to std::int64_t below lossless.
  const auto v = base::canonicalUint(s, INT64_MAX);
  if (!v) return false;
  *out = static_cast<std::int64_t>(*v);
  return true;
}

}  // namespace

SigningPinLock::~SigningPinLock() {
  // Only a lock holding a descriptor unlocks and closes it, which lets a waiting process take the
  // lock.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Result<SigningPinLock> lockSigningPin(const std::string& configDir, const LockTiming& timing) {
  // LockTiming's Now and Sleep, when set, replace the steady clock and the real sleep.
  auto now = [&] { return timing.Now ? timing.Now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::milliseconds d) {
    if (timing.Sleep) {
      timing.Sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  // The configuration directory is made private before the lock file is created inside it.
  if (auto st = base::ensurePrivateDir(configDir); !st) return base::fail(st.error());
  const std::string path = base::joinPath(configDir, ".signing-key.lock");
  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::osError("open", path, errno));
  const auto start = now();
  for (;;) {
    // A non-blocking attempt lets the loop poll against the budget; the returned SigningPinLock
    // owns fd from here on.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SigningPinLock(fd);
    const int e = errno;
    // An interrupted call is retried at once without sleeping.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return base::fail(base::wrap("lock signing pin", base::osError("flock", path, e)));
    }
    // The budget runs from the first attempt, so after about 2 seconds of contention the
    // descriptor is closed and kSigningPinBusy is returned.
    if (now() - start >= kLockBudget) {
      ::close(fd);
      return base::fail(kSigningPinBusy);
    }
    sleep(kLockRetry);
  }
}

Status Store::writePin(std::string_view tempPrefix, const std::string& path, std::string_view label,
                       std::string_view value) const {
  // The value is trimmed before writing, so " x\n" is pinned as "x".
  const std::string_view v = base::trimSpace(value);
  if (v.empty()) return base::fail(fmt::format("refusing to pin an empty {}", label));
  return writeSecretFile(ConfigDir, tempPrefix, path, label,
                         {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

Status Store::PinServer(std::string_view origin) const {
  return writePin(".server.tmp.", ServerPinPath(), "server pin", origin);
}
Status Store::PinTenant(std::string_view id) const {
  return writePin(".tenant.tmp.", TenantPinPath(), "tenant pin", id);
}
Status Store::PinAgent(std::string_view id) const {
  return writePin(".agent.tmp.", AgentPinPath(), "agent pin", id);
}

Result<std::string> Store::PinnedServer() const {
  return readPin(ServerPinPath(), kNoServerPin);
}
Result<std::string> Store::PinnedTenant() const {
  return readPin(TenantPinPath(), kNoTenantPin);
}
Result<std::string> Store::PinnedAgent() const {
  return readPin(AgentPinPath(), kNoAgentPin);
}

// Does the write without locking; PinSigningKey and AdvanceSigningPin call it while holding the
// lock. The pin is one line, "v1 <tenant> <version> <base64 key>". The tenant may not contain
// white space, because PinnedSigningKey splits the line on spaces. Example: tenant t1, version 3
// and a 32-byte key give "v1 t1 3" followed by 44 base64 characters.
Status Store::pinSigningKey(std::string_view tenantID, std::int64_t keyVersion,
                            std::span<const std::uint8_t> publicKey) const {
  const std::string_view tenant = base::trimSpace(tenantID);
  if (tenant.empty() || tenant.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::fail("refusing to pin a signing key without a tenant id");
  }
  if (keyVersion <= 0) {
    return base::fail(
        fmt::format("refusing to pin a signing key under tenant key version {}", keyVersion));
  }
  if (publicKey.size() != kSigningKeySize) {
    return base::fail(fmt::format("refusing to pin a signing key of {} bytes, want {}",
                                  publicKey.size(), kSigningKeySize));
  }
  const std::string line =
      fmt::format("v1 {} {} {}", tenant, keyVersion, base::base64Encode(publicKey));
  return writeSecretFile(ConfigDir, ".signing-key.tmp.", SigningPinPath(), "signing pin",
                         {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

Status Store::PinSigningKey(std::string_view tenantID, std::int64_t keyVersion,
                            std::span<const std::uint8_t> publicKey) const {
  // The lock is released when lock goes out of scope, after the write returns.
  auto lock = lockSigningPin(ConfigDir, Lock);
  if (!lock) return base::fail(lock.error());
  return pinSigningKey(tenantID, keyVersion, publicKey);
}

Result<SigningPin> Store::PinnedSigningKey() const {
  auto content = base::readPrivateFile(SigningPinPath());
  if (!content) {
    if (base::isNotExist(content.error())) return base::fail(kNoSigningPin);
    return base::fail(unreadable(content.error().message()));
  }
  // The trimmed text is split at each single space, so a double space gives an empty field and a
  // wrong field count.
  const std::string_view text = base::trimSpace(content->view());
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto sp = text.find(' ', start);
    fields.push_back(text.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  // Exactly four fields are required: the "v1" tag, a non-empty tenant, the version and the key.
  if (fields.size() != 4 || fields[0] != "v1" || fields[1].empty()) {
    return base::fail(unreadable("not a v1 signing pin"));
  }
  SigningPin pin;
  pin.TenantID = std::string(fields[1]);
  if (!canonicalPositive(fields[2], &pin.KeyVersion)) {
    return base::fail(unreadable("its tenant key version is not a positive number"));
  }
  auto key = base::base64Decode(fields[3]);
  // The key must decode to exactly kSigningKeySize bytes, which fills pin.PublicKey.
  if (!key || key->size() != kSigningKeySize) {
    return base::fail(unreadable("its key is not 32 bytes of base64"));
  }
  std::copy(key->begin(), key->end(), pin.PublicKey.begin());
  return pin;
}

Result<SigningPin> Store::AdvanceSigningPin(std::string_view fromTenantID, std::int64_t fromVersion,
                                            std::span<const std::uint8_t> fromKey,
                                            std::string_view toTenantID, std::int64_t toVersion,
                                            std::span<const std::uint8_t> toKey) const {
  // Cross-tenant moves and moves that do not raise the version are refused before the lock is
  // taken.
  if (fromTenantID != toTenantID || fromVersion >= toVersion) {
    return base::fail(
        fmt::format("refusing to move the signing pin from tenant key version {} to {}",
                    fromVersion, toVersion));
  }
  auto lock = lockSigningPin(ConfigDir, Lock);
  if (!lock) return base::fail(lock.error());
  // The pin is read again under the lock, so the checks below see its current state and not what
  // the caller saw earlier.
  auto stored = PinnedSigningKey();
  if (!stored) return stored;
  if (stored->TenantID != fromTenantID) return base::fail(kSigningPinChanged);
  // Another process already followed this rotation (or a later one).
  if (stored->KeyVersion >= toVersion) return stored;
  // The stored version and key must both equal the caller's starting point. Any other pin means
  // another process moved it elsewhere.
  if (stored->KeyVersion != fromVersion ||
      !std::equal(stored->PublicKey.begin(), stored->PublicKey.end(), fromKey.begin(),
                  fromKey.end())) {
    return base::fail(kSigningPinChanged);
  }
  // The new pin is written while the same lock is still held.
  if (auto st = pinSigningKey(toTenantID, toVersion, toKey); !st) return base::fail(st.error());
  SigningPin pin;
  // The tenant is trimmed the same way pinSigningKey trims it, so the returned pin matches what
  // was written.
  pin.TenantID = std::string(base::trimSpace(toTenantID));
  pin.KeyVersion = toVersion;
  std::copy(toKey.begin(), toKey.end(), pin.PublicKey.begin());
  return pin;
}

Status Store::ClearSigningPin() const {
  auto lock = lockSigningPin(ConfigDir, Lock);
  if (!lock) return base::fail(lock.error());
  // A pin file that is already gone counts as success, so clearing twice does not fail.
  if (::unlink(SigningPinPath().c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::osError("remove", SigningPinPath(), errno));
  }
  return {};
}

}  // namespace corv::tokenstore
