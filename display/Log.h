#pragma once

#include <cstdio>

// Diagnostic log packages, chosen with -X. Bit 0x10 is a second, unused
// "DEBUG_Network" bit that the usage table still lists.
enum LogPackage : unsigned {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_BirdFile = 0x00000008,
  DEBUG_NetworkUnused = 0x00000010,
  DEBUG_ServerComm = 0x00000020,
  DEBUG_Network = 0x00000100,
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

// One row of the package table as the extended usage prints it.
struct LogPackageName {
  const char* name;
  unsigned bit;
  int group;
};
extern const LogPackageName kLogPackageNames[];
extern const unsigned kLogPackageNameCount;

// Process-wide, package-masked diagnostic log. Lines carry their own "\n";
// package 0 is always written; nothing is written until SetOutput.
class Log {
 public:
  static void log(unsigned package, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  static void SetOutput(FILE* out) { fh = out; }
  static void ActivatePackage(unsigned bits) { package_bitmask |= bits; }
  static void DeactivatePackage(unsigned bits) { package_bitmask &= ~bits; }

  static unsigned package_bitmask;
  static FILE* fh;
};
