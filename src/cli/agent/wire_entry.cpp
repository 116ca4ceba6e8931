/*
 * Parses each secret of a retrieval once into a WireEntry, decoding a writer signature's header
 * when one is present. WireRetrieval keeps those entries by type for the later steps and wipes
 * computed codes when it is destroyed.
 */
#include "cli/agent/wire_entry.h"

#include "base/encoding.h"
#include "base/secret.h"

namespace corv::cli {

std::optional<WireEntry> readWireEntry(const api::Retrieval& r, std::string_view typ) {
  auto it = r.secrets.find(std::string(typ));
  if (it == r.secrets.end()) return std::nullopt;
  const api::Json v = it->second.value();
  if (v.is_discarded()) return std::nullopt;
  // Each field on its own: one of the wrong type does not hide the others.
  WireEntry e;
  (void)api::read(v, "ciphertext", e.Ciphertext);
  (void)api::read(v, "dek_wrap", e.DekWrap);
  (void)api::read(v, "signature", e.Signature);
  (void)api::read(v, "code", e.Code);
  (void)api::read(v, "expires_in", e.ExpiresIn);
  // A signature that fails base64 decoding or header reading leaves writer empty, while Signature
  // keeps the raw text.
  if (e.Signature && !e.Signature->empty()) {
    if (auto sig = base::base64Decode(*e.Signature)) {
      if (auto info = e2ee::ReadWriterSignature(*sig)) {
        e.writer = WriterSignature{std::move(*sig), *info};
      }
    }
  }
  return e;
}

WireRetrieval::WireRetrieval(const api::Retrieval& r) : retrieval(r) {
  for (const auto& [typ, raw] : r.secrets) {
    (void)raw;
    entries.emplace(typ, readWireEntry(r, typ));
  }
}

WireRetrieval::~WireRetrieval() {
  for (auto& [typ, entry] : entries) {
    if (entry && entry->Code) base::wipe(entry->Code->data(), entry->Code->size());
  }
}

}  // namespace corv::cli
