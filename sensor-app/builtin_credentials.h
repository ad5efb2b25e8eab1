// Built-in credentials: PEM text chosen by build settings, each with its
// length in characters (the terminating NUL not counted).
#pragma once

#include <cstdint>

namespace build {

extern const char kBuiltinRadiusCa[];
extern const char kBuiltinRadiusCert[];
extern const char kBuiltinRadiusKey[];
extern const char kBuiltinTlsCa[];
extern const uint32_t kBuiltinRadiusCaLen;
extern const uint32_t kBuiltinRadiusCertLen;
extern const uint32_t kBuiltinRadiusKeyLen;
extern const uint32_t kBuiltinTlsCaLen;

}  // namespace build
