#include "test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace testing_support {

namespace {

// Removes the state directories a test made, and the files beside them
// named after them (console, output, scenario files), once it has passed;
// a failed test keeps them to be looked at.
class RemoveStateDirs : public ::testing::EmptyTestEventListener {
 public:
  std::vector<std::filesystem::path> dirs;

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && !info.result()->Failed()) {
      // They all lie in the temporary folder: it is read once.
      std::error_code ignored;
      std::vector<std::filesystem::path> made;
      if (!dirs.empty()) {
        for (const auto& entry :
             std::filesystem::directory_iterator(dirs.front().parent_path(), ignored)) {
          const std::string name = entry.path().filename().string();
          for (const auto& dir : dirs) {
            const std::string base = dir.filename().string();
            if (name == base || name.rfind(base + ".", 0) == 0) {
              made.push_back(entry.path());
              break;
            }
          }
        }
      }
      for (const auto& path : made) std::filesystem::remove_all(path, ignored);
    }
    dirs.clear();
  }
};

RemoveStateDirs* Remover() {
  // The listener list owns it once appended.
  static RemoveStateDirs* remover = [] {
    auto* r = new RemoveStateDirs;
    ::testing::UnitTest::GetInstance()->listeners().Append(r);
    return r;
  }();
  return remover;
}

}  // namespace

std::string NewStateDir() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // The process id comes round again once the system has used up its ids,
  // and a failed or killed test leaves its folders behind: a name already
  // in use is passed over (and what is there kept, to be looked at).
  const std::string base = (std::filesystem::path(::testing::TempDir()) /
                            ("device-" + std::to_string(getpid()) + "-" + name + "-"))
                               .string();
  for (;;) {
    const std::filesystem::path dir = base + std::to_string(counter++);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, error))) {
      Remover()->dirs.push_back(dir);
      return dir.string();
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace testing_support
