// A scripted HTTP(S) server on 127.0.0.1 (or another loopback address) with an
// ephemeral port: each request gets the next scripted answer (the last one
// repeats) and is recorded.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corv::testing {

struct Recorded {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

// An answer with a status, a body and optional headers.
Answer reply(int status, std::string body = "{}", std::string contentType = "application/json",
             httplib::Headers headers = {});

class TestServer {
 public:
  TestServer();                                                         // HTTP
  explicit TestServer(std::string address);                             // HTTP on address ("::1")
  TestServer(const std::string& certFile, const std::string& keyFile);  // HTTPS
  ~TestServer();

  std::string url() const;
  int port() const { return port_; }
  void script(std::vector<Answer> answers);
  std::vector<Recorded> requests() const;

  // Holds answers that call block() until the server stops.
  void block() const;

 private:
  void start();
  void handle(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::string address_ = "127.0.0.1";
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  bool stopping_ = false;
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::vector<Recorded> requests_;
};

// A server that accepts connections, reads the request and resets the
// connection without answering. Counts the connections it saw.
class ResetServer {
 public:
  ResetServer();
  ~ResetServer();
  std::string url() const;
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A throw-away CA and a server certificate for 127.0.0.1 signed by it,
// written as PEM files into a fresh temporary directory.
struct TestPKI {
  std::string dir;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  TestPKI();
  ~TestPKI();
};

}  // namespace corv::testing
