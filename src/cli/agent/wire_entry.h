// The Secrets of a retrieval as the service sent them, read once for both
// steps that look at them: following the signing pin reads their signers,
// opening reads the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "e2ee/bytes.h"
#include "e2ee/version_signature.h"

namespace corv::cli {

// A writer signature decoded and its header read (nothing verified yet).
struct WriterSignature {
  e2ee::Bytes bytes;
  e2ee::WriterSignatureInfo info;
};

// One Secret of a retrieval; absent and null are the same.
struct WireEntry {
  std::optional<std::string> Ciphertext;
  std::optional<std::string> DekWrap;
  std::optional<std::string> Signature;
  std::optional<std::string> Code;
  std::optional<std::int64_t> ExpiresIn;
  // Signature decoded; none when it is absent, empty or in no format this
  // build reads.
  std::optional<WriterSignature> writer;

  bool sealed() const { return Ciphertext.has_value() && DekWrap.has_value(); }
  bool computed() const { return Code.has_value() && !Code->empty(); }
};

// The entry of type typ; nullopt when it is missing or cannot be read at all.
// Fields of the wrong JSON type are left absent.
std::optional<WireEntry> readWireEntry(const api::Retrieval& r, std::string_view typ);

// A retrieval with every entry read. It refers to the retrieval, which must
// outlive it. Read once and handed to each step; a step handed the bare
// retrieval reads it itself (hence the implicit conversion).
struct WireRetrieval {
  WireRetrieval(const api::Retrieval& r);
  // A computed code is a value: wiped with the entries.
  ~WireRetrieval();
  WireRetrieval(const WireRetrieval&) = delete;
  WireRetrieval& operator=(const WireRetrieval&) = delete;

  const api::Retrieval& retrieval;
  // By type, as in the retrieval; nullopt for an entry that cannot be read.
  std::map<std::string, std::optional<WireEntry>> entries;
};

}  // namespace corv::cli
