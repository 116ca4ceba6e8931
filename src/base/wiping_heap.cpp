#include "base/wiping_heap.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corv::base {

void* heapAlloc(std::size_t n) {
  return std::malloc(n);
}

void* heapCalloc(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}

void heapFree(void* p) {
  if (p == nullptr) return;
  // The whole block as the allocator handed it out, not only what was asked.
  OPENSSL_cleanse(p, ::malloc_usable_size(p));
  std::free(p);
}

void* heapRealloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  // Always a new block, so that the old one is wiped rather than left behind
  // by a move inside the allocator.
  void* q = std::malloc(n == 0 ? 1 : n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
  heapFree(p);
  return q;
}

char* heapStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

namespace {

void* cryptoMalloc(std::size_t n, const char*, int) {
  return heapAlloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  return heapRealloc(p, n);
}
void cryptoFree(void* p, const char*, int) {
  heapFree(p);
}

}  // namespace

bool wipeCryptoFrees() {
  return CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

}  // namespace corv::base
