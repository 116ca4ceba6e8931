/*
 * Derives next-step hints from service refusals. refusalProblem pulls the problem out of an
 * APIError, and the hint functions map its code and resource onto fixed texts, or onto command
 * lines that quote the given names with base::shellWord.
 */
#include "cli/shell/next_steps.h"

#include "api/problem.h"
#include "base/text.h"
#include "client/errors.h"

namespace corv::cli {

namespace {

const api::Problem* refusalProblem(const base::Error& err) {
  const auto* api = base::as<client::APIError>(err);
  return api == nullptr ? nullptr : &api->problem();
}

// True only for not_found naming an auth_method, identity or target; a problem without a resource,
// or with any other resource, gives no selection hint.
bool missingObject(const api::Problem& p) {
  if (p.code != api::problem_code::kNotFound || !p.resource) return false;
  const std::string& r = *p.resource;
  return r == "auth_method" || r == "identity" || r == "target";
}

}  // namespace

std::string writeGrantHint(std::string_view targetName) {
  if (targetName.empty()) {
    return "ask a human for write access: corv request-grant <target> --write --note \"<why>\" "
           "(corv discover <host> names the Target)";
  }
  return "ask a human for write access: corv request-grant " + base::shellWord(targetName) +
         " --write --note \"<why>\"";
}

std::string stageInsteadHint(std::string_view type, std::string_view secretId) {
  const std::string id = base::shellWord(secretId);
  return "this Auth Method's " + std::string(type) + " Secret is " + id +
         " — to replace its value, stage a new version: corv secret stage " + id +
         ", then corv secret promote " + id;
}

std::string writeRefusalHint(const base::Error& err, std::string_view targetName) {
  const api::Problem* p = refusalProblem(err);
  if (p == nullptr) return "";
  // A missing Grant takes precedence; any other code, or an error that is not an API error, yields
  // the empty string.
  if (p->code == api::problem_code::kNoGrant) return writeGrantHint(targetName);
  if (missingObject(*p)) return kDiscoverSelectionHint;
  return "";
}

std::string selectionRefusalHint(const base::Error& err) {
  const api::Problem* p = refusalProblem(err);
  return p != nullptr && missingObject(*p) ? kDiscoverSelectionHint : "";
}

}  // namespace corv::cli
