/*
 * Marks a module as taken with an exclusive flock on a per-serial file in the storage directory.
 * The holder writes its process id into that file, and Holder reads it back to describe the
 * holder. The lock lives exactly as long as the ModuleLock's descriptor.
 */
#include "ModuleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

std::string lock_path(const std::string& directory, uint32_t serial) {
  char name[32];
  // Eight uppercase hex digits, so serial 0x1A2B gives "in-use-00001A2B.lock".
  snprintf(name, sizeof name, "in-use-%08X.lock", serial);
  return directory + "/" + name;
}

// "updater, process 1234" from the process id the holder wrote.
std::string describe(int fd) {
  char text[32] = "";
  // Reads at most 31 bytes so the zero-filled buffer stays terminated; an empty file or a
  // non-numeric id gives "another process".
  const ssize_t read_bytes = pread(fd, text, sizeof text - 1, 0);
  const long pid = read_bytes > 0 ? strtol(text, nullptr, 10) : 0;
  if (pid <= 0) return "another process";
  std::string program;
  // The program name comes from /proc; if that process is gone, only the id is given.
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), program);
  return (program.empty() ? "" : program + ", ") + "process " + std::to_string(pid);
}

}  // namespace

ModuleLock::ModuleLock(const std::string& storageDirectory, uint32_t serial) {
  fd_ = open(lock_path(storageDirectory, serial).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A file that cannot be opened leaves the object neither holding nor busy.
  if (fd_ < 0) return;
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    close(fd_);
    fd_ = -1;
    busy_ = true;
    return;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Truncating first keeps a shorter id from leaving digits of an earlier holder behind.
  if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the holder's name is missing.
  }
}

ModuleLock::~ModuleLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

std::optional<std::string> ModuleLock::Holder(const std::string& storageDirectory, uint32_t serial) {
  const int fd = open(lock_path(storageDirectory, serial).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> holder;
  // A shared non-blocking lock fails only while someone holds the exclusive one; if it succeeds,
  // the module is free and the probe lock is dropped again.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0)
    holder = describe(fd);
  else
    flock(fd, LOCK_UN);
  close(fd);
  return holder;
}
