#pragma once

// A guard around CZMQ's process-wide interface setting, which a beacon
// reads when it is configured. Valid interface texts: a dotted IPv4
// address, "" or "*". Each successful lock is paired with one unlock or
// restore by its caller.
bool zBeaconInterface_setAndLock(const char* iface);
void zBeaconInterface_unlock();
bool zBeaconInterface_backupSetAndLock(const char* iface);
void zBeaconInterface_restoreAndUnlock();
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
