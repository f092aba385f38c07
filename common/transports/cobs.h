#pragma once

#include <cstddef>

// Consistent Overhead Byte Stuffing: blocks of a code byte n (1..255) and
// n - 1 non-zero bytes; every block but a 255 block and the last stands for
// a following zero. Encoded output needs length + length / 254 + 1 bytes.
size_t cobs_encode(const unsigned char* input, size_t length, unsigned char* output);
// Encodes in place; `buffer` must have room for the encoded size. Input
// bytes are read ahead (up to 10) before the output overwrites them.
size_t cobs_encode_inplace(unsigned char* buffer, size_t length);
// Decoded length, or 0 when a block claims more bytes than remain.
size_t cobs_decode(const unsigned char* input, size_t length, unsigned char* output);
size_t cobs_decode_inplace(unsigned char* buffer, size_t length);
