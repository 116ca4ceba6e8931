#include "keymaterial/pgp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "tools.h"

namespace corv::keymaterial {
namespace {

using testing::GpgHome;
using testing::haveTool;
using testing::readFile;
using testing::run;
using testing::sh;
using testing::TempDir;
using testing::writeFile;

constexpr std::int64_t kCreated = 1700000000;

base::Time at(std::int64_t seconds) {
  return base::Time(std::chrono::seconds(seconds));
}

std::vector<base::SecretBytes> candidates(std::initializer_list<std::string_view> list) {
  std::vector<base::SecretBytes> out;
  for (auto s : list) out.emplace_back(s);
  return out;
}

std::string str(const base::SecretBytes& b) {
  return std::string(b.view());
}

std::string messageOf(const base::Result<PGP>& r) {
  return r ? "(parsed)" : r.error().message();
}

// Generation is the slow part: make each kind once for the whole suite.
const Generated& plainKey() {
  static const Generated g = [] {
    auto r = generatePGP("", at(kCreated));
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }();
  return g;
}

const Generated& protectedKey() {
  static const Generated g = [] {
    auto r = generatePGP("pgp pass", at(kCreated));
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }();
  return g;
}

TEST(GeneratePGP, MakesAnArmouredNonExpiringKey) {
  const Generated& g = plainKey();
  const std::string priv = str(g.privateKey);
  EXPECT_TRUE(priv.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n"));
  EXPECT_TRUE(priv.ends_with("-----END PGP PRIVATE KEY BLOCK-----\n"));
  EXPECT_EQ(priv.find('\r'), std::string::npos);
  EXPECT_TRUE(g.publicKey.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_EQ(g.publicKey.find('\r'), std::string::npos);
  ASSERT_EQ(g.fingerprint.size(), 40u);
  EXPECT_EQ(g.fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  auto parsed = parsePGP(priv, {});
  ASSERT_TRUE(parsed) << messageOf(parsed);
  EXPECT_EQ(parsed->fingerprint, g.fingerprint);
  EXPECT_EQ(parsed->userIds, std::vector<std::string>{"corvane generated key"});
  EXPECT_FALSE(parsed->expiresAt.has_value());
  EXPECT_EQ(str(parsed->armored), priv);
}

TEST(ParsePGP, ProtectedKeyNeedsTheFirstCandidate) {
  const std::string priv = str(protectedKey().privateKey);
  struct Case {
    const char* name;
    std::vector<base::SecretBytes> passphrases;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no candidates", {}, "protected PGP key needs its passphrase"});
  cases.push_back({"empty candidate", candidates({""}), "protected PGP key needs its passphrase"});
  cases.push_back({"empty first, right second", candidates({"", "pgp pass"}),
                   "protected PGP key needs its passphrase"});
  cases.push_back(
      {"wrong", candidates({"pgp pasS"}), "PGP passphrase does not open every secret part"});
  cases.push_back({"wrong first, right second", candidates({"nope", "pgp pass"}),
                   "PGP passphrase does not open every secret part"});
  cases.push_back({"right", candidates({"pgp pass", "ignored"}), ""});
  for (const auto& c : cases) {
    auto r = parsePGP(priv, c.passphrases);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.name;
  }

  auto opened = parsePGP(priv, candidates({"pgp pass"}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->fingerprint, protectedKey().fingerprint);
  EXPECT_NE(str(opened->armored), priv);
  EXPECT_EQ(str(opened->armored).find('\r'), std::string::npos);
  // What is delivered opens without a passphrase and is returned as is.
  auto again = parsePGP(opened->armored.view(), {});
  ASSERT_TRUE(again) << messageOf(again);
  EXPECT_EQ(again->fingerprint, protectedKey().fingerprint);
  EXPECT_EQ(str(again->armored), str(opened->armored));
}

TEST(ParsePGP, ArmourRules) {
  const std::string priv = str(plainKey().privateKey);
  const std::string other = str(protectedKey().privateKey);
  const std::string pub = plainKey().publicKey;
  auto replaceAll = [](std::string t, std::string_view from, std::string_view to) {
    for (auto p = t.find(from); p != std::string::npos; p = t.find(from, p + to.size())) {
      t.replace(p, from.size(), to);
    }
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"public block pasted before", pub + priv, "expected one armored PGP private key"},
      {"two private blocks", priv + other, "expected one armored PGP private key"},
      {"public block only", pub, "expected one armored PGP private key"},
      {"text before", "key:\n" + priv, "expected one armored PGP private key"},
      {"text after", priv + "thanks\n", "expected one armored PGP private key"},
      {"empty", "", "expected one armored PGP private key"},
      {"public key under a private header",
       replaceAll(pub, "PUBLIC KEY BLOCK", "PRIVATE KEY BLOCK"),
       "expected exactly one PGP private primary key"},
      {"broken base64", replaceAll(priv, "\n=", "\n!="),
       "expected exactly one PGP private primary key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(parsePGP(c.text, {})), c.error) << c.name;
  }
}

TEST(ParsePGP, ReturnsUnprotectedInputByteForByte) {
  const std::string text = "\n \t\r\n" + str(plainKey().privateKey) + "\n\n   ";
  auto r = parsePGP(text, candidates({"unused"}));
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_EQ(str(r->armored), text);
}

// librnp reports parser trouble on the process's stderr by itself; none of it
// may reach our standard error.
TEST(ParsePGP, LibraryDiagnosticsStayOffStandardError) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  std::string broken = str(plainKey().privateKey);
  broken[60] = '!';
  auto r = parsePGP(broken, {});
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(path), "");
}

// --- Interoperation with GnuPG.

class Gpg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("gpg") || !haveTool("gpgconf")) GTEST_SKIP() << "gpg not installed";
  }

  std::string colons(const std::string& what) {
    std::string out;
    run(home.gpg("--with-colons " + what), &out);
    return out;
  }

  // Field n (1-based) of the first line starting with prefix.
  static std::string field(const std::string& listing, const std::string& prefix, int n) {
    std::size_t at = listing.starts_with(prefix) ? 0 : listing.find("\n" + prefix);
    if (at == std::string::npos) return "(none)";
    if (listing[at] == '\n') ++at;
    std::string line = listing.substr(at, listing.find('\n', at) - at);
    for (int i = 1; i < n; ++i) line = line.substr(std::min(line.size(), line.find(':') + 1));
    return line.substr(0, line.find(':'));
  }

  std::string fingerprintOf(const std::string& listing) { return field(listing, "fpr:", 10); }

  // Makes a key with gpg: ed25519 primary with lifetime primaryLife, and when
  // subLife is given a cv25519 encryption subkey with that lifetime.
  std::string makeKey(const std::string& uid, const std::string& pass,
                      const std::string& primaryLife, const std::string& subLife) {
    const std::string p = "--pinentry-mode loopback --passphrase " + sh(pass) + " ";
    EXPECT_EQ(run(home.gpg(p + "--quick-gen-key " + sh(uid) + " ed25519 sign " + primaryLife)), 0);
    const std::string fpr = fingerprintOf(colons("--list-keys " + sh(uid)));
    if (!subLife.empty()) {
      EXPECT_EQ(run(home.gpg(p + "--quick-add-key " + fpr + " cv25519 encr " + subLife)), 0);
    }
    return fpr;
  }

  std::string exportSecret(const std::string& what, const std::string& pass,
                           const std::string& mode = "--export-secret-keys") {
    std::string out;
    run(home.gpg("--pinentry-mode loopback --passphrase " + sh(pass) + " --armor " + mode + " " +
                 what),
        &out);
    return out;
  }

  GpgHome home;
  TempDir dir;
};

TEST_F(Gpg, ImportsKeysWeGenerate) {
  for (const Generated* g : {&plainKey(), &protectedKey()}) {
    GpgHome h;
    const std::string path = dir.file("key.asc");
    writeFile(path, g->privateKey.view());
    ASSERT_EQ(run(h.gpg("--import " + sh(path))), 0);
    std::string listing;
    run(h.gpg("--with-colons --list-secret-keys"), &listing);
    EXPECT_EQ(fingerprintOf(listing), g->fingerprint);
    EXPECT_EQ(field(listing, "sec:", 4), "22");          // EdDSA
    EXPECT_EQ(field(listing, "sec:", 6), "1700000000");  // creation time
    EXPECT_EQ(field(listing, "sec:", 7), "");            // no expiry
    EXPECT_EQ(field(listing, "uid:", 10), "corvane generated key");
    EXPECT_EQ(field(listing, "ssb:", 4), "18");  // ECDH
    EXPECT_EQ(field(listing, "ssb:", 12), "e");
    EXPECT_EQ(field(listing, "ssb:", 17), "cv25519");

    // gpg can decrypt to it, with the passphrase where there is one.
    const std::string pass = g == &protectedKey() ? "pgp pass" : "";
    std::string out;
    run("echo interop | " + h.gpg("--trust-model always --encrypt -r " + g->fingerprint) + " | " +
            h.gpg("--pinentry-mode loopback --passphrase " + sh(pass) + " --decrypt"),
        &out);
    EXPECT_EQ(out, "interop\n");
    // And the public half imports on its own.
    GpgHome h2;
    writeFile(path, g->publicKey);
    ASSERT_EQ(run(h2.gpg("--import " + sh(path))), 0);
    run(h2.gpg("--with-colons --list-keys"), &listing);
    EXPECT_EQ(fingerprintOf(listing), g->fingerprint);
  }
}

TEST_F(Gpg, ParsesKeysGpgExports) {
  const std::string fpr = makeKey("Zed <zed@example.org>", "", "1y", "30d");
  ASSERT_EQ(run(home.gpg("--quick-add-uid " + fpr + " " + sh("Amy <amy@example.org>"))), 0);
  const std::string listing = colons("--list-secret-keys " + fpr);
  const std::int64_t subCreated = std::stoll(field(listing, "ssb:", 6));
  const std::int64_t subExpires = std::stoll(field(listing, "ssb:", 7));
  EXPECT_EQ(subExpires - subCreated, 30 * 86400);

  struct Case {
    const char* name;
    std::string mode;
  } cases[] = {{"whole key", "--export-secret-keys"},
               {"primary as a stub", "--export-secret-subkeys"}};
  for (const auto& c : cases) {
    const std::string text = exportSecret(fpr, "", c.mode);
    auto r = parsePGP(text, {});
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_EQ(r->fingerprint, fpr) << c.name;
    EXPECT_EQ(r->userIds,
              (std::vector<std::string>{"Amy <amy@example.org>", "Zed <zed@example.org>"}));
    ASSERT_TRUE(r->expiresAt.has_value()) << c.name;
    EXPECT_EQ(*r->expiresAt, at(subExpires)) << c.name;
    EXPECT_EQ(str(r->armored), text) << c.name;
  }

  // The primary's lifetime counts when it ends first.
  const std::string early = makeKey("Early <early@example.org>", "", "10d", "30d");
  const std::string earlyListing = colons("--list-secret-keys " + early);
  auto r = parsePGP(exportSecret(early, ""), {});
  ASSERT_TRUE(r) << messageOf(r);
  ASSERT_TRUE(r->expiresAt.has_value());
  EXPECT_EQ(*r->expiresAt, at(std::stoll(field(earlyListing, "sec:", 7))));
  EXPECT_EQ(std::stoll(field(earlyListing, "sec:", 7)) - std::stoll(field(earlyListing, "sec:", 6)),
            10 * 86400);
}

TEST_F(Gpg, ParsesProtectedKeysGpgExports) {
  const std::string fpr = makeKey("Pat <pat@example.org>", "gpg pass", "0", "0");
  for (const std::string mode : {"--export-secret-keys", "--export-secret-subkeys"}) {
    const std::string text = exportSecret(fpr, "gpg pass", mode);
    EXPECT_EQ(messageOf(parsePGP(text, {})), "protected PGP key needs its passphrase") << mode;
    EXPECT_EQ(messageOf(parsePGP(text, candidates({"wrong"}))),
              "PGP passphrase does not open every secret part")
        << mode;
    auto r = parsePGP(text, candidates({"gpg pass"}));
    ASSERT_TRUE(r) << mode << ": " << messageOf(r);
    EXPECT_EQ(r->fingerprint, fpr);
    EXPECT_FALSE(r->expiresAt.has_value());

    // The re-armoured key imports into gpg and needs no passphrase there.
    GpgHome h;
    const std::string path = dir.file("opened.asc");
    writeFile(path, r->armored.view());
    ASSERT_EQ(run(h.gpg("--import " + sh(path))), 0) << mode;
    std::string out;
    run("echo opened | " + h.gpg("--trust-model always --encrypt -r " + fpr) + " | " +
            h.gpg("--pinentry-mode error --decrypt"),
        &out);
    EXPECT_EQ(out, "opened\n") << mode;
  }
}

// OpenPGP packets of a binary key, as (tag, bytes) in order.
std::vector<std::pair<int, std::string>> packets(const std::string& bin) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bin.at(at)); };
  while (i < bin.size()) {
    const std::uint8_t b = byte(i);
    std::size_t header = 0, len = 0;
    int tag = 0;
    if ((b & 0x40) != 0) {
      tag = b & 0x3f;
      const std::uint8_t o = byte(i + 1);
      if (o < 192) {
        len = o, header = 2;
      } else if (o < 224) {
        len = ((o - 192u) << 8) + byte(i + 2) + 192u, header = 3;
      } else {
        len = (std::size_t{byte(i + 2)} << 24) | (std::size_t{byte(i + 3)} << 16) |
              (std::size_t{byte(i + 4)} << 8) | byte(i + 5);
        header = 6;
      }
    } else {
      tag = (b >> 2) & 0x0f;
      const int lt = b & 3;
      header = 1 + (lt == 0 ? 1 : lt == 1 ? 2 : 4);
      for (std::size_t k = 1; k < header; ++k) len = (len << 8) | byte(i + k);
    }
    out.emplace_back(tag, bin.substr(i, header + len));
    i += header + len;
  }
  return out;
}

