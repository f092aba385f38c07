// Arbitrary serial bytes through the COBS receive path: every delivered
// packet must be whole (its length byte + 2 bytes, at most 30).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "aStream.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t position;
};

aErr input_get(uint8_t* byte, void* reference) {
  Input* input = static_cast<Input*>(reference);
  if (input->position >= input->size) return aErrEOF;
  *byte = input->data[input->position++];
  return aErrNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{data, size, 0};
  aStream* stream = nullptr;
  if (aStream_CreateCobsEncoding(input_get, nullptr, nullptr, nullptr, &input, &stream) != aErrNone)
    abort();
  std::vector<uint8_t> packet;
  // Each inner byte takes one get, and each delivered byte one more.
  for (size_t calls = 0; calls < 2 * size + 64; ++calls) {
    uint8_t byte;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (err != aErrNone) {
      if (!packet.empty()) abort();  // a frame is delivered in one piece
      continue;
    }
    packet.push_back(byte);
    if (packet.size() >= 2 && packet.size() == packet[1] + 2u) {
      if (packet.size() > 30) abort();
      packet.clear();
    }
  }
  aStream_Destroy(&stream);
  return 0;
}
