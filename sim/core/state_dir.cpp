#include "state_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

bool OpenStateDir(const std::string& dir, bool* created, std::string* error) {
  struct stat st;
  *created = false;
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0755) != 0) {
      *error = "cannot create state directory " + dir + ": " + strerror(errno);
      return false;
    }
    *created = true;
  } else if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  if (fclose(f) != 0 || !ok) return false;
  return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string FlashPath(const std::string& dir) { return dir + "/" + kFlashFile; }

}  // namespace sim
