#include "keymaterial/sshkey/sshkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "keymaterial/ssh.h"
#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/wire.h"
#include "tools.h"

namespace corv::keymaterial::sshkey {
namespace {

using testing::haveTool;
using testing::readFile;
using testing::run;
using testing::sh;
using testing::TempDir;
using testing::writeFile;

std::string str(const base::SecretBytes& b) {
  return std::string(b.view());
}

// The decoded body of the first PEM block of text.
std::vector<std::uint8_t> pemBody(std::string_view text) {
  auto block = soleBlock(text);
  if (!block) return {};
  return {block->body.begin(), block->body.end()};
}

std::string rewrap(const std::vector<std::uint8_t>& body) {
  return str(encodePem("OPENSSH PRIVATE KEY", body, 70));
}

struct Envelope {
  std::string cipher, kdf;
  std::vector<std::uint8_t> salt;
  std::uint32_t rounds = 0;
  std::uint32_t keys = 0;
  std::size_t sectionSize = 0;
  bool ok = false;
};

Envelope envelopeOf(const std::vector<std::uint8_t>& body) {
  Envelope e;
  Reader r(body);
  auto magic = r.bytes(15);
  e.cipher = std::string(r.text());
  e.kdf = std::string(r.text());
  auto options = r.string();
  e.keys = r.u32();
  r.string();
  e.sectionSize = r.string().size();
  Reader o(options);
  if (!options.empty()) {
    auto salt = o.string();
    e.salt.assign(salt.begin(), salt.end());
    e.rounds = o.u32();
  }
  e.ok = r.done() && (options.empty() || o.done()) &&
         std::string(magic.begin(), magic.end()) == std::string("openssh-key-v1\0", 15);
  return e;
}

TEST(Reader, ShortReadPoisonsTheCursor) {
  const std::vector<std::uint8_t> data = {0, 0, 0, 9, 'a', 'b', 'c', 0, 0, 0, 1, 'x'};
  Reader r(data);
  EXPECT_TRUE(r.string().empty());
  EXPECT_FALSE(r.ok());
  // A later read that would fit still fails.
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.done());
}

TEST(Reader, MpintRejectsNegativeAndDropsLeadingZeros) {
  const std::vector<std::uint8_t> negative = {0, 0, 0, 1, 0x80};
  Reader r1(negative);
  r1.mpint();
  EXPECT_FALSE(r1.ok());
  const std::vector<std::uint8_t> padded = {0, 0, 0, 2, 0x00, 0x80};
  Reader r2(padded);
  auto v = r2.mpint();
  EXPECT_TRUE(r2.done());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 0x80);
}

TEST(Problem, TextsAreTheErrorMessages) {
  EXPECT_EQ(text(Problem::Protected), "protected");
  EXPECT_EQ(text(Problem::WrongPassphrase), "wrongPassphrase");
  EXPECT_EQ(text(Problem::Invalid), "invalid");
  EXPECT_EQ(error(Problem::WrongPassphrase).message(), "wrongPassphrase");
  EXPECT_TRUE(base::is(base::wrap("unlock", error(Problem::Protected)), error(Problem::Protected)));
}

