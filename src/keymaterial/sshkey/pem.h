// PEM framing (RFC 7468, with the RFC 1421 headers of legacy encrypted keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace corv::keymaterial::sshkey {

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  base::SecretBytes body;  // the decoded contents
  std::string_view text;   // the block itself, BEGIN line to END line
};

// The first PEM block of text, when there is one, it is well formed and only
// white space follows it. Explanatory text before the block is allowed.
std::optional<PemBlock> soleBlock(std::string_view text);

// A PEM block: BEGIN line, base64 wrapped at `width` columns, END line.
base::SecretBytes encodePem(std::string_view type, std::span<const std::uint8_t> body,
                            std::size_t width);

}  // namespace corv::keymaterial::sshkey
