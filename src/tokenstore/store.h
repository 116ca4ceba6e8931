// The Agent Token and the Agent private key, kept on one of two rungs: the OS
// keychain (preferred) or private files in the configuration directory (when
// no keychain is reachable). Also the pins of the API origin, the Tenant, the
// Agent and the Tenant signing key. The store never prints: warnings travel
// in its results.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "tokenstore/keyring.h"

namespace corv::tokenstore {

extern const base::Error kNoAgentToken;  // "no agent token stored"
extern const base::Error kNoAgentKey;    // "no agent key stored"
extern const base::Error
    kTokenNotNewer;  // "stored agent token is not older than the successor offered"
extern const base::Error kNoServerPin;           // "no API origin pinned"
extern const base::Error kNoTenantPin;           // "no tenant id pinned"
extern const base::Error kNoAgentPin;            // "no agent id pinned"
extern const base::Error kNoSigningPin;          // "no tenant signing key pinned"
extern const base::Error kSigningPinUnreadable;  // "the pinned tenant signing key is unreadable"
extern const base::Error kSigningPinChanged;     // "...changed while it was being advanced"
extern const base::Error kSigningPinBusy;  // "signing pin is busy in another corv process; ..."
extern const base::Error kTokenBusy;       // "the agent token is held by another corv process ..."

inline constexpr const char* kUnreadableGenerationWarning =
    "stored agent token carries an unreadable generation — treating it as unknown; the next "
    "rotation will rewrite it";

inline constexpr std::size_t kAgentKeySize = 32;
inline constexpr std::size_t kSigningKeySize = 32;

// The temporary-file prefixes that pruneStaleTemps removes after an hour.
inline constexpr std::array<std::string_view, 7> kTempPrefixes = {
    ".token.tmp.",  ".agent-key.tmp.",   ".tenant.tmp.",    ".agent.tmp.",
    ".server.tmp.", ".signing-key.tmp.", "agent-key.staged"};

enum class Mode { Keychain, File };
// "keychain" or "file".
std::string_view modeName(Mode m);

struct Loaded {
  base::SecretString Token;
  std::int64_t Generation = 0;  // 0: unknown
  tokenstore::Mode Mode = tokenstore::Mode::File;
  std::vector<std::string> Warnings;
};

struct LoadedKey {
  base::SecretBytes Key;
  tokenstore::Mode Mode = tokenstore::Mode::File;
  std::vector<std::string> Warnings;
};

struct SigningPin {
  std::string TenantID;
  std::int64_t KeyVersion = 0;
  std::array<std::uint8_t, kSigningKeySize> PublicKey{};
};

// Time and sleep for the signing-pin lock's retry loop; empty members fall
// back to the monotonic clock and a real sleep.
struct LockTiming {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<void(std::chrono::milliseconds)> Sleep;
};

class StagedKey;

// A claim on the stored Agent Token (token_claim.cpp): shared while a request
// presents it, exclusive while a successor is stored. Released when destroyed.
class TokenClaim {
 public:
  TokenClaim() = default;
  TokenClaim(TokenClaim&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TokenClaim& operator=(TokenClaim&& o) noexcept;
  TokenClaim(const TokenClaim&) = delete;
  TokenClaim& operator=(const TokenClaim&) = delete;
  ~TokenClaim();

 private:
  explicit TokenClaim(int fd) : fd_(fd) {}
  friend base::Result<TokenClaim> claimToken(const std::string&, bool, const LockTiming&);
  int fd_ = -1;
};

// Waits (up to 90 s) for the claim on the token of configDir: shared, or
// exclusive ahead of any request that arrives while it waits.
base::Result<TokenClaim> claimToken(const std::string& configDir, bool exclusive,
                                    const LockTiming& timing = {});

// The newest stored token, with the shared claim that lets a request present
// it until its answer is in.
struct PresentedToken {
  Loaded Token;
  TokenClaim Claim;
};

struct Store {
  std::string ConfigDir;
  std::shared_ptr<tokenstore::Keyring> Keyring;  // null: only the file rung exists
  std::function<base::Time()> Now;               // empty: the wall clock
  LockTiming Lock;

