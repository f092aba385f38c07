#include "aLogger.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "aThread.h"

struct aLogger {
  int identifier;
  aFile* file;
  aThread* thread;
  aLoggerPoll poll;
  std::atomic<bool> running;
  uint16_t check;
};

namespace {

constexpr uint16_t kLoggerTag = 0xDEED;

// The logger whose thread this is, if any: known from the thread's first
// instruction on, unlike the handle that Enable stores after the start.
thread_local const aLogger* tOwnLogger = nullptr;

bool valid(const aLogger* logger) { return logger && logger->check == kLoggerTag; }

void* run(void* argument) {
  aLogger* logger = static_cast<aLogger*>(argument);
  tOwnLogger = logger;
  while (logger->running.load(std::memory_order_acquire))
    logger->poll(logger->file, logger->identifier);
  return nullptr;
}

}  // namespace

aLogger* aLogger_Create(int identifier, aLoggerPoll poll, const char* path) {
  if (!poll) return nullptr;
  aFile* file = aFile_Open(path, aFileModeAppend);
  if (!file) return nullptr;
  aFile_SetUnbuffered(file);
  aLogger* logger = new (std::nothrow) aLogger{identifier, file, nullptr, poll, {false}, kLoggerTag};
  if (!logger) aFile_Close(&file);
  return logger;
}

aErr aLogger_Enable(aLogger* logger) {
  if (!valid(logger)) return aErrParam;
  if (logger->thread) return aErrNone;
  logger->running.store(true, std::memory_order_release);
  logger->thread = aThread_Create(run, logger);
  if (!logger->thread) {
    logger->running.store(false, std::memory_order_release);
    return aErrResource;
  }
  return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
  if (!valid(logger)) return aErrParam;
  // Joining itself would deadlock; the poll function must return first.
  if (tOwnLogger == logger) return aErrNone;
  if (!logger->thread) return aErrNone;
  logger->running.store(false, std::memory_order_release);
  return aThread_Destroy(&logger->thread) == aErrNone ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
  if (!logger || !valid(*logger)) return aErrParam;
  // Freeing the logger under its own running thread would pull the record
  // from beneath it.
  if (tOwnLogger == *logger) return aErrBusy;
  const aErr disabled = aLogger_Disable(*logger);
  if (disabled != aErrNone) return disabled;
  aFile_Close(&(*logger)->file);
  (*logger)->check = 0;
  delete *logger;
  *logger = nullptr;
  return aErrNone;
}
