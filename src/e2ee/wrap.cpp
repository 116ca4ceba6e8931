#include "e2ee/wrap.h"

#include <fmt/format.h>

#include "e2ee/builder.h"
#include "e2ee/errors.h"
#include "e2ee/hpke.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"

namespace corv::e2ee {

Bytes DekWrapBinding::bytes() const {
  const std::string version = decimal(Version);
  const std::string keyVersion = decimal(RecipientKeyVersion);
  return bind(label::kDekWrap,
              {TenantID, SecretID, version, RecipientKind, RecipientKeyID, keyVersion});
}

base::Result<Bytes> Wrap(ByteView recipientPublicKey, ByteView info, ByteView plaintext) {
  if (recipientPublicKey.size() != kKeySize) {
    return base::fail(fmt::format("e2ee: recipient public key is {} bytes, want {}",
                                  recipientPublicKey.size(), kKeySize));
  }
  // Any 32 bytes name an X25519 point; a low-order point fails in the seal.
  auto out = hpke::seal(recipientPublicKey, info, {}, plaintext);
  if (!out) return base::fail(base::wrap("e2ee: seal", out.error()));
  return FormatWrap(*out);
}

Bytes FormatWrap(ByteView hpkeOutput) {
  return LpBuilder().u8(kWrapFormat).bytes(hpkeOutput).finish().value();
}

base::Result<ParsedWrap> ParseWrap(ByteView blob) {
  if (blob.size() != kWrapSize) {
    return base::fail(base::Error::withCauses(
        fmt::format("{}: {} bytes, want {}", ErrWrapFraming.message(), blob.size(), kWrapSize),
        {ErrWrapFraming}));
  }
  if (blob[0] != kWrapFormat) {
    return base::fail(base::Error::withCauses(
        fmt::format("{}: unknown format version {}", ErrWrapFraming.message(), blob[0]),
        {ErrWrapFraming}));
  }
  return ParsedWrap{blob.subspan(1, hpke::kEncSize), blob.subspan(1 + hpke::kEncSize)};
}

base::Result<base::SecretBytes> Unwrap(ByteView privateKey, ByteView info, ByteView blob) {
  auto parsed = ParseWrap(blob);
  if (!parsed) return base::fail(parsed.error());
  if (privateKey.size() != kKeySize) {
    return base::fail(base::wrap(
        "e2ee: agent private key",
        base::Error(fmt::format("key is {} bytes, want {}", privateKey.size(), kKeySize))));
  }
  auto pub = x25519PublicKey(privateKey);
  if (!pub) return base::fail(base::wrap("e2ee: agent private key", pub.error()));
  auto pt = hpke::open(privateKey, *pub, parsed->enc, info, {}, parsed->ciphertext);
  if (!pt) return base::fail(base::wrap("e2ee: open", pt.error()));
  return std::move(*pt);
}

base::Result<KeyPair> GenerateKeyPair() {
  KeyPair kp{base::SecretBytes(kKeySize), {}};
  if (auto st = randomBytes(kp.privateKey.data(), kp.privateKey.size()); !st) {
    return base::fail(base::wrap("e2ee: generating agent keypair", st.error()));
  }
  auto pub = x25519PublicKey(kp.privateKey.span());
  if (!pub) return base::fail(base::wrap("e2ee: generating agent keypair", pub.error()));
  kp.publicKey = std::move(*pub);
  return kp;
}

base::Result<Bytes> PublicKeyFor(ByteView privateKey) {
  if (privateKey.size() != kKeySize) {
    return base::fail(
        fmt::format("e2ee: agent private key is {} bytes, want {}", privateKey.size(), kKeySize));
  }
  auto pub = x25519PublicKey(privateKey);
  if (!pub) return base::fail(base::wrap("e2ee: agent private key", pub.error()));
  return std::move(*pub);
}

}  // namespace corv::e2ee