TEST(GenerateSSH, UnprotectedKeyOpensAndMatchesItsPublicHalf) {
  auto g = generateSSH("");
  ASSERT_TRUE(g) << g.error().message();
  const std::string priv = str(g->privateKey);
  EXPECT_TRUE(priv.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(priv.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(g->publicKey.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_EQ(g->publicKey.find(' ', 12), std::string::npos) << "no comment";
  EXPECT_TRUE(g->fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(g->fingerprint.size(), 7u + 43u);

  auto body = pemBody(priv);
  auto env = envelopeOf(body);
  ASSERT_TRUE(env.ok);
  EXPECT_EQ(env.cipher, "none");
  EXPECT_EQ(env.kdf, "none");
  EXPECT_EQ(env.keys, 1u);
  EXPECT_EQ(env.sectionSize, 136u);  // what ssh-keygen writes for Ed25519

  auto key = parse(priv, "");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->fingerprint, g->fingerprint);
  auto fp = fingerprint(priv, "ignored when the key is not protected");
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, g->fingerprint);
}

TEST(GenerateSSH, ProtectedKeyUsesAes256CtrWithBcrypt) {
  auto g = generateSSH("correct horse");
  ASSERT_TRUE(g) << g.error().message();
  const std::string priv = str(g->privateKey);
  auto env = envelopeOf(pemBody(priv));
  ASSERT_TRUE(env.ok);
  EXPECT_EQ(env.cipher, "aes256-ctr");
  EXPECT_EQ(env.kdf, "bcrypt");
  EXPECT_EQ(env.salt.size(), 16u);
  EXPECT_EQ(env.rounds, 16u);
  EXPECT_EQ(env.sectionSize, 144u);
  for (std::string_view line : {std::string_view(priv)}) {
    std::size_t start = 0;
    while (start < line.size()) {
      const std::size_t nl = line.find('\n', start);
      EXPECT_LE(nl - start, 70u);
      start = nl + 1;
    }
  }

  auto none = parse(priv, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Problem::Protected);
  auto wrong = parse(priv, "correct horsE");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Problem::WrongPassphrase);
  auto opened = parse(priv, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->fingerprint, g->fingerprint);
  // The opened text needs no passphrase any more.
  auto again = parse(opened->opened.view(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, g->fingerprint);
  EXPECT_EQ(envelopeOf(pemBody(opened->opened.view())).cipher, "none");
}

// Every truncation of a valid key's binary body is refused, never read past.
TEST(Read, EveryTruncationOfTheBodyIsInvalid) {
  auto g = generateSSH("");
  ASSERT_TRUE(g);
  auto body = pemBody(g->privateKey.view());
  ASSERT_FALSE(body.empty());
  for (std::size_t n = 0; n < body.size(); ++n) {
    std::vector<std::uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = read(rewrap(cut), "");
    ASSERT_FALSE(r) << "length " << n;
    EXPECT_EQ(r.error(), Problem::Invalid) << "length " << n;
  }
  // Trailing bytes after the envelope are refused too.
  auto longer = body;
  longer.push_back(0);
  EXPECT_FALSE(read(rewrap(longer), ""));
}

TEST(Read, TamperedKeysAreInvalid) {
  auto g = generateSSH("");
  ASSERT_TRUE(g);
  const auto body = pemBody(g->privateKey.view());
  // Offsets: the public key inside the envelope header, a check number, the
  // private seed, the last padding byte.
  const std::size_t headerPub = 15 + 8 + 8 + 4 + 4 + 4 + 15 + 4 + 5;
  const std::size_t section = 15 + 8 + 8 + 4 + 4 + 4 + 51 + 4;
  struct Case {
    const char* name;
    std::size_t offset;
  } cases[] = {
      {"public key in header", headerPub},
      {"check number", section + 1},
      {"private seed", section + 8 + 4 + 11 + 4 + 32 + 4 + 3},
      {"padding", body.size() - 1},
  };
  for (const auto& c : cases) {
    auto bad = body;
    bad.at(c.offset) ^= 0x01;
    auto r = read(rewrap(bad), "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Problem::Invalid) << c.name;
  }
}

TEST(Read, FramingRules) {
  auto g = generateSSH("");
  ASSERT_TRUE(g);
  const std::string key = str(g->privateKey);
  auto other = generateSSH("");
  ASSERT_TRUE(other);

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as written", key, true},
      {"surrounding white space", "\n  \n" + key + "\n\n  \t\n", true},
      {"explanatory text before the block", "my deploy key:\n" + key, true},
      {"CRLF line ends",
       [&] {
         std::string t;
         for (char c : key) {
           if (c == '\n') t += '\r';
           t += c;
         }
         return t;
       }(),
       true},
      {"a second key after it", key + str(other->privateKey), false},
      {"text after it", key + "trailing words\n", false},
      {"empty", "", false},
      {"no block", "ssh-ed25519 AAAA", false},
      {"public key line", g->publicKey, false},
      {"END of another type",
       [&] {
         std::string t = key;
         t.replace(t.find("-----END OPENSSH"), 16, "-----END RSA");
         return t;
       }(),
       false},
      {"missing END", key.substr(0, key.find("-----END")), false},
      {"broken base64",
       [&] {
         std::string t = key;
         t[40] = '!';
         return t;
       }(),
       false},
      {"type that is not a private key",
       [&] {
         std::string t = key;
         for (auto at = t.find("OPENSSH PRIVATE KEY"); at != std::string::npos;
              at = t.find("OPENSSH PRIVATE KEY")) {
           t.replace(at, 19, "OPENSSH PUBLIC KEY");
         }
         return t;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto r = read(c.text, "");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), Problem::Invalid) << c.name;
    }
  }
}

// --- Interoperation with ssh-keygen and openssl.

class SshKeygen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  }

  // ssh-keygen's own fingerprint of a key file (private or public).
  std::string keygenFingerprint(const std::string& path) {
    std::string out;
    if (run("ssh-keygen -l -E sha256 -f " + sh(path), &out) != 0) return "(ssh-keygen -l failed)";
    const auto a = out.find("SHA256:");
    if (a == std::string::npos) return "(no fingerprint)";
    return out.substr(a, out.find(' ', a) - a);
  }

  // The public key ssh-keygen derives from a private key file: type and blob.
  std::string keygenPublic(const std::string& path, const std::string& pass) {
    std::string out;
    if (run("ssh-keygen -y -P " + sh(pass) + " -f " + sh(path), &out) != 0) return "(failed)";
    const auto sp = out.find(' ');
    const auto end = out.find_first_of(" \n", sp + 1);
    return out.substr(0, end);
  }

  TempDir dir;
};

