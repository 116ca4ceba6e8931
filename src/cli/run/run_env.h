// The pieces of corv run around the child: variable names for the injected
// secrets, the program lookup on PATH, and the temporary keyring for PGP keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "cli/shell/app.h"
#include "delivery/delivery.h"

namespace corv::cli {

// The variable a secret type goes in: its env name from the retrieval's
// metadata, trimmed; empty when the Auth Method has none.
std::string envNameOf(const api::Retrieval& r, const std::string& type);

// Why a variable name is not injected (names that change how programs load
// code or find binaries, or no variable name at all); empty when it is fine.
std::string refusedEnvName(std::string_view name);

// The usage error for an --env-name that corv run would later refuse to fill
// (same reason as run gives); empty when the name is fine. Writes check it
// before any request, so no Auth Method is left with a name run refuses.
std::string refusedEnvNameFlag(std::string_view name);

// The executable a command word names: the word itself when it holds a "/",
// else the first executable file of that name on pathList.
base::Result<std::string> lookPath(std::string_view file, std::string_view pathList);

struct GPGTools {
  std::string gpg;      // absolute
  std::string gpgconf;  // absolute
};

// gpg and gpgconf from the search path, both absolute.
base::Result<GPGTools> findGPG(const App& app);

// How long a key import may take.
inline constexpr base::Duration kGPGImportLimit = std::chrono::seconds(30);

struct PreparedPGP {
  std::optional<delivery::Delivery> home;  // set once the home exists, even on failure
  std::optional<base::Error> error;
  std::string fingerprint;
};

// Imports an unprotected PGP key into a fresh temporary keyring home in dir
// and reports the home (to be withdrawn when the run ends) and the key's
// primary fingerprint. fingerprint is that fingerprint when opening the key
// already read it; empty: the key is parsed here first, and one that does not
// parse is refused before any home is made.
PreparedPGP preparePGP(App& app, const std::string& dir, const base::SecretString& key,
                       const GPGTools& tools, base::Time expiry, std::string_view fingerprint = {});

// Runs program with args and env, feeds input on its stdin, discards its
// output and kills it after limit.
base::Status runFed(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                    base::Duration limit);

}  // namespace corv::cli
