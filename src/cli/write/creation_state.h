// The plan of a supervised Target creation, remembered on this machine under
// its Write Approval id so that a later run with --approval creates exactly
// what the owner approved: the plan's ids come from a nonce that cannot be
// drawn again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "e2ee/bytes.h"

namespace corv::cli {

class CreationState {
 public:
  // The directory "creations" under the configuration directory.
  explicit CreationState(const std::string& configDir);

  const std::string& dir() const { return dir_; }
  // "<dir>/<approval id>.plan". The id is a canonical wap identifier, so it
  // names a file in dir and nothing else.
  std::string path(std::string_view approvalID) const;
  // Writes the plan as standard base64 (mode 0600) atomically; a file that
  // already holds exactly this plan is left alone.
  base::Status save(std::string_view approvalID, e2ee::ByteView plan) const;
  base::Result<e2ee::Bytes> load(std::string_view approvalID) const;
  // Removes the file; a file that is not there is no error worth reporting.
  void forget(std::string_view approvalID) const;

 private:
  std::string dir_;
};

}  // namespace corv::cli
