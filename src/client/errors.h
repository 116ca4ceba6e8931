// The three ways a call to the service fails: the service refused with a
// problem document, the service could not be reached, or something that is
// not the service's API answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/problem.h"
#include "base/error.h"

namespace corv::client {

class APIError : public base::ErrorKind {
 public:
  APIError(int statusCode, api::Problem problem)
      : statusCode_(statusCode), problem_(std::move(problem)) {}
  std::string text() const override;
  const std::string& code() const { return problem_.code; }
  int statusCode() const { return statusCode_; }
  const api::Problem& problem() const { return problem_; }

 private:
  int statusCode_;
  api::Problem problem_;
};

class UnreachableError : public base::ErrorKind {
 public:
  UnreachableError(std::optional<base::Error> err, int lastStatus)
      : err_(std::move(err)), lastStatus_(lastStatus) {}
  std::string text() const override;
  const std::optional<base::Error>& err() const { return err_; }
  int lastStatus() const { return lastStatus_; }

 private:
  std::optional<base::Error> err_;
  int lastStatus_;
};

class UnexpectedStatusError : public base::ErrorKind {
 public:
  UnexpectedStatusError(int statusCode, std::string origin)
      : statusCode_(statusCode), origin_(std::move(origin)) {}
  std::string text() const override { return describe("CORVANE_SERVER"); }
  // The text naming where the server's address came from.
  std::string describe(std::string_view name) const;
  int statusCode() const { return statusCode_; }
  const std::string& origin() const { return origin_; }

 private:
  int statusCode_;
  std::string origin_;
};

// Error values of each kind; an UnreachableError keeps its cause in the chain.
base::Error apiError(int statusCode, api::Problem problem);
base::Error unreachableError(std::optional<base::Error> cause, int lastStatus);
base::Error unexpectedStatusError(int statusCode, std::string origin);

}  // namespace corv::client
