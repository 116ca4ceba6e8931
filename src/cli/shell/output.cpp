/*
 * Turns command results and failures into stream output and exit codes. Output holds the App's
 * streams and the JSON or text mode. The emit functions write data to stdout, while the diagnose
 * family writes one error record to stderr, either as a JSON line or as error, hint and request-id
 * text lines. fail classifies an error by its type, reports it through diagnose and returns an
 * exit code from exitCodeForProblem or a fixed mapping. The exception is an ExitError, whose code
 * is passed through without printing.
 */
#include "cli/shell/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "client/errors.h"
#include "e2ee/transcript.h"
#include "tokenstore/keyring.h"

namespace corv::cli {

// The table is built once on the first call. A code missing from it, including an empty one, maps
// to 1; "no_grant", for example, maps to 6.
int exitCodeForProblem(std::string_view code) {
  static const std::unordered_map<std::string_view, int> kTable = {
      {"validation", 2},
      {"ambiguous_selection", 2},
      {"wrap_set_mismatch", 2},
      {"key_version_conflict", 2},
      {"client_upgrade_required", 2},
      {"not_authenticated", 4},
      {"agent_locked", 5},
      {"agent_revoked", 5},
      {"no_grant", 6},
      {"no_create_capability", 6},
      {"quiet_hours", 7},
      {"secret_expired", 7},
      {"approval_denied", 7},
      {"approval_timeout", 7},
      {"approval_consumed", 7},
      {"not_found", 8},
      {"wraps_pending", 9},
      {"write_confirmation_required", 9},
  };
  auto it = kTable.find(code);
  return it == kTable.end() ? exit_code::kError : it->second;
}

void Output::out(std::string_view text) const {
  // A missing stream drops the text silently. Each write is flushed so that stdout and stderr
  // lines keep their relative order.
  if (app_.Stdout != nullptr)
    app_.Stdout->write(text.data(), static_cast<std::streamsize>(text.size())).flush();
}

void Output::err(std::string_view text) const {
  if (app_.Stderr != nullptr)
    app_.Stderr->write(text.data(), static_cast<std::streamsize>(text.size())).flush();
}

std::string Output::untrusted(std::string_view text) const {
  return json_ ? std::string(text) : base::escapeControls(text);
}

int Output::emitJSON(const base::JSON& value) const {
  auto encoded = base::encodeJSON(value);
  if (!encoded) {
    err("error: encoding output: " + encoded.error().message() + "\n");
    return exit_code::kError;
  }
  out(*encoded + "\n");
  return exit_code::kOK;
}

int Output::emitSecretJSON(base::JSON& value) const {
  auto encoded = base::encodeSecretJSON(value);
  // The input is wiped before the encoding result is checked, so value loses its strings whether
  // or not encoding succeeded.
  base::wipeStrings(value);
  if (!encoded) {
    err("error: encoding output: " + encoded.error().message() + "\n");
    return exit_code::kError;
  }
  encoded->push_back('\n');
  out(encoded->view());
  return exit_code::kOK;
}

void Output::diagnose(std::string_view code, std::string_view message,
                      std::string_view hint) const {
  diagnoseWithFields(code, message, hint, {});
}

int Output::usage(std::string_view message, std::string_view hint) const {
  diagnose("usage", message, hint);
  return exit_code::kUsage;
}

void Output::diagnoseWithFields(std::string_view code, std::string_view message,
                                std::string_view hint, const Fields& fields) const {
  if (json_) {
    // A plain (sorted) object: the line's keys come out in sorted order.
    nlohmann::json obj = nlohmann::json::object();
    obj["error"] = code;
    obj["message"] = message;
    if (!hint.empty()) obj["hint"] = hint;
    // Fields with empty values are left out, and if the object cannot be encoded, nothing is
    // written at all.
    for (const auto& [k, v] : fields) {
      if (!v.empty()) obj[k] = v;
    }
    if (auto encoded = base::encodeJSON(base::JSON(obj))) err(*encoded + "\n");
    return;
  }
  std::string text = fmt::format("error: {}\n", message);
  if (!hint.empty()) text += fmt::format("hint: {}\n", hint);
  // Text mode shows only the request_id field; other fields appear only in JSON.
  if (auto it = fields.find("request_id"); it != fields.end() && !it->second.empty()) {
    text += fmt::format("request id: {}\n", it->second);
  }
  err(text);
}

std::string Output::ambiguousChoices(const std::vector<api::ProblemChoice>& choices) const {
  std::vector<std::string> lines;
  for (const auto& c : choices) {
    std::string line;
    // Server-given names are shell-quoted and then escaped for the terminal; a trailing space
    // always follows the identity.
    if (c.identity) line += "--identity " + untrusted(base::shellWord(*c.identity)) + " ";
    // Two Auth Methods of one type on one Identity differ only in their ids,
    // so a choice that carries a well-formed id is picked by it.
    if (c.authMethodId && e2ee::canonicalID(*c.authMethodId, "am")) {
      // An id that canonicalID accepts is printed as is, without passing through untrusted.
      line += "--method " + *c.authMethodId;
    } else if (c.method) {
      line += "--method " + untrusted(base::shellWord(*c.method));
    }
    lines.push_back(std::move(line));
  }
  std::string text = " — specify one of:";
  for (const auto& line : lines) text += "\n  " + line;
  // Duplicates are found on a sorted copy, so the choices keep the service's order in the text.
  std::vector<std::string> sorted = lines;
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) {
    text +=
        "\nTwo of these choices read alike: the Identity has two Auth Methods of one type and "
        "the service did not name them apart, so no flag can pick one. Ask the owner to rename "
        "or remove one of them.";
  }
  return text;
}

