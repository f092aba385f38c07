/*
 * Serialises use of CZMQ's process-wide interface setting with one mutex. The set and lock calls
 * return with the mutex still held, until `unlock` or `restoreAndUnlock`. The backup variant first
 * saves the current setting in a string so `restore` can put it back. Text is validated before
 * locking, so invalid input returns false without taking the mutex.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <mutex>
#include <string>

#include "aDebug.h"

namespace {

std::mutex guard;
// The setting saved by `backupSetAndLock`, and read by `restore` and the backup getters.
std::string backup;

bool valid(const char* iface) {
  if (!iface) return false;
  in_addr parsed{};
  // Accepts "", "*" or text that `inet_pton` parses as a dotted IPv4 address (result 1).
  return *iface == '\0' || std::string(iface) == "*" || inet_pton(AF_INET, iface, &parsed) == 1;
}

// Reserves 100 bytes once, so later assignments of texts up to that length do not reallocate.
void reserve_backup() {
  if (backup.capacity() < 100) {
    aDebug_Print(aDEBUG_BEACON_GUARD, "%s Reserving memory for _backupInterface\n", "zBeaconInterface");
    backup.reserve(100);
  }
}

void lock(const char* operation) {
  aDebug_Print(aDEBUG_BEACON_GUARD, "%s PRE-LOCK\n", operation);
  guard.lock();
  aDebug_Print(aDEBUG_BEACON_GUARD, "%s LOCKED\n", operation);
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* iface) {
  if (!valid(iface)) return false;
  lock("zBeaconInterface_setAndLock");
  zsys_set_interface(iface);
  return true;
}

void zBeaconInterface_unlock() {
  aDebug_Print(aDEBUG_BEACON_GUARD, "%s: UNLOCKING\n", "zBeaconInterface_unlock");
  guard.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* iface) {
  if (!valid(iface)) return false;
  lock("zBeaconInterface_backupSetAndLock");
  reserve_backup();
  // Copied under the lock, before the new setting replaces it.
  backup = zsys_interface();
  zsys_set_interface(iface);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  // Must follow `backupSetAndLock` on the same thread, because a `std::mutex` is unlocked by the
  // thread that locked it.
  zsys_set_interface(backup.c_str());
  aDebug_Print(aDEBUG_BEACON_GUARD, "%s UNLOCKING\n", "zBeaconInterface_restoreAndUnlock");
  guard.unlock();
}

// Takes no lock, so the value may change under another holder.
const char* zBeaconInterface_get() { return zsys_interface(); }

const char* zBeaconInterface_getAndLock() {
  lock("zBeaconInterface_getAndLock");
  return zsys_interface();
}

// Reads the backup without the lock.
const char* zBeaconInterface_getBackup() {
  reserve_backup();
  return backup.c_str();
}

const char* zBeaconInterface_getBackupAndLock() {
  reserve_backup();
  lock("zBeaconInterface_getBackupAndLock");
  return backup.c_str();
}
