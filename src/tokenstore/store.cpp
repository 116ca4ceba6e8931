/*
 * Keeps the agent token and agent key either in the keychain or as private files in the config
 * directory. Reads always try the keychain first and fall back to the file, adding permission
 * warnings when the file is used. Writes go to the keychain when one accepts them and otherwise to
 * a file through writeSecretFile; the copy on the other rung is then removed so a later read does
 * not pick up a stale value. SaveIfNewer and SaveIfCurrent hold the exclusive token claim across
 * their load, compare and save. StageKey parks a new key in a staging file, which
 * StagedKey::Promote moves to a rung and Discard deletes.
 */
#include "tokenstore/store.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/text.h"

namespace corv::tokenstore {

using base::Error;
using base::Result;
using base::SecretBytes;
using base::SecretString;
using base::Status;

const Error kNoAgentToken = Error::sentinel("no agent token stored");
const Error kNoAgentKey = Error::sentinel("no agent key stored");
// Callers test for these with base::is; SaveIfNewer and SaveIfCurrent report a missing token as
// kTokenNotNewer.
const Error kTokenNotNewer =
    Error::sentinel("stored agent token is not older than the successor offered");

namespace {

// Used as the source name in decodeKey errors for a keychain key; a file key is named by its path
// instead.
constexpr std::string_view kKeyWhereKeychain = "keychain entry corvane/agent-key";

// The permission bits of path, when it can be examined.
std::optional<unsigned> permissions(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  // Masking with 0777 drops the file type and the setuid, setgid and sticky bits, so mode 0100644
  // yields 0644.
  return static_cast<unsigned>(sb.st_mode & 0777);
}

bool groupOrOther(std::optional<unsigned> perm) {
  // A failed stat (nullopt) counts as not loose, so it raises no warning. For example, 0640 & 077
  // = 040 gives true, while 0600 gives false.
  return perm && (*perm & 077) != 0;
}

std::string octal(unsigned perm) {
  // Zero-padded to four octal digits, so 0644 prints as "0644" and 0600 as "0600".
  return fmt::format("{:04o}", perm);
}

// The intermediate std::string is wiped so that the Base64 text survives only inside the
// SecretString.
SecretString base64Secret(std::span<const std::uint8_t> bytes) {
  std::string text = base::base64Encode(bytes);
  SecretString out(text);
  base::wipe(text.data(), text.size());
  return out;
}

// The digit loop rejects a sign, which from_chars would otherwise accept. From_chars rejects
// overflow. So "42" gives 42, while "-1" and "99999999999999999999" both return false.
bool parseGeneration(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

std::string_view modeName(Mode m) {
  return m == Mode::Keychain ? "keychain" : "file";
}

// Token "abc" with generation 7 is stored as "abc\n7". Generation 0 writes "abc\n0", which reads
// back as unknown.
SecretString encodeValue(const SecretString& token, std::int64_t generation) {
  SecretString v = token;
  v.push_back('\n');
  const std::string g = std::to_string(generation);
  v.append({reinterpret_cast<const std::uint8_t*>(g.data()), g.size()});
  return v;
}

// "abc\n7" gives Token "abc" and Generation 7. "abc" with no newline gives Generation 0 and no
// warning. "abc\nx7" gives Generation 0 plus the warning. A blank first line leaves Token empty,
// and the callers treat that as nothing stored.
DecodedValue decodeValue(std::string_view text) {
  DecodedValue d;
  text = base::trimSpace(text);
  const auto nl = text.find('\n');
  d.Token = SecretString(base::trimSpace(text.substr(0, nl)));
  if (nl == std::string_view::npos) return d;
  const std::string_view gen = base::trimSpace(text.substr(nl + 1));
  if (gen.empty()) return d;
  if (!parseGeneration(gen, &d.Generation)) {
    d.Generation = 0;
    d.Warning = kUnreadableGenerationWarning;
  }
  return d;
}

Result<SecretBytes> decodeKey(std::string_view text, std::string_view where) {
  auto raw = base::base64Decode(text);
  if (!raw) {
    return base::fail(Error::withCauses(
        fmt::format("agent key in {} is not valid base64: {}", where, raw.error().message()),
        {raw.error()}));
  }
  // The decoded buffer is wiped once it is copied into SecretBytes. The length is checked after
  // the copy, so a wrong-sized key is also held only in SecretBytes.
  SecretBytes key{std::span<const std::uint8_t>(*raw)};
  base::wipe(raw->data(), raw->size());
  if (key.size() != kAgentKeySize) {
    return base::fail(
        fmt::format("agent key in {} is {} bytes, want {}", where, key.size(), kAgentKeySize));
  }
  return key;
}

Status ensureConfigDir(const std::string& dir) {
  return base::ensurePrivateDir(dir);
}

// Content goes to a temporary file in dir, named with tempPrefix, and is then renamed onto path.
// Rename replaces path in one step, so readers see the old content or the new, never a partial
// write.
Status writeSecretFile(const std::string& dir, std::string_view tempPrefix, const std::string& path,
                       std::string_view label, std::span<const std::uint8_t> content) {
  if (auto st = ensureConfigDir(dir); !st)
    return base::fail(base::wrap("creating config dir", st.error()));
  auto f = base::PrivateFile::create(dir, tempPrefix);
  if (!f) return base::fail(base::wrap(fmt::format("creating {}", label), f.error()));
  // A failure removes the temporary file (PrivateFile's destructor).
  if (auto st = f->finish(content); !st) {
    return base::fail(base::wrap(fmt::format("writing {}", label), st.error()));
  }
  if (auto st = f->renameTo(path); !st) {
    return base::fail(base::wrap(fmt::format("writing {}", label), st.error()));
  }
  return {};
}

// An unreadable directory is silently skipped. lstat makes a symlink judged by itself, and unlink
// removes only the link. Directories are skipped, and unlink errors are ignored.
void pruneStaleTemps(const std::string& dir, base::Time now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto cutoff = now - std::chrono::hours(1);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    bool temp = false;
    // "agent-key.staged" has no leading dot; it matches the staging files that StageKey creates.
    for (auto prefix : kTempPrefixes) temp = temp || name.starts_with(prefix);
    if (!temp) continue;
    const std::string path = base::joinPath(dir, name);
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    const base::Time mtime = base::fromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    // With now at 11:00 the cutoff is 10:00: a file last modified at 10:00 is removed, and one
    // modified at 10:01 stays.
    if (mtime <= cutoff) ::unlink(path.c_str());
  }
  ::closedir(d);
}

base::Time Store::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<base::Duration>(base::Clock::now());
}

std::string Store::FilePath() const {
  return base::joinPath(ConfigDir, "token");
}
std::string Store::KeyFilePath() const {
  return base::joinPath(ConfigDir, "agent-key");
}
std::string Store::ServerPinPath() const {
  return base::joinPath(ConfigDir, "server");
}
std::string Store::TenantPinPath() const {
  return base::joinPath(ConfigDir, "tenant");
}
std::string Store::AgentPinPath() const {
  return base::joinPath(ConfigDir, "agent");
}
std::string Store::SigningPinPath() const {
  return base::joinPath(ConfigDir, "signing-key");
}

bool Store::KeyOnFileRung() const {
  return base::existsNoFollow(KeyFilePath());
}
bool Store::TokenOnFileRung() const {
  return base::existsNoFollow(FilePath());
}

// Treating a missing keyring and a missing entry both as an empty value sends callers on to the
// file. Any other keychain failure, such as a locked keychain, is returned as an error.
Result<SecretString> Store::keychainGet(std::string_view user) const {
  if (!Keyring) return SecretString();
  auto v = Keyring->get(kKeychainService, user);
  if (v) return v;
  if (base::is(v.error(), kKeychainEntryNotFound)) return SecretString();
  return v;
}

// With no token or key file but a readable tenant or agent pin, enrollment must have stored its
// secrets somewhere other than the files.
bool Store::enrolledOffTheFileRung() const {
  if (TokenOnFileRung() || KeyOnFileRung()) return false;
  return PinnedTenant().has_value() || PinnedAgent().has_value();
}

Error Store::nothingStored(const Error& sentinel, const std::optional<Error>& keychainError) const {
  // When that holds and the keychain failed, the failure is reported as kKeychainUnreachable
  // rather than "nothing stored". The causes of that error do not include the sentinel.
  if (!keychainError || !enrolledOffTheFileRung()) return sentinel;
  return Error::withCauses(kKeychainUnreachable.message() + ": " + keychainError->message(),
                           {kKeychainUnreachable, *keychainError});
}

Result<Loaded> Store::Load() const {
  std::optional<Error> keychainError;
  auto kv = keychainGet(kTokenUser);
  // A non-empty keychain entry decides the result on its own; if it decodes to an empty token, the
  // file is not consulted.
  if (kv && !kv->empty()) {
    DecodedValue d = decodeValue(kv->view());
    if (d.Token.empty()) return base::fail(kNoAgentToken);
    Loaded l;
    l.Token = std::move(d.Token);
    l.Generation = d.Generation;
    l.Mode = Mode::Keychain;
    if (!d.Warning.empty()) l.Warnings.push_back(d.Warning);
    return l;
  }
  // The keychain error is only remembered here, so a usable token file still wins over a keychain
  // that is failing.
  if (!kv) keychainError = kv.error();

  const std::string path = FilePath();
  auto content = base::readPrivateFile(path);
  if (!content) {
    if (base::isNotExist(content.error()))
      return base::fail(nothingStored(kNoAgentToken, keychainError));
    return base::fail(content.error());
  }
  DecodedValue d = decodeValue(content->view());
  if (d.Token.empty()) return base::fail(nothingStored(kNoAgentToken, keychainError));
  Loaded l;
  l.Token = std::move(d.Token);
  l.Generation = d.Generation;
  l.Mode = Mode::File;
  if (!d.Warning.empty()) l.Warnings.push_back(d.Warning);
  // Permission warnings are raised only on the file rung.
  if (auto perm = permissions(path); groupOrOther(perm)) {
    l.Warnings.push_back(fmt::format("token file {} is mode {} — tighten it to 0600 (chmod 600)",
                                     path, octal(*perm)));
  }
  if (auto perm = permissions(ConfigDir); groupOrOther(perm)) {
    l.Warnings.push_back(fmt::format(
        "config dir {} is mode {} — tighten it to 0700 (chmod 700); another local user can "
        "replace the token file inside it",
        ConfigDir, octal(*perm)));
  }
  return l;
}

Status Store::purgeKeychainToken() const {
  if (!Keyring) return {};
  auto del = Keyring->remove(kKeychainService, kTokenUser);
  // A successful delete, or an entry that was already gone, means there is nothing left to shadow
  // the file.
  if (del || base::is(del.error(), kKeychainEntryNotFound)) return {};
  // The delete failed. That only matters if the old token is still there to
  // be read first; a locked entry will be readable again once unlocked.
  auto still = Keyring->get(kKeychainService, kTokenUser);
  // A failed delete followed by a "locked" read counts as remaining, so Save fails. Any other read
  // error, or an empty entry, counts as gone.
  const bool remains = still ? !still->empty() : base::is(still.error(), kKeychainLocked);
  if (!remains) return {};
  return base::fail(fmt::format(
      "the OS keychain still holds an older agent token and would not delete it ({}) — corv "
      "reads the keychain first, so it would keep presenting that one instead of the one "
      "written to {}",
      del.error().message(), FilePath()));
}

Result<Mode> Store::Save(const SecretString& token, std::int64_t generation) const {
  const SecretString value = encodeValue(token, generation);
  // The token follows the key: a key on the file rung means this session
  // cannot rely on the keychain.
  bool useFile = !Keyring || KeyOnFileRung();
  // If the keychain refuses the token, Save falls back to the file silently.
  if (!useFile && !Keyring->set(kKeychainService, kTokenUser, value)) useFile = true;
  if (!useFile) {
    ::unlink(FilePath().c_str());
    return Mode::Keychain;
  }
  if (auto st = writeSecretFile(ConfigDir, ".token.tmp.", FilePath(), "token file", value.span());
      !st) {
    return base::fail(st.error());
  }
  // This runs after the file write: Load reads the keychain first, so an older entry left there
  // would shadow the new file.
  if (auto st = purgeKeychainToken(); !st) return base::fail(st.error());
  pruneStaleTemps(ConfigDir, now());
  return Mode::File;
}

Result<Mode> Store::SaveIfNewer(const SecretString& presented, const SecretString& successor,
                                std::int64_t generation) const {
  // The claim lives until this function returns, so it covers both Load and Save.
  auto claim = claimToken(ConfigDir, true, Lock);
  if (!claim) return base::fail(claim.error());
  auto stored = Load();
  if (!stored) {
    if (base::is(stored.error(), kNoAgentToken)) return base::fail(kTokenNotNewer);
    return base::fail(stored.error());
  }
  // Stored generation 3 with offered generation 5 saves, whatever the token. Stored generation 0
  // (unknown) saves only if the stored token equals the presented one. Stored generation 5 with
  // offered generation 5 is refused.
  if (stored->Generation < generation &&
      (stored->Generation > 0 || stored->Token.equals(presented.span()))) {
    return Save(successor, generation);
  }
  return base::fail(kTokenNotNewer);
}

Result<Mode> Store::SaveIfCurrent(const SecretString& presented,
                                  const SecretString& successor) const {
  auto claim = claimToken(ConfigDir, true, Lock);
  if (!claim) return base::fail(claim.error());
  auto stored = Load();
  if (!stored) {
    if (base::is(stored.error(), kNoAgentToken)) return base::fail(kTokenNotNewer);
    return base::fail(stored.error());
  }
  // The successor is saved with generation 0, meaning unknown.
  if (stored->Token.equals(presented.span())) return Save(successor, 0);
  return base::fail(kTokenNotNewer);
}

Result<LoadedKey> Store::LoadKey() const {
  std::optional<Error> keychainError;
  auto kv = keychainGet(kKeyUser);
  if (kv && !kv->empty()) {
    // A keychain key that is not valid Base64 or not 32 bytes fails outright, without trying the
    // file.
    auto key = decodeKey(base::trimSpace(kv->view()), kKeyWhereKeychain);
    if (!key) return base::fail(key.error());
    LoadedKey l;
    l.Key = std::move(*key);
    l.Mode = Mode::Keychain;
    return l;
  }
  if (!kv) keychainError = kv.error();

  const std::string path = KeyFilePath();
  auto content = base::readPrivateFile(path);
  if (!content) {
    if (base::isNotExist(content.error()))
      return base::fail(nothingStored(kNoAgentKey, keychainError));
    return base::fail(content.error());
  }
  const std::string_view text = base::trimSpace(content->view());
  // A key file that is blank after trimming counts as no key.
  if (text.empty()) return base::fail(nothingStored(kNoAgentKey, keychainError));
  auto key = decodeKey(text, path);
  if (!key) return base::fail(key.error());
  LoadedKey l;
  l.Key = std::move(*key);
  l.Mode = Mode::File;
  if (auto perm = permissions(path); groupOrOther(perm)) {
    l.Warnings.push_back(fmt::format(
        "agent key file {} is mode {} — tighten it to 0600 (chmod 600)", path, octal(*perm)));
  }
  if (auto perm = permissions(ConfigDir); groupOrOther(perm)) {
    l.Warnings.push_back(fmt::format(
        "config dir {} is mode {} — tighten it to 0700 (chmod 700); another local user can read "
        "the agent key inside it",
        ConfigDir, octal(*perm)));
  }
  return l;
}

Result<Mode> Store::saveKey(const SecretBytes& key) const {
  const SecretString value = base64Secret(key.span());
  // A key accepted by the keychain makes the key file redundant, so it is unlinked and unlink
  // errors are ignored.
  if (Keyring && Keyring->set(kKeychainService, kKeyUser, value)) {
    ::unlink(KeyFilePath().c_str());
    return Mode::Keychain;
  }
  if (auto st = writeSecretFile(ConfigDir, ".agent-key.tmp.", KeyFilePath(), "agent key file",
                                value.span());
      !st) {
    return base::fail(st.error());
  }
  // Best effort: the result of removing the keychain key is ignored, unlike purgeKeychainToken for
  // the token.
  if (Keyring) (void)Keyring->remove(kKeychainService, kKeyUser);
  return Mode::File;
}

Result<StagedKey> Store::StageKey(std::span<const std::uint8_t> key) const {
  if (key.size() != kAgentKeySize) {
    return base::fail(
        fmt::format("agent private key is {} bytes, want {}", key.size(), kAgentKeySize));
  }
  if (auto st = ensureConfigDir(ConfigDir); !st) {
    return base::fail(base::wrap("creating config dir", st.error()));
  }
  // Pruning first clears staging files that have been abandoned for over an hour.
  pruneStaleTemps(ConfigDir, now());
  // This prefix matches kTempPrefixes, so a staged key that is never promoted or discarded is
  // pruned after an hour.
  auto f = base::PrivateFile::create(ConfigDir, "agent-key.staged");
  if (!f) return base::fail(base::wrap("staging the agent key", f.error()));
  const SecretString value = base64Secret(key);
  if (auto st = f->finish(value.span()); !st) {
    return base::fail(base::wrap("staging the agent key", st.error()));
  }
  // keep() lets the finished staging file outlive f, unlike on the failure paths above.
  f->keep();
  // The StagedKey holds a copy of this Store, so Promote writes with the same directory and
  // keyring.
  return StagedKey(*this, SecretBytes(key), f->path());
}

Result<Mode> StagedKey::Promote() const {
  auto mode = store_.saveKey(key_);
  // On failure the staging file is left in place.
  if (!mode) return mode;
  ::unlink(path_.c_str());
  return mode;
}

// The unlink result is ignored, so an already-missing staging file is not an error.
void StagedKey::Discard() const {
  ::unlink(path_.c_str());
}

}  // namespace corv::tokenstore
