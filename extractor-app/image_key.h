// The extractor's built-in image key (see image_key.cpp.in).
#pragma once

#include <cstddef>

namespace build {

// PEM text with its terminating NUL; kImageKeyPemLen counts the NUL, or is
// 0 when no key was built in.
extern const char kImageKeyPem[];
extern const size_t kImageKeyPemLen;
// The key's short name, "sha256:" and 16 hex digits ("" without a key).
extern const char kImageKeyFingerprint[];
// Whether a signed image older than the one last extracted may go in.
extern const bool kAllowDowngrade;

}  // namespace build
