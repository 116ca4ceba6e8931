#include "keymaterial/pgp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "keymaterial/libs.h"

namespace corv::keymaterial {

namespace pgp_error {
#define CORV_PGP_ERROR(fn, message)                              \
  const base::Error& fn() {                                      \
    static const base::Error e = base::Error::sentinel(message); \
    return e;                                                    \
  }
CORV_PGP_ERROR(notOneArmoredKey, "expected one armored PGP private key")
CORV_PGP_ERROR(notOnePrimaryKey, "expected exactly one PGP private primary key")
CORV_PGP_ERROR(needsPassphrase, "protected PGP key needs its passphrase")
CORV_PGP_ERROR(passphraseDoesNotOpen, "PGP passphrase does not open every secret part")
CORV_PGP_ERROR(stillProtected, "protected PGP keys require a passphrase")
CORV_PGP_ERROR(noUsableSecret, "PGP key has no usable secret parts")
CORV_PGP_ERROR(selfSignatureMissing, "PGP primary self-signature missing")
#undef CORV_PGP_ERROR
}  // namespace pgp_error

namespace {

using detail::RnpApi;

constexpr std::string_view kPrivateBegin = "-----BEGIN PGP PRIVATE KEY BLOCK-----";
constexpr std::string_view kPrivateEnd = "-----END PGP PRIVATE KEY BLOCK-----";
constexpr std::string_view kAnyBegin = "-----BEGIN ";

std::unexpected<base::Error> failWith(const base::Error& e) {
  return std::unexpected(e);
}

// One librnp context. librnp writes its parser diagnostics straight to the C
// stderr stream it sees, so for the context's whole life that stream points at
// /dev/null (the process's own diagnostics go through other streams). The
// swap is process-wide, hence the lock.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> open() {
    auto api = detail::rnp();
    if (!api) return std::unexpected(api.error());
    auto s = std::unique_ptr<Session>(new Session(**api));
    if (s->ffi_ == nullptr) return base::fail("starting the OpenPGP library failed");
    return s;
  }

