/*
 * Heap records for `linkSpec`. `Create` zeroes all 128 bytes, so union bytes a type does not use
 * stay zero. `Destroy` frees the record and nulls the caller's pointer.
 */
#include "aLinkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
  linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (spec) spec->type = type;
  return spec;
}

// Takes the record by value and returns a heap copy, or null when allocation fails.
linkSpec* aLinkSpec_Copy(linkSpec spec) {
  linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (copy) memcpy(copy, &spec, sizeof spec);
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return aErrParam;
  free(*spec);
  *spec = nullptr;
  return aErrNone;
}
