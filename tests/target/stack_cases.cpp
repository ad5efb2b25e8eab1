// Call chains for the worst-case stack check: one within its budget, and one
// of each kind the check must refuse (too deep, recursive, an indirect call
// no table lists, a frame of dynamic size). Not firmware: a fixture image.
#include <cstddef>
#include <cstdint>

namespace {

// Keeps a frame's buffer alive and the call a real call.
__attribute__((noinline)) void Touch(volatile uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i += 64) p[i] = static_cast<uint8_t>(i);
}

#define LEVEL(name, next)                   \
  __attribute__((noinline)) void name() {   \
    volatile uint8_t frame[1000];           \
    Touch(frame, sizeof(frame));            \
    next();                                 \
    Touch(frame, 1);                        \
  }

__attribute__((noinline)) void Leaf() {
  volatile uint8_t frame[16];
  Touch(frame, sizeof(frame));
}
LEVEL(Level6, Leaf)
LEVEL(Level5, Level6)
LEVEL(Level4, Level5)
LEVEL(Level3, Level4)
LEVEL(Level2, Level3)
LEVEL(Level1, Level2)

__attribute__((noinline)) int Recurse(int n) {
  volatile uint8_t frame[32];
  Touch(frame, sizeof(frame));
  return n <= 0 ? frame[0] : Recurse(n - 1) + frame[1];
}

using Handler = void (*)();
Handler volatile g_handler = Leaf;

__attribute__((noinline)) int Dynamic(size_t n) {
  volatile uint8_t* frame = static_cast<volatile uint8_t*>(__builtin_alloca(n));
  Touch(frame, n);
  return frame[0];
}

}  // namespace

// Entries of the fixture's threads.
__attribute__((noinline)) void ShallowEntry() { Level6(); }
__attribute__((noinline)) void DeepEntry() { Level1(); }
__attribute__((noinline)) void RecursiveEntry() { Recurse(3); }
__attribute__((noinline)) void IndirectEntry() { g_handler(); }
__attribute__((noinline)) void DynamicEntry() { Dynamic(static_cast<size_t>(g_handler != nullptr) * 64); }

int main() {
  ShallowEntry();
  DeepEntry();
  RecursiveEntry();
  IndirectEntry();
  DynamicEntry();
  for (;;) {
  }
}
