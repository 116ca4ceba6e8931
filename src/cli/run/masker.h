// The writer between a run child's output and corv's own streams: it
// replaces every secret value by a fixed mark. Masking is cosmetic (the child
// holds the values and may write them anywhere); it keeps values out of an
// agent's transcript when the child prints them by accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace corv::cli {

// Three U+2588 FULL BLOCK characters.
inline constexpr std::string_view kMaskMark = "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88";

class Masker {
 public:
  // Receives each piece of masked output in one call.
  using Sink = std::function<base::Status(std::string_view)>;

  // Empty values are dropped; the rest are tried longest first.
  Masker(Sink sink, std::span<const base::SecretBytes> values);
  Masker(const Masker&) = delete;
  Masker& operator=(const Masker&) = delete;

  // Masks what can be decided now and holds a trailing piece that may still
  // become a value; reports every byte as taken, or the sink's error.
  base::Result<std::size_t> write(std::span<const char> bytes);
  base::Result<std::size_t> write(std::string_view bytes) {
    return write(std::span<const char>(bytes.data(), bytes.size()));
  }
  // Writes out what is held, masking complete values and leaving a trailing
  // beginning of a value unchanged.
  base::Status flush();

  // Whether the vector scan for value beginnings may be used (it is, where
  // the processor has it); off, the portable scan does the same job.
  // Tests compare the two.
  void allowWideScan(bool allow) { wide_ = allow && wideAvailable_; }

  // Positions that may begin a value, tested 32 at a time on the first
  // (up to) three bytes of every value: each value falls in one of eight
  // groups, and a position is a candidate when, for every tested byte, both
  // of its nibbles occur at that place in some value of one group. Never
  // misses a value start; rare false candidates are ruled out exactly.
  struct WideTables {
    int len = 0;  // bytes tested: 1 to 3, never more than the shortest value
    alignas(16) std::uint8_t lo[3][16] = {};
    alignas(16) std::uint8_t hi[3][16] = {};
  };

 private:
  using Held = std::vector<char, base::WipingAllocator<char>>;

  // Masks data[0, n) and hands the result to the sink; returns how many
  // bytes were decided (the rest must be held).
  base::Result<std::size_t> emit(const char* data, std::size_t n, bool final);
  // The longest value that occurs completely at data[s, n), or -1.
  int matchAt(const char* data, std::size_t s, std::size_t n) const;
  // Whether data[s, n) is a proper prefix of some value.
  bool startsValue(const char* data, std::size_t s, std::size_t n) const;

  std::mutex mu_;
  Sink sink_;
  std::vector<base::SecretBytes> values_;  // longest first
  // Values by their first byte, each list longest first.
  std::array<std::vector<std::uint32_t>, 256> byFirst_;
  std::size_t maxLen_ = 0;
  // Which pairs of bytes begin a value (a bit per pair), or with a one-byte
  // value, which single bytes do (0 in shift_).
  std::size_t block_ = 0;
  std::vector<std::uint64_t> pairs_;
  std::vector<std::uint8_t> shift_;
  WideTables wideTables_;
  bool wideAvailable_ = false;
  bool wide_ = false;
  Held held_;
  std::string out_;
};

}  // namespace corv::cli
