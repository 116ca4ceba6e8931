#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace corv::testing {
namespace {

// Loopback must never go through a proxy configured for the machine.
const int kNoProxy = [] {
  // Runs during static initialisation, before any test, and overwrites any value already set.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  return 0;
}();

}  // namespace

// Everything is captured by value, so the answer outlives the call and can be stored and copied;
// an empty contentType sets the body without a Content-Type header.
Answer reply(int status, std::string body, std::string contentType, httplib::Headers headers) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k.c_str(), v);
    if (contentType.empty()) {
      res.body = body;
    } else {
      res.set_content(body, contentType.c_str());
    }
  };
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
  start();
}

TestServer::TestServer(std::string address)
    : server_(std::make_unique<httplib::Server>()), address_(std::move(address)) {
  start();
}

TestServer::TestServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  // is_valid is false when the certificate or key cannot be loaded, so that failure surfaces here
  // rather than as a bind error.
  if (!server_->is_valid()) throw std::runtime_error("TLS test server did not start");
  start();
}

// One handler serves all five methods on every path; bind_to_any_port picks an ephemeral port and
// returns a non-positive value when it cannot bind.
void TestServer::start() {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Patch(".*", h);
  server_->Delete(".*", h);
  port_ = server_->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the accept loop runs is lost, and the
  // destructor would wait for that loop forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::url() const {
  const std::string host =
      address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

// next_ is reset so a new script starts at its first answer; requests already recorded are kept.
void TestServer::script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
  next_ = 0;
}

std::vector<Recorded> TestServer::requests() const {
  std::lock_guard lock(mu_);
  // A copy is returned so callers can use it while handler threads keep appending.
  return requests_;
}

void TestServer::block() const {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return stopping_; });
}

// The answer is copied out under the lock and run outside it, so a slow or blocking answer never
// holds mu_. The index clamps: with two answers, the third and later requests all get the second,
// and with no script the reply is a bare 500.
void TestServer::handle(const httplib::Request& req, httplib::Response& res) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(Recorded{req.method, req.target, req.body, req.headers});
    if (!answers_.empty()) {
      answer = answers_[std::min(next_, answers_.size() - 1)];
      ++next_;
    }
  }
  if (answer) {
    answer(req, res);
  } else {
    res.status = 500;
  }
}

ResetServer::ResetServer() {
  // Port 0 lets the kernel choose; getsockname then reads the assigned port back.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 8) != 0) {
    throw std::runtime_error("reset server cannot bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the loop runs before seeing stop_, so the
      // destructor's join returns soon after.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      // Read the request head, then close with an RST instead of a FIN.
      std::string seen;
      char buf[4096];
      // Reading stops at the blank line ending the head, after one second of silence, or on close
      // or error; any body is left unread.
      while (seen.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      // Lingering on with a zero timeout makes close() send an RST instead of an orderly FIN.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    }
  });
}

ResetServer::~ResetServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string ResetServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

namespace {

// The context names both issuer and subject so that "hash" and "keyid" values come from the right
// certificates; X509_add_ext keeps its own copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_NAME_free(name);
  const bool ca = issuer == nullptr;
  X509* signer = ca ? x : issuer;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (ca) {
    addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, x, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, signer, NID_basic_constraints, "CA:FALSE");
    addExt(x, signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    // keyid is taken from the issuer's subject key identifier, which the CA branch adds as "hash".
    addExt(x, signer, NID_authority_key_identifier, "keyid");
  }
  X509_sign(x, ca ? key : issuerKey, EVP_sha256());
  return x;
}

void writeCert(const std::string& path, X509* x) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
}

}  // namespace

TestPKI::TestPKI() {
  // mkdtemp replaces the XXXXXX in place and creates a directory only this object uses.
  char tmpl[] = "/tmp/corv-pki-XXXXXX";
  dir = ::mkdtemp(tmpl);
  caFile = dir + "/ca.pem";
  certFile = dir + "/server.pem";
  keyFile = dir + "/server.key";
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = makeCert(caKey, nullptr, nullptr, "corv test CA", 1);
  X509* leaf = makeCert(key, ca, caKey, "127.0.0.1", 2);
  writeCert(caFile, ca);
  writeCert(certFile, leaf);
  FILE* f = std::fopen(keyFile.c_str(), "w");
  // The null cipher writes the private key unencrypted, so the TLS server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

// remove_all deletes the directory together with all three PEM files.
TestPKI::~TestPKI() {
  std::filesystem::remove_all(dir);
}

}  // namespace corv::testing
