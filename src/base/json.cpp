#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

namespace corv::base {

std::string deepJSONMessage() {
  return fmt::format("json: nested deeper than {} levels", kMaxJSONDepth);
}

std::size_t jsonDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// <, > and & only occur inside strings in JSON text, and so do U+2028 and
// U+2029 (escaped so the output is safe to embed in HTML and JavaScript),
// DEL and the C1 controls U+0080 to U+009F (escaped so that a document shown
// on a terminal cannot drive it: the encoder leaves them raw).
template <typename Put>
void escapeForOutput(std::string_view raw, Put put) {
  static constexpr char kHex[] = "0123456789abcdef";
  char control[] = "\\u00xx";
  std::size_t plain = 0;  // start of the bytes not yet passed on
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    std::string_view escaped;
    std::size_t width = 1;
    const auto next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0U;
    if (c == '\x7F' || (c == '\xC2' && next >= 0x80 && next <= 0x9F)) {
      // A lead byte C2 is never a continuation byte, so C2 80..9F is always
      // the whole character.
      const unsigned code = c == '\x7F' ? 0x7FU : next;
      control[4] = kHex[code >> 4];
      control[5] = kHex[code & 0x0F];
      escaped = std::string_view(control, 6);
      width = c == '\x7F' ? 1 : 2;
    } else if (c == '<') {
      escaped = "\\u003c";
    } else if (c == '>') {
      escaped = "\\u003e";
    } else if (c == '&') {
      escaped = "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      escaped = raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      continue;
    }
    put(raw.substr(plain, i - plain));
    put(escaped);
    i += width - 1;
    plain = i + 1;
  }
  put(raw.substr(plain));
}

}  // namespace

Result<std::string> encodeJSON(const JSON& value) {
  std::string raw;
  try {
    raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::string out;
  out.reserve(raw.size());
  escapeForOutput(raw, [&](std::string_view s) { out += s; });
  return out;
}

Result<SecretString> encodeSecretJSON(const JSON& value) {
  // What dump does, into a wiping buffer, with the serializer (which keeps
  // escaped text in a buffer of its own) in storage wiped afterwards.
  using Serializer = nlohmann::detail::serializer<JSON>;
  std::vector<char, WipingAllocator<char>> raw;
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  std::optional<Error> err;
  {
    auto* s = new (storage) Serializer(nlohmann::detail::output_adapter<char>(raw), ' ',
                                       nlohmann::ordered_json::error_handler_t::replace);
    try {
      s->dump(value, false, false, 0);
    } catch (const std::exception& e) {
      err = Error(e.what());
    }
    s->~Serializer();
    wipe(storage, sizeof(storage));
  }
  if (err) return fail(*err);
  SecretString out;
  out.reserve(raw.size() + raw.size() / 8 + 1);
  escapeForOutput(std::string_view(raw.data(), raw.size()), [&](std::string_view s) {
    out.append({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  });
  return out;
}

void wipeStrings(JSON& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<JSON::string_t&>();
    wipe(s.data(), s.size());
    return;
  }
  if (value.is_structured()) {
    for (auto& v : value) wipeStrings(v);
  }
}

}  // namespace corv::base
