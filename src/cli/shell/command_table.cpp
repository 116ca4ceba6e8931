#include "cli/shell/command_table.h"

#include "api/records.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/command.h"

namespace corv::cli {

namespace {

// The local commands have only --json, with the common help line.
void defineJSONOnly(FlagSet& fs) {
  fs.Bool("json", false, kJSONFlagHelp);
}

template <typename Flags, Flags (*Define)(FlagSet&)>
void discard(FlagSet& fs) {
  (void)Define(fs);
}

}  // namespace

const std::vector<CommandWord>& commandWords() {
  static const std::vector<CommandWord> kWords = {
      {"enroll", false, {}},
      {"whoami", false, {}},
      {"fingerprint", false, {}},
      {"pin-signing-key", false, {}},
      {"discover", false, {}},
      {"get", false, {}},
      {"totp", false, {}},
      {"run", false, {}},
      {"request-grant", false, {}},
      {"secret", false, {"set", "flag", "stage", "promote", "discard", "delete"}},
      {"target", false, {"create", "delete"}},
      {"identity", false, {"create", "update", "delete"}},
      {"auth-method", false, {"create", "update", "delete"}},
      {"grants", false, {}},
      {"clean", false, {}},
      {"server", false, {"set"}},
      {"skill", false, {}},
      {"version", false, {}},
      {"__reap", true, {}},
  };
  return kWords;
}

const std::vector<CommandPath>& commandPaths() {
  static const std::vector<CommandPath> kPaths = {
      {"enroll", discard<EnrollFlags, defineEnrollFlags>},
      {"whoami", discard<WhoamiFlags, defineWhoamiFlags>},
      {"fingerprint", discard<FingerprintFlags, defineFingerprintFlags>},
      {"pin-signing-key", discard<PinSigningKeyFlags, definePinSigningKeyFlags>},
      {"discover", discard<AgentQueryFlags, defineDiscoverFlags>},
      {"get", discard<GetFlags, defineGetFlags>},
      {"totp", discard<TotpFlags, defineTotpFlags>},
      {"run", discard<RunFlags, defineRunFlags>},
      {"request-grant", discard<RequestGrantFlags, defineRequestGrantFlags>},
      {"secret set", discard<SecretSetFlags, defineSecretSetFlags>},
      {"secret flag", discard<SecretFlagFlags, defineSecretFlagFlags>},
      {"secret stage", discard<SecretRotationFlags, defineSecretRotationFlags>},
      {"secret promote", discard<SecretRotationFlags, defineSecretRotationFlags>},
      {"secret discard", discard<SecretRotationFlags, defineSecretRotationFlags>},
      {"secret delete", discard<DeleteFlags, defineDeleteFlags>},
      {"target create", discard<TargetCreateFlags, defineTargetCreateFlags>},
      {"target delete", discard<DeleteFlags, defineDeleteFlags>},
      {"identity create", discard<GraphFlags, defineGraphFlags>},
      {"identity update", discard<GraphFlags, defineGraphFlags>},
      {"identity delete", discard<DeleteFlags, defineDeleteFlags>},
      {"auth-method create", discard<GraphFlags, defineGraphFlags>},
      {"auth-method update", discard<GraphFlags, defineGraphFlags>},
      {"auth-method delete", discard<DeleteFlags, defineDeleteFlags>},
      {"grants", discard<AgentQueryFlags, defineGrantsFlags>},
      {"clean", defineJSONOnly},
      {"server", discard<ServerFlags, defineServerFlags>},
      {"skill", defineJSONOnly},
      {"version", defineJSONOnly},
  };
  return kPaths;
}

const CommandPath* findCommandPath(std::string_view word, std::string_view sub) {
  const std::string full =
      sub.empty() ? std::string(word) : std::string(word) + " " + std::string(sub);
  for (const auto& p : commandPaths()) {
    if (p.path == full) return &p;
  }
  if (!sub.empty()) return findCommandPath(word, "");
  return nullptr;
}

const std::vector<std::string_view>& authMethodTypes() {
  namespace t = api::auth_method_type;
  static const std::vector<std::string_view> kTypes = {t::kPassword, t::kAPIKey, t::kTotp,
                                                       t::kSSHKey,   t::kPGPKey, t::kPasswordTotp};
  return kTypes;
}

const std::vector<std::string_view>& writableSecretTypes() {
  namespace t = api::secret_type;
  // A key's passphrase is written with its key, never on its own.
  static const std::vector<std::string_view> kTypes = {t::kPassword, t::kAPIKey, t::kTotp,
                                                       t::kPGPKey, t::kSSHKey};
  return kTypes;
}

FlagValues flagValues(std::string_view path, const FlagSet::Flag& flag) {
  using Kind = FlagValues::Kind;
  if (flag.isBool) return {};
  if (flag.name == "method" || (flag.name == "type" && flag.argName == "method-type")) {
    return {Kind::kWords, authMethodTypes()};
  }
  if (flag.name == "type") return {Kind::kWords, writableSecretTypes()};
  if (flag.name == "token") {
    // run's child inherits standard input, so run cannot read the token there.
    if (path == "run") return {Kind::kTokenSource, {}};
    return {Kind::kTokenSource, {"-"}};
  }
  if (flag.argName == "path" || flag.argName == "file") return {Kind::kFile, {}};
  // An argument name listing its choices ("alnum|ascii").
  if (flag.argName.find('|') != std::string::npos) {
    FlagValues v{Kind::kWords, {}};
    std::string_view rest = flag.argName;
    while (!rest.empty()) {
      const auto bar = rest.find('|');
      v.words.push_back(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return v;
  }
  return {};
}

}  // namespace corv::cli
