// Reaches the heap: the image link must fail.
#include <cstdlib>

int main() {
  void* volatile p = malloc(16);
  free(p);
  for (;;) {
  }
}
