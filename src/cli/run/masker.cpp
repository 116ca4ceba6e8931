#include "cli/run/masker.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corv::cli {
namespace {

constexpr std::size_t kWideBlock = 32;

#if defined(__x86_64__)
// From s on, the first block of 32 positions with a candidate among them:
// returns its start and the candidates as bits (bit i: position start + i).
// Returns bits 0 and the position where fewer than 32 + len - 1 bytes remain.
template <int Len>
__attribute__((target("avx2"))) std::size_t nextCandidatesAVX2(const unsigned char* u,
                                                               std::size_t s, std::size_t n,
                                                               const Masker::WideTables& t,
                                                               std::uint32_t& bits) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i lo[Len], hi[Len];
  for (int j = 0; j < Len; ++j) {
    lo[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[j])));
    hi[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[j])));
  }
  while (s + kWideBlock + Len - 1 <= n) {
    __m256i acc = _mm256_set1_epi8(-1);
    for (int j = 0; j < Len; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + s + j));
      const __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(x, nibble));
      const __m256i h =
          _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
      acc = _mm256_and_si256(acc, _mm256_and_si256(l, h));
    }
    const auto none = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
    if (none != 0xffffffffU) {
      bits = ~none;
      return s;
    }
    s += kWideBlock;
  }
  bits = 0;
  return s;
}

bool haveAVX2() {
  return __builtin_cpu_supports("avx2") != 0;
}
#else
bool haveAVX2() {
  return false;
}
#endif

std::size_t nextCandidates(const unsigned char* u, std::size_t s, std::size_t n,
                           const Masker::WideTables& t, std::uint32_t& bits) {
#if defined(__x86_64__)
  switch (t.len) {
    case 1:
      return nextCandidatesAVX2<1>(u, s, n, t, bits);
    case 2:
      return nextCandidatesAVX2<2>(u, s, n, t, bits);
    default:
      return nextCandidatesAVX2<3>(u, s, n, t, bits);
  }
#else
  (void)u, (void)n, (void)t;
  bits = 0;
  return s;
#endif
}

}  // namespace

Masker::Masker(Sink sink, std::span<const base::SecretBytes> values) : sink_(std::move(sink)) {
  for (const auto& v : values) {
    if (v.empty()) continue;
    const bool seen = std::ranges::any_of(values_, [&](const base::SecretBytes& w) {
      return w.size() == v.size() && std::memcmp(w.data(), v.data(), v.size()) == 0;
    });
    if (!seen) values_.push_back(v);
  }
  std::ranges::stable_sort(values_, std::greater<>(), &base::SecretBytes::size);
  if (values_.empty()) return;

  maxLen_ = values_.front().size();
  const bool single = values_.back().size() == 1;
  block_ = single ? 1 : 2;
  shift_.assign(256, 1);
  pairs_.assign(single ? 0 : 1024, 0);
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    const auto& v = values_[i];
    byFirst_[v[0]].push_back(i);
    shift_[v[0]] = 0;
    if (!single) {
      const std::size_t key = (std::size_t{v[0]} << 8) | v[1];
      pairs_[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
  }

  // Groups for the vector scan: values in the order of their first bytes,
  // cut into eight runs, so that values alike at the front share a group
  // and mixing nibbles of different values of a group rarely makes a false
  // candidate.
  wideTables_.len = static_cast<int>(std::min<std::size_t>(3, values_.back().size()));
  std::vector<std::uint32_t> order(values_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto front = [&](std::uint32_t i) {
    return std::string_view(reinterpret_cast<const char*>(values_[i].data()),
                            static_cast<std::size_t>(wideTables_.len));
  };
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) { return front(a) < front(b); });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto bit = static_cast<std::uint8_t>(1U << (k * 8 / order.size()));
    const auto& v = values_[order[k]];
    for (int j = 0; j < wideTables_.len; ++j) {
      const auto b = v[static_cast<std::size_t>(j)];
      wideTables_.lo[j][b & 0x0f] |= bit;
      wideTables_.hi[j][b >> 4] |= bit;
    }
  }
  wideAvailable_ = haveAVX2();
  wide_ = wideAvailable_;
}

