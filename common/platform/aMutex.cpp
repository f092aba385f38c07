/*
 * Wraps a default-attribute pthread mutex together with a copied name. Every call first rejects a
 * null handle, then turns pthread's return codes into aErr values. Create must come first and
 * Destroy last.
 */
#include "aMutex.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>

struct aMutex {
  pthread_mutex_t mutex;
  char name[aMUTEX_MAX_NAME + 1];
};

aMutex* aMutex_Create(const char* name) {
  // A null name is kept as the empty string, so Identifier never returns null for a live mutex.
  if (!name) name = "";
  const size_t length = strlen(name);
  if (length > aMUTEX_MAX_NAME) return nullptr;
  aMutex* mutex = new (std::nothrow) aMutex;
  if (!mutex) return nullptr;
  if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
    delete mutex;
    return nullptr;
  }
  // Copies length + 1 bytes so the terminator comes along; length is at most 255 here, which fits
  // the 256-byte field.
  memcpy(mutex->name, name, length + 1);
  return mutex;
}

const char* aMutex_Identifier(const aMutex* mutex) { return mutex ? mutex->name : nullptr; }

aErr aMutex_Lock(aMutex* mutex) {
  if (!mutex) return aErrParam;
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    // A relock that pthread reports as EDEADLK comes back as aErrDuplicate.
    case EDEADLK: return aErrDuplicate;
    default: return aErrUnknown;
  }
}

aErr aMutex_TryLock(aMutex* mutex) {
  if (!mutex) return aErrParam;
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EBUSY: return aErrBusy;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
  }
}

aErr aMutex_Unlock(aMutex* mutex) {
  if (!mutex) return aErrParam;
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EPERM: return aErrPermission;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
  }
}

aErr aMutex_Destroy(aMutex** mutex) {
  if (!mutex || !*mutex) return aErrParam;
  aErr result = aErrNone;
  switch (pthread_mutex_destroy(&(*mutex)->mutex)) {
    case 0: break;
    case EAGAIN: result = aErrResource; break;
    case EBUSY: result = aErrBusy; break;
    case EINVAL: result = aErrParam; break;
    default: result = aErrUnknown; break;
  }
  delete *mutex;
  *mutex = nullptr;
  return result;
}