std::string armourPrivate(const std::string& bin) {
  std::uint32_t crc = 0xB704CE;
  for (unsigned char c : bin) {
    crc ^= std::uint32_t{c} << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if ((crc & 0x1000000) != 0) crc ^= 0x1864CFB;
    }
  }
  const std::uint8_t c3[3] = {static_cast<std::uint8_t>(crc >> 16),
                              static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  const std::string b64 = base::base64Encode(bin);
  std::string out = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "=" + base::base64Encode(std::span<const std::uint8_t>(c3)) + "\n";
  return out + "-----END PGP PRIVATE KEY BLOCK-----\n";
}

TEST_F(Gpg, KeyWithoutSelfSignatureIsRefused) {
  const std::string fpr = makeKey("Sig <sig@example.org>", "", "0", "0");
  std::string bin;
  ASSERT_EQ(run(home.gpg("--export-secret-keys " + fpr), &bin), 0);
  const auto all = packets(bin);
  std::string stripped, rebuilt;
  int previous = 0;
  for (const auto& [tag, bytes] : all) {
    rebuilt += bytes;
    // Drop the certifications that follow the user id.
    const bool certification = tag == 2 && (previous == 13 || previous == -13);
    previous = certification ? -13 : tag;
    if (!certification) stripped += bytes;
  }
  ASSERT_EQ(rebuilt, bin);
  ASSERT_LT(stripped.size(), bin.size());
  // The re-armoured original still parses: only the signatures differ.
  EXPECT_EQ(messageOf(parsePGP(armourPrivate(bin), {})), "(parsed)");
  EXPECT_EQ(messageOf(parsePGP(armourPrivate(stripped), {})), "PGP primary self-signature missing");
}

TEST_F(Gpg, EntityAndSecretPartRules) {
  const std::string a = makeKey("A <a@example.org>", "", "0", "0");
  const std::string b = makeKey("B <b@example.org>", "", "0", "0");
  const std::string lone = makeKey("Lone <lone@example.org>", "", "0", "");
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"two keys in one block", exportSecret(a + " " + b, ""),
       "expected exactly one PGP private primary key"},
      {"only stub secret parts", exportSecret(lone, "", "--export-secret-subkeys"),
       "PGP key has no usable secret parts"},
      {"primary without subkey", exportSecret(lone, ""), "(parsed)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(parsePGP(c.text, {})), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corv::keymaterial
