// What a caller hands down with every request: when it must be over, whether
// it was called off, and the marks the transport reads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/timefmt.h"

namespace corv::api {

struct Context {
  // The request, its retries and its waits must be over by then.
  std::optional<base::Time> deadline;
  // Set to true (by another thread) to abandon the request.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // A mutation: the transport makes exactly one attempt. Set through
  // client::withNoMutationRetry.
  bool noMutationRetry = false;

  bool cancelled() const { return cancel && cancel->load(); }
};

// The errors of a context that ended before its request did.
extern const base::Error kDeadlineExceeded;
extern const base::Error kCanceled;

}  // namespace corv::api
