// Arbitrary text through base64_decode; whatever decodes must encode back
// to a text of the same length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t length = 0;
  unsigned char* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &length);
  if (!decoded) return 0;
  size_t encoded_length = 0;
  char* encoded = base64_encode(decoded, length, &encoded_length);
  // Not the same text: pad bits that are not zero decode as zeros.
  if (!encoded || encoded_length != size) abort();
  free(encoded);
  free(decoded);
  return 0;
}
