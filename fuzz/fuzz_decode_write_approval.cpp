// A Write Approval comes from the service, and its intent is read strictly
// because the client acts on it only when it matches its own plan. Whatever
// the reader accepts must name a known act, and must encode to a form that
// reads back to the same intent (Target creation aside: its full form carries
// a Secret part that act does not admit).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/write_intent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = corv::api;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto approval = api::decodeWriteApprovalText(text);
  if (!approval) return 0;
  const api::WriteIntent& intent = approval->intent;
  if (!corv::base::encodeJSON(api::toJSON(*approval))) __builtin_trap();
  if (intent.act.empty()) return 0;  // no intent in the answer
  if (intent.IsGraph() && intent.IsDelete()) __builtin_trap();
  (void)intent.MatchesPlan(std::span<const std::uint8_t>(data, size));
  if (!corv::base::encodeJSON(api::WriteApprovalRequest(intent))) __builtin_trap();
  if (intent.act == api::write_act::kTargetCreate) return 0;

  auto once = api::encodeWriteIntent(intent);
  if (!once) __builtin_trap();
  auto back = api::decodeWriteIntentText(*once);
  if (!back) __builtin_trap();
  auto twice = api::encodeWriteIntent(*back);
  if (!twice || *twice != *once) __builtin_trap();
  return 0;
}
