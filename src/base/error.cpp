/*
 * Each Error holds one immutable shared node of message, causes and kind, so copies share the
 * node; wrap adds context while keeping the cause.
 */
#include "base/error.h"

namespace corv::base {

Error::Error(std::string message) : Error(std::move(message), {}, nullptr) {}

Error::Error(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorKind> kind)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(causes), std::move(kind)})) {}

// wrap("open", e), where e says "missing", gives "open: missing" with e as its only cause.
Error wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return Error::withCauses(std::move(msg), {cause});
}

// Searches err and its causes depth-first at every level.
bool is(const Error& err, const Error& target) {
  if (err.same(target)) return true;
  for (const auto& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace corv::base
