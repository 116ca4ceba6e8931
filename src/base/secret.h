// Buffers for key material, values, passphrases and seeds: every buffer they
// ever allocate is overwritten with zeros before it is freed, including the
// old buffer left behind when one grows.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace corv::base {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Wipes a plain buffer in place (for data that had to live outside a
// secret buffer for a moment, such as a library's output).
inline void wipe(void* p, std::size_t n) {
  OPENSSL_cleanse(p, n);
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : data_(p, p + n) {}
  explicit SecretBytes(std::span<const std::uint8_t> s) : data_(s.begin(), s.end()) {}
  explicit SecretBytes(std::string_view s)
      : data_(reinterpret_cast<const std::uint8_t*>(s.data()),
              reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()) {}

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  void resize(std::size_t n) { data_.resize(n); }
  void reserve(std::size_t n) { data_.reserve(n); }
  void append(std::span<const std::uint8_t> s) { data_.insert(data_.end(), s.begin(), s.end()); }
  void push_back(std::uint8_t b) { data_.push_back(b); }
  // Wipes the contents now and empties the buffer.
  void clear() {
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
    data_.clear();
  }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  auto begin() const { return data_.begin(); }
  auto end() const { return data_.end(); }

  std::span<const std::uint8_t> span() const { return {data_.data(), data_.size()}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }

  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const {
    return other.size() == data_.size() &&
           (data_.empty() || CRYPTO_memcmp(data_.data(), other.data(), data_.size()) == 0);
  }

  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      data_ = std::move(o.data_);
    }
    return *this;
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> data_;
};

// Text secrets (tokens, passphrases) share the representation.
using SecretString = SecretBytes;

}  // namespace corv::base