TEST_F(SshKeygen, ReadsKeysWeGenerate) {
  for (const std::string pass : {"", "s3cret pass"}) {
    auto g = generateSSH(pass);
    ASSERT_TRUE(g) << g.error().message();
    const std::string path = dir.file(pass.empty() ? "plain" : "protected");
    writeFile(path, g->privateKey.view());
    EXPECT_EQ(keygenPublic(path, pass), g->publicKey) << pass;
    EXPECT_EQ(keygenFingerprint(path), g->fingerprint) << pass;
    if (!pass.empty()) {
      EXPECT_NE(run("ssh-keygen -y -P wrong -f " + sh(path)), 0);
      // ssh-keygen opens what we re-encode after opening it.
      auto opened = parse(g->privateKey.view(), pass);
      ASSERT_TRUE(opened);
      const std::string openedPath = dir.file("opened");
      writeFile(openedPath, opened->opened.view());
      EXPECT_EQ(keygenPublic(openedPath, ""), g->publicKey);
    }
  }
}

struct MadeKey {
  std::string name;
  std::string command;  // makes {out}, with passphrase {pass} where the format takes one
  bool encrypted;
};

std::string expand(std::string cmd, const std::string& out, const std::string& pass) {
  for (auto at = cmd.find("{out}"); at != std::string::npos; at = cmd.find("{out}")) {
    cmd.replace(at, 5, sh(out));
  }
  for (auto at = cmd.find("{pass}"); at != std::string::npos; at = cmd.find("{pass}")) {
    cmd.replace(at, 6, sh(pass));
  }
  return cmd;
}

