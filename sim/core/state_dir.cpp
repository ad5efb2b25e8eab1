/*
 * Replaces files so that a reader finds either the old content or the new, by writing PATH.tmp in
 * full and renaming it into place. WriteFileAtomic uses PATH.tmp up, while SwapInFile leaves the
 * previous version there to be overwritten next time. Because they share that name, two writers of
 * one path must not run at once. FileHolds lets WriteFileIfChanged skip a write that would change
 * nothing.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  // fclose comes first so the file is closed even after a short write, and its result counts
  // because buffered data may fail to be written only here.
  if (fclose(f) != 0 || !ok) return false;
  return rename(tmp.c_str(), path.c_str()) == 0;
}

namespace {

bool WriteAll(int fd, const std::string& content) {
  for (size_t at = 0; at < content.size();) {
    const ssize_t n = write(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SwapInFile(const std::string& path, const std::string& content) {
  const std::string spare = path + ".tmp";
  const int fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The spare is opened without truncation to reuse its blocks, so a longer old version has to be
  // cut: 60 bytes written over 100 would otherwise leave 40 old ones at the end.
  bool ok = WriteAll(fd, content) && ftruncate(fd, static_cast<off_t>(content.size())) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) return false;
  if (renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return true;
  // No file to swap with yet, or a file system that cannot swap: the new
  // file renamed over the old one is just as whole.
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  return rename(spare.c_str(), path.c_str()) == 0;
}

bool FileHolds(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) == content.size();
  char buf[16384];
  for (size_t at = 0; same && at < content.size();) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A file that grew since fstat can return more than is left of content; the bound keeps memcmp
    // inside it. An early end (n of 0) counts as a difference.
    same = n > 0 && static_cast<size_t>(n) <= content.size() - at &&
           memcmp(buf, content.data() + at, static_cast<size_t>(n)) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  close(fd);
  return same;
}

bool WriteFileIfChanged(const std::string& path, const std::string& content) {
  return FileHolds(path, content) || WriteFileAtomic(path, content);
}

std::string FlashPath(const std::string& dir) { return dir + "/" + kFlashFile; }

}  // namespace sim