int Masker::matchAt(const char* data, std::size_t s, std::size_t n) const {
  const std::size_t rest = n - s;
  for (const std::uint32_t i : byFirst_[static_cast<unsigned char>(data[s])]) {
    const auto& v = values_[i];
    if (v.size() <= rest && std::memcmp(data + s, v.data(), v.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool Masker::startsValue(const char* data, std::size_t s, std::size_t n) const {
  const std::size_t rest = n - s;
  for (const std::uint32_t i : byFirst_[static_cast<unsigned char>(data[s])]) {
    const auto& v = values_[i];
    if (v.size() > rest && std::memcmp(data + s, v.data(), rest) == 0) return true;
  }
  return false;
}

base::Result<std::size_t> Masker::emit(const char* data, std::size_t n, bool final) {
  out_.clear();
  bool masked = false;
  std::size_t copied = 0;  // data[copied, s) is still to be copied unchanged
  std::size_t s = 0;

  // Decides position s: false when the rest must be held.
  const auto step = [&]() -> bool {
    if (!final && n - s < maxLen_ && startsValue(data, s, n)) return false;
    const int m = matchAt(data, s, n);
    if (m < 0) {
      ++s;
      return true;
    }
    out_.append(data + copied, s - copied);
    out_.append(kMaskMark);
    s += values_[static_cast<std::size_t>(m)].size();
    copied = s;
    masked = true;
    return true;
  };

  if (values_.empty()) {
    s = n;
  } else {
    bool held = false;
    if (wide_) {
      const auto* u = reinterpret_cast<const unsigned char*>(data);
      while (!held) {
        std::uint32_t bits = 0;
        const std::size_t block = nextCandidates(u, s, n, wideTables_, bits);
        s = block;
        if (bits == 0) break;  // too close to the end: the portable scan goes on
        for (; bits != 0; bits &= bits - 1) {
          const std::size_t at = block + static_cast<std::size_t>(std::countr_zero(bits));
          if (at < s) continue;  // inside a value just masked
          s = at;
          if (!step()) {
            held = true;
            break;
          }
        }
        if (!held) s = std::max(s, block + kWideBlock);
      }
    }
    // Where the vector scan stopped (or is not used), the portable scan goes
    // on unless the rest is already held.
    if (!held && block_ == 2) {
      // Eight positions are tested at a time, independently of each other,
      // against the pairs of bytes that values begin with; step() is
      // reached only where a value may start.
      const auto* u = reinterpret_cast<const unsigned char*>(data);
      const std::uint64_t* pairs = pairs_.data();
      const auto hit = [&](std::size_t i) -> std::uint64_t {
        const std::size_t key = (std::size_t{u[i]} << 8) | u[i + 1];
        return (pairs[key >> 6] >> (key & 63)) & 1;
      };
      while (s + 1 < n) {
        if (s + 9 <= n) {
          const std::uint64_t any = hit(s) | hit(s + 1) | hit(s + 2) | hit(s + 3) | hit(s + 4) |
                                    hit(s + 5) | hit(s + 6) | hit(s + 7);
          if (any == 0) {
            s += 8;
            continue;
          }
        }
        if (hit(s) == 0) {
          ++s;
          continue;
        }
        if (!step()) {
          held = true;
          break;
        }
      }
    } else if (!held) {
      // A one-byte value: only its first bytes are candidates.
      const auto* u = reinterpret_cast<const unsigned char*>(data);
      while (s < n) {
        if (shift_[u[s]] != 0) {
          ++s;
        } else if (!step()) {
          held = true;
          break;
        }
      }
    }
    while (!held && s < n) held = !step();
  }

  if (!masked) {
    if (s > 0) {
      if (auto st = sink_(std::string_view(data, s)); !st) return std::unexpected(st.error());
    }
    return s;
  }
  out_.append(data + copied, s - copied);
  if (auto st = sink_(out_); !st) return std::unexpected(st.error());
  return s;
}

base::Result<std::size_t> Masker::write(std::span<const char> bytes) {
  const std::lock_guard lock(mu_);
  base::Result<std::size_t> done = 0;
  if (held_.empty()) {
    done = emit(bytes.data(), bytes.size(), false);
    const std::size_t from = done ? *done : bytes.size();
    held_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  } else {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    done = emit(held_.data(), held_.size(), false);
    const std::size_t from = done ? *done : held_.size();
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(from));
  }
  if (!done) return std::unexpected(done.error());
  return bytes.size();
}

base::Status Masker::flush() {
  const std::lock_guard lock(mu_);
  auto done = emit(held_.data(), held_.size(), true);
  held_.clear();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace corv::cli