  ~Session() {
    if (ffi_ != nullptr) api_.rnp_ffi_destroy(ffi_);
    if (null_ != nullptr) {
      stderr = saved_;
      std::fclose(null_);
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const RnpApi& api() const { return api_; }
  rnp_ffi_t ffi() const { return ffi_; }

  std::string take(char* s) const {
    std::string out = s != nullptr ? std::string(s) : std::string();
    if (s != nullptr) api_.rnp_buffer_destroy(s);
    return out;
  }

  base::Error failure(std::string_view what, rnp_result_t rc) const {
    return base::Error(std::string(what) + ": " + api_.rnp_result_to_string(rc));
  }

 private:
  explicit Session(const RnpApi& api) : lock_(mutex()), api_(api) {
    saved_ = stderr;
    null_ = std::fopen("/dev/null", "w");
    if (null_ != nullptr) stderr = null_;
    if (api_.rnp_ffi_create(&ffi_, "GPG", "GPG") != RNP_SUCCESS) ffi_ = nullptr;
  }

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

  std::unique_lock<std::mutex> lock_;
  const RnpApi& api_;
  FILE* saved_ = nullptr;
  FILE* null_ = nullptr;
  rnp_ffi_t ffi_ = nullptr;
};

class KeyHandle {
 public:
  KeyHandle(const Session& s, rnp_key_handle_t h) : s_(&s), h_(h) {}
  KeyHandle(KeyHandle&& o) noexcept : s_(o.s_), h_(std::exchange(o.h_, nullptr)) {}
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  KeyHandle& operator=(KeyHandle&&) = delete;
  ~KeyHandle() {
    if (h_ != nullptr) s_->api().rnp_key_handle_destroy(h_);
  }
  rnp_key_handle_t get() const { return h_; }

 private:
  const Session* s_;
  rnp_key_handle_t h_;
};

// A NUL-terminated copy of a passphrase for the C API; nullopt when the
// passphrase holds a NUL byte and so cannot be passed whole.
std::optional<base::SecretBytes> cString(std::string_view pass) {
  if (pass.find('\0') != std::string_view::npos) return std::nullopt;
  base::SecretBytes out(pass);
  out.push_back(0);
  return out;
}

const char* asChars(const base::SecretBytes& b) {
  return reinterpret_cast<const char*>(b.data());
}

// The armoured export of key with LF line ends; the library's own buffer is
// wiped before it is freed.
base::Result<base::SecretBytes> exportArmored(const Session& s, rnp_key_handle_t key,
                                              std::uint32_t flags) {
  const RnpApi& api = s.api();
  rnp_output_t out = nullptr;
  if (auto rc = api.rnp_output_to_memory(&out, 0); rc != RNP_SUCCESS) {
    return std::unexpected(s.failure("exporting the PGP key", rc));
  }
  rnp_result_t rc =
      api.rnp_key_export(key, out, flags | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS);
  // Fetched even after a failed export, so that a partly written key is wiped.
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  if (api.rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS) {
    buf = nullptr;
    len = 0;
    if (rc == RNP_SUCCESS) rc = RNP_ERROR_GENERIC;
  }
  base::SecretBytes text;
  if (rc == RNP_SUCCESS) {
    text.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
      if (buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n') continue;
      text.push_back(buf[i]);
    }
  }
  if (buf != nullptr) base::wipe(buf, len);
  api.rnp_output_destroy(out);
  if (rc != RNP_SUCCESS) return std::unexpected(s.failure("exporting the PGP key", rc));
  return text;
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// One key of the entity with the facts the checks need.
struct Part {
  KeyHandle handle;
  bool primary = false;
  bool secret = false;  // has secret key material, stub or not
  bool stub = false;    // GNU dummy: the secret lives elsewhere
};

base::Result<Part> describe(const Session& s, KeyHandle handle, bool primary) {
  const RnpApi& api = s.api();
  Part p{std::move(handle), primary};
  bool have = false;
  if (api.rnp_key_have_secret(p.handle.get(), &have) != RNP_SUCCESS) {
    return failWith(pgp_error::notOnePrimaryKey());
  }
  p.secret = have;
  if (have) {
    char* type = nullptr;
    if (api.rnp_key_get_protection_type(p.handle.get(), &type) != RNP_SUCCESS) {
      return failWith(pgp_error::notOnePrimaryKey());
    }
    p.stub = s.take(type).starts_with("GPG-");
  }
  return p;
}

bool isProtected(const Session& s, const Part& p) {
  bool prot = true;
  if (s.api().rnp_key_is_protected(p.handle.get(), &prot) != RNP_SUCCESS) return true;
  return prot;
}

// The entity's primary key followed by its subkeys; the key ring must hold
// nothing else.
base::Result<std::vector<Part>> loadEntity(const Session& s, std::string_view armored) {
  const RnpApi& api = s.api();
  rnp_input_t in = nullptr;
  if (api.rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(armored.data()),
                                armored.size(), false) != RNP_SUCCESS) {
    return failWith(pgp_error::notOnePrimaryKey());
  }
  char* results = nullptr;
  const rnp_result_t rc = api.rnp_import_keys(
      s.ffi(), in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results);
  s.take(results);
  api.rnp_input_destroy(in);
  if (rc != RNP_SUCCESS) return failWith(pgp_error::notOnePrimaryKey());

  std::vector<std::string> fingerprints;
  rnp_identifier_iterator_t it = nullptr;
  if (api.rnp_identifier_iterator_create(s.ffi(), &it, "fingerprint") != RNP_SUCCESS) {
    return failWith(pgp_error::notOnePrimaryKey());
  }
  for (const char* id = nullptr;
       api.rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr;) {
    fingerprints.emplace_back(id);
  }
  api.rnp_identifier_iterator_destroy(it);

  std::vector<Part> parts;
  std::size_t primaries = 0;
  for (const auto& fp : fingerprints) {
    rnp_key_handle_t h = nullptr;
    if (api.rnp_locate_key(s.ffi(), "fingerprint", fp.c_str(), &h) != RNP_SUCCESS || h == nullptr) {
      return failWith(pgp_error::notOnePrimaryKey());
    }
    KeyHandle handle(s, h);
    bool primary = false;
    if (api.rnp_key_is_primary(h, &primary) != RNP_SUCCESS) {
      return failWith(pgp_error::notOnePrimaryKey());
    }
    if (!primary) continue;
    ++primaries;
    auto part = describe(s, std::move(handle), true);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  if (primaries != 1 || !parts[0].secret) return failWith(pgp_error::notOnePrimaryKey());

  std::size_t subkeys = 0;
  if (api.rnp_key_get_subkey_count(parts[0].handle.get(), &subkeys) != RNP_SUCCESS ||
      fingerprints.size() != subkeys + 1) {
    return failWith(pgp_error::notOnePrimaryKey());
  }
  for (std::size_t i = 0; i < subkeys; ++i) {
    rnp_key_handle_t h = nullptr;
    if (api.rnp_key_get_subkey_at(parts[0].handle.get(), i, &h) != RNP_SUCCESS || h == nullptr) {
      return failWith(pgp_error::notOnePrimaryKey());
    }
    auto part = describe(s, KeyHandle(s, h), false);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

bool isSelfSignature(const Session& s, rnp_signature_handle_t sig, const std::string& keyid) {
  const RnpApi& api = s.api();
  char* type = nullptr;
  char* issuer = nullptr;
  if (api.rnp_signature_get_type(sig, &type) != RNP_SUCCESS ||
      api.rnp_signature_get_keyid(sig, &issuer) != RNP_SUCCESS) {
    s.take(type);
    return false;
  }
  const std::string t = s.take(type);
  const std::string by = s.take(issuer);
  return (t.starts_with("certification") || t == "direct") && by == keyid &&
         api.rnp_signature_is_valid(sig, 0) == RNP_SUCCESS;
}

bool hasSelfSignature(const Session& s, rnp_key_handle_t primary) {
  const RnpApi& api = s.api();
  char* id = nullptr;
  if (api.rnp_key_get_keyid(primary, &id) != RNP_SUCCESS) return false;
  const std::string keyid = s.take(id);

  std::size_t direct = 0;
  api.rnp_key_get_signature_count(primary, &direct);
  for (std::size_t i = 0; i < direct; ++i) {
    rnp_signature_handle_t sig = nullptr;
    if (api.rnp_key_get_signature_at(primary, i, &sig) != RNP_SUCCESS) continue;
    const bool found = isSelfSignature(s, sig, keyid);
    api.rnp_signature_handle_destroy(sig);
    if (found) return true;
  }
  std::size_t uids = 0;
  api.rnp_key_get_uid_count(primary, &uids);
  for (std::size_t u = 0; u < uids; ++u) {
    rnp_uid_handle_t uid = nullptr;
    if (api.rnp_key_get_uid_handle_at(primary, u, &uid) != RNP_SUCCESS) continue;
    std::size_t sigs = 0;
    api.rnp_uid_get_signature_count(uid, &sigs);
    bool found = false;
    for (std::size_t i = 0; i < sigs && !found; ++i) {
      rnp_signature_handle_t sig = nullptr;
      if (api.rnp_uid_get_signature_at(uid, i, &sig) != RNP_SUCCESS) continue;
      found = isSelfSignature(s, sig, keyid);
      api.rnp_signature_handle_destroy(sig);
    }
    api.rnp_uid_handle_destroy(uid);
    if (found) return true;
  }
  return false;
}

std::optional<base::Time> expiryOf(const Session& s, rnp_key_handle_t key) {
  std::uint32_t created = 0, lifetime = 0;
  if (s.api().rnp_key_get_creation(key, &created) != RNP_SUCCESS ||
      s.api().rnp_key_get_expiration(key, &lifetime) != RNP_SUCCESS || lifetime == 0) {
    return std::nullopt;
  }
  return base::Time(std::chrono::seconds(std::int64_t{created} + std::int64_t{lifetime}));
}

}  // namespace

base::Result<Generated> generatePGP(std::string_view passphrase, base::Time created) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count();
  if (seconds < 0 || seconds > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail("PGP key creation time out of range");
  }
  std::optional<base::SecretBytes> pass;
  if (!passphrase.empty()) {
    pass = cString(passphrase);
    if (!pass) return base::fail("PGP passphrase must not contain a NUL byte");
  }
  auto session = Session::open();
  if (!session) return std::unexpected(session.error());
  const Session& s = **session;
  const RnpApi& api = s.api();
  // The timestamp is also "now" for every check this context makes, which is
  // why generation has a context of its own.
  if (auto rc = api.rnp_set_timestamp(s.ffi(), static_cast<std::uint64_t>(seconds));
      rc != RNP_SUCCESS) {
    return std::unexpected(s.failure("generating the PGP key", rc));
  }

  rnp_op_generate_t op = nullptr;
  rnp_key_handle_t primaryHandle = nullptr;
  rnp_result_t rc = api.rnp_op_generate_create(&op, s.ffi(), "EDDSA");
  if (rc == RNP_SUCCESS)
    rc = api.rnp_op_generate_set_userid(op, std::string(kGeneratedUserID).c_str());
  // The library's default lifetime is two years; these keys never expire.
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_set_expiration(op, 0);
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_execute(op);
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_get_key(op, &primaryHandle);
  if (op != nullptr) api.rnp_op_generate_destroy(op);
  KeyHandle primary(s, primaryHandle);
  if (rc != RNP_SUCCESS) return std::unexpected(s.failure("generating the PGP key", rc));

  rnp_key_handle_t subHandle = nullptr;
  op = nullptr;
  rc = api.rnp_op_generate_subkey_create(&op, s.ffi(), primary.get(), "ECDH");
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_set_curve(op, "Curve25519");
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_set_expiration(op, 0);
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_execute(op);
  if (rc == RNP_SUCCESS) rc = api.rnp_op_generate_get_key(op, &subHandle);
  if (op != nullptr) api.rnp_op_generate_destroy(op);
  KeyHandle sub(s, subHandle);
  if (rc != RNP_SUCCESS) return std::unexpected(s.failure("generating the PGP subkey", rc));

  auto publicText = exportArmored(s, primary.get(), RNP_KEY_EXPORT_PUBLIC);
  if (!publicText) return std::unexpected(publicText.error());

  if (pass) {
    for (const KeyHandle* k : {&primary, &sub}) {
      rc = api.rnp_key_protect(k->get(), asChars(*pass), nullptr, nullptr, nullptr, 0);
      if (rc != RNP_SUCCESS) return std::unexpected(s.failure("protecting the PGP key", rc));
    }
  }
  auto privateText = exportArmored(s, primary.get(), RNP_KEY_EXPORT_SECRET);
  if (!privateText) return std::unexpected(privateText.error());

  char* fp = nullptr;
  if (rc = api.rnp_key_get_fprint(primary.get(), &fp); rc != RNP_SUCCESS) {
    return std::unexpected(s.failure("reading the PGP fingerprint", rc));
  }
  return Generated{std::move(*privateText), std::string(publicText->view()), s.take(fp)};
}

base::Result<PGP> parsePGP(std::string_view text, std::span<const base::SecretBytes> passphrases) {
  const std::string_view trimmed = base::trimSpace(text);
  if (!trimmed.starts_with(kPrivateBegin) || !trimmed.ends_with(kPrivateEnd) ||
      countOf(text, kAnyBegin) != 1 || countOf(text, kPrivateEnd) != 1) {
    return failWith(pgp_error::notOneArmoredKey());
  }

  auto session = Session::open();
  if (!session) return std::unexpected(session.error());
  const Session& s = **session;
  const RnpApi& api = s.api();

  auto entity = loadEntity(s, trimmed);
  if (!entity) return std::unexpected(entity.error());
  std::vector<Part>& parts = *entity;

  bool wasProtected = false;
  for (const auto& p : parts) {
    wasProtected = wasProtected || (p.secret && !p.stub && isProtected(s, p));
  }
  if (wasProtected) {
    if (passphrases.empty() || passphrases.front().empty()) {
      return failWith(pgp_error::needsPassphrase());
    }
    auto pass = cString(passphrases.front().view());
    if (!pass) return failWith(pgp_error::passphraseDoesNotOpen());
    for (const auto& p : parts) {
      if (!p.secret || p.stub || !isProtected(s, p)) continue;
      if (api.rnp_key_unprotect(p.handle.get(), asChars(*pass)) != RNP_SUCCESS) {
        return failWith(pgp_error::passphraseDoesNotOpen());
      }
    }
  }

  PGP out;
  char* fp = nullptr;
  if (auto rc = api.rnp_key_get_fprint(parts[0].handle.get(), &fp); rc != RNP_SUCCESS) {
    return std::unexpected(s.failure("reading the PGP fingerprint", rc));
  }
  out.fingerprint = s.take(fp);

  std::size_t usableParts = 0;
  for (const auto& p : parts) {
    if (!p.secret || p.stub) continue;
    if (isProtected(s, p)) return failWith(pgp_error::stillProtected());
    ++usableParts;
  }
  if (usableParts == 0) return failWith(pgp_error::noUsableSecret());

  if (!hasSelfSignature(s, parts[0].handle.get()))
    return failWith(pgp_error::selfSignatureMissing());

  for (const auto& p : parts) {
    if (!p.primary && (!p.secret || p.stub)) continue;
    auto at = expiryOf(s, p.handle.get());
    if (at && (!out.expiresAt || *at < *out.expiresAt)) out.expiresAt = at;
  }

  std::size_t uids = 0;
  api.rnp_key_get_uid_count(parts[0].handle.get(), &uids);
  for (std::size_t i = 0; i < uids; ++i) {
    char* uid = nullptr;
    if (api.rnp_key_get_uid_at(parts[0].handle.get(), i, &uid) == RNP_SUCCESS) {
      out.userIds.push_back(s.take(uid));
    }
  }
  std::sort(out.userIds.begin(), out.userIds.end());
  out.userIds.erase(std::unique(out.userIds.begin(), out.userIds.end()), out.userIds.end());

  if (!wasProtected) {
    out.armored = base::SecretBytes(text);
  } else {
    auto armored = exportArmored(s, parts[0].handle.get(), RNP_KEY_EXPORT_SECRET);
    if (!armored) return std::unexpected(armored.error());
    out.armored = std::move(*armored);
  }
  return out;
}

}  // namespace corv::keymaterial
