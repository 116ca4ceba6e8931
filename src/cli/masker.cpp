/*
 * Replaces every occurrence of a set of secret values in a byte stream with kMaskMark before the
 * bytes reach the sink. write appends input to a held tail, masks whatever can already be decided,
 * and keeps back bytes that might still begin a value split across writes. flush masks and emits
 * the held tail unconditionally. The scan is a Horspool-style skip over the shortest value's
 * length, using a table keyed by byte pairs. Candidate values are grouped by first byte and tried
 * longest first.
 */
#include "cli/masker.h"

#include <algorithm>
#include <cstring>

namespace corv::cli {

namespace {

// A window longer than this gains little and would not fit the table.
constexpr std::size_t kMaxWindow = 128;

}  // namespace

// Empty values are dropped and duplicates are kept once. Sorting by size, largest first, makes
// matchAt prefer the longest value that fits at a position.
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
  // The window is the shortest value's length, capped at kMaxWindow, so every value covers it and
  // every shift fits in a uint8_t.
  window_ = std::min(values_.back().size(), kMaxWindow);
  block_ = window_ >= 2 ? 2 : 1;
  // A pair that occurs in no value's window allows a skip of window_ - block_ + 1 positions. For
  // example, a 5-byte window gives a skip of 4.
  shift_.assign(block_ == 2 ? 65536 : 256, static_cast<std::uint8_t>(window_ - block_ + 1));
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    const auto& v = values_[i];
    byFirst_[v[0]].push_back(i);
    // Every block inside the first window_ bytes of a value lets the scan
    // move on only as far as that block's distance to the window's end.
    for (std::size_t q = block_ - 1; q < window_; ++q) {
      const std::size_t key = block_ == 2 ? (std::size_t{v[q - 1]} << 8) | v[q] : v[q];
      const auto d = static_cast<std::uint8_t>(window_ - 1 - q);
      shift_[key] = std::min(shift_[key], d);
    }
  }
}

// Returns the index of the first value starting at s that fits within n (the longest such value,
// given the sort order), or -1.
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

// True when the bytes from s to the end form a proper prefix of some value, so a later write could
// complete it.
bool Masker::startsValue(const char* data, std::size_t s, std::size_t n) const {
  const std::size_t rest = n - s;
  for (const std::uint32_t i : byFirst_[static_cast<unsigned char>(data[s])]) {
    const auto& v = values_[i];
    if (v.size() > rest && std::memcmp(data + s, v.data(), rest) == 0) return true;
  }
  return false;
}

// Returns how many bytes were decided and passed to the sink; the caller must hold the rest.
base::Result<std::size_t> Masker::emit(const char* data, std::size_t n, bool final) {
  out_.clear();
  bool masked = false;
  std::size_t copied = 0;  // data[copied, s) is still to be copied unchanged
  std::size_t s = 0;

  // Decides position s: false when the rest must be held.
  const auto step = [&]() -> bool {
    // When not final and fewer than maxLen_ bytes remain, a possible value start is held back
    // instead of being emitted.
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
    if (block_ == 2) {
      const auto* u = reinterpret_cast<const unsigned char*>(data);
      // The pair at the window's last two bytes decides the skip. A zero shift means a value could
      // begin at s, so step checks for it exactly.
      while (s + window_ <= n) {
        const std::size_t p = s + window_ - 2;
        const std::uint8_t sh = shift_[(std::size_t{u[p]} << 8) | u[p + 1]];
        if (sh != 0) {
          s += sh;
        } else if (!step()) {
          held = true;
          break;
        }
      }
    } else {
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

  // Unmasked output is passed to the sink straight from the input, with no copy into out_.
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
    // On a sink failure, every byte counts as consumed, so nothing is held.
    const std::size_t from = done ? *done : bytes.size();
    held_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  } else {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    done = emit(held_.data(), held_.size(), false);
    const std::size_t from = done ? *done : held_.size();
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(from));
  }
  if (!done) return std::unexpected(done.error());
  // Reports the whole input as written, even when part of it is still held back.
  return bytes.size();
}

// Final mode holds nothing back, so a partial value prefix at the end is emitted as it is.
base::Status Masker::flush() {
  const std::lock_guard lock(mu_);
  auto done = emit(held_.data(), held_.size(), true);
  held_.clear();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace corv::cli
