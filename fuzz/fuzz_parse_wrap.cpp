/*
 * Traps if an accepted wrap's enc is not 32 bytes or its ciphertext is not 48. Then it unwraps the
 * same hostile bytes with a fixed key and an empty binding, discarding the result.
 */
#include <cstddef>
#include <cstdint>

#include "e2ee/wrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corv::e2ee::ByteView in(data, size);
  auto parsed = corv::e2ee::ParseWrap(in);
  if (parsed && (parsed->enc.size() != 32 || parsed->ciphertext.size() != 48)) __builtin_trap();
  // Opening exercises the HPKE path on hostile enc and ciphertext.
  static const std::uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  (void)corv::e2ee::Unwrap(corv::e2ee::ByteView(key, sizeof key), {}, in);
  return 0;
}
