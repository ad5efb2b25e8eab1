// Helpers every test suite uses: a fresh state directory per test, whole
// files, counting.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// A path for a new state directory of this test: nothing is there yet, and
// never is a folder that an earlier test process left.
std::string NewStateDir();
std::string ReadFile(const std::string& path);
// Number of times needle occurs in text.
size_t Count(const std::string& text, const std::string& needle);

}  // namespace testing_support
