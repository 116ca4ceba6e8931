/* The floor of starting a process: a C program that prints one line. */
#include <stdio.h>

int main(void) {
  puts("trivial 0");
  return 0;
}
