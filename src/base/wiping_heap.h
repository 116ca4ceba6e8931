// malloc-family functions whose free and realloc overwrite the block they give
// back, for C libraries that keep values in buffers of their own (the HTTP
// library's receive buffer, the TLS library's records).
#pragma once

#include <cstddef>

namespace corv::base {

void* heapAlloc(std::size_t n);
void* heapCalloc(std::size_t count, std::size_t size);
void* heapRealloc(void* p, std::size_t n);
char* heapStrdup(const char* s);
void heapFree(void* p);

// Routes OpenSSL's allocations through the functions above. Only possible
// before OpenSSL allocated anything, so main calls it first; false when it
// was too late.
bool wipeCryptoFrees();

}  // namespace corv::base
