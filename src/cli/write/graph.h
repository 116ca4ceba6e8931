// What the writes of the object graph below a Target share: the validity of
// the names and env names they send, the Secrets each Method type starts
// with, the ids they mint, the check that an approved graph intent is the
// planned one, and the checks of the service's acknowledgements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/record.h"
#include "api/records.h"
#include "api/write_intent.h"
#include "base/error.h"
#include "cli/shell/app.h"
#include "cli/write/ids.h"
#include "cli/write/secret_input.h"

namespace corv::cli {

inline constexpr const char* kGraphIntentMismatch =
    "Write Approval graph intent does not match this invocation; nothing was encrypted or "
    "written";
inline constexpr const char* kNotAGraphString = "not a JSON string";

// The longest name, in UTF-16 code units (what the owner's browser counts).
inline constexpr std::size_t kMaxGraphNameUnits = 200;
inline constexpr std::size_t kMaxGraphEnvLength = 128;

// Non-empty, already in its Normalize form, and at most 200 UTF-16 code
// units long.
bool validGraphName(std::string_view name);

// null, or a JSON string of 1 to 128 ASCII letters, digits and "_" that does
// not start with a digit. An empty raw value is not valid.
bool validGraphEnv(const api::RawJSON& env);

// The text inside a raw JSON string, whenNull for null; anything else
// (an empty raw value included) fails.
base::Result<std::string> graphString(const api::RawJSON& raw, std::string_view whenNull);

// The Secret types a new Method of methodType holds, ascending by type;
// empty for a type an Agent cannot create.
std::vector<std::string> graphSecretTypes(std::string_view methodType);

// Orders planned Secrets ascending by type, the order the service lists them.
void sortGraphParts(std::vector<api::WritePlannedSecret>& parts);

// A new Auth Method ("am") or Identity ("idn") id: the prefix and a minted
// Secret id without its "sec".
base::Result<std::string> mintGraphID(std::string_view prefix,
                                      const RandomSource& random = systemRandom);

// The approved intent when it is the planned graph write. With restore (the
// first answer to a resumed approval) the ids the first process minted
// replace those of this plan.
base::Result<api::WriteIntent> matchGraphIntent(bool restore, api::WriteIntent planned,
                                                const api::WriteIntent& approved);

// Whether a created Auth Method is the one the approved intent planned: its
// id, type, env name and every Secret as version 1 with nothing staged.
bool graphMethodAck(const api::AuthMethod& created, const api::WriteIntent& approved);

// Whether a record's env name is the planned one: none for an empty or null
// plan, else the same string.
bool graphEnvAck(const std::optional<std::string>& recorded, const api::RawJSON& planned);

// Prints the identifiers (and a generated key's public half): one JSON
// object with --json, else "<key>\t<value>" lines in a fixed order.
int graphOutput(App& app, bool json, std::map<std::string, std::string> ids,
                const std::optional<GeneratedPublic>& generated);

}  // namespace corv::cli
