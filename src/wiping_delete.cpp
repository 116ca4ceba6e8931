// The program's operator delete: every block goes back to the heap wiped.
// Values pass through many buffers on their way (answers being parsed,
// documents being printed, strings growing), and a freed buffer keeps what it
// held until reused; wiping on free leaves none of them behind, whatever type
// held it. operator new stays the library's (malloc). Not built under the
// sanitizers, which bring their own allocator.
#include <cstddef>
#include <new>

#include "base/wiping_heap.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORV_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define CORV_OWN_ALLOCATOR 1
#endif
#endif

#if !defined(CORV_OWN_ALLOCATOR)

void operator delete(void* p) noexcept {
  corv::base::heapFree(p);
}
void operator delete[](void* p) noexcept {
  corv::base::heapFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  corv::base::heapFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  corv::base::heapFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  corv::base::heapFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  corv::base::heapFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  corv::base::heapFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  corv::base::heapFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  corv::base::heapFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  corv::base::heapFree(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  corv::base::heapFree(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  corv::base::heapFree(p);
}

#endif
