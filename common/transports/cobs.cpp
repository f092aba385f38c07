/*
 * Encodes and decodes COBS, each in a copying form and an in-place form. Both encoders share one
 * template. It pulls input through a callable and writes output at explicit positions, because
 * each block's code byte is written back only once the block ends. The in-place encoder feeds the
 * template from a small ring of read-ahead bytes, so output can overwrite buffer slots whose input
 * is already saved. Decoding needs no such care: output stays strictly behind input, so the
 * in-place form simply aliases both buffers.
 */
#include "cobs.h"

namespace {

// Where encoded bytes go and where input bytes come from; the in-place
// encoder reads through a look-ahead so writes never clobber unread input.
template <typename Source, typename Sink>
size_t encode(size_t length, Source&& next_input, Sink&& write) {
  size_t out = 0;
  // Slot 0 is reserved for the first block's code byte, so output always leads input by at least
  // one position.
  size_t code_position = out++;
  // The code is one more than the number of data bytes in the current block. Example: input 11 00
  // 22 writes 11 at 1, then the zero writes 02 at 0 and reserves 2, then 22 goes at 3, and the end
  // writes 02 at 2. The result is 02 11 02 22, length 4.
  unsigned char code = 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = next_input();
    if (byte == 0) {
      write(code_position, code);
      code_position = out++;
      code = 1;
      continue;
    }
    write(out++, byte);
    // After 254 non-zero bytes the code reaches 0xFF; the block closes with no implied zero, and a
    // new code slot is reserved.
    if (++code == 0xFF) {
      write(code_position, code);
      code_position = out++;
      code = 1;
    }
  }
  // The last block's code is always written, so empty input yields the single byte 01 and a length
  // of 1.
  write(code_position, code);
  return out;
}

}  // namespace

size_t cobs_encode(const unsigned char* input, size_t length, unsigned char* output) {
  size_t read = 0;
  return encode(length, [&] { return input[read++]; },
                [&](size_t at, unsigned char byte) { output[at] = byte; });
}

size_t cobs_encode_inplace(unsigned char* buffer, size_t length) {
  constexpr size_t kLookAhead = 10;
  unsigned char ahead[kLookAhead];
  size_t fetched = 0, taken = 0;  // input bytes read into / out of the look-ahead
  auto fill_to = [&](size_t position) {
    // Copies input into the ring up to the given position, but never past length and never more
    // than kLookAhead fetched-but-untaken bytes.
    while (fetched < length && fetched <= position && fetched - taken < kLookAhead) {
      ahead[fetched % kLookAhead] = buffer[fetched];
      ++fetched;
    }
  };
  return encode(
      length,
      [&] {
        // A byte may already be in the ring from an earlier write's fill; otherwise it is fetched
        // now.
        fill_to(taken);
        const unsigned char byte = ahead[taken % kLookAhead];
        ++taken;
        return byte;
      },
      [&](size_t at, unsigned char byte) {
        fill_to(at);  // save the input about to be overwritten
        buffer[at] = byte;
      });
}

size_t cobs_decode(const unsigned char* input, size_t length, unsigned char* output) {
  size_t in = 0, out = 0;
  while (in < length) {
    const unsigned char code = input[in++];
    // Rejects a zero code and any block reaching past the end. Example: 05 11 22 has length 3;
    // after the code, in is 1, and 1 + 5 - 1 = 5 > 3, so it returns 0. Empty input also returns 0.
    if (code == 0 || in + code - 1 > length) return 0;
    for (unsigned char i = 1; i < code; ++i) output[out++] = input[in++];
    // Example: decoding 02 11 02 22 gives 11, then 00 (since in is 2 < 4), then 22 with no zero
    // after it (in is 4). The result is 11 00 22, length 3.
    if (code != 0xFF && in < length) output[out++] = 0;
  }
  return out;
}

size_t cobs_decode_inplace(unsigned char* buffer, size_t length) {
  return cobs_decode(buffer, length, buffer);
}
