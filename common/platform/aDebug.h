#pragma once

#include <atomic>

// The library's own debug printing to standard output, off unless the host
// program switches it on; the tool never does. Atomic: the link workers
// read them while the host may switch them.
extern std::atomic<bool> aHelmspireDebuggingEnable;
extern std::atomic<unsigned> aHelmspireDebuggingLevel;

// Bits of aHelmspireDebuggingLevel.
#define aDEBUG_ENGINE 0x1
#define aDEBUG_PACKETS 0x2
#define aDEBUG_SERVER 0x4
#define aDEBUG_MULTICAST 0x08
#define aDEBUG_DISCOVERY 0x10
#define aDEBUG_CLIENT 0x20
#define aDEBUG_BEACON_GUARD 0x200
#define aDEBUG_USB 0x400

// True when output for `bit` is wanted: callers that must format before
// printing (packet dumps) ask first.
bool aDebug_Enabled(unsigned bit);
void aDebug_Print(unsigned bit, const char* format, ...) __attribute__((format(printf, 2, 3)));
