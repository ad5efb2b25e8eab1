// Draws typed values from a fuzz input, front to back; past its end every
// value is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

struct InputReader {
  const uint8_t* data;
  size_t size;

  template <typename T>
  T Take() {
    T v{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
  void TakeBytes(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Take<uint8_t>();
  }
};

}  // namespace fuzz