  base::Result<Loaded> Load() const;
  base::Result<Mode> Save(const base::SecretString& token, std::int64_t generation) const;
  // Store a successor under the exclusive claim: once every request made
  // with the older token has its answer, and never over a newer token.
  base::Result<Mode> SaveIfNewer(const base::SecretString& presented,
                                 const base::SecretString& successor,
                                 std::int64_t generation) const;
  base::Result<Mode> SaveIfCurrent(const base::SecretString& presented,
                                   const base::SecretString& successor) const;
  // Load under a shared claim, for one request.
  base::Result<PresentedToken> ClaimForRequest() const;
  base::Result<LoadedKey> LoadKey() const;
  base::Result<StagedKey> StageKey(std::span<const std::uint8_t> key) const;
  bool KeyOnFileRung() const;
  bool TokenOnFileRung() const;

  std::string FilePath() const;
  std::string KeyFilePath() const;
  std::string ServerPinPath() const;
  std::string TenantPinPath() const;
  std::string AgentPinPath() const;
  std::string SigningPinPath() const;

  // Pins.
  base::Status PinServer(std::string_view origin) const;
  base::Status PinTenant(std::string_view id) const;
  base::Status PinAgent(std::string_view id) const;
  base::Result<std::string> PinnedServer() const;
  base::Result<std::string> PinnedTenant() const;
  base::Result<std::string> PinnedAgent() const;
  base::Status PinSigningKey(std::string_view tenantID, std::int64_t keyVersion,
                             std::span<const std::uint8_t> publicKey) const;
  base::Result<SigningPin> PinnedSigningKey() const;
  // Moves the pin forward along a verified rotation and returns the pin now
  // in force; never lowers the version or changes the tenant.
  base::Result<SigningPin> AdvanceSigningPin(std::string_view fromTenantID,
                                             std::int64_t fromVersion,
                                             std::span<const std::uint8_t> fromKey,
                                             std::string_view toTenantID, std::int64_t toVersion,
                                             std::span<const std::uint8_t> toKey) const;
  base::Status ClearSigningPin() const;

  // The keychain entry for user: empty when there is no keyring or no entry.
  base::Result<base::SecretString> keychainGet(std::string_view user) const;

 private:
  friend class StagedKey;
  base::Time now() const;
  base::Result<Mode> saveKey(const base::SecretBytes& key) const;
  base::Status purgeKeychainToken() const;
  base::Error nothingStored(const base::Error& sentinel,
                            const std::optional<base::Error>& keychainError) const;
  bool enrolledOffTheFileRung() const;
  base::Status writePin(std::string_view tempPrefix, const std::string& path,
                        std::string_view label, std::string_view value) const;
  base::Status pinSigningKey(std::string_view tenantID, std::int64_t keyVersion,
                             std::span<const std::uint8_t> publicKey) const;
};

// A freshly generated private key parked in a 0600 staging file until
// enrollment succeeds.
class StagedKey {
 public:
  StagedKey(Store store, base::SecretBytes key, std::string path)
      : store_(std::move(store)), key_(std::move(key)), path_(std::move(path)) {}
  // Saves the key on a rung and removes the staging file; on failure the
  // staging file stays (it is pruned after an hour).
  base::Result<Mode> Promote() const;
  void Discard() const;
  const std::string& Path() const { return path_; }

 private:
  Store store_;
  base::SecretBytes key_;
  std::string path_;
};

// The exclusive advisory lock on ".signing-key.lock"; released when
// destroyed.
class SigningPinLock {
 public:
  explicit SigningPinLock(int fd) : fd_(fd) {}
  SigningPinLock(SigningPinLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SigningPinLock& operator=(SigningPinLock&&) = delete;
  SigningPinLock(const SigningPinLock&) = delete;
  ~SigningPinLock();

 private:
  int fd_;
};

// Waits up to two seconds, retrying every 10 ms, for the signing-pin lock.
base::Result<SigningPinLock> lockSigningPin(const std::string& configDir,
                                            const LockTiming& timing = {});

// The stored token format: the token, a newline, the generation in decimal.
base::SecretString encodeValue(const base::SecretString& token, std::int64_t generation);
struct DecodedValue {
  base::SecretString Token;
  std::int64_t Generation = 0;
  std::string Warning;  // empty when none
};
DecodedValue decodeValue(std::string_view text);
// The 32-byte agent key from its Base64 text; where names the source.
base::Result<base::SecretBytes> decodeKey(std::string_view text, std::string_view where);

// The one way every private file of the configuration directory is written.
base::Status writeSecretFile(const std::string& dir, std::string_view tempPrefix,
                             const std::string& path, std::string_view label,
                             std::span<const std::uint8_t> content);
base::Status ensureConfigDir(const std::string& dir);
// Removes temporary files left by interrupted writes once they are an hour old.
void pruneStaleTemps(const std::string& dir, base::Time now);

}  // namespace corv::tokenstore
