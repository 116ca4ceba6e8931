// Loaded into the built program with LD_PRELOAD by the freed-memory test:
// counts the blocks that go back to the heap still holding the text in
// CORV_SCAN_MARKER, and writes the count to the file CORV_SCAN_REPORT when the
// process ends. Only the C library is used: this runs inside malloc's users.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" void __libc_free(void* p);

namespace {

const char* gMarker = nullptr;
size_t gLength = 0;
long gFound = 0;

__attribute__((constructor)) void startScan() {
  const char* m = getenv("CORV_SCAN_MARKER");
  if (m != nullptr && *m != '\0') {
    gMarker = m;
    gLength = strlen(m);
  }
}

__attribute__((destructor)) void reportScan() {
  const char* path = getenv("CORV_SCAN_REPORT");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%ld\n", gFound);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

}  // namespace

extern "C" void free(void* p) {
  if (p != nullptr && gMarker != nullptr &&
      memmem(p, malloc_usable_size(p), gMarker, gLength) != nullptr) {
    ++gFound;
  }
  __libc_free(p);
}
