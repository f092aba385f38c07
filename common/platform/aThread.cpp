/*
 * Keeps a pthread handle in a heap record. Create starts the thread on the given function, and
 * Destroy joins it before freeing the record.
 */
#include "aThread.h"

#include <pthread.h>
#include <time.h>

#include <new>

struct aThread {
  pthread_t id;
};

aThread* aThread_Create(aThreadFunction function, void* argument) {
  if (!function) return nullptr;
  aThread* thread = new (std::nothrow) aThread;
  if (!thread) return nullptr;
  // On failure the record is freed and null is returned, so a non-null handle always has a thread
  // to join.
  if (pthread_create(&thread->id, nullptr, function, argument) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

aErr aThread_Destroy(aThread** thread) {
  if (!thread || !*thread) return aErrParam;
  const int joined = pthread_join((*thread)->id, nullptr);
  delete *thread;
  *thread = nullptr;
  return joined == 0 ? aErrNone : aErrUnknown;
}

void aThread_Yield() {
  const timespec pause = {0, 5000};
  nanosleep(&pause, nullptr);
}