int Output::fail(const base::Error& e) const {
  return fail(e, {});
}

int Output::fail(const base::Error& e, std::string_view problemHint) const {
  if (const auto* api = base::as<client::APIError>(e)) {
    const auto& p = api->problem();
    // The problem's detail is preferred; an empty or absent detail falls back to the title.
    std::string message = untrusted((p.detail && !p.detail->empty()) ? *p.detail : p.title);
    if (p.code == api::problem_code::kAmbiguousSelection && p.choices) {
      message += ambiguousChoices(*p.choices);
    }
    Fields fields;
    if (p.requestId) fields["request_id"] = untrusted(*p.requestId);
    const bool ownHint = p.hint && !p.hint->empty();
    // The service's own hint wins over problemHint, and whichever is chosen passes through
    // untrusted.
    diagnoseWithFields(p.code, message, untrusted(ownHint ? *p.hint : problemHint), fields);
    return exitCodeForProblem(p.code);
  }
  if (const auto* st = base::as<client::UnexpectedStatusError>(e)) {
    diagnose("error", st->describe("CORVANE_SERVER"), "");
    // A bare 401 counts as not authenticated, while 403 and 404 without a problem body exit 3,
    // like an unreachable server.
    switch (st->statusCode()) {
      case 401:
        return exit_code::kNotAuthenticated;
      case 403:
      case 404:
        return exit_code::kUnreachable;
      default:
        return exit_code::kError;
    }
  }
  if (const auto* un = base::as<client::UnreachableError>(e)) {
    diagnose("server_unreachable", un->text(), kRetryLaterHint);
    return exit_code::kUnreachable;
  }
  if (base::is(e, tokenstore::kKeychainUnreachable)) {
    diagnose("keychain_unreachable", e.message() + kKeychainUnreachableSuffix,
             kKeychainUnreachableHint);
    return exit_code::kError;
  }
  // Only the code is returned and nothing is printed, because an ExitError stands for a failure
  // already reported.
  if (const auto* ex = base::as<ExitError>(e)) return ex->code();
  diagnose("error", e.message(), "");
  return exit_code::kError;
}

}  // namespace corv::cli
