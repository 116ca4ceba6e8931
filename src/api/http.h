// One HTTP exchange as the endpoint layer builds it and the transport runs it.
// Bodies are held in memory: requests are small JSON documents and answers are
// read up to a fixed limit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace corv::api {

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void del(std::string_view name);
  // Removes every field of that name, each value overwritten first, and
  // answers the first value: a credential does not stay behind in plain
  // memory.
  base::SecretString take(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  Context context;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The body went on beyond what the transport was willing to read.
  bool bodyTruncated = false;
  // The status line and headers arrived, but reading the body failed (the
  // connection broke off, or the time ran out): the answer stands for its
  // headers only.
  std::optional<base::Error> bodyError;
  // The request that produced this answer (its URL names the origin).
  Request request;
};

// The executor every endpoint call hands its request to.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual base::Result<Response> Do(const Request& request) = 0;
};

// May change a request before it is sent; an error stops the call.
using RequestEditorFn = std::function<base::Status(const Context&, Request&)>;

}  // namespace corv::api
