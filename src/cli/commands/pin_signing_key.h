// The human confirmation behind pinning a Tenant signing key.
#pragma once

#include "cli/agent/signing_pin.h"
#include "cli/shell/app.h"

namespace corv::cli {

// Whether a person can be asked on this terminal: standard input is one and
// CORVANE_NO_INPUT is not set.
bool canPrompt(const App& app);

// Shows the served key's fingerprint and asks; true only for "y" or "yes".
bool confirmSigningKey(App& app, const ServedSigningKey& key);

}  // namespace corv::cli