TEST_F(SshKeygen, ReadsKeysOfEveryFormatTheToolsWrite) {
  const bool openssl = haveTool("openssl");
  std::vector<MadeKey> keys = {
      {"openssh ed25519", "ssh-keygen -q -t ed25519 -N '' -f {out}", false},
      {"openssh ed25519 protected", "ssh-keygen -q -t ed25519 -N {pass} -f {out}", true},
      {"openssh rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f {out}", false},
      {"openssh rsa protected", "ssh-keygen -q -t rsa -b 2048 -N {pass} -f {out}", true},
      {"openssh ecdsa-256", "ssh-keygen -q -t ecdsa -b 256 -N '' -f {out}", false},
      {"openssh ecdsa-384 protected", "ssh-keygen -q -t ecdsa -b 384 -N {pass} -f {out}", true},
      {"openssh ecdsa-521", "ssh-keygen -q -t ecdsa -b 521 -N '' -f {out}", false},
      {"pkcs1 rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f {out}", false},
      {"pkcs1 rsa protected", "ssh-keygen -q -t rsa -b 2048 -m PEM -N {pass} -f {out}", true},
      {"sec1 ecdsa", "ssh-keygen -q -t ecdsa -m PEM -N '' -f {out}", false},
      {"sec1 ecdsa protected", "ssh-keygen -q -t ecdsa -m PEM -N {pass} -f {out}", true},
      {"pkcs8 rsa", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f {out}", false},
      {"pkcs8 ecdsa protected", "ssh-keygen -q -t ecdsa -m PKCS8 -N {pass} -f {out}", true},
  };
  if (openssl) {
    keys.push_back(
        {"openssl pkcs8 ed25519", "openssl genpkey -algorithm ed25519 -out {out}", false});
    keys.push_back({"openssl pkcs8 ed25519 protected",
                    "openssl genpkey -algorithm ed25519 | openssl pkcs8 -topk8 -v2 aes-256-cbc "
                    "-passout pass:{pass} -out {out}",
                    true});
    keys.push_back({"openssl sec1 ecdsa p384",
                    "openssl ecparam -name secp384r1 -genkey -noout -out {out}", false});
  }
  const std::string pass = "pass phrase";
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file("key");
    run("rm -f " + sh(path) + " " + sh(path + ".pub"));
    const std::string cmd = expand(k.command, path, pass);
    ASSERT_EQ(run(cmd), 0) << cmd;
    run("chmod 600 " + sh(path));
    const std::string keyText = readFile(path);

    if (k.encrypted) {
      auto none = read(keyText, "");
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error(), Problem::Protected);
      auto wrong = read(keyText, "not it");
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error(), Problem::WrongPassphrase);
    }
    auto key = parse(keyText, k.encrypted ? pass : "");
    ASSERT_TRUE(key) << text(key.error());
    auto fp = fingerprint(keyText, k.encrypted ? pass : "");
    ASSERT_TRUE(fp);
    EXPECT_EQ(*fp, key->fingerprint);

    // ssh-keygen accepts the re-encoded key and agrees on the fingerprint.
    const std::string openedPath = dir.file("opened");
    writeFile(openedPath, key->opened.view());
    EXPECT_EQ(keygenFingerprint(openedPath), key->fingerprint);
    EXPECT_TRUE(key->opened.view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(envelopeOf(pemBody(key->opened.view())).cipher, "none");
    // ssh-keygen cannot read PKCS #8 Ed25519 files; for the rest its own
    // fingerprint of the original must match too.
    if (k.name.find("ed25519") == std::string::npos || k.name.starts_with("openssh")) {
      EXPECT_EQ(keygenFingerprint(path), key->fingerprint);
    }
  }
}

TEST(Read, PublicKeyAndUnsupportedPemBlocksAreInvalid) {
  if (!haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"public key PEM", "openssl genpkey -algorithm ed25519 | openssl pkey -pubout"},
      {"RSA public key PEM",
       "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 | "
       "openssl rsa -RSAPublicKey_out"},
      {"X25519 private key", "openssl genpkey -algorithm x25519"},
      {"P-224 private key", "openssl ecparam -name secp224r1 -genkey -noout"},
      {"secp256k1 private key", "openssl ecparam -name secp256k1 -genkey -noout"},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_EQ(run(c.command, &text), 0) << c.name;
    auto r = read(text, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Problem::Invalid) << c.name;
  }
}

}  // namespace
}  // namespace corv::keymaterial::sshkey
