/* A small signed program for the code-signature tests. */
#include <windows.h>
int main(void) {
  volatile int spin = 0;
  for (int i = 0; i < 64; ++i) spin += i * 3;
  return spin == 0;
}
