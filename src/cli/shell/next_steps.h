// The next command to run after a refusal that leaves an obvious one. Each
// text is shown only where the refusal has no hint of its own: a service's
// hint always wins, and a fixed hint of corv's is never replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::cli {

// Where the Targets, Identities and Auth Methods of a refused selection are
// listed.
inline constexpr const char* kDiscoverSelectionHint =
    "corv discover <host> lists the Targets, Identities and Auth Methods this Agent may use, by "
    "type (--json adds their ids)";

// Where the ids of a missing or malformed object id come from.
inline constexpr const char* kWhereIDsComeFrom =
    "ids come from corv discover <host> --json (Targets, Identities, Auth Methods) and corv "
    "secret list <auth-method-id> (Secrets)";

// Asking for write access to targetName; a placeholder when it is not known.
std::string writeGrantHint(std::string_view targetName);

// Replacing the value of a Secret the Auth Method already holds.
std::string stageInsteadHint(std::string_view type, std::string_view secretId);

// The next step after a service refusal of a write: no Write Grant asks for
// one; an Auth Method, Identity or Target that is not there points to where
// their ids come from. Empty for any other error.
std::string writeRefusalHint(const base::Error& err, std::string_view targetName = {});

// The next step after a service refusal of a retrieval's selection (no such
// Target, Identity or matching Auth Method). Empty for any other error.
std::string selectionRefusalHint(const base::Error& err);

}  // namespace corv::cli
