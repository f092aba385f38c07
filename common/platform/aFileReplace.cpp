/*
 * Replaces a file's contents atomically by writing a uniquely named hidden file in the same
 * directory, syncing it, renaming it over the target and then syncing the directory. The temporary
 * name embeds the writer's process id. That lets the cleanup pass recognise leftovers and treat
 * them as stale when that process is gone or the file is over an hour old.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "aFile.h"

namespace {

constexpr const char* kTemporaryMark = ".tmp-";
constexpr time_t kStaleAfterSeconds = 3600;

std::atomic<unsigned> temporary_counter{0};

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "log.txt" gives ".", "/log.txt" gives "/" and "a/b/log.txt" gives "a/b".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A hidden name beside the target, unique within this host and process.
std::string temporary_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // For "dir/data" in process 42 the first name is "dir/.data.tmp-42-0"; the counter makes each
  // call in the process differ.
  return prefix + "." + base + kTemporaryMark + std::to_string(getpid()) + "-" +
         std::to_string(temporary_counter++);
}

// ".NAME.tmp-PID-N": the PID of the process that was writing it, or 0 for
// any other name.
pid_t writer_of(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string::npos) return 0;
  const char* digits = name.c_str() + mark + strlen(kTemporaryMark);
  char* end = nullptr;
  const long pid = strtol(digits, &end, 10);
  // The digits must be followed by '-' and give a positive id; any other name is not treated as a
  // temporary.
  if (end == digits || *end != '-' || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

bool is_stale(const std::string& path, pid_t writer) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Signal 0 probes for the process without sending anything; ESRCH means no such process, while
  // EPERM still counts as running.
  const bool gone = kill(writer, 0) != 0 && errno == ESRCH;
  return gone || time(nullptr) - st.st_mtime > kStaleAfterSeconds;
}

bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0) {
      // write may return less than asked or be interrupted, so the loop resumes where it stopped.
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

void sync_directory(const std::string& path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // best effort: the rename itself has already happened
  close(fd);
}

aErr failed(aErr result, int* system_error) {
  if (system_error) *system_error = errno;
  return result;
}

}  // namespace

aErr aFile_ReplaceContents(const char* path, const void* data, size_t length, int* system_error) {
  if (system_error) *system_error = 0;
  if (path && strlen(path) > aFILE_MAX_PATH) return aErrFileNameLength;
  if (!path || !*path || (!data && length > 0)) return aErrParam;

  const std::string target(path);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = temporary_name(target);
    // O_EXCL fails when the name exists, so a leftover or concurrent temporary is never reused;
    // only EEXIST leads to another of the eight attempts.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failed(aErrNotFound, system_error);

  struct stat existing;
  // Copies the existing target's permission bits onto the new file before it takes the target's
  // place.
  if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) fchmod(fd, existing.st_mode & 07777);

  aErr result = aErrNone;
  if (!write_all(fd, static_cast<const uint8_t*>(data), length) || fsync(fd) != 0)
    result = failed(aErrIO, system_error);
  if (close(fd) != 0 && result == aErrNone) result = failed(aErrIO, system_error);
  if (result == aErrNone && rename(temporary.c_str(), path) != 0)
    result = failed(aErrNotFound, system_error);
  if (result != aErrNone) {
    // errno is restored after unlink so the caller sees the error that caused the failure;
    // system_error was already recorded by failed.
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return result;
  }
  sync_directory(target);
  return aErrNone;
}

int aFile_RemoveStaleReplacements(const char* directory) {
  if (!directory) return 0;
  DIR* dir = opendir(directory);
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t writer = writer_of(name);
    if (writer == 0) continue;
    const std::string path = std::string(directory) + "/" + name;
    if (is_stale(path, writer) && unlink(path.c_str()) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}
