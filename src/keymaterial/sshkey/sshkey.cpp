/*
 * read is the entry point. soleBlock frames the text, an OPENSSH PRIVATE KEY block goes to
 * decodeOpenSSH, and the PEM types listed in kPemTypes go to OpenSSL through readPem. readPem's
 * callback hands over the caller's passphrase instead of letting OpenSSL prompt. fingerprint and
 * parse build on read: both derive the SSH public blob, and parse also re-encodes the key as an
 * unencrypted OpenSSH block. Every failure becomes one of the three Problem values, and error maps
 * each value to one shared sentinel.
 */
#include "keymaterial/sshkey/sshkey.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/encoding.h"
#include "keymaterial/sshkey/openssh.h"
#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/wire.h"

namespace corv::keymaterial::sshkey {
namespace {

constexpr std::string_view kPrivateSuffix = "PRIVATE KEY";
constexpr std::string_view kOpenSSHType = "OPENSSH PRIVATE KEY";
constexpr std::string_view kEncryptedPKCS8Type = "ENCRYPTED PRIVATE KEY";
// The PEM families read through OpenSSL: PKCS #1 RSA, SEC 1 EC, PKCS #8.
constexpr std::string_view kPemTypes[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY",
                                          kEncryptedPKCS8Type};

// The RFC 1421 header "Proc-Type: 4,ENCRYPTED" marks a PKCS #1 or SEC 1 key under legacy
// encryption; soleBlock has already trimmed the name and value.
bool legacyEncrypted(const PemBlock& block) {
  for (const auto& [name, value] : block.headers) {
    if (name == "Proc-Type" && value.starts_with("4,ENCRYPTED")) return true;
  }
  return false;
}

// Carries the passphrase through OpenSSL's void* user argument to passphraseCallback.
struct Passphrase {
  std::string_view text;
};

// Hands OpenSSL the passphrase, or refuses: without a callback OpenSSL would
// prompt on the terminal.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* p = static_cast<const Passphrase*>(u);
  // Returning -1 refuses the request. That happens with no passphrase, an empty one, or one longer
  // than OpenSSL's buffer. Otherwise the bytes are copied with no terminating NUL, and the
  // returned count gives their length.
  if (p == nullptr || p->text.empty() || size < 0 ||
      p->text.size() > static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buf, p->text.data(), p->text.size());
  return static_cast<int>(p->text.size());
}

Outcome<PrivateKey> readPem(const PemBlock& block, std::string_view passphrase) {
  bool known = false;
  // Types must match exactly: "DSA PRIVATE KEY" passes the suffix check in read but is Invalid
  // here.
  for (auto t : kPemTypes) known = known || block.type == t;
  if (!known) return std::unexpected(Problem::Invalid);
  const bool encrypted = block.type == kEncryptedPKCS8Type || legacyEncrypted(block);
  // A protected key with no passphrase is reported before OpenSSL sees it.
  if (encrypted && passphrase.empty()) return std::unexpected(Problem::Protected);

  // The BIO reads block.text, the whole block with its headers, so OpenSSL does its own framing
  // and any decryption.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())), BIO_free);
  // An unencrypted block gets an empty passphrase, so the callback refuses if OpenSSL asks for
  // one.
  Passphrase pass{encrypted ? passphrase : std::string_view{}};
  PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &pass)
                     : nullptr);
  // Clears OpenSSL's thread error queue so this attempt's failures do not show up in later error
  // reports.
  ERR_clear_error();
  // For an encrypted block, every read failure is reported as WrongPassphrase, whatever its cause.
  if (!key) return std::unexpected(encrypted ? Problem::WrongPassphrase : Problem::Invalid);
  // A key that opens but is not usable by SSH is Invalid.
  if (!usable(key.get())) return std::unexpected(Problem::Invalid);
  return key;
}

}  // namespace

// Invalid falls out of the switch to the final return, as does any other value of the enum.
std::string_view text(Problem p) {
  switch (p) {
    case Problem::Protected:
      return "protected";
    case Problem::WrongPassphrase:
      return "wrongPassphrase";
    case Problem::Invalid:
      break;
  }
  return "invalid";
}

const base::Error& error(Problem p) {
  // Function-local statics are built on the first call, and every call returns a reference to the
  // same object for a given problem.
  static const base::Error kProtected =
      base::Error::sentinel(std::string(text(Problem::Protected)));
  static const base::Error kWrong =
      base::Error::sentinel(std::string(text(Problem::WrongPassphrase)));
  static const base::Error kInvalid = base::Error::sentinel(std::string(text(Problem::Invalid)));
  switch (p) {
    case Problem::Protected:
      return kProtected;
    case Problem::WrongPassphrase:
      return kWrong;
    case Problem::Invalid:
      break;
  }
  return kInvalid;
}

Outcome<PrivateKey> read(std::string_view text, std::string_view passphrase) {
  auto block = soleBlock(text);
  // The type must end in "PRIVATE KEY" before either decoder is tried, so public keys and
  // certificates are Invalid.
  if (!block || !block->type.ends_with(kPrivateSuffix)) return std::unexpected(Problem::Invalid);
  if (block->type == kOpenSSHType) {
    // An OpenSSH block with headers is Invalid.
    if (!block->headers.empty()) return std::unexpected(Problem::Invalid);
    return decodeOpenSSH(block->body.span(), passphrase);
  }
  return readPem(*block, passphrase);
}

Outcome<std::string> fingerprint(std::string_view text, std::string_view passphrase) {
  auto key = read(text, passphrase);
  if (!key) return std::unexpected(key.error());
  auto blob = publicBlob(key->get());
  if (!blob) return std::unexpected(blob.error());
  return fingerprintOf(*blob);
}

Outcome<Key> parse(std::string_view text, std::string_view passphrase) {
  auto key = read(text, passphrase);
  if (!key) return std::unexpected(key.error());
  auto blob = publicBlob(key->get());
  if (!blob) return std::unexpected(blob.error());
  // An empty passphrase makes encodeOpenSSH write an unencrypted block; its base::Error is
  // replaced by Invalid.
  auto opened = encodeOpenSSH(key->get(), {});
  if (!opened) return std::unexpected(Problem::Invalid);
  return Key{fingerprintOf(*blob), std::move(*opened)};
}

std::string fingerprintOf(std::span<const std::uint8_t> blob) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  // SHA-256 gives 32 bytes, which base64 encodes as 44 characters ending in one "="; the loop
  // strips it, leaving 43 after "SHA256:".
  SHA256(blob.data(), blob.size(), digest);
  std::string b64 = base::base64Encode(std::span<const std::uint8_t>(digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string authorizedKey(std::span<const std::uint8_t> blob) {
  Reader r(blob);
  // The blob's first field is the key type name, such as "ssh-ed25519", which starts the line
  // before the base64 of the whole blob.
  const std::string_view type = r.text();
  return std::string(type) + " " + base::base64Encode(blob);
}

}  // namespace corv::keymaterial::sshkey
