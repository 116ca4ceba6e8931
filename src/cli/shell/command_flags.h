// The flag sets and usage texts of the commands, one definer and one usage
// text per command, so that a command's implementation and its help can
// never disagree about a flag's name, kind or help line.
//
// A definer registers the flags on a FlagSet (in the order the help lists
// them) and returns handles to their values. A usage text takes the flag set
// it describes and does not end with a newline (the printer adds one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/flags.h"

namespace corv::cli {

// Help lines used by more than one command.
inline constexpr const char* kAgentTokenHelp =
    "agent token override (CI), never persisted: @<file> (mode 0600) or - (one line on stdin); a "
    "literal value is refused";
inline constexpr const char* kAgentTimeoutHelp =
    "per-request timeout in seconds (default 10); the retry budget scales with it";
// Write commands state the timeout without the default.
inline constexpr const char* kWriteTimeoutHelp = "per-request timeout in seconds";

// ---- enrollment and account -------------------------------------------

struct EnrollFlags {
  std::string* token;
  bool* json;
};
EnrollFlags defineEnrollFlags(FlagSet& fs);
std::string enrollUsage(const FlagSet& fs);

struct WhoamiFlags {
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
WhoamiFlags defineWhoamiFlags(FlagSet& fs);
std::string whoamiUsage(const FlagSet& fs);

struct FingerprintFlags {
  bool* json;
};
FingerprintFlags defineFingerprintFlags(FlagSet& fs);
std::string fingerprintUsage(const FlagSet& fs);

struct PinSigningKeyFlags {
  std::string* fingerprint;
  bool* json;
  std::int64_t* timeout;
};
PinSigningKeyFlags definePinSigningKeyFlags(FlagSet& fs);
std::string pinSigningKeyUsage(const FlagSet& fs);

struct ServerFlags {
  bool* json;
  std::int64_t* timeout;
};
ServerFlags defineServerFlags(FlagSet& fs);
std::string serverUsage(const FlagSet& fs);

// discover and grants take only the common agent flags.
struct AgentQueryFlags {
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
AgentQueryFlags defineDiscoverFlags(FlagSet& fs);
std::string discoverUsage(const FlagSet& fs);
AgentQueryFlags defineGrantsFlags(FlagSet& fs);
std::string grantsUsage(const FlagSet& fs);

struct RequestGrantFlags {
  std::string* identity;
  bool* write;
  std::string* note;
  std::string* wait;  // a duration text, checked by the command
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
RequestGrantFlags defineRequestGrantFlags(FlagSet& fs);
std::string requestGrantUsage(const FlagSet& fs);

// ---- retrieval ----------------------------------------------------------

struct GetFlags {
  bool* staged;
  std::string* identity;
  std::string* method;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
  std::string* out;
  bool* stdoutFlag;
  std::string* ttl;  // a duration text, checked by the command
  bool* noWait;
  std::string* approval;
};
GetFlags defineGetFlags(FlagSet& fs);
std::string getUsage(const FlagSet& fs);

struct RunFlags {
  bool* staged;
  std::string* identity;
  std::string* method;
  std::int64_t* minValidity;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
  std::string* approval;
};
RunFlags defineRunFlags(FlagSet& fs);
std::string runUsage(const FlagSet& fs);

struct TotpFlags {
  std::string* identity;
  std::int64_t* minValidity;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
  bool* noWait;
  std::string* approval;
};
TotpFlags defineTotpFlags(FlagSet& fs);
std::string totpUsage(const FlagSet& fs);

// git's credential helper: get, store and erase share one flag set; setup
// has its own.
struct GitCredentialFlags {
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
GitCredentialFlags defineGitCredentialFlags(FlagSet& fs);
// The whole usage of "git-credential", with the flags of get, store and erase.
std::string gitCredentialUsage(const FlagSet& fs);

struct GitCredentialSetupFlags {
  std::string* host;
  bool* global;
  bool* json;
};
GitCredentialSetupFlags defineGitCredentialSetupFlags(FlagSet& fs);
std::string gitCredentialSetupUsage(const FlagSet& fs);

// ---- writes -------------------------------------------------------------

// --generate, --length and --charset, registered together by every command
// that takes a new value.
struct GenerationFlags {
  bool* generate;
  std::int64_t* length;
  std::string* charset;
};
GenerationFlags addGenerationFlags(FlagSet& fs);

struct SecretSetFlags {
  bool* noWait;
  std::string* approval;
  bool* approvalRequired;
  std::string* type;
  std::string* passphrase;
  std::string* passphraseFile;
  GenerationFlags generation;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
SecretSetFlags defineSecretSetFlags(FlagSet& fs);
std::string secretSetUsage(const FlagSet& fs);

struct SecretFlagFlags {
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
SecretFlagFlags defineSecretFlagFlags(FlagSet& fs);
std::string secretFlagUsage(const FlagSet& fs);

// secret list reads, with the common agent flags.
AgentQueryFlags defineSecretListFlags(FlagSet& fs);
std::string secretListUsage(const FlagSet& fs);

// One flag set for stage, promote and discard ("secret <word>"); the
// stage-only flags are refused by promote and discard.
struct SecretRotationFlags {
  bool* noWait;
  std::string* approval;
  std::string* type;
  GenerationFlags generation;
  bool* json;
  std::string* passphrase;
  std::string* passphraseFile;
  std::string* token;
  std::int64_t* timeout;
};
SecretRotationFlags defineSecretRotationFlags(FlagSet& fs);
std::string secretRotationUsage(const FlagSet& fs);

// The flag set of "<kind> delete" for every kind.
struct DeleteFlags {
  bool* noWait;
  std::string* approval;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
DeleteFlags defineDeleteFlags(FlagSet& fs);
std::string deleteUsage(const FlagSet& fs);

struct TargetCreateFlags {
  std::string* name;
  std::string* identity;
  std::string* type;
  std::string* envName;
  std::vector<std::string>* matchers;
  std::string* totpFile;
  std::string* passphrase;
  std::string* passphraseFile;
  GenerationFlags generation;
  bool* approvalRequired;
  bool* noWait;
  std::string* approval;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
TargetCreateFlags defineTargetCreateFlags(FlagSet& fs);
// The whole usage of "target": create and delete.
std::string targetUsage(const FlagSet& createFlags);

// The flag set of "identity|auth-method create|update", shared by the four
// acts; each act refuses the flags that do not apply to it.
struct GraphFlags {
  std::string* name;
  std::string* type;
  std::string* envName;
  bool* clearEnvName;
  std::string* totpFile;
  std::string* passphrase;
  std::string* passphraseFile;
  GenerationFlags generation;
  bool* approvalRequired;
  bool* noWait;
  std::string* approval;
  bool* json;
  std::string* token;
  std::int64_t* timeout;
};
GraphFlags defineGraphFlags(FlagSet& fs);
// The whole usage of "identity" and "auth-method".
std::string graphUsage(const FlagSet& fs);

// ---- identifiers --------------------------------------------------------

// What can be deleted: the command word, its identifier prefix, the act of
// its write intent and the output key naming the deleted id.
struct DeleteKind {
  std::string_view word;
  std::string_view prefix;
  std::string_view act;
  std::string_view outputKey;
};
// The kind for a command word, or nullptr.
const DeleteKind* deleteKind(std::string_view word);

}  // namespace corv::cli
